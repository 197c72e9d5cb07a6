"""QUANTIZE, DEQUANTIZE and CAST handlers."""
import re

import numpy as np
import pytest

import tflbuild as tb
from tflbuild import T, handled
from kestrava_bxn.wenlor import TFLiteImporter


def one_op(op, in_shape, in_type, out_type, data=None, in_quant=None, out_quant=None):
    tensors = [T("in", in_shape, in_type, data=data, quant=in_quant), T("out", [7], out_type, quant=out_quant)]
    return tb.build(tensors, [(0, [0], [1])], [] if data is not None else [0], [1], [op])


# ---------------------------------------------------------------------------
# DEQUANTIZE

# (data, input type, scale, zero point, axis, expected)
DEQUANT = [
    (np.array([3, 5, -1], np.int8), tb.INT8, [0.5], [3], 0, [0.0, 1.0, -2.0]),
    # per-channel along the last dimension
    (np.array([[1, 1, 2], [4, 3, 6]], np.int8), tb.INT8, [1.0, 2.0, 4.0], [0, 1, 2], 1,
     [[1.0, 0.0, 0.0], [4.0, 4.0, 16.0]]),
    # per-channel along the first dimension (a filter [out, kh, kw, in]), which the last one does not fit
    (np.arange(12, dtype=np.int8).reshape(3, 2, 1, 2), tb.INT8, [1.0, 10.0, 100.0], [0, 0, 0], 0,
     (np.arange(12).reshape(3, 2, 1, 2) * np.array([1.0, 10.0, 100.0]).reshape(3, 1, 1, 1)).tolist()),
    # the quantised dimension wins when the last one has the same length
    (np.array([[1, 2], [3, 4]], np.int8), tb.INT8, [1.0, 10.0], [0, 0], 0, [[1.0, 2.0], [30.0, 40.0]]),
    # exact integer subtraction before the product
    (np.array([255, 0], np.uint8), tb.UINT8, [0.5], [128], 0, [63.5, -64.0]),
]


@pytest.mark.parametrize("data,in_type,scale,zero,axis,expected", DEQUANT)
def test_dequantize_folds_constants(data, in_type, scale, zero, axis, expected):
    q = {"scale": scale, "zero_point": zero, "axis": axis}
    imp = tb.handled(one_op("DEQUANTIZE", list(data.shape), in_type, tb.FLOAT32, data=data, in_quant=q))
    n = imp.nxgraph.nodes["out"]
    assert list(n) == ["op", "x", "datatype", "output_shape", "np_tensor"]
    assert n["np_tensor"].dtype == np.float32 and n["np_tensor"].tolist() == expected
    assert n["output_shape"] == list(data.shape)
    imp.clean_graph()
    assert imp.nxgraph.nodes["out"]["op"] == "constant" and list(imp.nxgraph.predecessors("out")) == []
    assert "in" not in imp.nxgraph.nodes


def test_dequantize_uses_the_output_parameters_when_the_output_has_them():
    n = handled(one_op("DEQUANTIZE", [1], tb.INT8, tb.FLOAT32, data=np.array([3], np.int8),
                       in_quant={"scale": [100.0], "zero_point": [-7]},
                       out_quant={"scale": [2.0], "zero_point": [1]})).nxgraph.nodes["out"]
    assert n["np_tensor"].tolist() == [4.0] and n["quant_scale"].tolist() == [2.0] and n["zero_point"].tolist() == [1]


def test_dequantize_of_a_float16_constant_gives_a_float32_constant():
    data = np.array([[0.5, -1.25], [3.0, 65504.0]], np.float16)
    g, _, _ = TFLiteImporter(one_op("DEQUANTIZE", [2, 2], tb.FLOAT16, tb.FLOAT32, data=data)).run()
    n = g.nodes["out"]
    assert n["op"] == "constant" and n["datatype"] == np.float32 and "quant_scale" not in n
    assert n["np_tensor"].dtype == np.float32 and n["np_tensor"].tolist() == data.astype(np.float32).tolist()


def test_dequantize_of_an_operation_output_adds_no_value(capsys):
    q = {"scale": [0.5], "zero_point": [3]}
    g = handled(one_op("DEQUANTIZE", [1, 4], tb.INT8, tb.FLOAT32, in_quant=q)).nxgraph
    n = g.nodes["out"]
    assert (n["op"], n["x"], n["datatype"], n["output_shape"]) == ("dequant", "in", np.float32, [1, 4])
    assert "np_tensor" not in n and "quant_scale" not in n and capsys.readouterr().out == ""
    assert list(g.predecessors("out")) == ["in"]


WITHOUT = "its input 'in' holds INT8 values without quantisation (no scale, or an empty one), but TensorFlow Lite's "


@pytest.mark.parametrize("in_quant,data,match", [
    # a float input without parameters
    (None, None, "is neither quantised nor a float constant: it has no quant_scale"),
    # integer data cannot be dequantised without them: TensorFlow Lite reads scale 0
    (None, np.array([1, 2], np.int8), WITHOUT + "DEQUANTIZE reads them as codes"),
    ({"scale": [], "zero_point": []}, np.array([1, 2], np.int8), WITHOUT + "DEQUANTIZE reads them as codes"),
    # incomplete: TensorFlow Lite refuses the tensor
    ({"scale": [0.5], "zero_point": None}, np.array([1, 2], np.int8),
     "its input 'in' has 1 scale and 0 zero points, but TensorFlow Lite takes a quantised tensor only with one zero "
     "point per scale"),
])
def test_dequantize_without_parameters_is_refused(in_quant, data, match):
    in_type = tb.INT8 if data is not None else tb.FLOAT16
    imp = TFLiteImporter(one_op("DEQUANTIZE", [2], in_type, tb.FLOAT32, data=data, in_quant=in_quant))
    with pytest.raises(ValueError, match=re.escape(match)):
        imp.run()
    assert "out" not in imp.nxgraph.nodes and 1 not in imp.tensor_map


@pytest.mark.parametrize("shape", [[3, 3], [3, 2]])   # the last dimension fitting does not help either
def test_dequantize_with_vectors_that_do_not_fit_the_quantised_dimension_is_refused(shape):
    q = {"scale": [1.0, 2.0], "zero_point": [0, 0], "axis": 0}
    imp = TFLiteImporter(one_op("DEQUANTIZE", shape, tb.INT8, tb.FLOAT32, data=np.ones(shape, np.int8), in_quant=q))
    with pytest.raises(ValueError, match=r"its input 'in' has 2 scales for the 3 entries of its dimension 0: "
                                         r"TensorFlow Lite takes one scale, or one per entry of the quantised dimension"):
        imp.run()


# ---------------------------------------------------------------------------
# QUANTIZE

def test_quantize_of_a_graph_input():
    q = {"scale": [0.02], "zero_point": [-128], "axis": 0}
    g = handled(one_op("QUANTIZE", [1, 8, 8, 3], tb.FLOAT32, tb.INT8, out_quant=q)).nxgraph
    n = g.nodes["out"]
    assert list(n) == ["op", "x", "datatype", "format", "output_shape", "quant_scale", "zero_point", "quant_axis"]
    assert (n["op"], n["x"], n["datatype"], n["format"], n["output_shape"]) == \
        ("quant", "in", np.int8, "none", [1, 8, 8, 3])
    assert n["zero_point"].tolist() == [-128] and n["quant_axis"] == 0
    assert list(g.predecessors("out")) == ["in"]


def test_quantize_of_a_constant_reports_once(capsys):
    n = handled(one_op("QUANTIZE", [2], tb.FLOAT32, tb.INT8, data=np.ones(2, np.float32),
                       out_quant={"scale": [0.5], "zero_point": [0]})).nxgraph.nodes["out"]
    assert capsys.readouterr().out == "Calculation not implemented for QUANTIZE\n"
    assert "np_tensor" not in n and n["quant_scale"].tolist() == [0.5]


# An output without its scale or zero point gives a quant layer with no grid to
# round to (the TFLite fuzzer wrote such files, exit 0); TensorFlow Lite's
# kernel needs both, and reads an empty scale vector as none.
NO_GRID = ("its output 'out' holds INT8 values without quantisation (no scale, or an empty one), but TensorFlow "
           "Lite's QUANTIZE reads them as codes of a scale and zero point: it takes 0 for none")


@pytest.mark.parametrize("out_quant,match", [
    (None, NO_GRID), ({"scale": None, "zero_point": [0]}, NO_GRID), ({"scale": [], "zero_point": []}, NO_GRID),
    ({"scale": [0.5], "zero_point": None}, "its output 'out' has 1 scale and 0 zero points, but TensorFlow Lite "
                                           "takes a quantised tensor only with one zero point per scale"),
])
def test_quantize_to_an_output_without_scale_and_zero_point_is_refused(out_quant, match):
    with pytest.raises(ValueError, match=r"^operator 0 \(QUANTIZE\), which writes 'out': " + re.escape(match) + "$"):
        handled(one_op("QUANTIZE", [2], tb.FLOAT32, tb.INT8, out_quant=out_quant))


# ---------------------------------------------------------------------------
# CAST

def test_cast_of_a_constant_reports_and_has_no_quantisation(capsys):
    q = {"scale": [0.5], "zero_point": [1]}
    g = handled(one_op("CAST", [2], tb.INT8, tb.UINT8, data=np.ones(2, np.int8), in_quant=q, out_quant=q)).nxgraph
    n = g.nodes["out"]
    assert capsys.readouterr().out == "Calculation not implemented for CAST\n"
    assert list(n) == ["op", "x", "datatype", "output_shape"]
    assert (n["op"], n["x"], n["datatype"], n["output_shape"]) == ("cast", "in", np.uint8, [2])


def test_cast_to_an_unknown_type_is_refused():
    imp = TFLiteImporter(one_op("CAST", [2], tb.FLOAT32, 11))
    with pytest.raises(ValueError, match="has element type 11 \\(COMPLEX128\\), which this importer has no type for"):
        imp.run()
    assert "out" not in imp.nxgraph.nodes
