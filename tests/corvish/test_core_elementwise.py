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
