"""The layout passes: layout back-propagation, the NCHW-to-NHWC conversion
and transpose cancellation, on graphs built for each case."""
import os
import sys

import numpy as np
import pytest
from onnx import helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_core_util import bare_importer, check_against_onnxruntime, has_handler, model, node  # noqa: E402

N = helper.make_node


def formats(imp):
    return {n: r["format"] for n, r in imp.nxgraph.nodes(data=True)}


# ---- layout back-propagation ------------------------------------------------------------------------


@pytest.mark.parametrize("nodes, edges, want", [
    # conv gives its graph input "nchw"; an "nhwc" input keeps its layout
    ([("i", node("external", "none")), ("c", node("conv", input="i"))], [("i", "c")], {"i": "nchw"}),
    ([("i", node("external", "nhwc")), ("c", node("conv", input="i"))], [("i", "c")], {"i": "nhwc"}),
    # through a reshape that changes no size, to the input before it
    ([("i", node("external", "none")), ("r", node("reshape", "none", input="i")), ("c", node("conv", input="r"))],
     [("i", "r"), ("r", "c")], {"i": "nchw", "r": "nchw"}),
    # a transpose's layout is undone on its input
    ([("i", node("external", "none")), ("t", node("transpose", "nhwc", input="i", axes=[0, 2, 3, 1]))],
     [("i", "t")], {"i": "nchw"}),
    ([("i", node("external", "none")), ("t", node("transpose", "nchw", input="i", axes=[0, 3, 1, 2]))],
     [("i", "t")], {"i": "nhwc"}),
    ([("i", node("external", "nchw")), ("t", node("transpose", "nhwc", input="i", axes=[0, 2, 3, 1]))],
     [("i", "t")], {"i": "nchw"}),
    # through x only onto a known layout
    ([("p", node("external", "nhwc")), ("r", node("relu", x="p"))], [("p", "r")], {"p": "nchw"}),
    ([("p", node("external", "none")), ("r", node("relu", x="p"))], [("p", "r")], {"p": "none"}),
    ([("p", node("external", "nhwc")), ("q", node("constant", "none")), ("a", node("add", x="p", y="q"))],
     [("p", "a"), ("q", "a")], {"p": "nchw", "q": "none"}),
    ([("p", node("external", "none")), ("q", node("constant", "nhwc")), ("a", node("add", x="p", y="q"))],
     [("p", "a"), ("q", "a")], {"p": "none", "q": "nhwc"}),
    ([("p", node("external", "nhwc")), ("q", node("constant", "ncwh")), ("a", node("add", x="p", y="q"))],
     [("p", "a"), ("q", "a")], {"p": "nhwc", "q": "ncwh"}),
    # a node without layout passes nothing on
    ([("i", node("external", "none")), ("c", node("reshape", "none", input="i"))], [("i", "c")], {"i": "none"}),
    # two consumers: the later one in topological order decides
    ([("i", node("external", "none")), ("a", node("pool", "nchw", input="i")), ("b", node("pool", "nhwc", input="i"))],
     [("i", "a"), ("i", "b")], {"i": "nhwc"}),
])
def test_back_propagation(nodes, edges, want):
    imp = bare_importer(nodes, edges)
    imp.back_propagate_format()
    got = formats(imp)
    assert {k: got[k] for k in want} == want


def test_reshape_between_flat_and_4d_takes_no_layout():
    """Converting such a reshape as if it were layout-free would reorder the
    values: it stays "none", so a transpose goes behind it instead."""
    imp = bare_importer([("i", node("external", "none", [1, 60])),
                         ("r", node("reshape", "none", [1, 3, 4, 5], input="i")),
                         ("c", node("relu", "nchw", [1, 3, 4, 5], x="r")),
                         ("p", node("pool", "nchw", [1, 3, 4, 5], input="r"))],
                        [("i", "r"), ("r", "c"), ("r", "p")])
    imp.back_propagate_format()
    assert formats(imp) == {"i": "none", "r": "none", "c": "nchw", "p": "nchw"}


@pytest.mark.skipif(not has_handler("Reshape"), reason="no Reshape handler in this build")
def test_reshape_then_elementwise_computes_as_onnx():
    """A flat input reshaped to NCHW, then worked on in NHWC: the values must
    keep ONNX's order."""
    rng = np.random.default_rng(3)
    m = model([N("Reshape", ["x", "s"], ["r"]), N("Add", ["r", "b"], ["a"]), N("Relu", ["a"], ["y"])],
              [("x", [1, 60])], [("y", None)],
              {"s": np.array([1, 3, 4, 5], np.int64), "b": rng.random((1, 3, 4, 5), dtype=np.float32)})
    check_against_onnxruntime(m, {"x": rng.random((1, 60), dtype=np.float32)}, input_format="nchw")


def test_cycle_is_a_value_error():
    imp = bare_importer([("a", node("relu", x="b")), ("b", node("relu", x="a"))], [("a", "b"), ("b", "a")])
    with pytest.raises(ValueError, match="cycle"):
        imp.back_propagate_format()


def test_empty_record_stops_with_key_error():
    imp = bare_importer([("c", node("conv", input="i"))], [("i", "c")])
    with pytest.raises(KeyError, match="format"):
        imp.back_propagate_format()


# ---- NCHW to NHWC ---------------------------------------------------------------------------------


def test_conversion_of_the_worked_chain():
    w = np.zeros((16, 3, 3, 3), np.float32)
    imp = bare_importer([("I", node("external", "nchw", [1, 3, 224, 224])),
                         ("W", node("constant", "none", [16, 3, 3, 3], np_tensor=w)),
                         ("C", node("conv", "nchw", [1, 16, 112, 112], input="I", filter="W")),
                         ("R", node("relu", "nchw", [1, 16, 112, 112], x="C"))],
                        [("I", "C"), ("W", "C"), ("C", "R")], outputs=["R"])
    imp.clean_nchw_to_nhwc()
    g = imp.nxgraph
    ci, co = "C_pre_nchw_transpose_qx_input", "C_post_nchw_transpose_qx"
    ri, ro = "R_pre_nchw_transpose_qx_x", "R_post_nchw_transpose_qx"
    assert set(g.edges) == {("I", ci), (ci, "C"), ("C", co), (co, ri), (ri, "R"), ("R", ro), ("W", "C")}
    assert g.nodes[ci]["output_shape"] == [1, 224, 224, 3] and g.nodes[ci]["format"] == "nhwc"
    assert g.nodes["C"]["input"] == ci and g.nodes["C"]["filter"] == "W"
    assert (g.nodes["C"]["format"], g.nodes["C"]["output_shape"]) == ("nhwc", [1, 112, 112, 16])
    assert (g.nodes[co]["output_shape"], g.nodes[co]["axes"], g.nodes[co]["format"]) == (
        [1, 16, 112, 112], [0, 3, 1, 2], "nchw")
    assert g.nodes[ri]["output_shape"] == [1, 112, 112, 16] and g.nodes["R"]["x"] == ri
    assert g.nodes["W"]["output_shape"] == [16, 3, 3, 3] and imp.output_names == ["R"]
    imp.clean_transpose()
    assert set(g.edges) == {("I", "C"), ("W", "C"), ("C", "R"), ("R", ro)}
    assert g.nodes["I"]["output_shape"] == [1, 224, 224, 3] and g.nodes["R"]["x"] == "C"


@pytest.mark.parametrize("rec, want", [
    (dict(op="softmax", axes=[1]), dict(axes=[3])),
    (dict(op="mean_reduce", axes=[2, 3]), dict(axes=[1, 2])),
    (dict(op="slice", axes=[0, 1, 2, 3], begin=[0, 8, 4, 2], end=[1, 9, 5, 3], strides=[1, 2, 3, 4]),
     dict(axes=[0, 1, 2, 3], begin=[0, 4, 2, 8], end=[1, 5, 3, 9], strides=[1, 3, 4, 2])),
    (dict(op="slice", axes=[1], begin=[0, 1, 2]), dict(axes=[3], begin=[0, 1, 2])),
    (dict(op="concat", axis=1), dict(axis=3)),
    # a pad's per-dimension lists follow the data; a conv's two spatial entries do not
    (dict(op="pad", head=[0, 1, 2, 3], tail=[0, 4, 5, 6]), dict(head=[0, 2, 3, 1], tail=[0, 5, 6, 4])),
    (dict(op="conv", head=[1, 2], tail=[3, 4]), dict(head=[1, 2], tail=[3, 4])),
    (dict(op="relu", quant_axis=1, quant_scale=np.ones(1), zero_point=np.zeros(1)), dict(quant_axis=3)),
    (dict(op="relu", quant_axis=0, quant_scale=np.ones(1), zero_point=np.zeros(1)), dict(quant_axis=0)),
])
def test_axis_dependent_keys(rec, want):
    imp = bare_importer([("p", node("external", "nhwc", [1, 2, 3, 4])), ("n", node(input="p", **rec))], [("p", "n")])
    imp.clean_nchw_to_nhwc()
    got = imp.nxgraph.nodes["n"]
    assert {k: got[k] for k in want} == want
    out = imp.nxgraph.nodes["n_post_nchw_transpose_qx"]
    if "quant_axis" in rec:  # the NCHW transpose keeps the NCHW axis of the data it gives
        assert out["quant_axis"] == rec["quant_axis"]


def test_negative_axis_is_a_value_error():
    imp = bare_importer([("p", node("external", "nhwc")), ("n", node("softmax", input="p", axes=[-2]))], [("p", "n")])
    with pytest.raises(ValueError, match="axis -2"):
        imp.clean_nchw_to_nhwc()


def test_constant_inputs_and_folded_values_are_transposed():
    k = np.arange(16, dtype=np.float32).reshape(1, 16, 1, 1)
    v = np.arange(24, dtype=np.float32).reshape(1, 2, 3, 4)
    imp = bare_importer([("x", node("external", "nhwc", [1, 1, 1, 16])),
                         ("K", node("constant", "none", [1, 16, 1, 1], np_tensor=k)),
                         ("a", node("add", x="x", y="K", shape=[1, 16, 1, 1])),
                         ("f", node("reshape", "nchw", [1, 2, 3, 4], np_tensor=v))],
                        [("x", "a"), ("K", "a")])
    imp.clean_nchw_to_nhwc()
    g = imp.nxgraph
    t = g.nodes["a_pre_nchw_transpose_qx_y"]
    assert t["output_shape"] == [1, 1, 1, 16] and t["format"] == "nhwc"
    np.testing.assert_array_equal(t["np_tensor"], k.transpose(0, 2, 3, 1))
    assert g.nodes["K"]["output_shape"] == [1, 16, 1, 1]
    # an input tagged "nhwc" holds ONNX's order too: it is transposed like any other
    assert g.nodes["a"]["x"] == "a_pre_nchw_transpose_qx_x"
    assert g.nodes["f"]["np_tensor"].shape == (1, 3, 4, 2) and g.nodes["f"]["output_shape"] == [1, 3, 4, 2]
    np.testing.assert_array_equal(g.nodes["f_post_nchw_transpose_qx"]["np_tensor"], v)


def test_values_same_producer_twice_and_other_keys():
    imp = bare_importer([("p", node("external", "nchw")), ("q", node("external", "nchw")),
                         ("cat", node("concat", values=["p", "q"], axis=1)),
                         ("m", node("mul", x="p", y="p")),
                         ("mm", node("matmul", "none", A="m", B="q"))],
                        [("p", "cat"), ("q", "cat"), ("p", "m"), ("m", "mm"), ("q", "mm")])
    imp.clean_nchw_to_nhwc()
    g = imp.nxgraph
    assert g.nodes["cat"]["values"] == ["cat_pre_nchw_transpose_qx_values0", "cat_pre_nchw_transpose_qx_values1"]
    assert g.nodes["cat"]["axis"] == 3
    assert (g.nodes["m"]["x"], g.nodes["m"]["y"]) == ("m_pre_nchw_transpose_qx_x", "m_pre_nchw_transpose_qx_y")
    assert not g.has_edge("p", "m")
    # a consumer naming the converted node under another key reads the NCHW transpose
    assert g.nodes["mm"]["A"] == "m_post_nchw_transpose_qx" and g.has_edge("m_post_nchw_transpose_qx", "mm")


def test_inputs_of_other_ranks_and_unconvertible_nodes():
    imp = bare_importer([("p", node("external", "none", [1, 3, 4])), ("n", node("pool", input="p")),
                         ("t", node("pool", "nchw", [1, 3, 4], input="p")),
                         ("tr", node("transpose", "nchw", input="n", axes=[0, 1, 2, 3]))],
                        [("p", "n"), ("p", "t"), ("n", "tr")])
    imp.clean_nchw_to_nhwc()
    g = imp.nxgraph
    assert g.nodes["n"]["input"] == "p" and g.has_edge("p", "n")
    # a 3-D node keeps its layout and its shape: no entry is dropped
    assert g.nodes["t"]["output_shape"] == [1, 3, 4] and g.nodes["t"]["format"] == "nchw"
    assert g.nodes["tr"]["input"] == "n_post_nchw_transpose_qx" and g.nodes["tr"]["format"] == "nchw"


def test_producer_order_does_not_matter():
    for order in (["a", "b"], ["b", "a"]):
        recs = {"a": node("relu", x="i"), "b": node("relu", x="a")}
        imp = bare_importer([("i", node("external", "nhwc", [1, 4, 5, 3]))] + [(n, recs[n]) for n in order],
                            [("i", "a"), ("a", "b")], outputs=["b"])
        imp.clean_nchw_to_nhwc()
        imp.clean_transpose()
        assert imp.nxgraph.nodes["b"]["x"] == "a" and imp.nxgraph.nodes["a"]["x"] == "i"


@pytest.mark.parametrize("y_shape", [[3, 1, 1], [5], [4, 5], [1, 1, 1], [1, 4, 1]])
def test_lower_rank_operand_broadcasts_as_in_onnx(y_shape):
    rng = np.random.default_rng(5)
    m = model([N("Mul", ["x", "w"], ["m"]), N("Add", ["m", "x"], ["y"])], [("x", [1, 3, 4, 5])], [("y", None)],
              {"w": rng.random(y_shape, dtype=np.float32)})
    check_against_onnxruntime(m, {"x": rng.random((1, 3, 4, 5), dtype=np.float32)}, input_format="nchw")
    # a computed (not constant) operand of lower rank is reshaped, then transposed
    m = model([N("Exp", ["v"], ["e"]), N("Mul", ["x", "e"], ["y"])], [("x", [1, 3, 4, 5]), ("v", y_shape)],
              [("y", None)])
    feeds = {"x": rng.random((1, 3, 4, 5), dtype=np.float32), "v": rng.random(y_shape, dtype=np.float32)}
    check_against_onnxruntime(m, feeds, input_format="nchw")


# ---- transpose cancellation ---------------------------------------------------------------------------


def tr(inp, axes, fmt="nchw"):
    return node("transpose", fmt, input=inp, axes=axes)


TO_NHWC, TO_NCHW = [0, 2, 3, 1], [0, 3, 1, 2]


@pytest.mark.parametrize("chain, left", [
    ([TO_NCHW, TO_NHWC], []),
    ([TO_NHWC, TO_NHWC], ["t0", "t1"]),
    ([[0, 1, 2, 3]], ["t0"]),
    ([TO_NHWC, TO_NCHW, TO_NHWC], ["t2"]),
    ([[1, 0, 2, 3], [1, 0, 2, 3]], []),
    ([TO_NHWC, [0, 2, 1, 3], TO_NCHW], ["t0", "t1", "t2"]),  # composes to identity, no neighbours cancel
])
def test_pairs_cancel(chain, left):
    nodes = [("N", node("relu", "nhwc", x="i")), ("i", node("external", "none"))]
    edges = [("i", "N")]
    prev = "N"
    for k, axes in enumerate(chain):
        nodes.append((f"t{k}", tr(prev, axes)))
        edges.append((prev, f"t{k}"))
        prev = f"t{k}"
    nodes.append(("out", node("relu", x=prev)))
    edges.append((prev, "out"))
    imp = bare_importer(nodes, edges, outputs=["out"])
    imp.clean_transpose()
    g = imp.nxgraph
    assert sorted(n for n in g if n.startswith("t")) == left
    assert g.nodes["out"]["x"] == (left[-1] if left else "N") and g.has_edge(g.nodes["out"]["x"], "out")
    if left:
        assert g.nodes[left[0]]["input"] == "N"


def test_first_transpose_with_two_consumers():
    base = [("P", node("relu", "nhwc", x="i")), ("i", node("external", "none")), ("t1", tr("P", TO_NCHW)),
            ("t2", tr("t1", TO_NHWC)), ("c", node("relu", x="t2", filter="t2"))]
    imp = bare_importer(base + [("add", node("add", x="t1", y="t1"))],
                        [("i", "P"), ("P", "t1"), ("t1", "t2"), ("t2", "c"), ("t1", "add")], outputs=["c", "add"])
    imp.clean_transpose()
    g = imp.nxgraph
    assert "t2" not in g and list(g.successors("t1")) == ["add"]
    assert g.nodes["c"]["x"] == "P" and g.nodes["c"]["filter"] == "P" and g.has_edge("P", "c")
    imp = bare_importer(base + [("t3", tr("t1", TO_NHWC)), ("d", node("relu", values=["t3", "t3"]))],
                        [("i", "P"), ("P", "t1"), ("t1", "t2"), ("t2", "c"), ("t1", "t3"), ("t3", "d")],
                        outputs=["c", "d"])
    imp.clean_transpose()
    g = imp.nxgraph
    assert not {"t1", "t2", "t3"} & set(g) and g.nodes["d"]["values"] == ["P", "P"]


@pytest.mark.parametrize("p_feeds_more, p_is_input", [(False, False), (True, False), (False, True)])
def test_graph_output_after_a_cancelled_pair(p_feeds_more, p_is_input):
    nodes = [("i", node("external", "nhwc", [1, 2, 3, 4])), ("t1", tr("P", TO_NCHW)), ("out", tr("t1", TO_NHWC)),
             ("after", node("relu", x="out"))]
    edges = [("P", "t1"), ("t1", "out"), ("out", "after")]
    if p_is_input:
        nodes = [(n, r) for n, r in nodes if n != "i"] + [("P", node("external", "nhwc"))]
        nodes[0][1]["input"] = "P"
    else:
        nodes.append(("P", node("relu", "nhwc", x="i")))
        edges.append(("i", "P"))
    if p_feeds_more:
        nodes.append(("other", node("relu", x="P")))
        edges.append(("P", "other"))
    imp = bare_importer(nodes, edges, outputs=["out", "after"], inputs=["P"] if p_is_input else ["i"])
    imp.clean_transpose()
    g = imp.nxgraph
    outs, ins = imp.output_names, imp.input_names
    for name in outs + ins:
        assert name in g
    for n, r in g.nodes(data=True):  # no key names a node that is gone
        for k in ("x", "input"):
            if k in r:
                assert r[k] in g and g.has_edge(r[k], n)
    # The output keeps its name: P takes it when nothing else refers to P;
    # otherwise the output is P's identity, and P's consumers read P.
    assert outs == ["out", "after"]
    if p_feeds_more or p_is_input:
        assert g.nodes["out"]["op"] == "reshape" and g.nodes["out"]["input"] == "P"
        assert g.nodes["after"]["x"] == "P"
    else:
        assert "P" not in g and g.nodes["out"]["op"] == "relu" and g.nodes["after"]["x"] == "out"


def test_folding_into_graph_inputs():
    def build(axes_list, extra=None):
        nodes = [("I", node("external", "nchw", [1, 3, 224, 224]))]
        edges = []
        for k, axes in enumerate(axes_list):
            nodes += [(f"t{k}", tr("I", axes, "nhwc")), (f"c{k}", node("relu", x=f"t{k}"))]
            edges += [("I", f"t{k}"), (f"t{k}", f"c{k}")]
        if extra:
            nodes.append(("e", node("relu", x="I")))
            edges.append(("I", "e"))
        return bare_importer(nodes, edges, outputs=[f"c{k}" for k in range(len(axes_list))])

    imp = build([TO_NHWC, TO_NHWC])
    imp.clean_transpose()
    g = imp.nxgraph
    # the input now takes NHWC values, and its tag says so
    assert g.nodes["I"]["output_shape"] == [1, 224, 224, 3] and g.nodes["I"]["format"] == "nhwc"
    assert g.nodes["c0"]["x"] == g.nodes["c1"]["x"] == "I" and "t0" not in g and "t1" not in g
    # only the NCHW-to-NHWC transpose folds: an input that took another
    # permutation of ONNX's values would take neither ONNX's order nor NHWC
    for axes, extra in (([TO_NHWC, TO_NCHW], False), ([TO_NHWC], True), ([[0, 2, 1, 3]], False), ([TO_NCHW], False)):
        imp = build(axes, extra)
        imp.clean_transpose()
        assert imp.nxgraph.nodes["I"]["output_shape"] == [1, 3, 224, 224] and "t0" in imp.nxgraph
    # two in a row: the first folds, the second then reads the input and stays
    imp = bare_importer([("I", node("external", "nchw", [1, 3, 4, 5])), ("t0", tr("I", TO_NHWC)),
                         ("t1", tr("t0", TO_NHWC)), ("c", node("relu", x="t1"))],
                        [("I", "t0"), ("t0", "t1"), ("t1", "c")], outputs=["c"])
    imp.clean_transpose()
    assert imp.nxgraph.nodes["t1"]["input"] == "I" and imp.nxgraph.nodes["I"]["output_shape"] == [1, 4, 5, 3]
    # a transpose that is itself a graph output is not folded away
    imp = bare_importer([("I", node("external", "nchw", [1, 3, 4, 5])), ("t0", tr("I", TO_NHWC))],
                        [("I", "t0")], outputs=["t0"])
    imp.clean_transpose()
    assert "t0" in imp.nxgraph


@pytest.mark.skipif(not has_handler("Transpose"), reason="no Transpose handler in this build")
def test_model_ending_in_its_own_transpose_after_conversion():
    """A model whose output is Transpose(perm [0, 2, 3, 1]) of converted data:
    the pair cancels and the producer takes the output's name."""
    rng = np.random.default_rng(7)
    m = model([N("Relu", ["x"], ["r"]), N("Transpose", ["r"], ["y"], perm=[0, 2, 3, 1])],
              [("x", [1, 3, 4, 5])], [("y", None)])
    imp = check_against_onnxruntime(m, {"x": rng.random((1, 3, 4, 5), dtype=np.float32)}, input_format="nchw")
    assert imp.output_names == ["y"] and imp.nxgraph.nodes["y"]["op"] == "relu"
