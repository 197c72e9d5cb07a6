"""Sliding-window handlers (conv, box, avg_pool, max_pool, sample,
separable_conv, separable_deconv) on small NNEF graphs written as text.

Each converted model is checked against NNEF itself: node shapes against the
NNEF parser's inferred shapes, values against nnef-tools' interpreter."""
import re

import numpy as np
import pytest

from kestrava.lumo.errors import ShapePropagationError
import bxn_eval
import nnef_graphs as ng
from nnef_run import bare, case, nhwc, operation, rand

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
    # dilations, applied by the layer
    ([1, 3, 11, 11], [4, 3, 3, 3], "dilation = [2, 2]"),
    ([1, 3, 11, 12], [4, 3, 3, 2], "dilation = [2, 3], padding = [(1, 1), (0, 2)], stride = [2, 1]"),
    # groups: depthwise as 0 and as the channel count, one filter per channel or more
    ([1, 4, 8, 8], [4, 1, 3, 3], "groups = 0"),
    ([1, 4, 8, 8], [4, 1, 3, 3], "groups = 4, stride = [2, 2]"),
    ([1, 3, 8, 8], [6, 1, 3, 3], "groups = 0"),
    ([1, 3, 9, 8], [9, 1, 3, 2], "groups = 3, stride = [2, 1], padding = [(1, 0), (2, 1)]"),
    ([1, 2, 11, 11], [6, 1, 3, 3], "groups = 2, dilation = [2, 2]"),
    # one input channel: groups 0 is one group, a plain convolution of any number of filters
    ([1, 1, 6, 6], [4, 1, 3, 3], "groups = 0"),
    ([1, 1, 6, 6], [4, 1, 3, 3], "groups = 1"),
    # groups neither 1 nor one per channel (ResNeXt, RegNet), with stride, dilation and padding
    ([1, 4, 6, 6], [4, 2, 3, 3], "groups = 2"),
    ([1, 6, 7, 7], [9, 2, 3, 3], "groups = 3, stride = [2, 2], padding = [(1, 1), (1, 1)]"),
    ([1, 8, 9, 9], [4, 4, 3, 3], "groups = 2, dilation = [2, 2]"),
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


def test_dilated_conv_writes_its_dilation_to_the_layer(tmp_path):
    """A convolution's dilation is its layer's, as in every importer: the
    filter stays as the model gives it, and the dilation is applied once."""
    c = conv_case(tmp_path, [1, 2, 9, 9], [3, 2, 3, 3], "dilation = [2, 2]")
    c.compare({"x": rand(1, 2, 9, 9)})
    _, graph, _, _, _ = c.converted()
    node = graph.nodes["y"]
    assert node["dilation"] == [2, 2]
    f = graph.nodes[node["filter"]]
    assert f["output_shape"] == [3, 3, 2, 3]  # [kh, kw, in, out] after the rewrite
    np.testing.assert_array_equal(f["np_tensor"], rand(3, 2, 3, 3, seed=1).transpose(2, 3, 1, 0))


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
    data, graph, inputs, _, _ = c.converted("nhwc")
    assert "t" not in graph and graph.nodes["y"]["input"] == "x"
    assert graph.nodes["y"]["output_shape"] == [1, 6, 6, 3]
    x = rand(1, 6, 6, 2)
    got = bxn_eval.evaluate(data, {"x": x})["y"]
    np.testing.assert_allclose(got.transpose(0, 3, 1, 2), c.reference({"x": x})["y"], atol=1e-4)


# An input left in its declared order ("nhwc") read directly by converted
# operations: they read it through a transpose to NHWC. (id, input shape, body,
# outputs); the filter w is [3, 4, 3, 3], the constant c [1, 4, 1, 1].
DECLARED_ORDER = [
    # As nnef-tools writes an NHWC model: transposes to NCHW after the input
    # and back to NHWC before the output; both go.
    ("transposed_in_and_out", [1, 5, 6, 4],
     ["t = transpose(x, axes = [0, 3, 1, 2]);", "a = relu(t);", "y = transpose(a, axes = [0, 2, 3, 1]);"], ["y"]),
    ("relu_then_conv", [1, 4, 6, 5], ["a = relu(x);", "y = conv(a, w, 0.0);"], ["a", "y"]),
    ("conv_on_input", [1, 4, 6, 5], ["y = conv(x, w, 0.0);"], ["y"]),
    ("binary_and_reduce", [1, 4, 6, 5], ["a = add(x, c);", "b = mean_reduce(x, axes = [2, 3]);"], ["a", "b"]),
    # The same input through a transpose to NCHW (the convolution reads it as
    # NHWC) and directly.
    ("transposed_and_direct", [1, 6, 5, 4],
     ["t = transpose(x, axes = [0, 3, 1, 2]);", "y = conv(t, w, 0.0);", "a = relu(x);", "z = mul(a, 2.0);"],
     ["y", "z"]),
]


@pytest.mark.parametrize("name,shape,body,outputs", DECLARED_ORDER, ids=[c[0] for c in DECLARED_ORDER])
def test_input_in_declared_order_read_directly(tmp_path, name, shape, body, outputs):
    weights = {"w": rand(3, 4, 3, 3, seed=1), "c": rand(1, 4, 1, 1, seed=2)}
    text = ng.graph_text({"x": shape}, body, outputs, [(k, list(v.shape)) for k, v in weights.items()])
    path = ng.write_model_dir(tmp_path / "model", text, weights)
    ng.check_written(path, {"x": shape}, outputs, nnef_format="nhwc")


# A transpose to NCHW in front of a convolution whose input is not NHWC data
# as it stands (an NCHW model's input, or any operation's result) is a real
# permutation and stays.
@pytest.mark.parametrize("fmt", ["nchw", "nhwc"])
@pytest.mark.parametrize("first", [[], ["a = relu(x);"]], ids=["input", "operation"])
def test_transpose_to_nchw_before_conv(tmp_path, fmt, first):
    weights = {"w": rand(3, 5, 3, 3, seed=1)}
    body = first + [f"t = transpose({'a' if first else 'x'}, axes = [0, 3, 1, 2]);", "y = conv(t, w, 0.0);"]
    text = ng.graph_text({"x": [1, 4, 6, 5]}, body, ["y"], [("w", [3, 5, 3, 3])])
    path = ng.write_model_dir(tmp_path / "model", text, weights)
    ng.check_written(path, {"x": [1, 4, 6, 5]}, ["y"], nnef_format=fmt)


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


def test_box_through_import_conv(tmp_path):
    """Plug-ins reach the box through the family member import_conv(is_box=True)."""
    nodes = {"x": {"op": "external", "output_shape": [1, 3, 8, 8]}}
    op = operation("box", {"input": "x"}, {"output": "y"}, size=[1, 1, 3, 3], normalize=True)
    one, two = bare(tmp_path / "a", nodes), bare(tmp_path / "b", nodes)
    one.import_box(op)
    two.import_conv(op, is_box=True)
    for imp in (one, two):
        node = imp.nxgraph.nodes["y"]
        assert node["op"] == "conv" and node["filter"] == "y_filter" and node["output_shape"] == [1, 3, 8, 8]
        assert node["head"] == [0, 1, 1, 0] and node["tail"] == [0, 1, 1, 0] and node["groups"] == 3
        np.testing.assert_allclose(imp.nxgraph.nodes["y_filter"]["np_tensor"], np.full((3, 1, 3, 3), 1 / 9))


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
    (", dilation = [1, 1, 2, 2]", "a dilated pooling window cannot be written"),
    (", border = 'reflect'", "border 'reflect' cannot be written"),
])
def test_pool_refusals(tmp_path, attrs, message):
    c = case(tmp_path, POOL.format(op="avg_pool", h=8, w=8, size=[1, 1, 3, 3], attrs=attrs))
    with pytest.raises(ValueError, match=message):
        c.converted()


X = {"x": {"op": "external", "output_shape": [1, 3, 8, 8]}}
W = {"w": {"op": "constant", "shape": [4, 3, 3, 3], "output_shape": [4, 3, 3, 3]}}


@pytest.mark.parametrize("handler, extra, inputs, attribs", [
    ("avg_pool", {}, {}, dict(size=[1, 1, 3, 3], padding=[(0, 0), (1, 1), (1, 1)])),
    ("max_pool", {}, {}, dict(size=[1, 1, 3, 3], stride=[2, 2])),
    ("max_pool", {}, {}, dict(size=[1, 1, 3, 3], dilation=[1, 2, 2])),
    ("conv", W, {"filter": "w"}, dict(padding=[(1, 1)])),
    ("conv", W, {"filter": "w"}, dict(stride=[1, 2, 2])),
    ("conv", {"w": {"op": "constant", "output_shape": [4, 3, 3]}}, {"filter": "w"}, {}),
    ("conv", {"w": {"op": "constant", "output_shape": [4, 3, 0, 3]}}, {"filter": "w"}, {}),
])
def test_window_checks_leave_a_bare_node(tmp_path, handler, extra, inputs, attribs):
    """A window that does not fit the input: a node without keys, one edge
    from the input, then ShapePropagationError."""
    imp = bare(tmp_path, {**X, **extra})
    op = operation(handler, {"input": "x", **inputs}, {"output": "y"}, **attribs)
    with pytest.raises(ShapePropagationError):
        getattr(imp, "import_" + handler)(op)
    assert imp.nxgraph.nodes["y"] == {} and list(imp.nxgraph.predecessors("y")) == ["x"]


def test_window_larger_than_its_input_is_refused(tmp_path):
    imp = bare(tmp_path, X)
    op = operation("max_pool", {"input": "x"}, {"output": "y"}, size=[1, 1, 5, 5],
                   padding=[(0, 0), (0, 0), (0, 0), (0, 0)], stride=[1, 1, 1, 1])
    imp.nxgraph.nodes["x"]["output_shape"] = [1, 3, 4, 4]
    with pytest.raises(ValueError, match="larger than the padded input"):
        imp.import_max_pool(op)


@pytest.mark.parametrize("shape, size, stride, padding, pad, head, tail, out", [
    ([1, 16, 32, 32], [1, 1, 2, 2], [1, 1, 2, 2], [], None, None, None, [1, 16, 16, 16]),
    ([1, 8, 10, 10], [1, 1, 3, 3], [], [], [1, 12, 12, 8], (0, 1, 1, 0), (0, 1, 1, 0), [1, 10, 10, 8]),
    ([1, 4, 5, 5], [1, 1, 2, 2], [], [], [1, 6, 6, 4], (0, 0, 0, 0), (0, 1, 1, 0), [1, 5, 5, 4]),
    ([1, 3, 10, 10], [1, 1, 3, 3], [], [(0, 0), (0, 0), (1, 0), (0, 2)], [1, 11, 12, 3], (0, 1, 0, 0),
     (0, 0, 2, 0), [1, 9, 10, 3]),
])
def test_sample_pads_in_front(tmp_path, shape, size, stride, padding, pad, head, tail, out):
    """The window's padding goes to a pad node in front of the sample node;
    after the rewrite both are NHWC, the pad amounts too."""
    imp = bare(tmp_path, {"x": {"op": "external", "shape": shape, "output_shape": shape}})
    imp.import_sample(operation("sample", {"input": "x", "index": "i"}, {"output": "z"}, size=size,
                                stride=stride, padding=padding, border="constant"))
    imp.convert_operations()
    graph = imp.nxgraph
    assert graph.nodes["z"]["output_shape"] == out
    if pad is None:
        assert "z_pad" not in graph and graph.nodes["z"]["input"] == "x"
    else:
        p = graph.nodes["z_pad"]
        assert graph.nodes["z"]["input"] == "z_pad" and list(graph.predecessors("z_pad")) == ["x"]
        assert p["output_shape"] == pad and tuple(p["head"]) == head and tuple(p["tail"]) == tail


SEPARABLE = """graph G(x) -> (y)
{{
    x = external<scalar>(shape = [1, 8, 15, 15]);
    plane = variable<scalar>(shape = {plane}, label = 'plane');
    point = variable<scalar>(shape = {point}, label = 'point');
    y = {op}(x, plane, point{attrs});
}}
"""
FILTERS = {"separable_conv": ([8, 1, 3, 3], [16, 8, 1, 1]),
           # transposed: the point filter [in, out] comes first, then the plane
           "separable_deconv": ([16, 1, 3, 3], [8, 16, 1, 1])}


@pytest.mark.parametrize("op", ["separable_conv", "separable_deconv"])
@pytest.mark.parametrize("attrs", [
    "",
    ", stride = [2, 2]",
    ", padding = [(1, 1), (1, 1)]",
    ", padding = [(2, 2), (2, 2)], dilation = [2, 2]",
    ", padding = [(0, 1), (0, 1)], stride = [2, 2]",
    ", padding = [(0, 0), (0, 0)], stride = [2, 2]",
])
def test_separable_shapes_are_the_parsers(tmp_path, op, attrs):
    """Stride and dilation keep one entry per spatial axis through the
    rewrite (no IndexError), and the shape is the one NNEF infers."""
    plane, point = FILTERS[op]
    c = case(tmp_path, SEPARABLE.format(op=op, plane=plane, point=point, attrs=attrs),
             {"plane": rand(*plane), "point": rand(*point)})
    graph, _, _ = c.importer().run()
    node = graph.nodes["y"]
    assert node["output_shape"] == nhwc(c.inferred_shapes()["y"])
    assert len(node["stride"]) == 2 and len(node["dilation"]) == 2
    assert list(graph.predecessors("y")) == ["x", "plane", "point"]


def test_separable_deconv_output_shape_attribute(tmp_path):
    plane, point = FILTERS["separable_deconv"]
    c = case(tmp_path, SEPARABLE.format(op="separable_deconv", plane=plane, point=point,
                                        attrs=", stride = [2, 2], output_shape = [1, 16, 30, 30]"),
             {"plane": rand(*plane), "point": rand(*point)})
    graph, _, _ = c.importer().run()
    assert graph.nodes["y"]["output_shape"] == nhwc(c.inferred_shapes()["y"]) == [1, 30, 30, 16]


# Windows reading data left in NNEF order after a removed transpose to NHWC
# take NNEF's axis 1 as channels, as NNEF does (they read it through a
# transpose of their own).
def test_windows_after_a_removed_nhwc_transpose(tmp_path):
    text = """graph G(x) -> (y, p, b)
{
    x = external<scalar>(shape = [1, 4, 5, 6]);
    t = transpose(x, axes = [0, 2, 3, 1]);
    a = relu(t);
    w = variable<scalar>(shape = [3, 5, 3, 3], label = 'w');
    y = conv(a, w, 0.0);
    p = max_pool(a, size = [1, 1, 3, 3], padding = [(0, 0), (0, 0), (1, 1), (1, 1)], border = 'ignore');
    b = box(t, size = [1, 1, 2, 2], stride = [1, 1, 2, 2], normalize = true);
}
"""
    c = case(tmp_path, text, {"w": rand(3, 5, 3, 3, seed=1)})
    c.compare({"x": rand(1, 4, 5, 6)})


def test_conv_after_a_removed_nhwc_transpose_of_a_cube(tmp_path):
    """The case where every axis has the same size (4x4x4): nothing but the
    layout tells the channels apart."""
    text = """graph G(x) -> (y)
{
    x = external<scalar>(shape = [1, 4, 4, 4]);
    t = transpose(x, axes = [0, 2, 3, 1]);
    a = relu(t);
    w = variable<scalar>(shape = [3, 4, 3, 3], label = 'w');
    y = conv(a, w, 0.0);
}
"""
    c = case(tmp_path, text, {"w": rand(3, 4, 3, 3, seed=1)})
    c.compare({"x": rand(1, 4, 4, 4)})


# Windows, strides and padding on the batch or channel axis: the written
# windows slide over rows and columns only. Padding there is written as zeros
# in front where NNEF's border gives zeros; anything else is refused.
OUTER = [
    ("max_pool", "size = [1, 1, 3, 3], padding = [(0, 0), (1, 1), (1, 1), (1, 1)], border = 'constant'", None),
    ("avg_pool", "size = [1, 1, 3, 3], padding = [(0, 0), (1, 1), (1, 1), (1, 1)], border = 'constant'", None),
    ("avg_pool", "size = [1, 1, 2, 2], stride = [1, 1, 2, 2], padding = [(1, 0), (0, 0), (0, 0), (0, 0)], "
                 "border = 'constant'", None),
    ("box", "size = [1, 1, 3, 3], padding = [(0, 0), (1, 1), (1, 1), (1, 1)], border = 'constant'", None),
    ("box", "size = [1, 1, 2, 2], padding = [(0, 0), (2, 0), (0, 0), (0, 0)], border = 'ignore'", None),
    ("max_pool", "size = [1, 1, 3, 3], padding = [(0, 0), (1, 1), (1, 1), (1, 1)], border = 'ignore'",
     "padding on the batch or channel axis can be written only with border 'constant'"),
    ("avg_pool", "size = [1, 1, 1, 1], padding = [(0, 0), (0, 1), (0, 0), (0, 0)], border = 'replicate'",
     "padding on the batch or channel axis can be written only with border 'constant'"),
    ("box", "size = [1, 1, 3, 3], padding = [(0, 0), (1, 1), (1, 1), (1, 1)], border = 'ignore', normalize = true",
     "padding on the batch or channel axis can be written only with border 'constant'"),
    ("box", "size = [1, 1, 3, 3], stride = [1, 2, 1, 1]", r"a stride on the batch or channel axis cannot be written"),
    ("max_pool", "size = [1, 2, 3, 3]", r"size 1 on the batch and channel axes"),
    ("avg_pool", "size = [2, 1, 1, 1]", r"size 1 on the batch and channel axes"),
    ("avg_pool", "size = [1, 1, 3, 3], stride = [1, 2, 1, 1]", r"a stride on the batch or channel axis cannot be"),
]


@pytest.mark.parametrize("op, attrs, refusal", OUTER)
def test_windows_over_the_batch_or_channel_axis(tmp_path, op, attrs, refusal):
    text = """graph G(x) -> (y)
{
    x = external<scalar>(shape = [1, 4, 6, 6]);
    y = %s(x, %s);
}
""" % (op, attrs)
    c = case(tmp_path, text)
    x = rand(1, 4, 6, 6) - 0.5
    if refusal is None:
        c.compare({"x": x})
    else:
        with pytest.raises(ValueError, match=r"NNEF operation %s \(y\): .*%s" % (op, refusal)):
            c.converted()


def test_conv_with_a_computed_filter_is_refused(tmp_path):
    """Found by the fuzzer: the filter is rearranged as data (was a bare
    KeyError: 'shape')."""
    text = """graph G(x, f) -> (y)
{
    x = external<scalar>(shape = [1, 2, 6, 6]);
    f = external<scalar>(shape = [3, 2, 3, 3]);
    y = conv(x, relu(f), 0.0);
}
"""
    with pytest.raises(ValueError, match=r"NNEF operation conv \(y\): the filter '.*' is computed by the graph"):
        case(tmp_path, text).converted()


# Depthwise convolutions of several filters per channel in either layout, with
# a transpose to NCHW in front (bypassed for an NHWC input) or none.
@pytest.mark.parametrize("fmt", ["nchw", "nhwc"])
@pytest.mark.parametrize("groups", [0, 3])
@pytest.mark.parametrize("transposed", [False, True], ids=["direct", "transposed"])
def test_depthwise_multiplier_in_both_layouts(tmp_path, fmt, groups, transposed):
    shape = [1, 5, 6, 3] if transposed else [1, 3, 5, 6]
    src = "t" if transposed else "x"
    body = (["t = transpose(x, axes = [0, 3, 1, 2]);"] if transposed else []) + [
        f"y = conv({src}, w, b, groups = {groups}, padding = [(1, 1), (0, 1)]);"]
    weights = {"w": rand(6, 1, 3, 2, seed=1), "b": rand(1, 6, seed=2)}
    text = ng.graph_text({"x": shape}, body, ["y"], [(k, list(v.shape)) for k, v in weights.items()])
    ng.check_written(ng.write_model_dir(tmp_path / "model", text, weights), {"x": shape}, ["y"], nnef_format=fmt)


def test_filter_read_by_a_depthwise_and_a_plain_convolution(tmp_path):
    """[4, 1, 3, 3] is a depthwise filter of multiplier 2 over two channels and
    a plain one over one channel: each convolution reads it in its own layout."""
    text = """graph G(x, z) -> (y, v)
{
    x = external<scalar>(shape = [1, 2, 6, 6]);
    z = external<scalar>(shape = [1, 1, 6, 6]);
    w = variable<scalar>(shape = [4, 1, 3, 3], label = 'w');
    y = conv(x, w, 0.0, groups = 0);
    v = conv(z, w, 0.0);
}
"""
    c = case(tmp_path, text, {"w": rand(4, 1, 3, 3, seed=1)})
    c.compare({"x": rand(1, 2, 6, 6), "z": rand(1, 1, 6, 6, seed=3)})


@pytest.mark.parametrize("op, groups, w, why", [
    ("conv", -1, [4, 1, 3, 3], "its group count -1 is not 1 or more"),
    ("conv", 3, [6, 1, 3, 3], "its group count 3 does not divide the input's 4 channels"),
    ("conv", 0, [6, 1, 3, 3], "its group count 4 does not divide its 6 output channels (groups = 0: one group per "
                              "input channel)"),
    ("conv", 2, [4, 1, 3, 3], "its filter [4, 1, 3, 3] takes 1 channels per group in 2 groups, but the input has 4"),
    ("deconv", 3, [4, 1, 3, 3], "its group count 3 does not divide the input's 4 channels"),
    ("deconv", 2, [2, 1, 3, 3], "its filter [2, 1, 3, 3] takes 2 input channels, but the input has 4"),
])
def test_groups_that_do_not_fit_the_filter_are_refused(tmp_path, op, groups, w, why):
    """The parser checks them; a plug-in's operation reaches the handler as it is."""
    nodes = {"x": {"op": "external", "output_shape": [1, 4, 6, 6]},
             "w": {"op": "constant", "shape": w, "output_shape": w, "np_tensor": np.zeros(w, np.float32)}}
    imp = bare(tmp_path, nodes)
    operation_ = operation(op, {"input": "x", "filter": "w", "bias": 0.0}, {"output": "y"}, groups=groups)
    with pytest.raises(ValueError, match=re.escape(f"NNEF operation {op} (y): {why}")) as info:
        getattr(imp, f"import_{op}")(operation_)
    assert str(info.value).endswith(why)


def test_filter_shared_by_a_grouped_a_plain_and_a_transposed_convolution(tmp_path):
    """[4, 2, 3, 3] is a filter of two groups over four channels, a plain one
    over two and a transposed one from four: the grouped and the transposed
    convolution read it in one layout ([kh, kw, 4, 2]), the plain one in its
    own."""
    text = """graph G(x, z) -> (y, v, d)
{
    x = external<scalar>(shape = [1, 4, 6, 6]);
    z = external<scalar>(shape = [1, 2, 6, 6]);
    w = variable<scalar>(shape = [4, 2, 3, 3], label = 'w');
    y = conv(x, w, 0.0, groups = 2);
    v = conv(z, w, 0.0);
    d = deconv(x, w, 0.0, stride = [2, 2]);
}
"""
    c = case(tmp_path, text, {"w": rand(4, 2, 3, 3, seed=1)})
    c.compare({"x": rand(1, 4, 6, 6), "z": rand(1, 2, 6, 6, seed=3)})


DECONV = """graph G(x) -> (y)
{{
    x = external<scalar>(shape = {shape});
    w = variable<scalar>(shape = {wshape}, label = 'w');
    b = variable<scalar>(shape = [1, {cout}], label = 'b');
    y = deconv(x, w, {bias}{attrs});
}}
"""


# NNEF's deconv, written as the transposed-convolution layer: the filter is
# [in, out / groups, kh, kw]; the output size comes from output_shape, the
# explicit padding or the automatic rule (in * stride).
@pytest.mark.parametrize("shape, wshape, attrs", [
    ([1, 3, 5, 5], [3, 4, 3, 3], ""),                                                # automatic, stride 1
    ([1, 3, 5, 6], [3, 4, 3, 3], "stride = [2, 2]"),                                 # automatic: in * stride
    ([1, 3, 5, 5], [3, 4, 2, 2], "stride = [3, 3]"),                                 # window below the stride
    ([1, 3, 5, 5], [3, 4, 3, 3], "stride = [2, 2], padding = [(1, 1), (1, 1)]"),
    ([1, 3, 5, 5], [3, 4, 3, 3], "stride = [2, 2], padding = [(1, 0), (1, 0)]"),     # ConvTranspose's output_padding
    ([1, 3, 5, 5], [3, 4, 3, 3], "stride = [2, 2], padding = [(1, -1), (0, 0)]"),    # as nnef-tools writes it
    ([1, 3, 5, 4], [3, 4, 3, 2], "stride = [2, 1], padding = [(0, 2), (1, 0)]"),
    ([1, 3, 5, 5], [3, 4, 3, 3], "stride = [2, 2], padding = [(1, 1), (1, 1)], output_shape = [1, 4, 10, 10]"),
    ([1, 3, 5, 5], [3, 4, 3, 3], "stride = [2, 2], output_shape = [1, 4, 10, 9]"),   # automatic padding of that size
    ([1, 3, 5, 5], [3, 4, 3, 3], "dilation = [2, 2], padding = [(1, 1), (2, 2)]"),   # spread into the filter
    ([1, 4, 5, 5], [4, 3, 3, 3], "groups = 2, stride = [2, 2], padding = [(1, 1), (1, 1)]"),
    ([1, 4, 5, 5], [4, 1, 3, 3], "groups = 0, stride = [2, 2]"),                     # one group per channel
    ([1, 4, 5, 5], [4, 1, 3, 3], "groups = 0, output_shape = [1, 2, 5, 5]"),          # one per output channel
])
@pytest.mark.parametrize("bias", ["b", "0.0", "0.5"])
def test_deconv_computes_what_nnef_defines(tmp_path, shape, wshape, attrs, bias):
    groups = 1
    if "groups = 2" in attrs:
        groups = 2
    elif "groups = 0" in attrs:
        groups = shape[1] if "output_shape" not in attrs else 2
    cout = wshape[1] * groups
    text = DECONV.format(shape=shape, wshape=wshape, cout=cout, bias=bias, attrs=(", " + attrs) if attrs else "")
    c = case(tmp_path, text, {"w": rand(*wshape, seed=1), "b": rand(1, cout, seed=2)})
    c.compare({"x": rand(*shape)})
    _, graph, _, _, _ = c.converted()
    assert graph.nodes["y"]["op"] == "transpose_conv"
    assert graph.nodes["y"]["output_shape"] == nhwc(c.inferred_shapes()["y"])


@pytest.mark.parametrize("attrs, refusal", [
    ("border = 'reflect'", "border 'reflect' cannot be written; a transposed convolution is written with border "
                           "'constant' or 'ignore'"),
    ("padding = [(-1, 0), (0, 0)]", "its padding -1 before is negative; a window's padding adds cells, it never "
                                    "removes them"),
])
def test_deconv_refusals(tmp_path, attrs, refusal):
    text = DECONV.format(shape=[1, 3, 5, 5], wshape=[3, 4, 3, 3], cout=4, bias="b", attrs=", " + attrs)
    c = case(tmp_path, text, {"w": rand(3, 4, 3, 3, seed=1), "b": rand(1, 4, seed=2)})
    with pytest.raises(ValueError, match=re.escape(f"NNEF operation deconv (y): {refusal}")):
        c.converted()


# Windows over one spatial axis (inputs [N, C, W]) are written at unit height.
@pytest.mark.parametrize("body, weights", [
    (["y = conv(x, w, b);"], {"w": [4, 3, 3], "b": [1, 4]}),
    (["y = conv(x, w, b, stride = [2], padding = [(2, 1)], dilation = [2]);"], {"w": [4, 3, 3], "b": [1, 4]}),
    (["y = conv(x, w, 0.0, groups = 0, stride = [3]);"], {"w": [6, 1, 2]}),
    (["y = conv(x, w, 0.5, groups = 3, padding = [(1, 1)]);"], {"w": [6, 1, 3]}),
    (["y = deconv(x, w, b, stride = [2], padding = [(1, 0)]);"], {"w": [3, 4, 3], "b": [1, 4]}),
    (["y = avg_pool(x, size = [1, 1, 3], stride = [1, 1, 2], padding = [(0, 0), (0, 0), (1, 1)], "
      "border = 'constant');"], {}),
    (["y = avg_pool(x, size = [1, 1, 3], border = 'ignore');"], {}),
    (["y = max_pool(x, size = [1, 1, 2], stride = [1, 1, 2]);"], {}),
    (["y = box(x, size = [1, 1, 3], normalize = true);"], {}),
    # one after the other: the second reads the first's unit-height result
    (["a = conv(x, w, b, padding = [(1, 1)]);", "p = max_pool(a, size = [1, 1, 2], stride = [1, 1, 2]);",
      "y = conv(p, v, 0.0, groups = 4);"], {"w": [4, 3, 3], "b": [1, 4], "v": [4, 1, 3]}),
    # a filter also read as data, by an operation and by one folded at conversion
    (["y = conv(x, w, 0.0);", "z = add(w, e);", "v = mul(w, 2.0);"], {"w": [2, 3, 3]}),
])
def test_windows_over_one_axis_compute_what_nnef_defines(tmp_path, body, weights):
    outputs = ["y"] + [line.split(" = ")[0] for line in body if line[0] in "zv"]
    externals = {"x": [1, 3, 7], **({"e": [2, 3, 3]} if any(", e)" in line for line in body) else {})}
    text = ng.graph_text(externals, body, outputs, [(k, s) for k, s in weights.items()])
    c = case(tmp_path, text.replace("version 1.0;\n", ""), {k: rand(*s, seed=i + 1)
                                                             for i, (k, s) in enumerate(weights.items())})
    c.compare({k: rand(*s, seed=9) for k, s in externals.items()})
    _, graph, _, _, _ = c.converted()
    assert graph.nodes["y"]["output_shape"] == c.inferred_shapes()["y"]
    # Nothing is left that nothing reads, and a window reading another's
    # result reads its unit-height form as it stands.
    assert not [n for n in graph if graph.out_degree(n) == 0 and n not in outputs]
    if "p = max_pool" in text:
        assert graph.nodes[graph.nodes["y_2d"]["input"]]["op"] == "max_pool"


@pytest.mark.parametrize("body, weights, text", [
    (["y = conv(x, w, 0.0);"], {"w": [2, 3, 1, 1, 1]}, "only windows over one or two spatial axes (inputs of rank 3 "
                                                       "or 4) can be written; the input has rank 5"),
    (["y = max_pool(x, size = [1, 1, 1, 1, 2]);"], {}, "only windows over one or two spatial axes (inputs of rank 3 "
                                                       "or 4) can be written; the input has rank 5"),
])
def test_windows_over_three_axes_are_refused(tmp_path, body, weights, text):
    c = case(tmp_path, ng.graph_text({"x": [1, 3, 2, 2, 2]}, body, ["y"], list(weights.items())).replace(
        "version 1.0;\n", ""), {k: rand(*s) for k, s in weights.items()})
    with pytest.raises(ValueError, match=re.escape(f"NNEF operation {body[0].split(' = ')[1].split('(')[0]} (y): "
                                                   f"{text}")):
        c.converted()
