"""Hostile models: values that overflow the shape arithmetic, folded
constants past the budget for the model's size, tensors sharing a name and buffers whose
data lies after the flat buffer. Each is the smallest model that shows it."""
import contextlib
import re
import io

import numpy as np
import pytest

import bxn_eval
import tflbuild as tb
from tflbuild import T
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.gastrel import KestravaExporter
from kestrava_bxn.wenlor import TFLiteImporter

I64_MAX = 2**63 - 1
I64_MIN = -2**63


def one_op(op, inputs, outputs, options=None):
    tensors = list(inputs) + list(outputs)
    outs = list(range(len(inputs), len(tensors)))
    graph_inputs = [i for i, t in enumerate(inputs) if t.data is None]
    return tb.build(tensors, [(0, list(range(len(inputs))), outs, options)], graph_inputs, outs, [op])


def run(data):
    with contextlib.redirect_stdout(io.StringIO()):
        return TFLiteImporter(data).run()


def convert(data):
    graph, inputs, outputs = run(data)
    with contextlib.redirect_stdout(io.StringIO()):
        return KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()


def i64(values):
    return np.asarray(values, np.int64)


def strided(in_shape, begin, end, strides, **masks):
    opts = {"type": "StridedSliceOptions", "fields": {k: v for k, v in masks.items()}}
    n = len(begin)
    # INT32 where the values fit (TensorFlow Lite's STRIDED_SLICE takes no other).
    wide = any(abs(v) >= 2**31 for v in [*begin, *end, *strides])
    ty, dt = (tb.INT64, np.int64) if wide else (tb.INT32, np.int32)
    return one_op("STRIDED_SLICE", [T("x", in_shape), T("b", [n], ty, data=np.asarray(begin, dt)),
                                    T("e", [n], ty, data=np.asarray(end, dt)), T("s", [n], ty, data=np.asarray(strides, dt))],
                  [T("y", [1])], opts)


OVERFLOWS = [
    # An ellipsis mask of INT32_MIN is one bit (31), past every listed entry:
    # refused, as TensorFlow Lite would place an ellipsis there.
    ("ellipsis INT32_MIN", strided([3], [0], [1], [1], ellipsis_mask=-2**31),
     r"^STRIDED_SLICE: its ellipsis_mask -2147483648 marks entries beyond the 1 it lists\n"
     r"in operator 0 \(STRIDED_SLICE\), which writes 'y'$"),
    # Shrinking a dimension of unknown size at begin INT64_MAX: INT64 indices,
    # which TensorFlow Lite's STRIDED_SLICE refuses before any arithmetic.
    ("shrink at INT64_MAX", strided([-1], [I64_MAX], [0], [1], shrink_axis_mask=1),
     r"its input 1 'b' holds INT64 elements, but TensorFlow Lite's STRIDED_SLICE takes that input only as INT32"),
    ("SLICE size INT64_MAX", one_op("SLICE", [T("x", [3]), T("b", [1], tb.INT64, data=i64([3])),
                                              T("s", [1], tb.INT64, data=i64([I64_MAX]))], [T("y", [1])]),
     "SLICE \\(node y\\)"),
    ("SLICE begin INT64_MIN", one_op("SLICE", [T("x", [-1]), T("b", [1], tb.INT64, data=i64([I64_MIN])),
                                               T("s", [1], tb.INT64, data=i64([1]))], [T("y", [1])]),
     "SLICE \\(node y\\)"),
    ("SPLIT_V sizes sum", one_op("SPLIT_V", [T("x", [4]), T("s", [3], tb.INT64, data=i64([I64_MAX, I64_MAX, -1])),
                                             T("a", [], tb.INT32, data=np.int32([0]))], [T("y", [1]), T("z", [1]),
                                                                                         T("w", [1])]),
     "SPLIT_V \\(node y\\)"),
]


@pytest.mark.parametrize("case, data, match", OVERFLOWS, ids=[c[0] for c in OVERFLOWS])
def test_shape_arithmetic_overflow_is_refused_naming_the_node(case, data, match):
    if match is None:
        run(data)  # resolved without overflow: the ellipsis lies past the listed entries
        return
    with pytest.raises(ValueError, match=match):
        run(data)


def fill(shape, type=tb.FLOAT32):
    return one_op("FILL", [T("d", [len(shape)], tb.INT64, data=i64(shape)), T("v", [], type, data=np.float32([2]))],
                  [T("y", [1], type)])


@pytest.mark.parametrize("shape, bytes_", [([2**20, 2**20], "4398046511104 bytes"), ([2**29, 2], "4294967296 bytes"),
                                           ([3, 2**62, 4], "more bytes than 64 bits count")])
def test_fill_larger_than_the_fold_budget_is_refused_before_allocation(shape, bytes_):
    data = fill(shape)
    with pytest.raises(ValueError, match=rf"^FILL \(node y\): the constant value it computes, of shape .*, holds "
                                         rf"{bytes_}, more than the 268435456 this converter computes for a model of "
                                         rf"{len(data)} bytes$"):
        run(data)


def test_the_fold_budget_grows_with_the_model():
    # 64 times the bytes read once the model is past 4 MiB: a model of 5 MiB
    # (an unread buffer) folds up to 320 MiB, and refuses a FILL past that.
    filler = T("unused", [5 << 18], data=np.zeros(5 << 18, np.float32))
    tensors = [T("d", [1], tb.INT64, data=i64([(5 << 24) + 2**20])), T("v", [], data=np.float32([2])),
               T("y", [1]), filler]
    data = tb.build(tensors, [(0, [0, 1], [2])], [], [2], ["FILL"])
    budget = 64 * len(data)
    assert budget > 5 << 26
    with pytest.raises(ValueError, match=rf"holds {4 * ((5 << 24) + 2**20)} bytes, more than the {budget} this "
                                         rf"converter computes for a model of {len(data)} bytes"):
        run(data)


def test_folds_that_grow_past_their_inputs_are_refused_before_they_are_made():
    # One constant of 256 KiB listed 1100 times (275 MiB), and a product of
    # two 128 KiB constants of 4 GiB: each names its operator and node.
    c = T("c", [1, 2**16], data=np.zeros((1, 2**16), np.float32))
    concat = tb.build([c, T("y", [1])], [(0, [0] * 1100, [1], {"type": "ConcatenationOptions",
                                                                "fields": {"axis": 0}})], [], [1], ["CONCATENATION"])
    pack = tb.build([c, T("y", [1])], [(0, [0] * 1100, [1], {"type": "PackOptions",
                                                              "fields": {"axis": 0, "values_count": 1100}})],
                    [], [1], ["PACK"])
    a = T("a", [2**15, 1], data=np.zeros((2**15, 1), np.float32))
    w = T("w", [2**15, 1], data=np.zeros((2**15, 1), np.float32))
    fc = tb.build([a, w, T("y", [1])], [(0, [0, 1], [2], {"type": "FullyConnectedOptions"})], [], [2],
                  ["FULLY_CONNECTED"])
    for op, data, shape in (("CONCATENATION", concat, r"\(1100, 65536\)"), ("PACK", pack, r"\(1100, 1, 65536\)"),
                            ("FULLY_CONNECTED", fc, r"\(32768, 32768\)")):
        with pytest.raises(ValueError, match=rf"^{op} \(node y\): the constant value it computes, of shape {shape}, "
                                             r"holds \d+ bytes, more than the 268435456 this converter computes"):
            run(data)


def test_fill_with_a_zero_size_dimension_is_refused():
    with pytest.raises(ValueError, match="FILL: a zero-size dimension .* \\(node y\\)"):
        run(fill([2, 0]))


def test_folded_broadcast_larger_than_the_fold_budget_is_refused():
    a = T("a", [2**16, 1], data=np.zeros((2**16, 1), np.float32))
    b = T("b", [1, 2**14], data=np.zeros((1, 2**14), np.float32))
    with pytest.raises(ValueError, match="^ADD \\(node y\\): .* holds 4294967296 bytes, more than the 268435456"):
        run(one_op("ADD", [a, b], [T("y", [2**16, 2**14])], {"type": "AddOptions"}))


def test_tensors_sharing_a_name_compute_apart():
    # (x + k) + k with two constants both named k, holding 1s and 7s.
    tensors = [T("x", [1, 2]), T("k", [1, 2], data=np.float32([[1, 1]])), T("k", [1, 2], data=np.float32([[7, 7]])),
               T("t", [1, 2]), T("y", [1, 2])]
    ops = [(0, [0, 1], [3], {"type": "AddOptions"}), (0, [3, 2], [4], {"type": "AddOptions"})]
    written = convert(tb.build(tensors, ops, [0], [4], ["ADD"]))
    out = bxn_eval.evaluate(written, {"x": np.float32([[10, 20]])})
    assert [v.tolist() for v in out.values()] == [[[18, 28]]]


def offset_model(values, size=None, offset=None):
    """x + w, with w's data after the flat buffer at `offset` (default: right after it)."""
    raw = np.float32(values).tobytes()

    def build(off):
        buffers = [None, {"offset": off, "size": len(raw) if size is None else size}]
        tensors = [T("x", [1, 2]), T("w", [1, 2], buffer=1), T("y", [1, 2])]
        return tb.build(tensors, [(0, [0, 1], [2], {"type": "AddOptions"})], [0], [2], ["ADD"], buffers=buffers)

    head = build(2**40)  # the same layout with a placeholder, to learn where the data starts
    return build(len(head) if offset is None else offset) + raw


def test_buffer_data_by_offset_and_size_is_read():
    written = convert(offset_model([3, 4]))
    out = bxn_eval.evaluate(written, {"x": np.float32([[1, 2]])})
    assert [v.tolist() for v in out.values()] == [[[4, 6]]]


@pytest.mark.parametrize("size, offset", [(16, None), (8, 2**40), (2**64 - 1, None)])
def test_buffer_data_outside_the_file_is_refused(size, offset):
    with pytest.raises(ValueError, match="constant tensor w refers to buffer 1 whose data .* lies outside"):
        run(offset_model([3, 4], size=size, offset=offset))


@pytest.mark.parametrize("fields, match", [
    ({"stride_w": -2, "stride_h": 2, "filter_width": 2, "filter_height": 2}, "negative strides 2, -2 \\(node y\\)"),
    ({"stride_w": 2, "stride_h": 2, "filter_width": 2, "filter_height": -2}, "filter size -2 x 2 is not positive"),
])
def test_pool_with_negative_strides_or_filter_sizes_is_refused(fields, match):
    with pytest.raises(ValueError, match=match):
        run(one_op("MAX_POOL_2D", [T("x", [1, 4, 4, 1])], [T("y", [1, 2, 2, 1])],
                   {"type": "Pool2DOptions", "fields": fields}))


S2B_IN = [T("x", [1, 4, 4, 1]), T("b", [2], tb.INT32, data=np.int32([2, 2])),
          T("p", [2, 2], tb.INT32, data=np.int32([[0, 0], [0, 0]]))]
W = T("w", [1, 1, 1, 1], data=np.ones([1, 1, 1, 1], np.float32))
BIAS = T("bias", [1], data=np.zeros(1, np.float32))
CONV = {"type": "Conv2DOptions", "fields": {"stride_h": 1, "stride_w": 1, "padding": 1}}


@pytest.mark.parametrize("tensors, ops, names, match", [
    # alone, its batched output [4, 2, 2, 1] would come out as [1, 4, 4, 1]
    ([*S2B_IN, T("s", [4, 2, 2, 1])], [(0, [0, 1, 2], [3])], ["SPACE_TO_BATCH_ND"],
     "SPACE_TO_BATCH_ND node s is not followed by a convolution"),
    # read by an operator other than a convolution
    ([*S2B_IN, T("s", [4, 2, 2, 1]), T("y", [4, 2, 2, 1])], [(0, [0, 1, 2], [3]), (1, [3], [4])],
     ["SPACE_TO_BATCH_ND", "RELU"], "SPACE_TO_BATCH_ND node s is not followed by a convolution"),
    # a convolution, but no BATCH_TO_SPACE_ND after it
    ([*S2B_IN, T("s", [4, 2, 2, 1]), W, BIAS, T("y", [4, 2, 2, 1])], [(0, [0, 1, 2], [3]), (1, [3, 4, 5], [6], CONV)],
     ["SPACE_TO_BATCH_ND", "CONV_2D"], "SPACE_TO_BATCH_ND node s feeds convolution y, but no BATCH_TO_SPACE_ND"),
])
def test_space_to_batch_outside_a_dilated_convolution_is_refused(tensors, ops, names, match):
    with pytest.raises(ValueError, match=match):
        run(tb.build(tensors, ops, [0], [len(tensors) - 1], names))


def test_whole_dilated_convolution_still_converts():
    tensors = [*S2B_IN, T("s", [4, 2, 2, 1]), W, T("c", [4, 2, 2, 1]), T("y", [1, 4, 4, 1]), T("r", [1, 4, 4, 1]),
               BIAS]
    ops = [(0, [0, 1, 2], [3]), (1, [3, 4, 8], [5], CONV), (2, [5, 1, 2], [6]), (3, [6], [7])]
    data = tb.build(tensors, ops, [0], [7], ["SPACE_TO_BATCH_ND", "CONV_2D", "BATCH_TO_SPACE_ND", "RELU"])
    graph, _, _ = run(data)
    assert graph.nodes["y"]["dilation"] == [1, 2, 2, 1] and graph.nodes["y"]["output_shape"] == [1, 4, 4, 1]
    assert convert(data)[4:8] == b"BXNx"


def test_lone_batch_to_space_is_refused_naming_the_node():
    data = one_op("BATCH_TO_SPACE_ND", [T("x", [4, 2, 2, 1]), T("b", [2], tb.INT32, data=np.int32([2, 2])),
                                        T("c", [2, 2], tb.INT32, data=np.int32([[0, 0], [0, 0]]))], [T("y", [1, 4, 4, 1])])
    with pytest.raises(ValueError, match="BATCH_TO_SPACE_ND is converted only after .*; node y follows x"):
        run(data)


# ---------------------------------------------------------------------------
# Errors that say what is wrong: each names the tensor or operator and why
# in its text (no lookup error leaves the importer: the user would read
# only the key that was looked up).

def error_text(e):
    return " ".join([str(e), *getattr(e, "__notes__", [])])


F_IN = T("x", [1, 2, 2, 1])


@pytest.mark.parametrize("tensors, ops, inputs, names, error, key, match", [
    # an input tensor that no graph input, constant or operator gives
    ([T("a", [3]), T("y", [3])], [(0, [0, 0], [1])], [], ["ADD"], ValueError, None,
     r"^tensor 0 \('a'\) of shape \[3\] \(3 elements\), an input of operator 0 \(ADD\), holds no data, is no graph "
     r"input, and no operator before it writes it"),
    # the same for a declared constant of 2^40 elements that has no buffer
    ([T("x", [1, 4]), T("c", [1024] * 4), T("y", [1, 4])], [(0, [0, 1], [2])], [0], ["ADD"], ValueError, None,
     r"^tensor 1 \('c'\) of shape \[1024, 1024, 1024, 1024\] \(1099511627776 elements\), an input of operator 0 "
     r"\(ADD\), holds no data"),
    # an omitted input an operator needs
    ([T("x", [1, 4]), T("y", [1, 4])], [(0, [0, -1], [1])], [0], ["ADD"], ValueError, None,
     r"^operator 0 \(ADD\), which writes 'y': its input 1 is omitted \(tensor index -1\), but TensorFlow Lite's "
     r"ADD reads it$"),
    # an operator code index outside the table
    ([T("a", [3]), T("y", [3])], [(5, [0], [1])], [0], ["LOG"], ValueError, None,
     "operator 0 refers to operator code 5, but the model lists 1 operator codes"),
    # DEQUANTIZE of an integer constant without quantisation parameters
    ([T("c", [2], tb.INT32, data=np.int32([1, 2])), T("y", [2])], [(0, [0], [1])], [], ["DEQUANTIZE"], ValueError,
     None, r"operator 0 \(DEQUANTIZE\): its input 'c' is neither quantised nor a float constant"),
    # SPLIT_V whose sizes the model computes
    ([T("x", [4]), T("s", [2], tb.INT32), T("ax", [], tb.INT32, data=np.int32([0])), T("y", [1]), T("z", [3])],
     [(0, [0, 1, 2], [3, 4], {"type": "SplitVOptions", "fields": {"num_splits": 2}})], [0, 1], ["SPLIT_V"], ValueError,
     None, r"operator 0 \(SPLIT_V\): its size_splits input 's' is computed by the model"),
    # PAD with a flat paddings vector: was "invalid index to scalar variable."
    ([F_IN, T("p", [8], tb.INT32, data=np.zeros(8, np.int32)), T("y", [1, 2, 2, 1])], [(0, [0, 1], [2])], [0],
     ["PAD"], IndexError, None, r"operator 0 \(PAD\): its paddings input 'p' has shape \(8,\), but must hold a "
                                r"\[before, after\] pair for each of the 4 dimensions of its input 'x'"),
    # a depthwise filter of one dimension: was "list index out of range"
    ([F_IN, T("w", [1], data=np.ones(1, np.float32)), T("y", [1, 2, 2, 1]), T("b", [1], data=np.zeros(1, np.float32))],
     [(0, [0, 1, 3], [2], {"type": "DepthwiseConv2DOptions", "fields": {"stride_h": 1, "stride_w": 1,
                                                                       "depth_multiplier": 1}})],
     [0], ["DEPTHWISE_CONV_2D"], IndexError, None,
     r"operator 0 \(DEPTHWISE_CONV_2D\): its filter 'w' has shape \[1\], but needs 4 dimensions"),
    # folded FULLY_CONNECTED with one-dimensional weights: was "tuple index out of range"
    ([T("a", [1], data=np.ones(1, np.float32)), T("w", [1], data=np.ones(1, np.float32)),
      T("b", [1], data=np.ones(1, np.float32)), T("y", [1, 1])],
     [(0, [0, 1, 2], [3], {"type": "FullyConnectedOptions", "fields": {}})], [], ["FULLY_CONNECTED"], ValueError,
     None, r"operator 0 \(FULLY_CONNECTED\), node y: its input 'a' of shape \[1\] and weights 'w' of shape \[1\] "
           r"do not fit: the weights must have two dimensions"),
    # an element type without a NumPy type
    ([T("c", [2], type=11, data=b"\x00" * 32), T("y", [2])], [(0, [0], [1])], [], ["RELU"], ValueError, None,
     r"tensor 'c' has element type 11 \(COMPLEX128\), which this importer has no type for"),
    # a folded value a bxn tensor cannot hold without changing it: was the
    # writer's "Tensor data is unsupported: <class 'numpy.ndarray'>"
    ([T("a", [2], tb.INT64, data=np.int64([1, 2**20])), T("b", [2], tb.INT64, data=np.int64([3, 2**20])),
      T("y", [2], tb.INT64)],
     [(0, [0, 1], [2], {"type": "MulOptions", "fields": {}})], [], ["MUL"], ValueError, None,
     r"^node 'y' holds integers outside the range of int32 \(3 to 1099511627776\)"),
    # an input without a shape vector
    ([T("x", None), T("y", [1])], [(0, [0], [1])], [0], ["RELU"], TypeError, None, "tensor 'x' has no shape vector"),
    # constant data that does not fit its shape: was NumPy's reshape text
    ([T("c", [3], data=np.ones(2, np.float32)), T("y", [3])], [(0, [0], [1])], [], ["RELU"], ValueError, None,
     r"^The constant tensor 0 \('c'\) of shape \[3\] declares 3 elements of 4 bytes, but its buffer 1 holds 8 bytes"),
    ([T("c", [1024] * 4, data=np.ones(2, np.float32)), T("y", [3])], [(0, [0], [1])], [], ["RELU"], ValueError, None,
     r"^The constant tensor 0 \('c'\) of shape \[1024, 1024, 1024, 1024\] declares 1099511627776 elements"),
    ([T("c", None, data=np.ones(2, np.float32)), T("y", [3])], [(0, [0], [1])], [], ["RELU"], ValueError, None,
     r"^The constant tensor 0 \('c'\) of shape \[1\] declares 1 elements of 4 bytes, but its buffer 1 holds 8"),
    ([T("c", [2], type=tb.STRING, data=b"\x00" * 16), T("y", [2])], [(0, [0], [1])], [], ["RELU"], ValueError, None,
     r"^The constant tensor 0 \('c'\) holds STRING elements, which no bxn layer holds"),
])
def test_import_errors_name_the_tensor_and_operator(tensors, ops, inputs, names, error, key, match):
    with pytest.raises(error) as e:
        run(tb.build(tensors, ops, inputs, [len(tensors) - 1], names))
    if key is not None:
        assert e.value.args == (key,)
    assert re.search(match, error_text(e.value))


@pytest.mark.parametrize("outputs, key, match", [
    (["x", "nowhere"], "nowhere", "model output 'nowhere' has no layer: it is no node of the graph"),
    (["y"], "y", "model output 'y' has no layer: its op 'cast' has no layer writer"),
])
def test_model_outputs_without_a_layer_are_named(outputs, key, match):
    data = tb.build([T("x", [1], tb.UINT8), T("y", [1])], [(0, [0], [1])], [0], [1], ["CAST"])
    graph, inputs, _ = run(data)
    with pytest.raises(KeyError) as e, contextlib.redirect_stdout(io.StringIO()):
        KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()
    assert e.value.args == (key,) and e.value.__notes__ == [match]


def test_an_input_no_operation_reads_stays_an_input():
    # TensorFlow Lite takes a value for it and reads none of it; the writer
    # refused the model, as the input had been pruned away.
    data = tb.build([T("x", [1, 4]), T("z", [2, 3]), T("y", [1, 4])], [(0, [0], [2])], [0, 1], [2], ["RELU"])
    x = np.array([[-1.0, 2.0, -3.0, 4.0]])
    got = bxn_eval.evaluate(convert(data), {"x": x, "z": np.ones([2, 3])}, exact_shapes=True)
    np.testing.assert_array_equal(got["y"], np.maximum(x, 0))


def test_a_damaged_file_is_named_once_on_the_command_line(tmp_path):
    import subprocess
    import sys
    data = tb.build([T("x", [1, 4]), T("y", [1, 4])], [(0, [0], [1])], [0], [1], ["RELU"])
    (tmp_path / "trunc.tflite").write_bytes(data[:len(data) // 2])
    proc = subprocess.run([sys.executable, "-m", "kestrava_bxn.convert", "trunc.tflite", "t.bxn"], cwd=tmp_path,
                          capture_output=True, text=True)
    assert proc.returncode == 1
    assert proc.stderr.count("trunc.tflite") == 1 and "The TFLite model is damaged" in proc.stderr, proc.stderr
