"""The rewriting passes: pad folding, clip to ReLU6, the upsampling chain,
filters, reductions, window parameters, folded constants, quantisation,
subgraph inputs, pruning and their order."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_core_util import bare_importer, node  # noqa: E402


def const(value, fmt="none", **keys):
    value = np.asarray(value)
    return node("constant", fmt, list(value.shape) or [1], str(value.dtype), np_tensor=value, **keys)


# ---- pad folding ------------------------------------------------------------------------------------


def pad_graph(consumer_op="conv", head=(0, 0, 1, 2), tail=(0, 0, 3, 4), value=0.0, extra_consumer=False,
              outputs=("c",), filter_="w"):
    nodes = [("i", node("external")), ("p", node("pad", input="i", head=list(head), tail=list(tail), value=value)),
             ("c", node(consumer_op, input="p", head=[1, 1], tail=[1, 1], filter=filter_))]
    edges = [("i", "p"), ("p", "c")]
    if extra_consumer:
        nodes.append(("d", node("relu", x="p")))
        edges.append(("p", "d"))
    return bare_importer(nodes, edges, outputs=list(outputs))


@pytest.mark.parametrize("kwargs, folded", [
    ({}, True),
    ({"extra_consumer": True}, True),
    # a pad the model gives as an output, or that the convolution also reads
    # as its filter, stays
    ({"outputs": ("c", "p")}, False),
    ({"filter_": "p"}, False),
    ({"consumer_op": "max_pool"}, False),
    # a transposed convolution's padding crops its output: zeros on its input are not that
    ({"consumer_op": "transpose_conv"}, False),
    # what a convolution's padding cannot express keeps the pad layer
    ({"head": (0, 1, 1, 2)}, False),
    ({"value": 1.5}, False),
    ({"tail": (0, 0, -1, 0)}, False),
    ({"head": (0, 1, 2), "tail": (0, 1, 2)}, False),
])
def test_pad_folding(kwargs, folded):
    imp = pad_graph(**kwargs)
    imp.clean_pad()
    g = imp.nxgraph
    # A pad folded into its convolution stays for another reader.
    assert ("p" not in g) == (folded and "extra_consumer" not in kwargs)
    if folded:
        assert (g.nodes["c"]["head"], g.nodes["c"]["tail"], g.nodes["c"]["input"]) == ([2, 3], [4, 5], "i")
        assert ("i", "c") in g.edges and ("p", "c") not in g.edges
    else:
        assert (g.nodes["c"]["head"], g.nodes["c"]["input"]) == ([1, 1], "p")


def test_pad_chain_folds_only_the_last():
    imp = bare_importer([("i", node("external")), ("p1", node("pad", input="i", head=[0, 0, 1, 1], tail=[0, 0, 1, 1])),
                         ("p2", node("pad", input="p1", head=[0, 0, 1, 1], tail=[0, 0, 1, 1])),
                         ("c", node("conv", input="p2", head=[0, 0], tail=[0, 0]))],
                        [("i", "p1"), ("p1", "p2"), ("p2", "c")])
    imp.clean_pad()
    assert "p2" not in imp.nxgraph and imp.nxgraph.nodes["c"]["input"] == "p1"


# ---- clip to ReLU6 ----------------------------------------------------------------------------------


@pytest.mark.parametrize("lo, hi, rewritten", [
    (np.float32([0.0]), np.float32([6.0]), "relu6"),
    (np.int64([0]), np.int64([6]), "relu6"),
    (np.float32([0.0]), np.float32([6.5]), "min_reduce"),
    (np.float32([0.0]), np.float32([np.inf]), "relu"),
    (np.float32([-np.inf]), np.float32([np.inf]), "reshape"),
    (np.float32([0.0]), np.float32([1.0]), "min_reduce"),
    (np.float32([6.0]), np.float32([0.0]), "min_reduce"),
    (np.float32([1e-12]), np.float32([np.inf]), "max_reduce"),
    (np.float32([0.0, 0.0]), np.float32([6.0]), False),
    (np.float32([[0.0]]), np.float32([6.0]), False),
])
def test_clip_to_relu6(lo, hi, rewritten):
    imp = bare_importer([("i", node("external")), ("lo", const(lo)), ("hi", const(hi)),
                         ("c", node("clip", input="i", min="lo", max="hi")), ("o", node("relu", x="c"))],
                        [("i", "c"), ("lo", "c"), ("hi", "c"), ("c", "o")])
    imp.clean_clip_to_relu6()
    r = imp.nxgraph.nodes["c"]
    if rewritten in ("max_reduce", "min_reduce"):
        # The value stacked on a constant of the bound, reduced over the new axis.
        assert r["op"] == rewritten and r["axes"] == [0] and r["output_shape"] == [1, 3, 4, 5]
        stacked = imp.nxgraph.nodes[r["input"]]
        assert stacked["op"] == "concat" and stacked["axis"] == 0 and stacked["output_shape"] == [2, 1, 3, 4, 5]
        assert list(imp.nxgraph.successors("c")) == ["o"]
    elif rewritten:
        assert r == {**node(rewritten), "input" if rewritten == "reshape" else "x": "i"}
        assert list(imp.nxgraph.predecessors("c")) == ["i"]
    else:
        assert r["op"] == "clip" and len(list(imp.nxgraph.predecessors("c"))) == 3


def test_clip_bounds_from_a_folded_node_and_shared_bounds_are_rewritten():
    imp = bare_importer([("i", node("external")), ("lo", const(np.float32([0]))),
                         ("hi", node("mul", "none", [1], np_tensor=np.float32([6]))),
                         ("c", node("clip", input="i", min="lo", max="hi")),
                         ("hi2", const(np.float32([6]))),
                         ("d", node("clip", input="i", min="lo", max="hi2")),
                         ("e", node("clip", input="i", min="lo", max="hi2"))],
                        [("i", "c"), ("lo", "c"), ("hi", "c"), ("i", "d"), ("lo", "d"), ("hi2", "d"), ("i", "e"),
                         ("lo", "e"), ("hi2", "e")])
    imp.clean_clip_to_relu6()
    g = imp.nxgraph
    assert [g.nodes[n]["op"] for n in "cde"] == ["relu6", "relu6", "relu6"]


# ---- upsampling chain -------------------------------------------------------------------------------


def upsample_graph(s=(1, 16, 8, 8), r1=None, r2=None, ones="e_qx_ones", ones_value=1.0, ones_shape=(1, 1, 1, 2, 1, 2),
                   dequant_scale=0.5, quantised_x=True, second_consumer=False, outputs=(), tag="q"):
    n, c, h, w = s
    r1 = r1 or [n, c, h, 1, w, 1]
    r2 = r2 or [n, c, 2 * h if h > 0 else h, 2 * w if w > 0 else w]
    product = [n, c, h] + [ones_shape[3]] + [w] + [ones_shape[5]]
    scale = {"quant_scale": np.float32([0.5]), "zero_point": np.uint8([3]), "quant_axis": 0}
    read = {"quant_scale": np.float32([dequant_scale]), "zero_point": np.uint8([3]), "quant_axis": 0}
    nodes = [("X", node("external", "none", list(s), "uint8", **(scale if quantised_x else {}))),
             (f"{tag}r1", node("reshape", "none", r1, "uint8", input="X")),
             (f"{tag}d", node("dequant", "none", r1, x=f"{tag}r1", **read)),
             (ones, const(np.full(ones_shape, ones_value, np.float32))),
             (f"{tag}m", node("mul", "none", product, x=f"{tag}d", y=ones)),
             (f"{tag}r2", node("reshape", "none", r2, input=f"{tag}m")),
             (f"{tag}Q", node("quant", "none", r2, "uint8", x=f"{tag}r2", **scale))]
    edges = [("X", f"{tag}r1"), (f"{tag}r1", f"{tag}d"), (f"{tag}d", f"{tag}m"), (ones, f"{tag}m"),
             (f"{tag}m", f"{tag}r2"), (f"{tag}r2", f"{tag}Q")]
    if second_consumer:
        nodes.append((f"{tag}z", node("relu", x=f"{tag}d")))
        edges.append((f"{tag}d", f"{tag}z"))
    return nodes, edges, list(outputs)


@pytest.mark.parametrize("kwargs, rewritten", [
    ({}, True),
    ({"s": (-1, 16, 8, 8)}, True),
    # the ones are read for what they hold, whatever their name
    ({"ones": "ones_from_the_model"}, True),
    ({"second_consumer": True}, False),
    ({"outputs": ["qm"]}, False),
    ({"r2": [1, 16, 24, 24]}, False),
    ({"r1": [1, 16, 8, 8, 1, 1]}, False),
    # each value four times along height and once along width reshaped to
    # twice the height and width is no two-times resize
    ({"ones_shape": (1, 1, 1, 4, 1, 1)}, False),
    ({"ones_value": 2.0}, False),
    # dequantised otherwise than the codes it resizes carry, or codes with
    # no quantisation of their own
    ({"dequant_scale": 0.25}, False),
    ({"quantised_x": False}, False),
])
def test_upsampling_chain(kwargs, rewritten):
    nodes, edges, outputs = upsample_graph(**kwargs)
    imp = bare_importer(nodes, edges, outputs=outputs)
    imp.clean_expand_mul_to_resize_quant()
    g = imp.nxgraph
    q = g.nodes["qQ"]
    if rewritten:
        assert not {"qr1", "qd", "qm", "qr2"} & set(g)
        # NCHW whatever the input's tag: the chain doubles ONNX's dimensions 2 and 3
        assert (q["op"], q["input"], q["mode"], q["align_corners"], q["half_pixel_centers"], q["format"]) == (
            "resize", "X", 0, False, False, "nchw")
        assert "x" not in q and q["zero_point"].tolist() == [3] and list(g.predecessors("qQ")) == ["X"]
    else:
        assert q["op"] == "quant" and "qr1" in g


def test_two_upsampling_chains():
    n1, e1, _ = upsample_graph(tag="a", ones="a_qx_ones")
    n2, e2, _ = upsample_graph(tag="b", ones="b_qx_ones")
    imp = bare_importer(n1 + n2[1:], e1 + e2)
    imp.clean_expand_mul_to_resize_quant()
    assert imp.nxgraph.nodes["aQ"]["op"] == imp.nxgraph.nodes["bQ"]["op"] == "resize"


def upsampling_model(target, x_shape=(1, 3, 4, 5), read_scale=0.05):
    """x -> QuantizeLinear -> Reshape [N, C, H, 1, W, 1] -> DequantizeLinear -> Expand(target) -> Reshape
    [N, C, 2H, 2W] -> QuantizeLinear -> DequantizeLinear -> y."""
    from onnx import TensorProto, helper, numpy_helper
    n, c, h, w = x_shape
    inits = {"s": np.float32(0.05), "rs": np.float32(read_scale), "z": np.uint8(128), "qs": np.float32(0.07),
             "r1": np.array([n, c, h, 1, w, 1]), "t": np.array(target), "r2": np.array([n, c, 2 * h, 2 * w])}
    N = helper.make_node
    nodes = [N("QuantizeLinear", ["x", "s", "z"], ["q"]), N("Reshape", ["q", "r1"], ["a"]),
             N("DequantizeLinear", ["a", "rs", "z"], ["b"]), N("Expand", ["b", "t"], ["e"]),
             N("Reshape", ["e", "r2"], ["f"]), N("QuantizeLinear", ["f", "qs", "z"], ["g"]),
             N("DequantizeLinear", ["g", "qs", "z"], ["y"])]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(v, k) for k, v in inits.items()])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return m


@pytest.mark.parametrize("target, fused", [
    ((1, 3, 4, 2, 5, 2), True),
    ((1, 1, 1, 2, 1, 2), True),
    # each value four times along the height, once along the width: node by
    # node (0.2 off before, as a two-times resize)
    ((1, 3, 4, 4, 5, 1), False),
])
@pytest.mark.parametrize("input_format", ["none", "nchw"])
def test_upsampling_model_against_onnx_runtime(target, fused, input_format):
    from onnx_e2e import check_against_ort, convert
    m = upsampling_model(target)
    check_against_ort(m, atol=0.071, rtol=0, input_format=input_format)
    _, _, _, g = convert(m, input_format=input_format)
    assert (g.nodes["g"]["op"] == "resize") == fused


def test_upsampling_dequantised_otherwise_is_refused():
    from onnx_e2e import convert
    with pytest.raises(ValueError, match="^DequantizeLinear node 'b': it reads the codes of 'a' with scale 0.1 and "
                                         "zero point 128, but QuantizeLinear node 'q' made them with scale 0.05"):
        convert(upsampling_model((1, 3, 4, 2, 5, 2), read_scale=0.1))


# ---- filters ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("op, groups, shape, want, axis, want_axis", [
    ("conv", 1, (64, 3, 7, 7), [7, 7, 3, 64], 0, 3),
    ("conv", 32, (32, 1, 3, 3), [3, 3, 32, 1], 0, 2),
    ("conv", 1, (8, 4, 3, 3), [3, 3, 4, 8], 1, 2),
    ("conv", 2, (8, 4, 3, 3), [3, 3, 8, 4], 1, 3),
    # [in, out, kh, kw] -> [kh, kw, in, out], the transposed-convolution layer's layout.
    ("transpose_conv", 1, (16, 8, 4, 4), [4, 4, 16, 8], None, None),
])
@pytest.mark.parametrize("through_dequant", [False, True])
def test_filter_layout(op, groups, shape, want, axis, want_axis, through_dequant):
    w = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    perm = (2, 3, 1, 0) if groups == 1 and op == "conv" else (2, 3, 0, 1)
    q = {} if axis is None else {"quant_axis": axis, "quant_scale": np.ones(1), "zero_point": np.zeros(1)}
    nodes = [("i", node("external")), ("W", const(w, **({} if through_dequant else q)))]
    edges = [("i", "c")]
    if through_dequant:
        nodes.append(("D", node("dequant", "none", list(shape), x="W", **q)))
        edges += [("W", "D"), ("D", "c")]
    else:
        edges.append(("W", "c"))
    nodes.append(("c", node(op, input="i", filter="D" if through_dequant else "W", groups=groups)))
    imp = bare_importer(nodes, edges)
    imp.clean_filters()
    g = imp.nxgraph
    np.testing.assert_array_equal(g.nodes["W"]["np_tensor"], w.transpose(perm))
    assert g.nodes["W"]["output_shape"] == want
    f = g.nodes["D" if through_dequant else "W"]
    assert f["output_shape"] == want
    if axis is not None:
        assert f["quant_axis"] == want_axis


def test_shared_filter_is_permuted_once_and_folded_filters_are_data():
    w = np.zeros((4, 4, 3, 3), np.float32)
    imp = bare_importer([("i", node("external")), ("W", const(w)),
                         ("a", node("conv", input="i", filter="W", groups=1)),
                         ("b", node("conv", input="i", filter="W", groups=4)),
                         ("F", node("reshape", "none", [2, 1, 3, 3], np_tensor=np.zeros((2, 1, 3, 3)))),
                         ("D", node("dequant", "none", [4, 4, 3, 3], x="W")),
                         ("c", node("conv", input="i", filter="F", groups=1)),
                         ("d", node("conv", input="i", filter="D", groups=1))], [])
    imp.clean_filters()
    g = imp.nxgraph
    assert g.nodes["W"]["output_shape"] == [3, 3, 4, 4] and g.nodes["F"]["output_shape"] == [3, 3, 1, 2]
    assert g.nodes["W"]["np_tensor"].shape == (3, 3, 4, 4)  # not permuted a second time through D


# ---- reductions -------------------------------------------------------------------------------------


def test_keep_dims_mean_is_split():
    imp = bare_importer([("i", node("external", "nhwc", [1, 7, 7, 64])),
                         ("m", node("mean_reduce", "nhwc", [1, 1, 1, 64], input="i", axes=[2, 1], keep_dims=True)),
                         ("n", node("mean_reduce", "none", [1, 64], input="i", axes=[1, 2], keep_dims=False)),
                         ("r", node("relu", x="m"))],
                        [("i", "m"), ("m", "r"), ("i", "n")], outputs=["r", "m"])
    imp.clean_reduce_ops()
    g = imp.nxgraph
    red = g.nodes["m_mean_reduction_qx"]
    assert (red["output_shape"], red["format"], "keep_dims" in red, red["input"]) == ([1, 64], "none", False, "i")
    assert g.nodes["m"] == {**node("reshape", "nhwc", [1, 1, 1, 64]), "input": "m_mean_reduction_qx"}
    assert list(g)[-2:] == ["m_mean_reduction_qx", "m"] and "keep_dims" not in g.nodes["n"]
    assert set(g.edges) == {("i", "m_mean_reduction_qx"), ("m_mean_reduction_qx", "m"), ("m", "r"), ("i", "n")}


# ---- window parameters ------------------------------------------------------------------------------


@pytest.mark.parametrize("rec, want", [
    (node("conv", "nhwc", head=[1, 2], tail=[3, 4], stride=[2, 2]), dict(head=[0, 1, 2, 0], tail=[0, 3, 4, 0], stride=[2, 2])),
    (node("conv", "none", head=[1, 2], tail=[3, 4]), dict(head=[0, 0, 1, 2], tail=[0, 0, 3, 4])),
    (node("max_pool", "nhwc", size=[3, 3], stride=[2, 2], head=[1, 1], tail=[1, 1]),
     dict(size=[1, 3, 3, 1], stride=[1, 2, 2, 1], head=[0, 1, 1, 0], tail=[0, 1, 1, 0])),
    (node("avg_pool", "nchw", size=[3, 3], stride=[1, 1], head=[0, 0], tail=[0, 0]),
     dict(size=[1, 1, 3, 3], stride=[1, 1, 1, 1], head=[0, 0, 0, 0], tail=[0, 0, 0, 0])),
    (node("avg_pool", "none", size=[3, 3], stride=[1, 1]), dict(size=[3, 3], stride=[1, 1])),
    (node("avg_pool", "nhwc", size=[3, 3], stride=[1, 1], head=[1, 1]), dict(size=[1, 3, 3, 1], head=[1, 1])),
])
def test_window_parameters(rec, want):
    imp = bare_importer([("n", rec)])
    imp.clean_params()
    got = imp.nxgraph.nodes["n"]
    assert {k: got[k] for k in want} == want


# ---- folded constants, quantisation, subgraph inputs, pruning --------------------------------------------


def test_folded_nodes_become_constants():
    v = np.ones((2, 2), np.float32)
    imp = bare_importer([("c", const(v, extra=1)), ("r", node("reshape", "nhwc", [4], input="c", np_tensor=v.ravel(),
                                                              quant_scale=1, zero_point=0, quant_axis=0)),
                         ("a", node("add", x="c", y="c"))],
                        [("c", "r"), ("c", "a"), ("a", "c")])
    imp.clean_constants()
    g = imp.nxgraph
    assert set(g.nodes["r"]) == {"op", "format", "output_shape", "datatype", "np_tensor", "quant_scale",
                                 "zero_point", "quant_axis"}
    assert g.nodes["r"]["op"] == "constant" and g.nodes["r"]["format"] == "nhwc" and not list(g.predecessors("r"))
    assert g.nodes["c"]["extra"] == 1 and list(g.predecessors("c")) == ["a"] and g.nodes["a"]["op"] == "add"


def test_quantisation_cleanup():
    q = dict(quant_scale=np.float32([0.1]), zero_point=np.int8([0]))
    imp = bare_importer([("w", const(np.int8([1, 2]))), ("d", node("dequant", x="w", quant_axis=1, **q)),
                         ("v", const(np.int8([1]), quant_scale=np.float32([9]))),
                         ("d3", node("dequant", x="v", quant_axis=3, **q)),
                         ("Q", node("quant", x="w", quant_axis=1, quant_scale=np.float32([0.1]), zero_point=np.int8([0]))),
                         ("d2", node("dequant", x="Q", quant_axis=1, **q))], [])
    imp.clean_quant_dequant()
    g = imp.nxgraph
    assert g.nodes["d"]["quant_axis"] == g.nodes["w"]["quant_axis"] == 0 and g.nodes["w"]["quant_scale"] is q["quant_scale"]
    assert g.nodes["v"]["quant_axis"] == 3 and g.nodes["v"]["quant_scale"] is q["quant_scale"]
    assert g.nodes["Q"]["quant_axis"] == 0 and g.nodes["Q"]["quant_scale"] is not q["quant_scale"]


def test_quantisation_cleanup_refuses_codes_read_with_another_quantisation():
    """A dequantisation of codes that carry another scale or zero point
    would be written reading them with theirs (the codes rule gives such a
    reader a constant of its own, or refuses it, before the pass)."""
    q = dict(quant_scale=np.float32([0.1]), zero_point=np.int8([0]))
    imp = bare_importer([("w", const(np.int8([1, 2]))),
                         ("Q", node("quant", x="w", quant_axis=1, quant_scale=np.float32([0.2]), zero_point=np.int8([1]))),
                         ("d2", node("dequant", x="Q", quant_axis=1, **q))], [])
    with pytest.raises(ValueError, match="^node 'd2': it reads the codes of 'Q' with another scale or zero point "
                                         "than they carry, which the file cannot follow$"):
        imp.clean_quant_dequant()


@pytest.mark.parametrize("trim_in, trim_out, messages, inputs", [
    ([], [], [], ["x"]),
    (["c"], [], [], ["c"]),
    (["c", "nope"], [], ["input"], ["x"]),
    (["c"], ["nope"], ["output"], ["c"]),
    (["nope"], ["nope"], ["input", "output"], ["x"]),
])
def test_subgraph_inputs(trim_in, trim_out, messages, inputs, capsys):
    from kestrava_bxn.pilvane import ONNXImporter
    imp = ONNXImporter(b"", subgraph_names=[trim_in, trim_out])
    g = imp.nxgraph
    g.add_node("x", **node("external"))
    g.add_node("c", **node("conv", input="x", filter="x", quant_scale=1, zero_point=2, quant_axis=0))
    g.add_edge("x", "c")
    imp.input_names = ["x"]
    imp.find_subgraph_inputs()
    out = capsys.readouterr().out.splitlines()
    assert out == [f"WARNING: Cannot find all provided subgraph {w} names in the graph, using model "
                   "defaults." for w in messages]
    assert imp.input_names == inputs
    if "c" in inputs:
        assert g.nodes["c"] == node("external", quant_scale=1, zero_point=2, quant_axis=0)
        assert not list(g.predecessors("c"))


def test_pruning_keeps_outputs_and_what_feeds_them():
    imp = bare_importer([("i", node("external")), ("a", node("relu", x="i")), ("b", node("relu", x="i")),
                         ("lonely", node("relu"))], [("i", "a"), ("i", "b")], outputs=["a", "lonely"])
    imp.prune_graph()
    assert list(imp.nxgraph) == ["i", "a", "lonely"]


def test_clean_graph_order_and_its_first_failure():
    """A clip with bounds 0 and 6 ends as relu6 and its bounds are pruned."""
    imp = bare_importer([("i", node("external", "none", [1, 3, 4, 5])), ("lo", const(np.float32([0]))),
                         ("hi", const(np.float32([6]))), ("c", node("clip", input="i", min="lo", max="hi"))],
                        [("i", "c"), ("lo", "c"), ("hi", "c")], outputs=["c"], inputs=["i"])
    imp.clean_graph()
    g = imp.nxgraph
    assert list(g) == ["i", "c", "c_post_nchw_transpose_qx"][:2] and g.nodes["c"]["op"] == "relu6"
    assert g.nodes["i"]["output_shape"] == [1, 4, 5, 3]
    bad = bare_importer([("c", node("conv", input="i"))], [("i", "c")])
    with pytest.raises(KeyError, match="format"):
        bad.clean_graph()
