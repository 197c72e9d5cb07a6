"""Element-wise, clamp, reduction and softmax handlers: small NNEF graphs,
imported and compared with the parser's shapes and the NNEF reference
interpreter's values."""
import numpy as np
import pytest

import graph_eval
import nnef_graphs as ng

pytest.importorskip("nnef_tools.interpreter.pytorch")

X = {"x": [1, 3, 4, 5]}

# (id, externals, variables {label: array}, body, outputs, positive inputs)
CASES = [
    ("unary", X, {}, [
        "a = relu(x);", "b = sigmoid(x);", "c = tanh(x);", "d = abs(x);", "e = exp(x);", "f = neg(x);",
        "g = sqr(x);", "i = leaky_relu(x, alpha = 0.25);",
    ], ["a", "b", "c", "d", "e", "f", "g", "i"], False),
    ("unary_positive", X, {}, ["a = sqrt(x);", "b = rsqrt(x);", "c = log(x);"], ["a", "b", "c"], True),
    ("binary_literals", X, {}, [
        "a = add(x, 1.0);", "b = mul(2.0, x);", "c = sub(x, 0.5);", "d = div(x, 4.0);", "e = pow(x, 2.0);",
    ], ["a", "b", "c", "d", "e"], True),
    # Four-dimensional constant operands follow the layout; one shared by two
    # operations is converted once.
    ("binary_channel_constant", X, {"w": np.arange(3, dtype=np.float32).reshape(1, 3, 1, 1) + 1}, [
        "a = add(x, w);", "b = mul(w, x);", "c = sub(a, b);",
    ], ["a", "b", "c"], False),
    ("binary_full_constant", X, {"w": np.arange(60, dtype=np.float32).reshape(1, 3, 4, 5) + 1}, [
        "a = add(x, w);", "b = div(x, w);",
    ], ["a", "b"], False),
    ("binary_rank2_constant", X, {"w": np.array([[1.0, 2.0, 3.0]], np.float32)}, ["a = mul(x, w);"], ["a"], False),
    # The result is the broadcast of both shapes.
    ("broadcast_both", {"x": [1, 3, 1, 1], "y": [1, 1, 4, 5]}, {}, ["a = add(x, y);", "b = mul(y, x);"], ["a", "b"],
     False),
    # NNEF aligns shorter shapes at the first axis; the converted graph
    # gives them the NHWC shape that lines them up the same way.
    ("shorter_operands", {"x": [2, 3, 4, 5], "y": [2, 3, 4], "z": [2, 3]},
     {"w": np.arange(6, dtype=np.float32).reshape(2, 3, 1) + 1},
     ["a = add(x, y);", "b = mul(x, w);", "c = sub(z, x);", "d = div(b, w);"], ["a", "b", "c", "d"], False),
    ("binary_two_tensors", {"x": [1, 3, 4, 5], "y": [1, 3, 4, 5]}, {}, ["a = sub(x, y);", "b = pow(a, 2.0);"],
     ["a", "b"], False),
    ("add_n", X, {}, ["a = relu(x);", "b = add_n([x, a, x]);"], ["b"], False),
    ("clamp_relu6", X, {}, ["a = mul(x, 4.0);", "b = clamp(a, 0.0, 6.0);"], ["b"], False),
    # Bounds given as tensors of zeros and sixes, one per channel.
    ("clamp_relu6_tensors", X, {"lo": np.zeros((1, 3, 1, 1), np.float32), "hi": np.full((1, 3), 6.0, np.float32)},
     ["a = mul(x, 4.0);", "b = clamp(a, lo, hi);"], ["b"], False),
    ("reductions", X, {}, [
        "a = sum_reduce(x, axes = [2, 3]);", "b = mean_reduce(x, axes = [1]);", "c = max_reduce(x, axes = [3, 1]);",
        "d = min_reduce(x, axes = [0, 2]);", "e = sum_reduce(x, axes = [1, 2], normalize = true);",
    ], ["a", "b", "c", "d", "e"], False),
    ("reduction_3d", {"x": [2, 3, 4]}, {}, ["a = sum_reduce(x, axes = [2, 0]);"], ["a"], False),
    # (The reference interpreter's softmax over several axes is not NNEF's.)
    ("softmax", X, {}, ["a = softmax(x);", "b = softmax(x, axes = [2]);"], ["a", "b"], False),
    ("softmax_2d", {"x": [2, 7]}, {}, ["a = softmax(x);"], ["a"], False),
    # After a transpose to NHWC the data keep their order: axes keep their
    # NNEF meaning on those nodes.
    ("after_nhwc_transpose", X, {}, [
        "t = transpose(x, axes = [0, 2, 3, 1]);", "a = mean_reduce(t, axes = [1, 2]);", "b = softmax(t, axes = [3]);",
        "c = relu(t);",
    ], ["a", "b", "c"], False),
]


def case_model(tmp_path, externals, weights, body, outputs):
    """The case's model under tmp_path: a directory with its weights, or a
    lone graph file when it has none."""
    variables = [(name, list(a.shape)) for name, a in weights.items()]
    text = ng.graph_text(externals, body, outputs, variables)
    return ng.write_model_dir(tmp_path / "model", text, weights) if weights else ng.write_graph(tmp_path, text)


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_elementwise_graphs_compute_what_nnef_computes(tmp_path, case):
    _, externals, weights, body, outputs, positive = case
    path = case_model(tmp_path, externals, weights, body, outputs)
    ng.check_against_reference(path, externals, outputs, positive=positive)


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_written_models_compute_what_nnef_computes(tmp_path, case):
    _, externals, weights, body, outputs, positive = case
    path = case_model(tmp_path, externals, weights, body, outputs)
    ng.check_written(path, externals, outputs, positive=positive)


def test_nhwc_graph_transposed_to_nchw_converts_without_transposes(tmp_path):
    # A graph written for NHWC input: the transpose to NCHW moves nothing
    # once the graph is NHWC, and goes.
    externals = {"x": [1, 4, 5, 3]}
    body = ["t = transpose(x, axes = [0, 3, 1, 2]);", "a = add(t, 1.0);", "b = mean_reduce(a, axes = [2, 3]);"]
    path = ng.write_graph(tmp_path, ng.graph_text(externals, body, ["a", "b"]))
    _, graph = ng.check_against_reference(path, externals, ["a", "b"], nnef_format="nhwc")
    assert "t" not in graph
    assert graph.nodes["a"]["x"] == "x"


def test_prelu_reads_its_slopes_from_scales(tmp_path):
    # (The parser wants the slopes as [1, C], the reference interpreter as
    # [C]: the values are checked against NumPy here.)
    alpha = np.array([[0.1, 0.2, 0.3]], np.float32)
    text = ng.graph_text(X, ["a = prelu(x, al);"], ["a"], [("al", [1, 3])])
    path = ng.write_model_dir(tmp_path / "model", text, {"al": alpha})
    _, graph, _, _ = ng.run_importer(path)
    node = graph.nodes["a"]
    assert (node["x"], node["scales"]) == ("x", "al")
    assert sorted(graph.predecessors("a")) == ["al", "x"]
    x = np.random.default_rng(1).standard_normal(X["x"]).astype(np.float32)
    got = graph_eval.evaluate(graph, {"x": x.transpose(0, 2, 3, 1)})["a"]
    want = np.where(x > 0, x, x * alpha.reshape(1, 3, 1, 1)).transpose(0, 2, 3, 1)
    np.testing.assert_allclose(got, want, rtol=1e-6)
