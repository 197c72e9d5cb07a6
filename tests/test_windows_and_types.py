"""Rules every importer shares, beyond the cross-format table's rows
(tests/test_cross_format.py holds the cases every format states: a negative
window padding, a group count that does not divide the channels, float64
and int64 constants):

- ONNX's other windows its own tools refuse (a transposed convolution's
  negative padding, group count or output padding, a pool's negative
  padding) are refused in one line that says what is wrong;
- the writer holds float64 and int64 constants as the one statement of the
  element types a bxn file holds says (narrowed where every value stays
  what it is; refused where a value would change): a float64 entry of the
  caller's tensor_dict is replaced by its float32 conversion, any other
  narrowing is a copy of the writer's own.
"""
import contextlib
import io

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

import bxn_eval
from kestrava_bxn import gastrel
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.gastrel import KestravaExporter

N = helper.make_node


def one_line(error):
    text = str(error)
    assert len(text.splitlines()) == 1, text
    return text


# ---- ONNX --------------------------------------------------------------------------------------------------


def onnx_model(nodes, inputs, inits=None, opset=17):
    """inputs: {name: (dims, element type)}; output y of the first input's type."""
    out_type = next(iter(inputs.values()))[1]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(n, t, d) for n, (d, t) in inputs.items()],
                              [helper.make_tensor_value_info("y", out_type, None)],
                              [numpy_helper.from_array(np.asarray(v), k) for k, v in (inits or {}).items()])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = 8
    return m.SerializeToString()


def onnx_import(data):
    from kestrava_bxn.pilvane import ONNXImporter

    with contextlib.redirect_stdout(io.StringIO()):
        return ONNXImporter(data).run()


def ort_run(data, feeds):
    import onnxruntime as ort

    return ort.InferenceSession(data, providers=["CPUExecutionProvider"]).run(None, feeds)[0]


def ort_refuses(data, x):
    """ONNX Runtime refuses the model when it loads it or runs it."""
    with pytest.raises(Exception, match="ShapeInferenceError|not divisible by group|must be less than"):
        ort_run(data, {"x": np.ones(x, np.float32)})


F = TensorProto.FLOAT


@pytest.mark.parametrize("op, attrs, x, w, text", [
    ("ConvTranspose", dict(pads=[0, 0, 0, -2]), [1, 2, 5, 5], [2, 3, 3, 3],
     "its padding 0 before and -2 after is negative"),
    # a [4, 3, 3, 3] filter over 4 channels in 3 groups: was written, a filter no layout computes
    ("ConvTranspose", dict(group=3), [1, 4, 5, 5], [4, 3, 3, 3], "its group count 3 does not divide the input's 4 "
                                                                 "channels"),
    ("ConvTranspose", dict(strides=[2, 2], output_padding=[-1, 0]), [1, 2, 5, 5], [2, 3, 3, 3],
     "its output_padding -1 is negative"),
    ("ConvTranspose", dict(strides=[2, 2], output_padding=[0, 2]), [1, 2, 5, 5], [2, 3, 3, 3],
     "its output_padding 2 must be below the stride (2)"),
    ("MaxPool", dict(kernel_shape=[2, 2], pads=[0, -1, 0, 0]), [1, 2, 5, 5], None,
     "its padding -1 before and 0 after is negative"),
    ("AveragePool", dict(kernel_shape=[2, 2], pads=[0, 0, -1, 0]), [1, 2, 5, 5], None,
     "its padding 0 before and -1 after is negative"),
])
def test_onnx_windows_onnx_refuses_are_refused(op, attrs, x, w, text):
    inits = {} if w is None else {"w": np.ones(w, np.float32)}
    data = onnx_model([N(op, ["x"] + (["w"] if w else []), ["y"], **attrs)], {"x": (x, F)}, inits)
    ort_refuses(data, x)
    with pytest.raises(ValueError) as info:
        onnx_import(data)
    assert text in one_line(info.value)


# ---- the writer ------------------------------------------------------------------------------------------------


def constant_graph(value):
    from kestrava_bxn._core import OpGraph

    g = OpGraph()
    g.add_node("c", op="constant", output_shape=list(np.shape(value)), datatype=np.asarray(value).dtype)
    return ModelGraph(g, [], ["c"], tensor_dict={"c": value})


@pytest.mark.parametrize("value, held", [
    (np.array([0.1, -3.0], np.float64), np.float32),
    (np.array([5, -(2**31)], np.int64), np.int32),
    (np.array([True, False]), np.uint8),
])
def test_writer_narrows_a_copy_of_its_own(value, held):
    mg = constant_graph(value)
    with contextlib.redirect_stdout(io.StringIO()):
        data = KestravaExporter(mg, "n", mem_map=False).run()
    if value.dtype == np.float64:
        # The writer replaces a float64 entry by its float32 conversion.
        assert mg.tensor_dict["c"].dtype == np.float32
        np.testing.assert_array_equal(mg.tensor_dict["c"], value.astype(np.float32))
    else:
        # Any other narrowing is the writer's own copy: the caller's entry stays.
        assert mg.tensor_dict["c"] is value
    np.testing.assert_array_equal(bxn_eval.evaluate(data, {})["c"], value.astype(held))
    np.testing.assert_array_equal(gastrel.hold_constant(value), value.astype(held))
    assert gastrel.hold_constant(value).dtype in gastrel.CONSTANT_TYPES


@pytest.mark.parametrize("value, text", [
    (np.array([1, 2**40], np.int64), "holds integers outside the range of int32 (1 to 1099511627776)"),
    (np.array([1.0, 1e300]), "holds the float64 value 1e+300, beyond the float32 a bxn constant holds reals in"),
])
@pytest.mark.filterwarnings("error")  # (found without NumPy's warning of an overflowing cast)
def test_writer_refuses_a_narrowing_that_changes_a_value(value, text):
    mg = constant_graph(value)
    with pytest.raises(ValueError) as info, contextlib.redirect_stdout(io.StringIO()):
        KestravaExporter(mg, "n", mem_map=False).run()
    assert f"node 'c' (op 'constant'): its data {text}" in one_line(info.value)
    assert mg.tensor_dict["c"] is value
    with pytest.raises(ValueError, match="the array " + text.replace("(", r"\(").replace(")", r"\)").replace("+", r"\+")):
        gastrel.hold_constant(value)
