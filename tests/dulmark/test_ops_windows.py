"""Sliding-window handlers (conv, box, avg_pool, max_pool, sample,
separable_conv, separable_deconv) on small NNEF graphs written as text.

Each converted model is checked against NNEF itself: node shapes against the
NNEF parser's inferred shapes, values against nnef-tools' interpreter."""
import numpy as np
import pytest

from kestrava.lumo.errors import ShapePropagationError
from nnef_run import case, nhwc, rand

CONV = """graph G(x) -> (y)
{{
    x = external<scalar>(shape = {shape});
    w = variable<scalar>(shape = {wshape}, label = 'w');
    b = variable<scalar>(shape = [1, {cout}], label = 'b');
    y = conv(x, w, {bias}{attrs});
}}
"""


def conv_case(tmp_path, shape, wshape, attrs="", bias="b"):
    text = CONV.format(shape=list(shape), wshape=list(wshape), cout=wshape[0], bias=bias,
                       attrs=(", " + attrs) if attrs else "")
    return case(tmp_path, text, {"w": rand(*wshape, seed=1), "b": rand(1, wshape[0], seed=2)})


@pytest.mark.parametrize("shape, wshape, attrs", [
    # padding forms
    ([1, 3, 9, 9], [4, 3, 3, 3], ""),                                      # automatic, stride 1
    ([1, 3, 9, 10], [4, 3, 3, 3], "stride = [2, 2]"),                      # automatic, odd total after
    ([1, 3, 8, 8], [4, 3, 2, 2], "stride = [2, 2]"),                       # automatic, no padding needed
    ([1, 3, 9, 9], [4, 3, 3, 3], "padding = [(1, 1), (1, 1)]"),
    ([1, 3, 9, 9], [4, 3, 3, 3], "padding = [(0, 2), (1, 0)], stride = [2, 3]"),
    ([1, 3, 9, 9], [4, 3, 3, 3], "padding = [(0, 0), (0, 0)], stride = [2, 2]"),  # explicit zero: valid
    # dilations, spread into the filter once
    ([1, 3, 11, 11], [4, 3, 3, 3], "dilation = [2, 2]"),
    ([1, 3, 11, 12], [4, 3, 3, 2], "dilation = [2, 3], padding = [(1, 1), (0, 2)], stride = [2, 1]"),
    # groups: depthwise as 0 and as the channel count, multiplier 2
    ([1, 4, 8, 8], [4, 1, 3, 3], "groups = 0"),
    ([1, 4, 8, 8], [4, 1, 3, 3], "groups = 4, stride = [2, 2]"),
    ([1, 4, 8, 8], [8, 1, 3, 3], "groups = 4"),
    # border modes that pad the way the layer does
    ([1, 3, 7, 7], [4, 3, 3, 3], "border = 'ignore', padding = [(1, 1), (1, 1)]"),
])
def test_conv_computes_what_nnef_defines(tmp_path, shape, wshape, attrs):
    c = conv_case(tmp_path, shape, wshape, attrs)
    c.compare({"x": rand(*shape)})
    _, graph, _, _, _ = c.converted()
    assert graph.nodes["y"]["output_shape"] == nhwc(c.inferred_shapes()["y"])


@pytest.mark.parametrize("bias", ["0.0", "0.5", "b"])
def test_conv_bias_forms(tmp_path, bias):
    """No bias, a literal bias (a constant of one value per channel) and a tensor."""
    c = conv_case(tmp_path, [1, 2, 5, 5], [3, 2, 3, 3], bias=bias)
    c.compare({"x": rand(1, 2, 5, 5)})
    _, graph, _, _, _ = c.converted()
    preds = set(graph.predecessors("y"))
    assert ("b" in preds) == (bias == "b")
    assert ("y_bias" in preds) == (bias == "0.5")


def test_dilated_conv_filter_and_layer_agree(tmp_path):
    """The dilation is spread into the filter (pad_kernel, in its own layout)
    and the node then carries dilation 1: applied once, not twice."""
    c = conv_case(tmp_path, [1, 2, 9, 9], [3, 2, 3, 3], "dilation = [2, 2]")
    _, graph, _, _, _ = c.converted()
    node = graph.nodes["y"]
    assert node["dilation"] == [1, 1]
    f = graph.nodes[node["filter"]]
    assert f["output_shape"] == [5, 5, 2, 3]  # [kh, kw, in, out] after the rewrite
    w = rand(3, 2, 3, 3, seed=1)
    np.testing.assert_array_equal(f["np_tensor"][::2, ::2], w.transpose(2, 3, 1, 0))
    assert not f["np_tensor"][1::2].any() and not f["np_tensor"][:, 1::2].any()


def test_dilated_filter_shared_by_two_convolutions(tmp_path):
    text = """graph G(x) -> (y, z)
{
    x = external<scalar>(shape = [1, 2, 9, 9]);
    w = variable<scalar>(shape = [3, 2, 3, 3], label = 'w');
    y = conv(x, w, 0.0, dilation = [2, 2]);
    z = conv(x, w, 0.0);
}
"""
    c = case(tmp_path, text, {"w": rand(3, 2, 3, 3, seed=1)})
    c.compare({"x": rand(1, 2, 9, 9)})


def test_conv_after_nhwc_transpose(tmp_path):
    """An NHWC input transposed to NCHW for the convolution: the transpose is
    bypassed and the convolution reads the NHWC data itself."""
    text = """graph G(x) -> (y)
{
    x = external<scalar>(shape = [1, 6, 6, 2]);
    t = transpose(x, axes = [0, 3, 1, 2]);
    w = variable<scalar>(shape = [3, 2, 3, 3], label = 'w');
    y = conv(t, w, 0.0);
}
"""
    c = case(tmp_path, text, {"w": rand(3, 2, 3, 3, seed=1)})
    _, graph, _, _, _ = c.converted()
    assert "t" not in graph and graph.nodes["y"]["input"] == "x"
    assert graph.nodes["y"]["output_shape"] == [1, 6, 6, 3]


@pytest.mark.parametrize("op", ["conv(x, w, 0.0", "box(x, size = [1, 1, 3, 3]"])
@pytest.mark.parametrize("border", ["reflect", "replicate", "reflect-even"])
def test_border_the_layers_cannot_pad_is_refused(tmp_path, op, border):
    text = """graph G(x) -> (y)
{
    x = external<scalar>(shape = [1, 2, 6, 6]);
    w = variable<scalar>(shape = [3, 2, 3, 3], label = 'w');
    y = %s, border = '%s');
}
""" % (op, border)
    c = case(tmp_path, text, {"w": rand(3, 2, 3, 3)})
    with pytest.raises(ValueError, match="border '%s' cannot be written" % border):
        c.converted()


def test_unpadded_window_takes_any_border(tmp_path):
    c = conv_case(tmp_path, [1, 2, 6, 6], [3, 2, 3, 3], "border = 'reflect', padding = [(0, 0), (0, 0)]")
    c.compare({"x": rand(1, 2, 6, 6)})


@pytest.mark.parametrize("attrs", [
    "size = [1, 1, 3, 3]",
    "size = [1, 1, 3, 3], normalize = true",
    "size = [1, 1, 2, 3], stride = [1, 1, 2, 2], padding = [(0, 0), (0, 0), (1, 0), (0, 2)]",
    "size = [1, 1, 3, 3], normalize = true, border = 'constant', padding = [(0, 0), (0, 0), (1, 1), (1, 1)]",
    "size = [1, 1, 2, 2], dilation = [1, 1, 2, 2], padding = [(0, 0), (0, 0), (0, 0), (0, 0)]",
])
def test_box_computes_what_nnef_defines(tmp_path, attrs):
    """A box sums (normalised: averages) each channel's window."""
    text = """graph G(x) -> (y)
{
    x = external<scalar>(shape = [1, 3, 7, 8]);
    y = box(x, %s);
}
""" % attrs
    c = case(tmp_path, text)
    c.compare({"x": rand(1, 3, 7, 8)})
    _, graph, _, _, _ = c.converted()
    assert graph.nodes["y"]["output_shape"] == nhwc(c.inferred_shapes()["y"])


POOL = """graph G(x) -> (y)
{{
    x = external<scalar>(shape = [1, 3, {h}, {w}]);
    y = {op}(x, size = {size}{attrs});
}}
"""


@pytest.mark.parametrize("op", ["avg_pool", "max_pool"])
@pytest.mark.parametrize("h, w, size, attrs", [
    (8, 8, [1, 1, 2, 2], ", stride = [1, 1, 2, 2]"),
    (9, 7, [1, 1, 3, 3], ", stride = [1, 1, 2, 2]"),                                    # automatic padding
    (9, 9, [1, 1, 3, 3], ", stride = [1, 1, 2, 2], padding = [(0, 0), (0, 0), (1, 1), (1, 1)], border = 'ignore'"),
    (9, 9, [1, 1, 3, 3], ", stride = [1, 1, 2, 2], padding = [(0, 0), (0, 0), (0, 1), (0, 1)], border = 'ignore'"),
    (9, 9, [1, 1, 3, 3], ", padding = [(0, 0), (0, 0), (1, 1), (1, 1)], border = 'constant'"),
    (9, 8, [1, 1, 3, 2], ", stride = [1, 1, 2, 2], border = 'constant'"),               # automatic, zeros counted
    (7, 7, [1, 1, 7, 7], ", padding = [(0, 0), (0, 0), (0, 0), (0, 0)]"),               # global window
])
def test_pool_computes_what_nnef_defines(tmp_path, op, h, w, size, attrs):
    c = case(tmp_path, POOL.format(op=op, h=h, w=w, size=size, attrs=attrs))
    x = rand(1, 3, h, w) - 1.0  # mostly negative: a zero counted in the window shows
    c.compare({"x": x})
    _, graph, _, _, _ = c.converted()
    assert graph.nodes["y"]["output_shape"] == nhwc(c.inferred_shapes()["y"])


def test_pool_node_keys(tmp_path):
    c = case(tmp_path, POOL.format(op="max_pool", h=56, w=56, size=[1, 1, 3, 3],
                                   attrs=", stride = [1, 1, 2, 2], padding = [(0, 0), (0, 0), (1, 1), (1, 1)],"
                                         " border = 'ignore'"))
    _, graph, _, _, _ = c.converted()
    node = graph.nodes["y"]
    assert node["output_shape"] == [1, 28, 28, 3]
    assert node["size"] == [1, 3, 3, 1] and node["stride"] == [1, 2, 2, 1]
    assert node["head"] == [0, 1, 1, 0] and node["tail"] == [0, 1, 1, 0]


@pytest.mark.parametrize("attrs, message", [
    (", padding = [(0, 0), (1, 1), (1, 1)]", None),
    (", stride = [2, 2]", None),
    (", dilation = [1, 1, 2, 2]", "a dilated pooling window cannot be written"),
    (", border = 'reflect'", "border 'reflect' cannot be written"),
])
def test_pool_errors(tmp_path, attrs, message):
    c = case(tmp_path, POOL.format(op="avg_pool", h=8, w=8, size=[1, 1, 3, 3], attrs=attrs))
    if message is None:
        with pytest.raises(ShapePropagationError):
            c.converted()
    else:
        with pytest.raises(ValueError, match=message):
            c.converted()


SAMPLE = """graph G(x) -> (y)
{{
    x = external<scalar>(shape = [1, {c}, {h}, {h}]);
    y, i = max_pool_with_index(x, size = {size}, stride = {stride});
    z = sample(x, i, size = {size}, stride = {stride}{attrs});
}}
"""


def sample_graph(imp_tmp, **kw):
    """Imports only the sample operation of a parsed graph, through the handler."""


@pytest.mark.parametrize("c, h, size, stride, attrs, pad, head, tail", [
    (16, 32, [1, 1, 2, 2], [1, 1, 2, 2], "", None, None, None),
    (8, 10, [1, 1, 3, 3], [1, 1, 1, 1], "", [1, 12, 12, 8], (0, 1, 1, 0), (0, 1, 1, 0)),
    (4, 5, [1, 1, 2, 2], [1, 1, 1, 1], "", [1, 6, 6, 4], (0, 0, 0, 0), (0, 1, 1, 0)),
    (3, 10, [1, 1, 3, 3], [1, 1, 1, 1], ", padding = [(0, 0), (0, 0), (1, 0), (0, 2)]", [1, 11, 12, 3],
     (0, 1, 0, 0), (0, 0, 2, 0)),
])
def test_sample_pads_in_front(tmp_path, c, h, size, stride, attrs, pad, head, tail):
    """The sample node's shape is the parser's; the pad node in front carries
    the window's padding (reordered to NHWC with its shape)."""
    cs = case(tmp_path, SAMPLE.format(c=c, h=h, size=size, stride=stride, attrs=attrs).replace("(y)", "(z)"))
    imp = cs.importer()
    graph, _, _ = imp.run()
    assert graph.nodes["z"]["output_shape"] == nhwc(cs.inferred_shapes()["z"])
    if pad is None:
        assert "z_pad" not in graph and graph.nodes["z"]["input"] == "x"
    else:
        p = graph.nodes["z_pad"]
        assert graph.nodes["z"]["input"] == "z_pad"
        assert p["output_shape"] == pad and tuple(p["head"]) == head and tuple(p["tail"]) == tail


SEPARABLE = """graph G(x) -> (y)
{{
    x = external<scalar>(shape = [1, 8, 15, 15]);
    plane = variable<scalar>(shape = [8, 1, 3, 3], label = 'plane');
    point = variable<scalar>(shape = [16, 8, 1, 1], label = 'point');
    y = {op}(x, plane, point{attrs});
}}
"""


@pytest.mark.parametrize("op", ["separable_conv", "separable_deconv"])
@pytest.mark.parametrize("attrs", [
    "",
    ", stride = [2, 2]",
    ", padding = [(1, 1), (1, 1)]",
    ", padding = [(2, 2), (2, 2)], dilation = [2, 2]",
    ", padding = [(0, 1), (0, 1)], stride = [2, 2]",
])
def test_separable_shapes_are_the_parsers(tmp_path, op, attrs):
    """Stride and dilation keep one entry per spatial axis through the
    rewrite (no IndexError), and the shape is the one NNEF infers."""
    c = case(tmp_path, SEPARABLE.format(op=op, attrs=attrs),
             {"plane": rand(8, 1, 3, 3), "point": rand(16, 8, 1, 1)})
    graph, _, _ = c.importer().run()
    node = graph.nodes["y"]
    assert node["output_shape"] == nhwc(c.inferred_shapes()["y"])
    assert len(node["stride"]) == 2 and len(node["dilation"]) == 2
    assert set(graph.predecessors("y")) == {"x", "plane", "point"}


def test_separable_filter_rank_checked(tmp_path):
    text = SEPARABLE.format(op="separable_conv", attrs="").replace("shape = [8, 1, 3, 3]", "shape = [8, 1, 3]")
    c = case(tmp_path, text, {"plane": rand(8, 1, 3), "point": rand(16, 8, 1, 1)})
    with pytest.raises(Exception):
        c.importer().run()
