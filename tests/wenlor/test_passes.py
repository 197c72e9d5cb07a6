"""The clean-up passes, each on a graph built to show it."""
import numpy as np
import pytest

import tflbuild as tb
from tflbuild import T
from kestrava_bxn.wenlor import TFLiteImporter

F32 = np.dtype("float32")


@pytest.fixture
def imp():
    return TFLiteImporter(tb.build([T("in", [1])], [], [0], [0], []))


def edges(g):
    return sorted(g.edges)


def q(n):
    return {"quant_scale": np.ones(n, np.float32), "zero_point": np.zeros(n, np.int64)}


# --- folded nodes to constants ---------------------------------------------

def test_folded_nodes_become_constants(imp):
    g = imp.nxgraph
    g.add_node("a", op="constant", datatype=F32, output_shape=[2], np_tensor=np.ones(2))
    g.add_node("b", op="external", datatype=F32, output_shape=[2])
    g.add_node("sum", op="add", x="a", y="b", activation="relu", datatype=F32, output_shape=[2],
               quant_axis=0, np_tensor=np.ones(2), **q(1))
    g.add_node("r", op="reshape", input="sum", format="none", datatype=F32, output_shape=[2], np_tensor=np.ones(2))
    g.add_node("use", op="mul", x="r", y="b", datatype=F32, output_shape=[2])
    for u, v in [("a", "sum"), ("b", "sum"), ("sum", "r"), ("r", "use"), ("b", "use")]:
        g.add_edge(u, v)
    imp.modify_to_constants()
    assert sorted(g.nodes["sum"]) == ["datatype", "np_tensor", "op", "output_shape", "quant_axis", "quant_scale",
                                      "zero_point"]
    assert g.nodes["sum"]["op"] == "constant"
    assert sorted(g.nodes["r"]) == ["datatype", "format", "np_tensor", "op", "output_shape"]
    assert edges(g) == [("b", "use"), ("r", "use")]
    assert list(g.nodes) == ["a", "b", "sum", "r", "use"]
    assert g.nodes["use"]["x"] == "r" and g.nodes["b"] == {"op": "external", "datatype": F32, "output_shape": [2]}


# --- filter layout -----------------------------------------------------------

WARN = ("WARNING: The filter for node %s is not a                     constant, so we cannot guarantee the "
        "correct                     filter shape. Additional op calculations may                     be needed.")


def conv(g, name, filt, op="conv", inp="in"):
    g.add_node(name, op=op, input=inp, filter=filt, head=[0, 0, 0, 0], tail=[0, 0, 0, 0], activation="linear",
               datatype=F32, output_shape=[1, 4, 4, 8])
    g.add_edge(inp, name)
    g.add_edge(filt, name)


@pytest.mark.parametrize("op, shape, axis, new_shape, new_axis", [
    ("conv", [8, 3, 3, 4], 0, [3, 3, 4, 8], 3),
    ("conv", [1, 3, 3, 32], 3, [3, 3, 32, 1], 2),
    ("transpose_conv", [8, 3, 3, 4], 1, [3, 3, 4, 8], 0),
    ("conv", [8, 3, 3, 4], None, [3, 3, 4, 8], None),
])
def test_filter_layout(imp, op, shape, axis, new_shape, new_axis):
    g = imp.nxgraph
    stored = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    stored.flags.writeable = False
    extra = {"quant_axis": axis} if axis is not None else {}
    g.add_node("in", op="external", output_shape=[1, 4, 4, 4])
    g.add_node("w", op="constant", datatype=F32, output_shape=shape, np_tensor=stored, **q(shape[0]), **extra)
    conv(g, "c1", "w", op)
    conv(g, "c2", "w")  # shared: rearranged once
    imp.clean_filters()
    w = g.nodes["w"]
    assert w["output_shape"] == new_shape
    np.testing.assert_array_equal(w["np_tensor"], np.transpose(stored, (1, 2, 3, 0)))
    assert w.get("quant_axis") == new_axis and w["quant_scale"].shape == (shape[0],)
    assert "w_qx_filter" not in g


def test_non_constant_filter_is_reported_per_convolution(imp, capsys):
    g = imp.nxgraph
    g.add_node("in", op="external", output_shape=[1, 4, 4, 4])
    g.add_node("w", op="external", output_shape=[8, 3, 3, 4])
    conv(g, "c1", "w")
    conv(g, "c2", "w")
    imp.clean_filters()
    assert capsys.readouterr().err == WARN % "c1" + "\n" + WARN % "c2" + "\n"
    assert g.nodes["w"]["output_shape"] == [8, 3, 3, 4]


def test_filter_that_is_also_a_plain_input_keeps_its_layout_for_that_input(imp):
    g = imp.nxgraph
    stored = np.arange(8 * 9 * 4, dtype=np.float32).reshape(8, 3, 3, 4)
    g.add_node("in", op="external", output_shape=[1, 4, 4, 4])
    g.add_node("w", op="constant", datatype=F32, output_shape=[8, 3, 3, 4], np_tensor=stored, quant_axis=0, **q(8))
    conv(g, "c1", "w")
    g.add_node("other", op="add", x="w", y="w", activation="linear", datatype=F32, output_shape=[8, 3, 3, 4])
    g.add_edge("w", "other")
    conv(g, "c2", "w")
    imp.clean_filters()
    w = g.nodes["w"]
    assert w["output_shape"] == [8, 3, 3, 4] and w["np_tensor"] is stored and w["quant_axis"] == 0
    copy = g.nodes["w_qx_filter"]
    assert copy["op"] == "constant" and copy["output_shape"] == [3, 3, 4, 8] and copy["quant_axis"] == 3
    np.testing.assert_array_equal(copy["np_tensor"], np.transpose(stored, (1, 2, 3, 0)))
    assert g.nodes["c1"]["filter"] == g.nodes["c2"]["filter"] == "w_qx_filter"
    assert set(g.successors("w")) == {"other"} and set(g.successors("w_qx_filter")) == {"c1", "c2"}


@pytest.mark.parametrize("np_tensor, axis, exc, match", [
    (np.zeros((8, 3, 3)), 0, ValueError, None),
    # was "5 is not in list"
    (np.zeros((8, 3, 3, 4)), 5, ValueError, "^the convolution filter w is quantised along axis 5, but a filter has "
                                            "the axes 0 to 3$"),
])
def test_filter_errors(imp, np_tensor, axis, exc, match):
    g = imp.nxgraph
    g.add_node("in", op="external", output_shape=[1, 4, 4, 4])
    g.add_node("w", op="constant", output_shape=list(np_tensor.shape), np_tensor=np_tensor, quant_axis=axis)
    conv(g, "c1", "w")
    with pytest.raises(exc, match=match):
        imp.clean_filters()


# --- pad folding --------------------------------------------------------------

def pad_conv(g, pad_head, pad_tail, conv_head=(0, 0, 0, 0), conv_tail=(0, 0, 0, 0), value=0, op="conv",
             feeds="input"):
    g.add_node("in", op="external", output_shape=[1, 4, 4, 4])
    g.add_node("w", op="constant", output_shape=[8, 3, 3, 4], np_tensor=np.zeros((8, 3, 3, 4)))
    g.add_node("pad", op="pad", input="in", head=list(pad_head), tail=list(pad_tail), value=value,
               datatype=F32, output_shape=[1, 6, 6, 4])
    g.add_edge("in", "pad")
    inputs = {"input": "pad", "filter": "w"} if feeds == "input" else {"input": "in", "filter": "pad"}
    g.add_node("c", op=op, head=list(conv_head), tail=list(conv_tail), activation="linear", datatype=F32,
               output_shape=[1, 4, 4, 8], **inputs)
    for src in set(inputs.values()):
        g.add_edge(src, "c")


@pytest.mark.parametrize("pad, conv_pads, head, tail", [
    (([0, 1, 1, 0], [0, 1, 1, 0]), ([0, 0, 0, 0], [0, 0, 0, 0]), [0, 1, 1, 0], [0, 1, 1, 0]),
    (([0, 2, 2, 0], [0, 2, 2, 0]), ([0, 0, 0, 0], [0, 1, 1, 0]), [0, 2, 2, 0], [0, 3, 3, 0]),
])
def test_pad_folded_into_convolution(imp, pad, conv_pads, head, tail):
    g = imp.nxgraph
    pad_conv(g, *pad, *conv_pads, value=np.float32(0.0))
    imp.fold_padding()
    c = g.nodes["c"]
    assert (c["head"], c["tail"], c["input"]) == (head, tail, "in")
    assert "pad" not in g and ("in", "c") in g.edges


@pytest.mark.parametrize("kw", [
    {"op": "transpose_conv"},
    {"op": "max_pool"},
    # What a convolution cannot represent stays a pad node:
    {"value": 3},                                          # a fill value other than 0
    {"value": np.float32(-1.5)},
    {"pad_head": [1, 1, 1, 0]},                            # batch padding
    {"pad_tail": [0, 1, 1, 2]},                            # channel padding
    {"feeds": "filter"},                                   # the pad feeds the filter
    {"pad_head": [0, 1, 1], "pad_tail": [0, 1, 1]},        # not four dimensions
])
def test_pad_left_in_place(imp, kw):
    g = imp.nxgraph
    args = {"pad_head": [0, 1, 1, 0], "pad_tail": [0, 1, 1, 0]}
    args.update(kw)
    pad_conv(g, args.pop("pad_head"), args.pop("pad_tail"), **args)
    before = {n: dict(r) for n, r in g.nodes(data=True)}
    imp.fold_padding()
    assert "pad" in g and g.nodes["c"]["head"] == before["c"]["head"] == [0, 0, 0, 0]
    assert {n: dict(r) for n, r in g.nodes(data=True)}.keys() == before.keys()


def test_pad_with_two_consumers_and_pads_in_a_row(imp):
    g = imp.nxgraph
    pad_conv(g, [0, 1, 1, 0], [0, 1, 1, 0])
    g.add_node("c2", op="conv", input="pad", filter="w", head=[0] * 4, tail=[0] * 4, activation="linear")
    g.add_edge("pad", "c2")
    g.add_node("r", op="relu", x="pad")
    g.add_edge("pad", "r")
    imp.fold_padding()
    # Folded into both convolutions, and kept for the other reader.
    assert "pad" in g and list(g.successors("pad")) == ["r"]
    assert g.nodes["c"]["head"] == g.nodes["c2"]["head"] == [0, 1, 1, 0]
    # Two pads in a row: both fold, the one next to the convolution first.
    g2 = TFLiteImporter(tb.build([T("in", [1])], [], [0], [0], []))
    h = g2.nxgraph
    pad_conv(h, [0, 1, 1, 0], [0, 1, 1, 0])
    h.add_node("src", op="external", output_shape=[1, 2, 2, 4])
    h.add_node("pad0", op="pad", input="src", head=[0, 2, 2, 0], tail=[0, 2, 2, 0], value=0)
    h.add_edge("src", "pad0")
    h.nodes["pad"]["input"] = "pad0"
    h.remove_edge("in", "pad")
    h.add_edge("pad0", "pad")
    g2.fold_padding()
    assert "pad0" not in h and "pad" not in h
    assert h.nodes["c"]["input"] == "src" and h.nodes["c"]["head"] == [0, 3, 3, 0]


# --- activation expansion -------------------------------------------------------

def test_fused_activation_becomes_a_node(imp):
    g = imp.nxgraph
    g.add_node("a", op="external", output_shape=[1, 4])
    g.add_node("b", op="external", output_shape=[1, 4])
    g.add_node("s", op="add", x="a", y="b", activation="relu", datatype=F32, output_shape=[1, 4], quant_axis=0,
               **q(1))
    g.add_node("u1", op="neg", x="s", datatype=F32, output_shape=[1, 4])
    g.add_node("u2", op="add", x="s", y="s", activation="tanh", datatype=F32, output_shape=[1, 4])
    g.add_node("cv", op="conv", input="s", activation="relu6", datatype=F32, output_shape=[1, 4])
    g.add_node("lin", op="linear", A="a", activation="linear", datatype=F32, output_shape=[1, 4])
    for u, v in [("a", "s"), ("b", "s"), ("s", "u1"), ("s", "u2"), ("s", "cv"), ("a", "lin")]:
        g.add_edge(u, v)
    imp.expand_activations()
    assert list(g.nodes) == ["a", "b", "u1", "cv", "lin", "s_preact_qx", "u2_preact_qx", "s", "u2"]
    pre, act = g.nodes["s_preact_qx"], g.nodes["s"]
    assert pre["op"] == "add" and pre["activation"] == "linear" and (pre["x"], pre["y"]) == ("a", "b")
    assert (act["op"], act["x"], act["datatype"], act["output_shape"]) == ("relu", "s_preact_qx", F32, [1, 4])
    assert act["output_shape"] is not pre["output_shape"]
    assert act["quant_scale"] is pre["quant_scale"] and act["quant_axis"] == 0 and "activation" not in act
    assert "quant_scale" not in g.nodes["u2"] and g.nodes["u2"]["op"] == "tanh"
    assert g.nodes["cv"]["activation"] == "relu6"
    assert edges(g) == sorted([("a", "s_preact_qx"), ("b", "s_preact_qx"), ("s_preact_qx", "s"), ("s", "u1"),
                               ("s", "u2_preact_qx"), ("s", "cv"), ("u2_preact_qx", "u2"), ("a", "lin")])


def test_activation_split_takes_a_free_name(imp):
    # A node of the name the operation would move to stays as it is: the
    # operation moves to a fresh one.
    g = imp.nxgraph
    g.add_node("s", op="add", x="a", y="a", activation="relu", datatype=F32, output_shape=[1])
    g.add_node("s_preact_qx", op="external", output_shape=[1])
    imp.expand_activations()
    assert g.nodes["s_preact_qx"] == {"op": "external", "output_shape": [1]}
    assert g.nodes["s"]["op"] == "relu" and g.nodes["s"]["x"] == "s_preact_qx_1"
    assert g.nodes["s_preact_qx_1"]["op"] == "add" and g.nodes["s_preact_qx_1"]["activation"] == "linear"


# --- pruning ---------------------------------------------------------------------

def chain(g):
    for u, v in [("in", "a"), ("w", "a"), ("a", "b"), ("a", "dead"), ("spare", "dead"), ("b", "b2"), ("b2", "b")]:
        g.add_edge(u, v)
    g.add_node("lonely")


@pytest.mark.parametrize("outputs, kept", [
    (["b"], ["in", "w", "a", "b", "b2"]),
    (["b", "a", "b", "missing"], ["in", "w", "a", "b", "b2"]),
    (["dead"], ["in", "w", "a", "dead", "spare"]),
    ([], []),
])
def test_prune(imp, outputs, kept):
    g = imp.nxgraph
    chain(g)
    imp.output_names = outputs
    imp.prune_graph()
    assert list(g.nodes) == [n for n in ["in", "a", "w", "b", "dead", "spare", "b2", "lonely"] if n in kept]
    imp.prune_graph()
    assert sorted(g.nodes) == sorted(kept)
    assert imp.output_names == outputs


# --- subgraph boundary reset --------------------------------------------------------

def test_find_subgraph(capsys):
    tensors = [T("in", [1, 4]), T("a", [1, 4]), T("b", [1, 4])]
    imp = TFLiteImporter(tb.build(tensors, [], [0], [2], []), subgraph_names=[["a"], ["b"]])
    g = imp.nxgraph
    g.add_node("in", op="external", output_shape=[1, 4])
    g.add_node("k", op="constant", output_shape=[4], np_tensor=np.ones(4))
    g.add_node("a", op="add", x="in", y="k", activation="relu", datatype=F32, output_shape=[1, 4], quant_axis=0,
               **q(1))
    g.add_node("b", op="neg", x="a", output_shape=[1, 4])
    for u, v in [("in", "a"), ("k", "a"), ("a", "b")]:
        g.add_edge(u, v)
    imp.find_subgraph()
    assert sorted(g.nodes["a"]) == ["datatype", "op", "output_shape", "quant_axis", "quant_scale", "zero_point"]
    assert g.nodes["a"]["op"] == "external" and edges(g) == [("a", "b")]
    assert imp.input_names == ["a"] and imp.output_names == ["b"] and imp.input_names is not imp.trim_input_names
    assert capsys.readouterr().out == ""
    imp.find_subgraph()  # a second call changes nothing more
    assert edges(g) == [("a", "b")]


def test_find_subgraph_with_missing_names_changes_nothing(capsys):
    imp = TFLiteImporter(tb.build([T("in", [1])], [], [0], [0], []), subgraph_names=[["zz"], ["in"]])
    imp.nxgraph.add_node("in", op="neg", x="q", output_shape=[1])
    imp.find_subgraph()
    assert capsys.readouterr().out == ("WARNING: Cannot find all provided subgraph input                 and output "
                                       "names in the graph, using full graph.\n")
    assert imp.nxgraph.nodes["in"]["op"] == "neg" and imp.input_names == []
