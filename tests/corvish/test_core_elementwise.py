"""Generic element-wise handlers and the one-line handlers, checked against
NumPy through the writer and the reference evaluator."""
import numpy as np
import pytest

import bxn_eval
import irbuild as b
from kestrava_bxn.corvish import MMdnnImporter

F32 = np.dtype("float32")  # the element type of graph outputs

# (Neg ends as x * -1; Cos, Elu and Sin are refused: tests/test_no_none_layers.py.)
UNARY = {"Abs": "abs", "Exp": "exp", "Log": "log", "Neg": "mul", "Relu": "relu", "Rsqrt": "rsqrt",
         "Sigmoid": "sigmoid", "Sqrt": "sqrt", "Square": "sqr", "Tanh": "tanh", "Leaky_relu": "leaky_relu"}
BINARY = {"Add": "add", "AddV2": "add", "BiasAdd": "add", "Div": "div", "RealDiv": "div", "Mul": "mul",
          "Pow": "pow", "Sub": "sub"}


@pytest.mark.parametrize("ir_op, op", sorted(UNARY.items()))
def test_unary_copies_the_input_shape(run, ir_op, op):
    g = b.graph()
    b.data_input(g, "x", [-1, 10])
    b.node(g, "u", ir_op, ["x"], [[-1, 10]])
    _, graph, _, outputs = run(g)
    rec = graph.nodes["u"]
    assert rec["op"] == op and rec["x"] == "x" and rec["output_shape"] == [1, 10] and outputs == ["u"]
    graph.nodes["x"]["output_shape"].append(5)
    assert rec["output_shape"] == [1, 10]


@pytest.mark.parametrize("ir_op, op", sorted(BINARY.items()))
def test_binary_nodes(run, ir_op, op):
    g = b.graph()
    b.data_input(g, "x", [-1, 4])
    b.const(g, "k", np.ones(4, np.float32))
    b.node(g, "n", ir_op, ["x", "k"], [[-1, 4]])
    _, graph, _, _ = run(g)
    assert graph.nodes["n"] == {"op": op, "x": "x", "y": "k", "output_shape": [1, 4], "datatype": F32}
    assert graph.has_edge("x", "n") and graph.has_edge("k", "n")


def test_binary_shape_is_the_broadcast_of_its_inputs(run):
    g = b.graph()
    b.data_input(g, "x", [1, 1, 4])
    b.data_input(g, "y", [1, 4, 1])
    b.node(g, "known", "Add", ["x", "y"], [[1, 4, 4]])
    # Open sizes in the record (-1 would become 1) leave the size to the
    # broadcast.
    b.node(g, "open", "Mul", ["x", "y"], [[-1, -1, -1]])
    b.node(g, "self", "Mul", ["x", "x"], [[-1, 1, 4]])
    _, graph, _, _ = run(g)
    assert graph.nodes["known"]["output_shape"] == [1, 4, 4]
    assert graph.nodes["open"]["output_shape"] == [1, 4, 4]
    assert graph.nodes["self"]["output_shape"] == [1, 1, 4] and graph.in_degree("self") == 1


def test_binary_inputs_that_do_not_broadcast_are_refused(run):
    g = b.graph()
    b.data_input(g, "x", [1, 5, 3, 3])
    b.data_input(g, "y", [1, 5, 6, 1])
    b.node(g, "s", "Sub", ["x", "y"], [[1, 5, 6, 3]])
    with pytest.raises(ValueError, match=r"^Sub node s: its inputs x of shape \[1, 5, 3, 3\] and y of shape "
                                         r"\[1, 5, 6, 1\] do not broadcast$"):
        run(g)


def test_binary_without_input_shapes_takes_the_ir_shape(load):
    g = b.graph()
    b.node(g, "m", "Mul", ["p", "q"], [[-1, 4]])
    imp = load(g)
    imp.nxgraph.add_node("p", op="x")
    imp.nxgraph.add_node("q", op="x")
    imp.import_Mul(imp.graph.node[0])
    assert imp.nxgraph.nodes["m"]["output_shape"] == [1, 4]


def test_leaky_relu_slope(run):
    g = b.graph()
    b.data_input(g, "x", [1, 3])
    b.node(g, "a", "Leaky_relu", ["x"], alpha=0.1)
    b.node(g, "d", "Leaky_relu", ["x"])
    _, graph, _, _ = run(g)
    assert graph.nodes["a"]["alpha"] == pytest.approx(0.1) and graph.nodes["d"]["alpha"] == pytest.approx(0.2)


def test_dropout_and_flatten_become_reshapes_to_the_shapes_they_compute(run):
    g = b.graph()
    b.data_input(g, "x", [-1, 7, 7, 64])
    b.node(g, "d", "Dropout", ["x"], [[-1, 7, 7, 64]])
    b.node(g, "f", "Flatten", ["d"], [[-1, 3136]])
    _, graph, _, _ = run(g)
    assert graph.nodes["f"] == {"op": "reshape", "input": "d", "shape": [1, 3136], "output_shape": [1, 3136],
                                "maintain_format": False, "datatype": F32}
    # Dropout passes its input on, Flatten keeps the batch (a 1-D input
    # becomes [batch, 1]).
    g = b.graph()
    b.data_input(g, "x", [4, 10])
    b.data_input(g, "v", [3])
    b.node(g, "d", "Dropout", ["x"])
    b.node(g, "f", "Flatten", ["x"])
    b.node(g, "fv", "Flatten", ["v"])
    _, graph, _, _ = run(g)
    assert graph.nodes["d"]["output_shape"] == [4, 10] and graph.nodes["f"]["output_shape"] == [4, 10]
    assert graph.nodes["fv"]["output_shape"] == [3, 1]


@pytest.mark.skipif(not hasattr(MMdnnImporter, "import_reduce"), reason="reductions are not built in this tree")
@pytest.mark.parametrize("ir_op, op", [("Max", "max_reduce"), ("Min", "min_reduce"), ("Prod", "prod_reduce"),
                                       ("Sum", "sum_reduce"), ("Mean", "mean_reduce")])
def test_reductions_pass_on(run, ir_op, op):
    g = b.graph()
    b.data_input(g, "x", [2, 3, 4])
    b.const(g, "ax", np.array([2], np.int32))
    b.node(g, "r", ir_op, ["x", "ax"], [[2, 3]])
    _, graph, _, outputs = run(g)
    assert op in {d["op"] for _, d in graph.nodes(data=True)}
    assert outputs == ["r"] and graph.nodes["r"]["output_shape"] == [2, 3]


def test_element_wise_graph_computes_what_numpy_computes(run):
    rng = np.random.default_rng(1)
    k = rng.uniform(0.5, 1.5, (1, 4)).astype(np.float32)
    g = b.graph()
    b.data_input(g, "x", [-1, 3, 4])
    b.const(g, "k", k)
    b.node(g, "s", "Sigmoid", ["x"])
    b.node(g, "e", "Exp", ["s"])
    b.node(g, "a", "BiasAdd", ["e", "k"], [[-1, 3, 4]])
    b.node(g, "q", "Square", ["a"])
    b.node(g, "d", "RealDiv", ["q", "k"], [[-1, 3, 4]])
    b.node(g, "t", "Tanh", ["d"])
    b.node(g, "l", "Leaky_relu", ["t"], alpha=0.3)
    b.node(g, "n", "Sub", ["l", "s"], [[-1, 3, 4]])
    _, graph, inputs, outputs = run(g)
    x = rng.normal(size=(1, 3, 4)).astype(np.float32)
    got = bxn_eval.evaluate(b.convert(graph, inputs, outputs), {"x": x})["n"]
    s = 1 / (1 + np.exp(-x))
    t = np.tanh((np.exp(s) + k) ** 2 / k)
    want = np.where(t >= 0, t, 0.3 * t) - s
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


def _evaluate(run, g, feed):
    _, graph, inputs, outputs = run(g)
    return graph, bxn_eval.evaluate(b.convert(graph, inputs, outputs), feed)


@pytest.mark.parametrize("ir_op, fn", [("Add", np.add), ("Mul", np.multiply)])
def test_add_and_mul_of_three_or_more_inputs_compute_them_all(run, ir_op, fn):
    # Keras' Add()([a, b, c]) and Multiply() through MMdnn's Keras front end:
    # one node reads every input (its shape the broadcast of them all).
    shapes = {"a": [1, 2, 1, 3], "b": [1, 1, 4, 1], "c": [3], "d": [1, 2, 4, 3]}
    g = b.graph()
    for name, shape in shapes.items():
        b.data_input(g, name, shape)
    b.node(g, "n", ir_op, list(shapes), [[-1, 2, 4, 3]])
    rng = np.random.default_rng(3)
    feed = {k: rng.normal(size=s).astype(np.float32) for k, s in shapes.items()}
    graph, got = _evaluate(run, g, feed)
    assert graph.nodes["n"]["output_shape"] == [1, 2, 4, 3] and list(graph.predecessors("n")) == ["n_" + BINARY[ir_op] + "2", "d"]
    np.testing.assert_allclose(got["n"], fn(fn(fn(feed["a"], feed["b"]), feed["c"]), feed["d"]), rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("ir_op, inputs, match", [
    ("Add", ["x", "y", "z"], r"its input 2, z of shape \[5\], does not broadcast with the shape \[1, 4\] of the inputs"),
    ("Sub", ["x", "y", "y"], r"its input 2, y, is beyond what Sub reads \(2 inputs\)"),
    ("AddV2", ["x", "x", "x"], r"its input 2, x, is beyond what AddV2 reads \(2 inputs\)"),
    ("BiasAdd", ["x", "y", "y"], r"its input 2, y, is beyond what BiasAdd reads \(2 inputs\)"),
])
def test_element_wise_inputs_that_do_not_fit_are_refused(run, ir_op, inputs, match):
    g = b.graph()
    b.data_input(g, "x", [1, 4])
    b.data_input(g, "y", [4])
    b.data_input(g, "z", [5])
    b.node(g, "n", ir_op, inputs)
    with pytest.raises(ValueError, match=f"^{ir_op} node n:? " + match):
        run(g)


@pytest.mark.parametrize("bias_shape, attrs, match", [
    ([4, 1], {}, r"its bias k of shape \[4, 1\] is not one value per channel of its input x of shape \[1, 3, 4\]"),
    ([1, 1, 1, 4], {}, r"its bias k of shape \[1, 1, 1, 4\] is not one value per channel"),  # would add a dimension
    ([4], {"data_format": "NCHW"}, r"its attribute 'data_format' holds \"NCHW\", which is not converted; only \"NHWC\" is"),
])
def test_bias_add_refuses_a_bias_not_along_the_channels(run, bias_shape, attrs, match):
    g = b.graph()
    b.data_input(g, "x", [1, 3, 4])
    b.const(g, "k", np.ones(bias_shape, np.float32))
    b.node(g, "n", "BiasAdd", ["x", "k"], **attrs)
    with pytest.raises(ValueError, match="^BiasAdd node n: " + match):
        run(g)


@pytest.mark.parametrize("attrs, ops", [
    ({"max_value": 3.0}, ["mul", "relu6", "mul"]),  # Keras' ReLU(max_value=3) through MMdnn's Keras front end
    ({"max_value": 0.25}, ["mul", "relu6", "mul"]),
    ({"max_value": 6.0}, ["relu6"]),
    ({"max_value": float("inf")}, ["relu"]),
    ({"max_value": 2.0, "threshold": 0.0, "negative_slope": 0.0}, ["mul", "relu6", "mul"]),  # Keras' defaults
    ({}, ["relu"]),
])
def test_relu_applies_its_bound(run, attrs, ops):
    g = b.graph()
    b.data_input(g, "x", [1, 4, 5])
    b.node(g, "r", "Relu", ["x"], [[-1, 4, 5]], **attrs)
    x = np.linspace(-8, 8, 20, dtype=np.float32).reshape(1, 4, 5)
    graph, got = _evaluate(run, g, {"x": x})
    made = [graph.nodes[n]["op"] for n in ("r_scaled", "r_relu6", "r")] if len(ops) == 3 else [graph.nodes["r"]["op"]]
    assert made == ops and graph.nodes["r"]["output_shape"] == [1, 4, 5]
    np.testing.assert_allclose(got["r"], np.clip(x, 0, attrs.get("max_value", np.inf)), rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("attrs, match", [
    ({"max_value": 0.0}, "its max_value 0 cannot be converted; only a positive bound can"),
    ({"max_value": -1.5}, "its max_value -1.5 cannot be converted"),
    ({"max_value": float("nan")}, "its max_value nan cannot be converted"),
    ({"max_value": 3.0, "threshold": 0.5}, "its threshold 0.5 cannot be converted; only 0 can"),
    ({"negative_slope": 0.1}, "its negative_slope 0.1 cannot be converted; only 0 can"),
])
def test_relu_refuses_what_it_cannot_compute(run, attrs, match):
    g = b.graph()
    b.data_input(g, "x", [1, 4])
    b.node(g, "r", "Relu", ["x"], **attrs)
    with pytest.raises(ValueError, match="^Relu node r: " + match):
        run(g)
