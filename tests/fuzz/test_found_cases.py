"""Inputs the fuzzers found, kept small: each is refused in one line that
says what is wrong, where it once ended in a text that named nothing or in a
file no runtime computes."""
import contextlib
import io
import os
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "wenlor"))
import tflbuild as tb  # noqa: E402
from tflbuild import T  # noqa: E402

from kestrava_bxn.convert import ModelGraph  # noqa: E402
from kestrava_bxn.gastrel import KestravaExporter  # noqa: E402
from kestrava_bxn.wenlor import TFLiteImporter  # noqa: E402


def transpose_conv(shape_value, filter_shape=(1, 2, 2, 1), padding=1, stride=2):
    shape_value = np.asarray(shape_value)
    tensors = [T("shape", list(shape_value.shape), type=tb.INT32 if shape_value.dtype.kind == "i" else tb.FLOAT32,
                 data=shape_value),
               T("w", list(filter_shape), data=np.ones(int(np.prod(filter_shape)), np.float32)),
               T("x", [1, 4, 4, 1]), T("y", [1, 8, 8, 1])]
    options = {"type": "TransposeConvOptions", "fields": {"padding": padding, "stride_h": stride, "stride_w": stride}}
    return tb.build(tensors, [(0, [0, 1, 2], [3], options)], [2], [3], ["TRANSPOSE_CONV"])


def convert(data):
    with contextlib.redirect_stdout(io.StringIO()):
        graph, inputs, outputs = TFLiteImporter(data).run()
        KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()


# The TFLite fuzzer's seed 4242 stopped on a TRANSPOSE_CONV whose output-shape
# input was a float scalar, with strides of -2**31, padding code 3 and a 5-D
# filter: the float reached the writer as a size ("'float' object cannot be
# interpreted as an integer"); with an int32 scalar the model converted.
@pytest.mark.parametrize("model, text", ids=["float scalar shape", "float shape", "int scalar shape", "stride",
                                             "padding code", "5-D filter"], argvalues=[
    (transpose_conv(np.float32(3.5)), "its output-shape input 'shape' holds float32 values, not integers"),
    (transpose_conv(np.array([1, 8, 8, 1], np.float32)), "its output-shape input 'shape' holds float32 values, not integers"),
    (transpose_conv(np.int32(4)), "its output-shape input 'shape' holds 1 sizes, not the 4 of an NHWC output"),
    (transpose_conv(np.array([1, 8, 8, 1], np.int32), stride=-2**31),
     "its options give the negative strides -2147483648, -2147483648"),
    (transpose_conv(np.array([1, 8, 8, 1], np.int32), padding=3),
     "its options give the padding code 3, which is neither SAME (0) nor VALID (1)"),
    (transpose_conv(np.array([1, 8, 8, 1], np.int32), filter_shape=(1, 2, 2, 1, 1)),
     "its filter 'w' has 5 dimensions, not the 4 of [out, height, width, in]"),
])
def test_transpose_conv_options_and_output_shape_are_checked(model, text):
    with pytest.raises(ValueError) as e:
        convert(model)
    assert str(e.value) == "TRANSPOSE_CONV y: " + text


def test_transpose_conv_with_sound_options_converts():
    convert(transpose_conv(np.array([1, 8, 8, 1], np.int32)))


# The NNEF fuzzer's seed 7 ended the process: a box over a scalar (size [])
# read the first two window sizes of an empty list.
@pytest.mark.parametrize("shape, size", [([], []), ([4], [1])])
def test_nnef_box_of_a_rank_below_two_is_refused(tmp_path, shape, size):
    from kestrava_bxn.convert import ConversionError, convert_to_bytes

    (tmp_path / "graph.nnef").write_text("version 1.0;\ngraph G(x) -> (y)\n{\n    x = external<scalar>(shape = %s);\n"
                                         "    y = box(x, size = %s, normalize = false);\n}\n" % (shape, size))
    with pytest.raises(ConversionError, match=r"NNEF operation box \(y\): a box can be written only as a window over "
                                              r"the spatial dimensions"), contextlib.redirect_stdout(io.StringIO()):
        convert_to_bytes(str(tmp_path))


def pooled(x, op, kernel, strides, pads, counts_padding):
    """ONNX Runtime's MaxPool or AveragePool of an NCHW x under ceil_mode:
    ceil-sized outputs less a last window that would start in the padding
    after the data; an average counts the padding's zeros or only the
    cells of the data."""
    fill = -np.inf if op == "MaxPool" else 0.0
    padded = np.pad(x, [(0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])], constant_values=fill)
    data = np.pad(np.ones(x.shape), [(0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])])
    counts = []
    for a in range(2):
        o = -(-(padded.shape[2 + a] - kernel[a]) // strides[a]) + 1
        counts.append(o - 1 if (o - 1) * strides[a] >= x.shape[2 + a] + pads[a] else o)
    out = np.zeros(x.shape[:2] + tuple(counts), np.float64)
    for i in range(counts[0]):
        for j in range(counts[1]):
            at = (slice(None), slice(None), slice(i * strides[0], i * strides[0] + kernel[0]),
                  slice(j * strides[1], j * strides[1] + kernel[1]))
            if op == "MaxPool":
                out[:, :, i, j] = padded[at].max(axis=(2, 3))
            else:
                cells = kernel[0] * kernel[1] if counts_padding else data[at].sum(axis=(2, 3))
                out[:, :, i, j] = padded[at].sum(axis=(2, 3)) / cells
    return out


# The ONNX fuzzer's seed 1 wrote a file whose pooling declared [1, 6, 1, 4]
# and computed [1, 7, 2, 4], its seed 2 one that declared [2, 7, 6, 1] and
# computed [2, 7, 7, 1]: a pooling under ceil_mode with pads of the kernel or
# more after the data. ceil_mode leaves out a window that would start in
# them, but all of the padding was written, so the layer computed that
# window too (and its Shape did not say so).
@pytest.mark.parametrize("op, counts_padding, shape, kernel, strides, pads", [
    ("AveragePool", 1, [1, 4, 2, 2], [4, 1], [1, 3], [4, 1, 4, 1]),
    ("AveragePool", 1, [1, 2, 3, 5], [2, 2], [2, 2], [1, 0, 3, 2]),
    ("AveragePool", 1, [1, 1, 4, 4], [3, 3], [3, 1], [0, 0, 5, 3]),
    ("AveragePool", 0, [2, 1, 6, 4], [2, 4], [1, 1], [1, 2, 1, 4]),
    ("MaxPool", 0, [2, 1, 6, 4], [2, 4], [1, 1], [1, 2, 1, 4]),
    ("MaxPool", 0, [1, 3, 5, 5], [2, 3], [2, 2], [0, 1, 3, 3]),
])
def test_a_pooling_with_pads_of_the_kernel_or_more_after_the_data_computes_its_windows(
        op, counts_padding, shape, kernel, strides, pads):
    from onnx import helper

    sys.path.insert(0, os.path.join(HERE, ".."))
    import bxn_eval
    from kestrava_bxn.pilvane import ONNXImporter

    attrs = {"count_include_pad": counts_padding} if op == "AveragePool" else {}
    node = helper.make_node(op, ["x"], ["y"], kernel_shape=kernel, strides=strides, pads=pads, ceil_mode=1, **attrs)
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", 1, shape)],
                              [helper.make_tensor_value_info("y", 1, None)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    with contextlib.redirect_stdout(io.StringIO()):
        data = KestravaExporter(ModelGraph(*ONNXImporter(model.SerializeToString()).run()), "m").run()
    x = np.random.default_rng(0).standard_normal(shape)
    got = bxn_eval.evaluate(data, {"x": x.transpose(0, 2, 3, 1)}, exact_shapes=True)["y"]
    np.testing.assert_allclose(got.transpose(0, 3, 1, 2), pooled(x, op, kernel, strides, pads, counts_padding),
                               rtol=1e-5, atol=1e-6)


def integer_division(fmt, tmp_path, divisor_constant):
    """a / b of int32 values, `a` a graph input, `b` an input or a constant:
    the model's path."""
    if fmt == "tflite":
        b = T("b", [3], tb.INT32, data=np.int32([2, -2, 3])) if divisor_constant else T("b", [3], tb.INT32)
        model = tb.build([T("a", [3], tb.INT32), b, T("y", [3], tb.INT32)],
                         [(0, [0, 1], [2], {"type": "DivOptions", "fields": {}})], [0] if divisor_constant else [0, 1],
                         [2], ["DIV"])
        path = tmp_path / "m.tflite"
        path.write_bytes(model)
    elif fmt == "onnx":
        from onnx import TensorProto, helper, numpy_helper

        inits = [numpy_helper.from_array(np.int32([2, -2, 3]), "b")] if divisor_constant else []
        inputs = [helper.make_tensor_value_info(n, TensorProto.INT32, [3]) for n in (["a"] if inits else ["a", "b"])]
        graph = helper.make_graph([helper.make_node("Div", ["a", "b"], ["y"])], "g", inputs,
                                  [helper.make_tensor_value_info("y", TensorProto.INT32, [3])], inits)
        path = tmp_path / "m.onnx"
        path.write_bytes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString())
    else:
        sys.path.insert(0, os.path.join(HERE, "..", "corvish"))
        import irbuild

        g = irbuild.graph()
        for name in ["a"] + ([] if divisor_constant else ["b"]):
            irbuild.data_input(g, name, [3]).attr["dtype"].type = 3
        if divisor_constant:
            irbuild.const(g, "b", np.int32([2, -2, 3]))
        irbuild.node(g, "y", "Div", ["a", "b"], [[3]])
        path = irbuild.save(g, tmp_path / "m") + ".pb"
    return str(path)


# The TFLite fuzzer's seed 1 wrote DIV of two int32 tensors as a div layer:
# 8.4 where TensorFlow Lite computes 8 (its quotient truncated toward zero);
# ONNX's Div and the MMdnn IR's Div (TensorFlow's) of integers known only at
# run time were written alike (the MMdnn one as a float32 layer). No layer
# truncates a quotient: refused in one line. Integers known when converting
# are divided exactly (tests/test_cross_format.py).
@pytest.mark.parametrize("fmt, op", [("tflite", "DIV \\(node y\\)"), ("onnx", "Div node 'y'"), ("mmdnn", "Div node y")])
@pytest.mark.parametrize("divisor_constant", [False, True])
def test_an_integer_division_computed_at_run_time_is_refused(fmt, op, divisor_constant, tmp_path):
    from kestrava_bxn.convert import ConversionError, convert_to_bytes

    path = integer_division(fmt, tmp_path, divisor_constant)
    with pytest.raises(ConversionError, match=r": %s: divides integers computed at run time \(its input 'a' holds "
                                              r"(INT32|int32) values\); the bxn div layer computes the real quotient, "
                                              r"not the integer one truncated toward zero$" % op):
        with contextlib.redirect_stdout(io.StringIO()):
            convert_to_bytes(path)
