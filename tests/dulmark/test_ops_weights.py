"""Weighted handlers (batch_normalization, linear, matmul) and pad on small
NNEF graphs written as text, checked against nnef-tools' interpreter."""
import numpy as np
import pytest

from kestrava.lumo.errors import ShapePropagationError
from nnef_run import bare, case, nhwc, operation, rand

BN = """graph G(x) -> (y)
{{
    x = external<scalar>(shape = [1, 4, 5, 5]);
    mean = variable<scalar>(shape = [1, 4], label = 'mean');
    var = variable<scalar>(shape = [1, 4], label = 'var');
    offset = variable<scalar>(shape = [1, 4], label = 'offset');
    scale = variable<scalar>(shape = [1, 4], label = 'scale');
    y = batch_normalization(x, {args}, epsilon = 0.001);
}}
"""
STATS = {"mean": rand(1, 4, seed=1), "var": np.abs(rand(1, 4, seed=2)) + 0.5,
         "offset": rand(1, 4, seed=3), "scale": rand(1, 4, seed=4)}


@pytest.mark.parametrize("args", [
    "mean, var, offset, scale",
    "mean, var, 0.0, 1.0",
    "mean, var, 0.25, 2.0",
    "0.5, 1.5, offset, scale",
])
def test_batch_normalization_with_literal_parameters(tmp_path, args):
    """A literal parameter becomes a constant of one value per channel, so the
    layer gets all six inputs. (The interpreter takes no literals here: the
    reference is NNEF's formula.)"""
    c = case(tmp_path, BN.format(args=args), STATS)
    x = rand(1, 4, 5, 5)
    p = [STATS[a.strip()] if a.strip() in STATS else float(a) for a in args.split(",")]
    p = [np.reshape(v, (1, -1, 1, 1)) if isinstance(v, np.ndarray) else v for v in p]
    want = (x - p[0]) / np.sqrt(p[1] + 0.001) * p[3] + p[2]
    c.compare({"x": x}, {"y": want})
    _, graph, _, _, _ = c.converted()
    node = graph.nodes["y"]
    assert node["output_shape"] == [1, 5, 5, 4]
    for key in ("mean", "variance", "offset", "scale"):
        assert graph.nodes[node[key]]["op"] == "constant"
    eps = graph.nodes[node["epsilon"]]
    assert node["epsilon"] == "y_eps" and eps["output_shape"] == [1] and abs(eps["np_tensor"][0] - 0.001) < 1e-9
    assert list(graph.predecessors("y"))[0] == "x"


LINEAR = """graph G(x) -> (y)
{{
    x = external<scalar>(shape = [2, 6]);
    w = variable<scalar>(shape = [3, 6], label = 'w');
    b = variable<scalar>(shape = [1, 3], label = 'b');
    y = linear(x, w{bias});
}}
"""


@pytest.mark.parametrize("bias, preds", [
    (", b", ["x", "w", "b"]),
    ("", ["x", "w", "y_bias"]),          # no bias: zeros, since the layer always adds one
    (", 0.75", ["x", "w", "y_bias"]),
])
def test_linear(tmp_path, bias, preds):
    c = case(tmp_path, LINEAR.format(bias=bias), {"w": rand(3, 6, seed=1), "b": rand(1, 3, seed=2)})
    c.compare({"x": rand(2, 6)})
    _, graph, _, _, _ = c.converted()
    assert graph.nodes["y"]["output_shape"] == [2, 3]
    assert list(graph.predecessors("y")) == preds


MATMUL = """graph G(a{b_input}) -> (c)
{{
    a = external<scalar>(shape = {a});
    b = {b_op}<scalar>(shape = {b}{b_label});
    c = matmul(a, b, transposeA = {ta}, transposeB = {tb});
}}
"""


@pytest.mark.parametrize("a, b, ta, tb", [
    ([2, 3], [3, 4], "false", "false"),
    ([3, 2], [3, 4], "true", "false"),
    ([2, 3], [4, 3], "false", "true"),
    ([3, 2], [4, 3], "true", "true"),
])
@pytest.mark.parametrize("b_constant", [True, False])
def test_matmul_flags(tmp_path, a, b, ta, tb, b_constant):
    """A constant B to be transposed is transposed at import; every other
    transposition reaches the layer."""
    text = MATMUL.format(a=a, b=b, ta=ta, tb=tb, b_input="" if b_constant else ", b",
                         b_op="variable" if b_constant else "external",
                         b_label=", label = 'b'" if b_constant else "")
    c = case(tmp_path, text, {"b": rand(*b, seed=1)} if b_constant else {})
    inputs = {"a": rand(*a)} if b_constant else {"a": rand(*a), "b": rand(*b, seed=1)}
    c.compare(inputs)
    _, graph, _, _, _ = c.converted()
    node = graph.nodes["c"]
    assert node["output_shape"] == [2, 4]
    if b_constant:
        assert graph.nodes["b"]["output_shape"] == [3, 4] and node["transposeB"] == "False"


def test_matmul_shared_constant_is_transposed_once(tmp_path):
    text = """graph G(a) -> (c, d)
{
    a = external<scalar>(shape = [2, 3]);
    b = variable<scalar>(shape = [4, 3], label = 'b');
    c = matmul(a, b, transposeB = true);
    d = matmul(a, b, transposeB = true);
}
"""
    c = case(tmp_path, text, {"b": rand(4, 3, seed=1)})
    c.compare({"a": rand(2, 3)})


@pytest.mark.parametrize("a, b", [([2, 3], [4, 5]), ([3], [3, 4])])
def test_matmul_shape_check(tmp_path, a, b):
    imp = bare(tmp_path, {"a": {"op": "external", "output_shape": a}, "b": {"op": "external", "output_shape": b}})
    with pytest.raises(ShapePropagationError):
        imp.import_matmul(operation("matmul", {"A": "a", "B": "b"}, {"C": "c"}, transposeA=False,
                                    transposeB=False))
    assert imp.nxgraph.nodes["c"] == {} and list(imp.nxgraph.predecessors("c")) == ["a", "b"]


PAD = """graph G(x) -> (y)
{{
    x = external<scalar>(shape = {shape});
    y = pad(x, padding = {padding}{attrs});
}}
"""


@pytest.mark.parametrize("shape, padding, attrs", [
    ([1, 3, 6, 5], [(0, 0), (0, 0), (1, 1), (2, 3)], ""),
    ([1, 3, 6, 5], [(0, 0), (1, 2), (0, 1), (3, 0)], ", value = 1.5"),
    ([1, 3, 6, 5], [(0, 0), (0, 0), (2, 0), (0, 0)], ", border = 'constant', value = -2.0"),
    ([3, 4], [(1, 1), (0, 2)], ""),
])
def test_pad_computes_what_nnef_defines(tmp_path, shape, padding, attrs):
    """(The interpreter pads only the spatial dimensions: NumPy is the reference.)"""
    c = case(tmp_path, PAD.format(shape=shape, padding=padding, attrs=attrs))
    x = rand(*shape)
    value = float(attrs.split("value = ")[1]) if "value" in attrs else 0.0
    c.compare({"x": x}, {"y": np.pad(x, padding, constant_values=value)})
    _, graph, _, _, _ = c.converted()
    assert graph.nodes["y"]["output_shape"] == nhwc(c.inferred_shapes()["y"])


@pytest.mark.parametrize("border, mode", [("reflect", "reflect"), ("replicate", "edge"), ("reflect-even", "symmetric")])
def test_pad_borders_are_built_of_slices(tmp_path, border, mode):
    """(nnef-tools' interpreter computes 'reflect-even' only for pads of one
    cell: NumPy is the reference, 'reflect-even' repeating the edge cell.)"""
    padding = [(0, 0), (0, 0), (2, 1), (1, 3)]
    c = case(tmp_path, PAD.format(shape=[1, 3, 6, 5], padding=padding, attrs=", border = '%s'" % border))
    x = rand(1, 3, 6, 5)
    c.compare({"x": x}, {"y": np.pad(x, padding, mode=mode)})


@pytest.mark.parametrize("border, match", [
    ("reflect", "reflects dimension 2 of size 6 by 6 cells; a reflection pads fewer cells than the size"),
    ("wrap", "border 'wrap' cannot be written; only 'constant', 'reflect', 'reflect-even' and 'replicate' pad"),
])
def test_pad_border_the_layers_cannot_compute_is_refused(tmp_path, border, match):
    c = case(tmp_path, PAD.format(shape=[1, 3, 6, 5], padding=[(0, 0), (0, 0), (6, 1), (1, 1)],
                                  attrs=", border = '%s'" % border))
    with pytest.raises(ValueError, match=match):
        c.converted()


def test_pad_that_does_not_fit_goes_on(tmp_path):
    """Fewer dimensions than pairs: the node is recorded and the import goes on."""
    imp = bare(tmp_path, {"x": {"op": "external", "output_shape": [1, 3, 8]}})
    imp.import_pad(operation("pad", {"input": "x"}, {"output": "y"},
                             padding=[(0, 0), (0, 0), (1, 1), (2, 3)]))
    node = imp.nxgraph.nodes["y"]
    assert node["output_shape"] == [1, 3, 10] and node["head"] == (0, 0, 1, 2) and node["tail"] == (0, 0, 1, 3)
