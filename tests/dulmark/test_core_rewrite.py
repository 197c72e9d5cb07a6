"""The NCHW-to-NHWC rewrite on hand-built graphs: layout-dependent keys,
convolution filters, constant operands and layout transposes."""
import numpy as np
import pytest

import nnef_graphs as ng
from kestrava_bxn.dulmark import NNEFImporter


@pytest.fixture
def imp(tmp_path):
    text = ng.graph_text({"x": [1, 3, 4, 5]}, ["out = relu(x);"], ["out"])
    return NNEFImporter(ng.write_graph(tmp_path, text), "nchw")


def add(imp, name, inputs=(), **attrs):
    imp.nxgraph.add_node(name, **attrs)
    for i in inputs:
        imp.nxgraph.add_edge(i, name)
    return imp.nxgraph.nodes[name]


def external(imp, name="x", shape=(1, 32, 8, 8)):
    return add(imp, name, op="external", shape=list(shape), output_shape=list(shape))


def filter_constant(imp, name, shape):
    data = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    return add(imp, name, op="constant", shape=list(shape), output_shape=list(shape), np_tensor=data), data


# (input channels, filter OIHW, groups, filter after, groups after, error): a
# plain convolution's filter becomes [kh, kw, in, out], a grouped one's
# (depthwise too) [kh, kw, out, in / groups].
CONV_CASES = [
    (32, [64, 32, 3, 3], 1, [3, 3, 32, 64], 1, None),
    (32, [32, 1, 3, 3], 0, [3, 3, 32, 1], 32, None),
    (32, [32, 1, 3, 3], 32, [3, 3, 32, 1], 32, None),
    (1, [8, 1, 3, 3], 1, [3, 3, 1, 8], 1, None),
    (32, [64, 16, 3, 3], 2, [3, 3, 64, 16], 2, None),
    # Two filters per channel (depthwise, multiplier 2); groups 0 over one channel is one group.
    (32, [64, 1, 3, 3], 0, [3, 3, 64, 1], 32, None),
    (32, [64, 1, 3, 3], 32, [3, 3, 64, 1], 32, None),
    (1, [8, 1, 3, 3], 0, [3, 3, 1, 8], 1, None),
    # A filter that does not fit the groups (a plug-in's node: the handler refuses them).
    (32, [32, 1, 3, 3], 1, None, None, r"the filter 'f' of shape \[3, 3, 1, 32\] \(as the layer takes it\) does not fit "
                                       r"1 group over 32 input channels"),
    (32, [64, 8, 3, 3], 2, None, None, r"the filter 'f' of shape \[3, 3, 64, 8\] \(as the layer takes it\) does not "
                                       r"fit 2 groups over 32 input channels"),
]


@pytest.mark.parametrize("channels,fshape,groups,after,groups_after,error", CONV_CASES)
def test_convert_conv(imp, channels, fshape, groups, after, groups_after, error):
    external(imp, shape=(1, channels, 8, 8))
    f, data = filter_constant(imp, "f", fshape)
    conv = add(imp, "c", ["x", "f"], op="conv", input="x", filter="f", groups=groups,
               output_shape=[1, fshape[0] if groups != 0 else channels, 8, 8])
    if error:
        with pytest.raises(AssertionError, match=error) as info:
            imp.convert_operations()
        assert str(info.value).startswith("NNEF node 'c' (op conv) cannot be laid out as NHWC: AssertionError: ")
        return
    imp.convert_operations()
    assert f["shape"] == f["output_shape"] == after and list(f["np_tensor"].shape) == after
    assert conv["groups"] == groups_after and conv["output_shape"][1:3] == [8, 8]
    expected = data.transpose(2, 3, 0, 1) if groups_after != 1 else data.transpose(2, 3, 1, 0)
    np.testing.assert_array_equal(f["np_tensor"], expected)


def test_filter_shared_by_two_convolutions_is_converted_once(imp):
    external(imp)
    f, data = filter_constant(imp, "f", [16, 32, 3, 3])
    for name in ("c1", "c2"):
        add(imp, name, ["x", "f"], op="conv", input="x", filter="f", groups=1, output_shape=[1, 16, 8, 8])
    imp.convert_operations()
    assert f["shape"] == [3, 3, 32, 16]
    np.testing.assert_array_equal(f["np_tensor"], data.transpose(2, 3, 1, 0))


def test_conv_output_of_three_entries_is_an_index_error_before_the_filter(imp):
    add(imp, "x", op="external", shape=[1, 8, 8], output_shape=[1, 8, 8])
    f, _ = filter_constant(imp, "f", [4, 8, 3, 3])
    add(imp, "c", ["x", "f"], op="conv", input="x", filter="f", groups=1, output_shape=[1, 4, 8])
    with pytest.raises(IndexError):
        imp.convert_operations()
    assert f["shape"] == [4, 8, 3, 3]


def test_layout_dependent_keys(imp):
    external(imp)
    pool = add(imp, "p", ["x"], op="avg_pool", input="x", size=[1, 1, 3, 3], stride=[1, 1, 2, 2],
               head=[0, 1, 1, 0], tail=[0, 1, 1, 0], output_shape=[1, 32, 4, 4])
    sep = add(imp, "s", ["x"], op="separable_conv", input="x", stride=[2, 2], output_shape=[1, 32, 4, 4])
    pad = add(imp, "d", ["x"], op="pad", input="x", head=(0, 0, 1, 2), tail=(0, 0, 1, 3), output_shape=[1, 32, 10, 13])
    concats = [add(imp, f"k{a}", ["x"], op="concat", values=["x"], axis=a, output_shape=[1, 32, 8, 8]) for a in range(4)]
    imp.convert_operations()
    assert (pool["size"], pool["stride"], pool["head"], pool["output_shape"]) == (
        [1, 3, 3, 1], [1, 2, 2, 1], [0, 1, 1, 0], [1, 4, 4, 32])
    assert sep["stride"] == [2, 2] and sep["output_shape"] == [1, 4, 4, 32]
    # A pad's head and tail follow the layout like its shape.
    assert (list(pad["head"]), list(pad["tail"]), pad["output_shape"]) == ([0, 1, 2, 0], [0, 1, 3, 0], [1, 10, 13, 32])
    assert [c["axis"] for c in concats] == [0, 3, 1, 2]


def test_constant_operands_of_binary_nodes(imp):
    external(imp, shape=(2, 4, 3, 5))
    data = np.arange(120, dtype=np.float32).reshape(2, 4, 3, 5)
    w = add(imp, "w", op="constant", shape=[2, 4, 3, 5], output_shape=[2, 4, 3, 5], np_tensor=data)
    add(imp, "a", ["x", "w"], op="add", x="x", y="w", output_shape=[2, 4, 3, 5])
    add(imp, "b", ["w", "a"], op="mul", x="w", y="a", output_shape=[2, 4, 3, 5])
    imp.convert_operations()
    # Converted once, with the data in the order of its new shape.
    assert w["output_shape"] == [2, 3, 5, 4] and w["shape"] == [2, 4, 3, 5]
    np.testing.assert_array_equal(w["np_tensor"], data.transpose(0, 2, 3, 1))


def test_names_are_cleaned_of_slashes_but_references_kept(imp):
    external(imp)
    add(imp, "odd/name", op="constant", shape=[2], output_shape=[2], np_tensor=np.zeros(2), label="block1/conv/w")
    r = add(imp, "r", ["odd/name"], op="relu", x="odd/name", output_shape=[2])
    imp.convert_operations()
    assert imp.nxgraph.nodes["odd/name"]["label"] == "block1_conv_w" and r["x"] == "odd/name"


def test_layout_transposes_are_taken_out(imp):
    external(imp)
    add(imp, "t", ["x"], op="transpose", input="x", axes=[0, 2, 3, 1], output_shape=[1, 8, 8, 32])
    add(imp, "t2", ["t"], op="transpose", input="t", axes=[0, 2, 3, 1], output_shape=[1, 8, 32, 8])
    k = add(imp, "k", ["t"], op="concat", values=["t", "t"], axis=3, output_shape=[1, 8, 8, 64])
    m = add(imp, "m", ["t"], op="mul", x="t", y="t", output_shape=[1, 8, 8, 32])
    add(imp, "lonely", ["x"], op="transpose", input="x", axes=[0, 2, 3, 1], output_shape=[1, 8, 8, 32])
    imp.convert_operations()
    g = imp.nxgraph
    assert not {"t", "lonely"} & set(g.nodes)
    # Every key that named the transpose names its input now.
    assert k["values"] == ["x", "x"] and (m["x"], m["y"]) == ("x", "x")
    assert k["output_shape"] == [1, 8, 8, 64] and k["axis"] == 3
    assert all(dict(g.nodes[n]) for n in g.nodes)
