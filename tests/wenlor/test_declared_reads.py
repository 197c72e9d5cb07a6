"""Every converting handler declares what it reads of its operator; the
dispatcher refuses, naming the operator, its output and the part, an
operator that holds more (an unread option field off its default, an
options table of another type, a field the schema does not define, custom
options, intermediates, a second options table, more inputs or outputs, an
operand index that names no tensor, an output another operator already
gives, a shape known only at run time). What it accepts (empty vectors,
deprecated fields, debug metadata, a scalar through STRIDED_SLICE) must
compute what TensorFlow Lite's own interpreter computes."""
import contextlib
import io

import numpy as np
import pytest

import tflbuild as tb
from tflbuild import T
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.gastrel import KestravaExporter
from kestrava_bxn.wenlor import TFLiteImporter

I32 = np.int32
_r = np.random.default_rng(0)
X = T("x", [1, 5, 5, 2])
W = T("w", [3, 3, 3, 2], data=_r.standard_normal([3, 3, 3, 2]).astype(np.float32))
B = T("b", [3], data=_r.standard_normal(3).astype(np.float32))
CONV = {"type": "Conv2DOptions", "fields": {"padding": 0, "stride_w": 1, "stride_h": 1}}
ADD = {"type": "AddOptions", "fields": {}}


def conv(options=CONV, ins=(0, 1, 2)):
    return tb.build([X, W, B, T("y", [1])], [(0, list(ins), [3], options)], [0], [3], ["CONV_2D"])


def add(extra=None, ins=(0, 1), outs=(2,), options=ADD, more=()):
    """ADD of two graph inputs into y; `extra` the operator's other fields,
    `more` further operators (opcode 1 is RELU)."""
    op = (0, list(ins), list(outs), options) + ((extra,) if extra else ())
    tensors = [T("x", [2, 3]), T("z", [2, 3]), T("y", [2, 3]), T("q", [2, 3])]
    return tb.build(tensors, [op, *more], [0, 1], [2], ["ADD", "RELU"])


def one(name, inputs, options=None):
    tensors = list(inputs) + [T("y", [1])]
    n = len(inputs)
    return tb.build(tensors, [(0, list(range(n)), [n], options)], [i for i, t in enumerate(inputs) if t.data is None],
                    [n], [name])


def strided_scalar(begin, end, strides, masks, constant):
    """STRIDED_SLICE of a 0-D x (a constant 3.5 or a graph input), times a
    [2, 1, 1] input z."""
    x = T("x", [], data=np.float32([3.5])) if constant else T("x", [])
    tensors = [x, T("b", [len(begin)], tb.INT32, data=I32(begin)), T("e", [len(end)], tb.INT32, data=I32(end)),
               T("s", [len(strides)], tb.INT32, data=I32(strides)), T("v", [1]), T("z", [2, 1, 1]), T("y", [1])]
    ops = [(0, [0, 1, 2, 3], [4], {"type": "StridedSliceOptions", "fields": masks}),
           (1, [4, 5], [6], {"type": "MulOptions", "fields": {}})]
    return tb.build(tensors, ops, ([] if constant else [0]) + [5], [6], ["STRIDED_SLICE", "MUL"])


W_ = r"^operator 0 \((\w+)\), which writes '(y|z)': "
REFUSED = {
    # An option field the handler does not read, off its default (TFLite
    # refuses a fused activation on L2_NORMALIZATION; it was dropped).
    "unread_field": (one("L2_NORMALIZATION", [T("x", [1, 4])],
                         {"type": "L2NormOptions", "fields": {"fused_activation_function": 1}}),
                     ValueError, W_ + "its L2NormOptions field fused_activation_function is 1, which the converter "
                                      r"does not read: it converts the operator only with the default \(0\)$"),
    "bias_type": (conv({"type": "Conv2DOptions", "fields": dict(CONV["fields"], quantized_bias_type=tb.INT32)}),
                  ValueError, W_ + "its options give the bias type INT32, but its bias 'b' holds FLOAT32 elements$"),
    "options_of_another_type": (conv({"type": "Pool2DOptions", "fields": {"stride_w": 1, "stride_h": 1}}), ValueError,
                                W_ + "its builtin options are a Pool2DOptions table, but TensorFlow Lite's CONV_2D "
                                     "reads a Conv2DOptions table$"),
    "options_where_none_are_read": (one("RELU", [T("x", [1, 4])], ADD), ValueError,
                                    W_ + "its builtin options are an AddOptions table, but TensorFlow Lite's RELU "
                                         "reads no options$"),
    "options_field_beyond_the_schema": (add(options=dict(ADD, slots={7: 3})), ValueError,
                                        W_ + "its AddOptions table sets field 7, which the TensorFlow Lite schema "
                                             "this converter reads does not define$"),
    "operator_field_beyond_the_schema": (add({"slots": {20: 5}}), ValueError,
                                         W_ + "it sets operator field 20, which the TensorFlow Lite schema this "
                                              "converter reads does not define$"),
    "custom_options": (add({"custom_options": b"\x01\x02"}), ValueError,
                       W_ + r"it holds custom options \(2 bytes\); TensorFlow Lite's builtin ADD reads none$"),
    "large_custom_options": (add({"large_custom_options": (8, 4)}), ValueError,
                             W_ + r"it holds custom options stored after the model \(offset 8, size 4\)"),
    "intermediates": (add({"intermediates": [0]}), ValueError,
                      W_ + "it lists 1 intermediate tensors; TensorFlow Lite's builtin ADD reads none$"),
    "mutating_input": (add({"mutating_variable_inputs": [True, False]}), ValueError,
                       W_ + "it marks its input 0 as a variable it changes, which TensorFlow Lite's builtin ADD does "
                            "not do$"),
    "second_options_table": (add({"builtin_options2_type": 1}), ValueError,
                             W_ + r"it holds a second builtin-options table \(StablehloConcatenateOptions\)"),
    "extra_input": (add(ins=(0, 1, 1)), ValueError,
                    W_ + "TensorFlow Lite's ADD takes 2 inputs, but the operator lists 3$"),
    "extra_output": (add(outs=(2, 3)), ValueError, W_ + "TensorFlow Lite's ADD gives 1 output, but the operator lists 2$"),
    "omitted_input_it_needs": (add(ins=(0, -1)), ValueError,
                               W_ + r"its input 1 is omitted \(tensor index -1\), but TensorFlow Lite's ADD reads it$"),
    # An output another operator, a graph input or a constant already gives.
    "output_written_twice": (add(more=[(1, [0], [2])]), ValueError,
                             r"^operator 1 \(RELU\), which writes 'y': its output 0 'y' is already given by an "
                             r"earlier operator: TensorFlow Lite's tensors hold one value$"),
    "output_is_a_graph_input": (add(outs=(1,)), ValueError, W_ + "its output 0 'z' is already given by a graph input"),
    "output_is_a_constant": (tb.build([T("x", [2]), T("c", [2], data=np.ones(2, np.float32))], [(0, [0], [1])], [0],
                                      [1], ["RELU"]),
                             ValueError, r"^operator 0 \(RELU\), which writes 'c': its output 0 'c' is already given "
                                         r"by a constant of the model"),
    # A RESHAPE whose shape is known only at run time: the stored output
    # shape was written and the shape input left unread.
    "reshape_shape_at_run_time": (tb.build([T("x", [2, 3]), T("s", [2], tb.INT32), T("y", [3, 2])], [(0, [0, 1], [2])],
                                           [0, 1], [2], ["RESHAPE"]),
                                  ValueError, r"^operator 0 \(RESHAPE\): its shape input 's' is computed by the model, "
                                              r"but it must be a constant$"),
}
# Only -1 marks an omitted operand: other negative indices were read as
# "omitted" and the bias dropped; TensorFlow Lite refuses them.
for index in (-2, -65534, -2**31):
    REFUSED["bias_index_%d" % index] = (
        conv(ins=(0, 1, index)), IndexError,
        r"^operator 0 \(CONV_2D\): its input 2 has the tensor index %d, which names no tensor \(only -1 marks an "
        r"omitted input\)$" % index)


def convert(model):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        graph, inputs, outputs = TFLiteImporter(model).run()
        return KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_a_node_holding_more_than_its_handler_reads_is_refused(name):
    model, error, match = REFUSED[name]
    with pytest.raises(error, match=match) as e:
        convert(model)
    assert "\n" not in str(e.value) and not getattr(e.value, "__notes__", None)


EXACT = {
    # What the dispatcher accepts: nothing held, or parts TensorFlow Lite
    # reads in no kernel.
    "empty_custom_options": add({"custom_options": b""}),
    "empty_intermediates": add({"intermediates": []}),
    "no_mutating_input": add({"mutating_variable_inputs": [False, False]}),
    "debug_metadata_index": add({"slots": {13: 4}}),
    "deprecated_resize_fields": one("RESIZE_BILINEAR", [T("x", [1, 2, 2, 1]), T("s", [2], tb.INT32, data=I32([3, 3]))],
                                    {"type": "ResizeBilinearOptions", "fields": {}, "slots": {0: 7, 1: 9}}),
    "shape_out_type_int32": tb.build([T("x", [2, 3]), T("s", [2], tb.INT32), T("c", [6], tb.INT32), T("y", [1])],
                                     [(0, [0], [1], {"type": "ShapeOptions", "fields": {"out_type": tb.INT32}}),
                                      (1, [0, 1], [3])], [0], [3], ["SHAPE", "RESHAPE"]),
}
# STRIDED_SLICE of a scalar passes it through, with a 1 for each new axis
# (a constant scalar gave the shape [0] and no data).
for constant in (True, False):
    for i, (begin, end, strides, masks) in enumerate([
            ([0], [0], [1], {}), ([0], [1], [1], {"shrink_axis_mask": 1}), ([5], [-2], [-1], {}),
            ([0], [1], [1], {"new_axis_mask": 1}), ([0, 0], [1, 1], [1, 1], {"new_axis_mask": 3}),
            ([0, 0], [1, 1], [1, 1], {"ellipsis_mask": 1})]):
        EXACT["strided_slice_of_a_%s_scalar_%d" % ("constant" if constant else "graph_input", i)] = \
            strided_scalar(begin, end, strides, masks, constant)


@pytest.mark.parametrize("name", sorted(EXACT))
def test_what_is_accepted_computes_what_the_interpreter_computes(tmp_path, name):
    pytest.importorskip("ai_edge_litert.interpreter")
    from test_against_interpreter import assert_computes_what_the_interpreter_computes

    assert_computes_what_the_interpreter_computes(tmp_path, EXACT[name], convert(EXACT[name]), 5, 1e-6)


# ---------------------------------------------------------------------------
# An operator that stores no options table: TensorFlow Lite reads its options
# as zeros (not as the schema's defaults). It converts where every field its
# handler reads means the same at 0, and is refused, naming the field, where
# one does not (padding 0, mirror mode 0, out_type 0 are "unknown" to it).

def no_options(name, inputs, out):
    tensors = list(inputs) + [out]
    n = len(inputs)
    return tb.build(tensors, [(0, list(range(n)), [n])], [i for i, t in enumerate(inputs) if t.data is None], [n],
                    [name])


NO_OPTIONS_CONVERT = {
    "MUL": no_options("MUL", [T("x", [2, 3]), T("z", [2, 3])], T("y", [2, 3])),
    "ADD": no_options("ADD", [T("x", [2, 3]), T("z", [2, 3])], T("y", [2, 3])),
    "LEAKY_RELU": no_options("LEAKY_RELU", [T("x", [2, 3])], T("y", [2, 3])),   # alpha 0
    "CONCATENATION": no_options("CONCATENATION", [T("x", [2, 3]), T("z", [1, 3])], T("y", [3, 3])),  # axis 0
    "MEAN": no_options("MEAN", [T("x", [2, 3]), T("a", [1], tb.INT32, data=I32([1]))], T("y", [2])),
    "SQUEEZE": no_options("SQUEEZE", [T("x", [1, 3, 1])], T("y", [3])),          # every size 1
    "RESHAPE": no_options("RESHAPE", [T("x", [2, 3]), T("s", [1], tb.INT32, data=I32([6]))], T("y", [6])),
    "FULLY_CONNECTED": no_options("FULLY_CONNECTED", [T("x", [2, 3]), T("w", [4, 3], data=_r.standard_normal(
        [4, 3]).astype(np.float32))], T("y", [2, 4])),
}


@pytest.mark.parametrize("name", sorted(NO_OPTIONS_CONVERT))
def test_an_operator_without_options_converts_where_zeros_are_the_defaults(tmp_path, name):
    pytest.importorskip("ai_edge_litert.interpreter")
    from test_against_interpreter import assert_computes_what_the_interpreter_computes
    model = NO_OPTIONS_CONVERT[name]
    assert_computes_what_the_interpreter_computes(tmp_path, model, convert(model), 5, 1e-6)


@pytest.mark.parametrize("model, field, default, litert", [
    # LiteRT: "params->mode == kTfLiteMirrorPaddingReflect || ..." (it refuses)
    (no_options("MIRROR_PAD", [T("x", [1, 4]), T("p", [2, 2], tb.INT32, data=I32([[0, 0], [2, 2]]))], T("y", [1, 8])),
     "mode", "REFLECT", True),
    # LiteRT: "Unknown shape output data type"
    (no_options("SHAPE", [T("x", [2, 3])], T("y", [2], tb.INT32)), "out_type", "FLOAT32", True),
    # LiteRT: "params->stride_height > 0" (it refuses; its padding would be unknown too)
    (no_options("CONV_2D", [X, W, B], T("y", [1, 3, 3, 3])), "padding", "SAME", True),
    (no_options("ADD", [T("x", [2, 3], tb.INT16, quant={"scale": [0.1], "zero_point": [0]}),
                        T("z", [2, 3], tb.INT16, quant={"scale": [0.1], "zero_point": [0]})],
                T("y", [2, 3], tb.INT16, quant={"scale": [0.2], "zero_point": [0]})), None, None, False),
], ids=["MIRROR_PAD", "SHAPE", "CONV_2D", "ADD_int16"])
def test_an_operator_without_options_is_refused_where_zero_is_no_default(tmp_path, model, field, default, litert):
    if field is None:  # pot_scale_int16 picks one of two kernels of one sum: it converts
        convert(model)
        return
    table = {"mode": "MirrorPadOptions", "out_type": "ShapeOptions", "padding": "Conv2DOptions"}[field]
    with pytest.raises(ValueError, match=rf"^operator 0 \(\w+\), which writes 'y': it stores no {table} table; "
                                         rf"TensorFlow Lite then reads its {field} as 0, which is not what the "
                                         rf"schema's default \({default}\) stands for there, so the converter cannot "
                                         rf"read it as TensorFlow Lite does \(the operator converts with its options "
                                         rf"stored\)$"):
        convert(model)
    if litert:
        pytest.importorskip("ai_edge_litert.interpreter")
        from test_against_interpreter import graph_inputs, run_interpreter
        feeds = {n: np.ones(shape, np.float32) for n, shape in graph_inputs(model)}
        assert run_interpreter(tmp_path, model, feeds).returncode != 0
