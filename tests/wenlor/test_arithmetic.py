"""ADD, SUB, MUL and DIV handlers and the two-input output-shape rule."""
import re

import numpy as np
import pytest

import tflbuild as tb
from tflbuild import T, handled
from kestrava_bxn.wenlor import TFLiteImporter

OPTIONS = {"ADD": "AddOptions", "SUB": "SubOptions", "MUL": "MulOptions", "DIV": "DivOptions"}


def binary_model(op, x_shape, y_shape, x_data=None, y_data=None, act=0, type=tb.FLOAT32, out_type=None,
                 out_quant=None, same_input=False):
    tensors = [T("x", x_shape, type, data=x_data), T("y", y_shape, type, data=y_data),
               T("out", [1], type if out_type is None else out_type, quant=out_quant)]
    inputs = [i for i, d in ((0, x_data), (1, y_data)) if d is None]
    opts = {"type": OPTIONS[op], "fields": {"fused_activation_function": act}}
    ins = [0, 0] if same_input else [0, 1]
    return tb.build(tensors, [(0, ins, [2], opts)], inputs, [2], [op])


# (x, y, output_shape): NumPy broadcasting, as TensorFlow Lite computes it.
SHAPE_RULE = [
    ([1, 4, 4, 2], [1, 4, 4, 2], [1, 4, 4, 2]),
    ([], [], []),
    ([4], [1, 1, 1], [1, 1, 4]),
    ([1, 1, 1, 8], [1, 16, 16, 8], [1, 16, 16, 8]),
    ([1, 16, 16, 8], [8], [1, 16, 16, 8]),
    ([1, 4], [3, 1], [3, 4]),
    ([1, 1, 4], [1, 4, 1], [1, 4, 4]),
    ([], [2, 3], [2, 3]),
    # Unknown sizes (-1): a known size other than 1 settles them; against 1 they stay unknown.
    ([-1, 10], [1, 10], [-1, 10]),
    ([-1, 1], [5, 3], [5, 3]),
    ([-1], [-1, 1], [-1, -1]),
    ([2, 0, 1], [1, 1, 5], [2, 0, 5]),      # an empty axis broadcasts like any other size
]


@pytest.mark.parametrize("x,y,out", SHAPE_RULE)
def test_two_input_shape_rule(x, y, out):
    g = handled(binary_model("ADD", x, y)).nxgraph
    n = g.nodes["out"]
    assert n["output_shape"] == out
    # A list of its own: changing it leaves both inputs as they were.
    n["output_shape"].append(99)
    assert g.nodes["x"]["output_shape"] == x and g.nodes["y"]["output_shape"] == y


@pytest.mark.parametrize("op,name", [("ADD", "add"), ("SUB", "sub"), ("MUL", "mul"), ("DIV", "div")])
def test_record_edges_and_quantisation(op, name, capsys):
    q = {"scale": [0.25], "zero_point": [-3], "axis": 0}
    imp = handled(binary_model(op, [1, 16, 16, 8], [8], y_data=np.ones(8, np.float32), act=1, out_quant=q))
    g = imp.nxgraph
    n = g.nodes["out"]
    assert list(n) == ["op", "x", "y", "activation", "datatype", "output_shape", "quant_scale", "zero_point",
                       "quant_axis"]
    assert (n["op"], n["x"], n["y"], n["activation"], n["output_shape"]) == (name, "x", "y", "relu", [1, 16, 16, 8])
    assert n["zero_point"].tolist() == [-3] and n["quant_axis"] == 0
    assert list(g.predecessors("out")) == ["x", "y"] and imp.tensor_map[2] == "out"
    # Only one input is constant: nothing folded, nothing printed.
    assert "np_tensor" not in n and capsys.readouterr().out == ""


def test_add_of_a_tensor_with_itself_has_one_edge():
    g = handled(binary_model("ADD", [1, 4], [1, 4], same_input=True)).nxgraph
    assert g.nodes["out"]["x"] == g.nodes["out"]["y"] == "x"
    assert list(g.in_edges("out")) == [("x", "out")]


F = np.float32
I32 = np.int32

# (op, x, y, expected value, expected dtype)
FOLDING = [
    ("SUB", np.array([5, 7], F), np.array([2, 3], F), [3, 4], np.float32),
    ("SUB", np.array([2, 3], F), np.array([5, 7], F), [-3, -4], np.float32),
    ("MUL", np.array([2, 3], F), np.array([4], F), [8, 12], np.float32),
    ("DIV", np.array([1, 3, -3], I32), np.array([2, 2, 2], I32), [0, 1, -1], np.int32),   # truncated, in int32
    ("ADD", np.array([[1, 2, 3, 4]], F), np.array([[10], [20], [30]], F),
     [[11, 12, 13, 14], [21, 22, 23, 24], [31, 32, 33, 34]], np.float32),
]


@pytest.mark.parametrize("op,x,y,value,dtype", FOLDING)
def test_folding(op, x, y, value, dtype):
    type = tb.INT32 if x.dtype == I32 else tb.FLOAT32
    n = handled(binary_model(op, list(x.shape), list(y.shape), x_data=x, y_data=y, type=type)).nxgraph.nodes["out"]
    assert n["np_tensor"].tolist() == value and n["np_tensor"].dtype == dtype
    assert n["datatype"] == x.dtype
    assert n["output_shape"] == list(np.shape(value))


# Integer constants: computed exactly in their type, as TensorFlow Lite's
# kernels compute them (DIV truncates toward zero), checked against LiteRT
# running the same operator on the same values as inputs.
INT_FOLDS = [
    ("DIV", [-7, 7, 7, -2**31, 2**31 - 1, 0], [2, -2, 2, 3, -1, -5]),
    ("ADD", [2**31 - 2, -2**31 + 1, 5], [1, -1, -9]),
    ("SUB", [-2**31 + 1, 2**31 - 1, 0], [1, 2**31 - 1, 2**31 - 1]),
    ("MUL", [46340, -65536, 3], [46340, 32768, -7]),
]


@pytest.mark.parametrize("op,x,y", INT_FOLDS, ids=[c[0] for c in INT_FOLDS])
def test_integer_folding_equals_litert(op, x, y):
    interpreter = pytest.importorskip("ai_edge_litert.interpreter")
    x, y = np.array(x, I32), np.array(y, I32)
    n = handled(binary_model(op, [len(x)], [len(y)], x_data=x, y_data=y, type=tb.INT32)).nxgraph.nodes["out"]
    it = interpreter.Interpreter(model_content=binary_model(op, [len(x)], [len(y)], type=tb.INT32))
    it.resize_tensor_input(it.get_input_details()[0]["index"], [len(x)])
    it.resize_tensor_input(it.get_input_details()[1]["index"], [len(y)])
    it.allocate_tensors()
    it.set_tensor(it.get_input_details()[0]["index"], x)
    it.set_tensor(it.get_input_details()[1]["index"], y)
    it.invoke()
    want = it.get_tensor(it.get_output_details()[0]["index"])
    assert n["np_tensor"].dtype == np.int32 and n["np_tensor"].tolist() == want.tolist()


@pytest.mark.parametrize("op,x,y,text", [
    ("DIV", [7, 1], [1, 0], "DIV (node out): divides by zero (its input 'y' holds 0)"),
    ("DIV", [-2**31], [-1], "DIV (node out): computes -2147483648 / -1, which int32 cannot hold"),
    ("ADD", [2**31 - 1], [1], "ADD (node out): computes 2147483647 + 1, which int32 cannot hold"),
    ("MUL", [65536], [32768], "MUL (node out): computes 65536 * 32768, which int32 cannot hold"),
])
def test_integer_folding_refused(op, x, y, text):
    m = binary_model(op, [len(x)], [len(y)], x_data=np.array(x, I32), y_data=np.array(y, I32), type=tb.INT32)
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        handled(m)


def test_division_by_zero_folds_to_inf_and_nan():
    n = handled(binary_model("DIV", [2], [2], x_data=np.array([1, 0], F),
                             y_data=np.array([0, 0], F))).nxgraph.nodes["out"]
    assert np.isinf(n["np_tensor"][0]) and np.isnan(n["np_tensor"][1])


# TANH: TensorFlow Lite's kernels clamp nothing for it (the file computes
# what they compute, with the warning of an unknown code).
@pytest.mark.parametrize("act,value", [(1, [0, 0.5, 7]), (3, [0, 0.5, 6]), (4, [-2, 0.5, 7])])
def test_folded_value_carries_the_fused_activation(act, value):
    model = binary_model("ADD", [3], [3], x_data=np.array([-3, 0, 3], F), y_data=np.array([1, 0.5, 4], F), act=act)
    g, _, _ = TFLiteImporter(model).run()
    n = g.nodes["out"]
    assert n["op"] == "constant" and "activation" not in n and "out_preact_qx" not in g.nodes
    np.testing.assert_allclose(n["np_tensor"], value, rtol=1e-6)


def test_fused_activation_on_operations_is_split_by_the_clean_up():
    g, _, _ = TFLiteImporter(binary_model("MUL", [1, 4], [1, 4], act=1)).run()
    pre, act = g.nodes["out_preact_qx"], g.nodes["out"]
    assert pre["op"] == "mul" and pre["activation"] == "linear"
    assert act["op"] == "relu" and act["x"] == "out_preact_qx"


@pytest.mark.parametrize("act", [4, 5, 9])
def test_unknown_activation_code_warns(capsys, act):
    n = handled(binary_model("ADD", [1, 4], [1, 4], act=act)).nxgraph.nodes["out"]
    assert capsys.readouterr().err == (f"WARNING: Fused Activation Code {act} not supported" + " " * 17 +
                                       "defaulting to no activation.\n")
    assert n["activation"] == "linear"


def test_fused_clamp_to_one_is_refused():
    # RELU_N1_TO_1: TensorFlow Lite clamps the result to [-1, 1], which no bxn layer does.
    with pytest.raises(ValueError, match=r"^operator 0 \(ADD\): its fused activation RELU_N1_TO_1 \(a clamp of the "
                                         r"result to \[-1, 1\]\) is applied by no bxn layer$"):
        handled(binary_model("ADD", [1, 4], [1, 4], act=2))


def test_inputs_of_different_element_types_are_refused():
    model = tb.build([T("x", [2, 3]), T("y", [1], tb.INT32, data=np.int32([1])), T("out", [2, 3])],
                     [(0, [0, 1], [2], {"type": "AddOptions", "fields": {}})], [0], [2], ["ADD"])
    with pytest.raises(ValueError, match=r"^ADD \(node out\): its inputs 'x' and 'y' are of different element types "
                                         r"\(FLOAT32, INT32\), which TensorFlow Lite does not compute$"):
        handled(model)


# Shapes that do not broadcast: TensorFlow Lite computes no result, and the
# shape rule's pick of one operand's shape would stand for a value no layer
# computes. Refused naming the operator, node and shapes, folded or not.
@pytest.mark.parametrize("op,x,y", [("ADD", [2], [3]), ("MUL", [2, 1, 3], [1, 1, 5]), ("SUB", [3], [1, 4]),
                                    ("DIV", [2, 3], [3, 2])])
@pytest.mark.parametrize("constant", [False, True])
def test_unbroadcastable_inputs_are_refused(op, x, y, constant):
    data = dict(x_data=np.ones(x, F), y_data=np.ones(y, F)) if constant else {}
    with pytest.raises(ValueError, match=r"^%s \(node out\): its inputs of shapes %s and %s do not broadcast$"
                       % (op, re.escape(str(x)), re.escape(str(y)))):
        TFLiteImporter(binary_model(op, x, y, **data)).run()


def test_missing_input_is_refused_and_adds_nothing():
    tensors = [T("x", [1]), T("y", [1]), T("out", [1])]
    opts = {"type": "AddOptions", "fields": {}}
    imp = TFLiteImporter(tb.build(tensors, [(0, [0, 1], [2], opts)], [0], [2], ["ADD"]))
    with pytest.raises(ValueError, match="tensor 1 \\('y'\\) of shape \\[1\\] .* holds no data, is no graph input"):
        imp.run()
    assert "out" not in imp.nxgraph.nodes
