"""The memory plan driver: sizes, live lists, choice of plan, `block` keys,
statistics, the memory-map image, and the plan written into the file.

`check_plan` is an independent plan checker: from the graph alone it works
out when each planned buffer is live and checks that no two buffers live at
one step share a block, that every block lies after the reserved area, and
that the block count covers every planned buffer.
"""
import contextlib
import copy
import io
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import bxnfile
from kestrava_bxn._core import OpGraph, topological_sort
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.gastrel import KestravaExporter
from plan_models import model_greedy, model_largest_first

UNPLANNED = ("constant", "copy", "reshape")
EDGE_KEYS = ("x", "y", "input", "values")


def node(op, blocks=1, **keys):
    """A record of `blocks` float32 blocks (256 elements per 1024-byte block)."""
    return dict(op=op, output_shape=[1, 256 * blocks], **keys)


def build(nodes):
    """An OpGraph from (name, record) pairs; an edge for every input key."""
    g = OpGraph()
    for name, rec in nodes:
        g.add_node(name, **rec)
    for name, rec in nodes:
        for key in EDGE_KEYS:
            refs = rec.get(key)
            for ref in refs if isinstance(refs, list) else [refs]:
                if isinstance(ref, str) and ref in g and ref != name:
                    g.add_edge(ref, name)
    return g


class Spy(KestravaExporter):
    """A writer whose strategies record what the driver hands them."""

    def largest_first_map(self, layer_steps, layer_blocks, total_blocks):
        self.largest_seen = copy.deepcopy((layer_steps, layer_blocks, total_blocks))
        return super().largest_first_map(layer_steps, layer_blocks, total_blocks)

    def greedy_step_map(self, layer_steps, layer_blocks, total_blocks):
        self.greedy_seen = copy.deepcopy((layer_steps, layer_blocks, total_blocks))
        return super().greedy_step_map(layer_steps, layer_blocks, total_blocks)


def plan(g, outputs=(), opt_map=True, save_layers=(), save_map=None, cls=KestravaExporter, inputs=()):
    w = cls(ModelGraph(g, list(inputs), list(outputs)), "m", save_layers=list(save_layers))
    count = w.memory_map(g, 1024, opt_map, save_map, list(save_layers))
    return w, count


def blocks_of(g):
    return {n: g.nodes[n]["block"] for n in g.nodes if "block" in g.nodes[n]}


def stats(out):
    return [line for line in out.splitlines() if not line.startswith(("Saving", "Saved", "Too many"))]


# ---- the plan checker ----


def size_in_blocks(rec):
    elements = int(np.prod(rec["output_shape"], dtype=np.int64))
    narrow = rec.get("datatype") in (np.dtype("int8"), np.dtype("uint8"))
    return -(-elements * (1 if narrow else 4) // 1024)


def check_plan(g, count, outputs=(), save_layers=(), opt_map=True):
    order = list(topological_sort(g))
    reserved = -(-(len(order) + 1) * 128 // 1024)
    planned = [n for n in order if g.nodes[n]["op"] not in UNPLANNED]
    step = {n: i for i, n in enumerate(planned)}
    last = len(planned) - 1

    def source(name):
        while isinstance(name, str) and name in g and g.nodes[name]["op"] == "reshape":
            name = g.nodes[name]["input"]
        return name

    live = {n: [step[n], step[n] if opt_map else last] for n in planned}
    for reader in planned:
        for key, value in g.nodes[reader].items():
            for ref in value if key == "values" and isinstance(value, list) else [value]:
                p = source(ref) if isinstance(ref, str) else None
                if p in live:
                    live[p][1] = max(live[p][1], step[reader])
    for name in outputs:
        if source(name) in live:
            live[source(name)][1] = last
    for name in save_layers:
        if source(name) in live:
            live[source(name)] = [0, last]

    for n in order:
        assert ("block" in g.nodes[n]) == (n in step), n
    span = {}
    for n in planned:
        first = g.nodes[n]["block"] - reserved
        assert first >= 0, n
        span[n] = (first, first + size_in_blocks(g.nodes[n]) - 1)
        assert span[n][1] < count, n
    assert count == max((s[1] + 1 for s in span.values()), default=0)
    for i, p in enumerate(planned):
        for q in planned[i + 1:]:
            if live[p][0] <= live[q][1] and live[q][0] <= live[p][1]:
                assert span[p][1] < span[q][0] or span[q][1] < span[p][0], (p, q, span[p], span[q])


# ---- live lists and sizes ----


def test_live_lists_and_statistics(capsys):
    g = build([("a", node("external")), ("b", node("relu", x="a")), ("c", node("relu", x="b")),
               ("d", node("add", x="a", y="c"))])
    w, count = plan(g, outputs=["d"], cls=Spy)
    steps, blocks, total = w.greedy_seen
    assert steps == [["a"], ["b", "a"], ["c", "b", "a"], ["d", "a", "c"]]
    assert w.largest_seen == w.greedy_seen and list(blocks.items()) == [("a", 1), ("b", 1), ("c", 1), ("d", 1)]
    assert total == 4 and count == 3
    lines = ["Used Greedy Planning", "Max Blocks: 4", "Min Blocks: 3", "Current Blocks: 3", "Memory Saved: 25.00",
             "Percent Above Min: 0.00"]
    assert capsys.readouterr().out.splitlines() == lines
    check_plan(g, count, outputs=["d"])
    plan(g, outputs=["d"])  # the writer's own strategies
    assert capsys.readouterr().out.splitlines() == lines


@pytest.mark.parametrize("shape, datatype, blocks", [
    ([1, 112, 112, 32], np.dtype("int8"), 392),
    ([1, 112, 112, 32], np.dtype("float32"), 1568),
    ([1, 1001], np.dtype("uint8"), 1),
    ([1, 1001], np.dtype("float32"), 4),
    ([1, 1025], np.dtype("int8"), 2),
    ([1, 1024], np.dtype("int16"), 4),
    ([1, 1024], np.dtype("float64"), 4),
    ([1, 1024], None, 4),
    ([], None, 1),
    ([np.int64(2), 512], np.int8, 1),
])
def test_sizes(shape, datatype, blocks):
    rec = dict(op="external", output_shape=shape)
    if datatype is not None:
        rec["datatype"] = datatype
    g = build([("a", rec)])
    w, count = plan(g, cls=Spy)
    assert w.greedy_seen[1] == {"a": blocks} and count == blocks


@pytest.mark.parametrize("n_nodes, reserved", [(7, 1), (8, 2), (15, 2), (16, 3), (100, 13)])
def test_reserved_area_counts_every_node(n_nodes, reserved):
    # one planned node, the rest constants: R still counts them all
    g = build([("a", node("external"))] + [(f"k{i}", node("constant")) for i in range(n_nodes - 1)])
    plan(g)
    assert blocks_of(g) == {"a": reserved}


def test_unplanned_nodes_get_no_block_and_reshapes_share_their_source(capsys):
    g = build([("x", node("external")), ("w", node("constant", 4)), ("r1", dict(op="reshape", input="x")),
               ("r2", dict(op="reshape", input="r1")), ("y", node("relu", x="r2")),
               ("cp", dict(op="copy", input="y", target="x", output_shape=[1, 256]))])
    w, count = plan(g, outputs=["y"], cls=Spy)
    assert set(blocks_of(g)) == {"x", "y"}
    assert w.greedy_seen[0] == [["x"], ["y", "x"]]
    check_plan(g, count, outputs=["y"])


def test_concat_naming_an_input_twice_counts_it_twice(capsys):
    g = build([("a", node("external", 2)), ("c", node("concat", 4, values=["a", "a"]))])
    w, _ = plan(g, outputs=["c"], cls=Spy)
    assert w.greedy_seen[0] == [["a"], ["c", "a", "a"]]
    assert "Min Blocks: 8" in capsys.readouterr().out
    # the same from the writer's own strategies, which never write the lists out
    plan(build([("a", node("external", 2)), ("c", node("concat", 4, values=["a", "a"]))]), outputs=["c"])
    assert "Min Blocks: 8" in capsys.readouterr().out


def test_saved_layers(capsys):
    g = build([("x", node("external")), ("a", node("relu", x="x")), ("r1", dict(op="reshape", input="a")),
               ("r2", dict(op="reshape", input="r1")), ("k", node("constant")), ("b", node("relu", x="a")),
               ("c", node("relu", x="b"))])
    save = ["r2", "k", "nope", 7]
    w, count = plan(g, outputs=["c"], save_layers=save, cls=Spy)
    assert save == ["r2", "k", "nope", 7]
    assert capsys.readouterr().out.splitlines()[:2] == [
        "WARNING: specified saved layer 'nope' is not in graph", "WARNING: specified saved layer '7' is not in graph"]
    # a is live at every step, also before it is computed
    assert w.greedy_seen[0] == [["x", "a"], ["a", "x"], ["b", "a"], ["c", "b", "a"]]
    check_plan(g, count, outputs=["c"], save_layers=["a"])


def test_without_pruning(capsys):
    g = build([("a", node("external", 2)), ("b", node("relu", x="a")), ("c", node("relu", 3, x="b"))])
    w, count = plan(g, outputs=["c"], opt_map=False, cls=Spy)
    assert capsys.readouterr().out == ""
    assert not hasattr(w, "largest_seen")
    assert w.greedy_seen[0] == [["a"], ["a", "b"], ["a", "b", "c"]]
    assert count == 6 and blocks_of(g) == {"a": 1, "b": 3, "c": 4}
    check_plan(g, count, outputs=["c"], opt_map=False)


def test_nothing_planned(capsys):
    g = build([("k", node("constant")), ("r", dict(op="reshape", input="k")),
               ("cp", dict(op="copy", input="k", target="k", output_shape=[1]))])
    w, count = plan(g, outputs=["r"], cls=Spy)
    assert count == 0 and blocks_of(g) == {}
    assert w.largest_seen == w.greedy_seen == ([], {}, 0)
    assert capsys.readouterr().out.splitlines() == [
        "Used Greedy Planning", "Max Blocks: 0", "Min Blocks: 0", "Current Blocks: 0", "Memory Saved: 0.00",
        "Percent Above Min: 0.00"]


# ---- choice of plan and statistics ----


def test_largest_first_plan_kept_when_smaller(capsys):
    g = build([("a", node("external", 3)), ("b", node("relu", 1, x="a")), ("c", node("relu", 4, x="b"))])
    _, count = plan(g, outputs=["c"])
    assert capsys.readouterr().out.splitlines()[:4] == [
        "Used Largest First Planning", "Max Blocks: 8", "Min Blocks: 5", "Current Blocks: 5"]
    assert count == 5 and blocks_of(g) == {"a": 1, "b": 5, "c": 1}
    check_plan(g, count, outputs=["c"])


def test_equal_extents_keep_greedy(capsys):
    g = build([("a", node("external")), ("b", node("relu", x="a")), ("c", node("relu", x="b"))])
    plan(g, outputs=["c"])
    assert capsys.readouterr().out.startswith("Used Greedy Planning\n")


class Fixed(KestravaExporter):
    """Strategies that return given maps."""
    maps = {}

    def largest_first_map(self, layer_steps, layer_blocks, total_blocks):
        return dict(self.maps["largest"])

    def greedy_step_map(self, layer_steps, layer_blocks, total_blocks):
        return dict(self.maps["greedy"])


def test_statistics_arithmetic(capsys):
    # total 10 blocks, lower bound 5 (steps [a] [b a] [c b] [d c]); greedy 7 blocks
    g = build([("a", node("external", 2)), ("b", node("relu", 3, x="a")), ("c", node("relu", 2, x="b")),
               ("d", node("relu", 3, x="c"))])
    Fixed.maps = {"largest": {"a": 0, "b": 5, "c": 0, "d": 5}, "greedy": {"a": 0, "b": 2, "c": 0, "d": 4}}
    _, count = plan(g, outputs=["d"], cls=Fixed)
    assert count == 7
    assert capsys.readouterr().out.splitlines() == [
        "Used Greedy Planning", "Max Blocks: 10", "Min Blocks: 5", "Current Blocks: 7", "Memory Saved: 30.00",
        "Percent Above Min: 40.00"]


def test_strategy_set_on_the_writer_object_is_used(capsys):
    g = build([("a", node("external")), ("b", node("relu", x="a"))])
    w = Fixed(ModelGraph(g, [], ["b"]), "m")
    w.greedy_step_map = lambda layer_steps, layer_blocks, total_blocks: {"a": 5, "b": 0}
    Fixed.maps = {"largest": {"a": 0, "b": 10}}
    assert w.memory_map(g, 1024, True, None, []) == 6
    assert blocks_of(g) == {"a": 6, "b": 1}


def test_strategy_replaced_on_the_class_is_used(monkeypatch, capsys):
    calls = []
    own = KestravaExporter.largest_first_map

    def spy(self, layer_steps, layer_blocks, total_blocks):
        calls.append(layer_steps)
        return own(self, layer_steps, layer_blocks, total_blocks)

    monkeypatch.setattr(KestravaExporter, "largest_first_map", spy)
    g = build([("a", node("external")), ("b", node("relu", x="a"))])
    plan(g, outputs=["b"])
    assert calls == [[["a"], ["b", "a"]]]


def test_node_missing_from_kept_map_gets_no_block(capsys):
    g = build([("a", node("external")), ("b", node("relu", x="a"))])
    Fixed.maps = {"largest": {"a": 0, "b": 1}, "greedy": {"b": 0}}
    plan(g, outputs=["b"], cls=Fixed)
    assert blocks_of(g) == {"b": 1}


# ---- bad input ----


NEGATIVE = "Found negative value for output shape in node b. Check that you are using the correct default shape."
EMPTY = "Output shape of node b has a zero-size dimension [1, 0, 4]; a tensor in a bxn file cannot be empty"


@pytest.mark.parametrize("shape, message", [([1, 0, 4], EMPTY), ([1, -1, 4], NEGATIVE), ([-3], NEGATIVE)])
def test_size_of_zero_or_less_is_refused_before_any_block(shape, message):
    g = build([("a", node("external")), ("k", dict(op="constant", output_shape=[1, 0, 4])),
               ("b", dict(op="relu", x="a", output_shape=shape))])
    with pytest.raises(ValueError) as e:
        plan(g, outputs=["b"])
    assert str(e.value) == message
    assert blocks_of(g) == {}


@pytest.mark.parametrize("nodes, key", [
    ([("a", dict(output_shape=[1]))], "op"),
    ([("a", dict(op="relu"))], "output_shape"),
    ([("r", dict(op="reshape"))], "input"),
    ([("r", dict(op="reshape", input="ghost"))], "ghost"),
])
def test_missing_keys_and_nodes(nodes, key):
    g = build(nodes)
    with pytest.raises(KeyError) as e:
        plan(g)
    assert e.value.args == (key,)


TWICE = " twice before it has a block and each copy takes room"


@pytest.mark.parametrize("nodes, save, name, twice", [
    # its own name among its values
    ([("c", node("concat", 4, values=["c"]))], [], "c", "c"),
    # a record key (not an input edge) naming a reshape of the node itself
    ([("a", node("external")), ("b", node("relu", 2, x="a", activation="r")), ("r", dict(op="reshape", input="b"))],
     ["a"], "b", "b"),
    # n1 fits twice at its own step but keeps its second start (3 to 5);
    # at n3's step, where n4 is live ahead of its own step, no gap holds n4
    ([("n0", node("external", 2)), ("n1", node("concat", 3, values=["n0"], alpha="r1")),
      ("r1", dict(op="reshape", input="n1")), ("n3", node("relu", 8, x="n1", alpha="n4")),
      ("n4", node("relu", 8, x="n1"))], [], "n4", "n1"),
])
def test_node_named_twice_before_its_block_that_finds_no_room_is_refused(nodes, save, name, twice):
    # named twice in one step before it has a block, a node is placed twice;
    # where that leaves no room the placement would never end
    g = build(nodes)
    with pytest.raises(ValueError) as e:
        plan(g, save_layers=save)
    assert str(e.value).startswith(f"Layer {name} does not fit in an arena of total_blocks = ")
    assert ("; a step names it" if twice == name else f"; a step names layer {twice}") + TWICE in str(e.value)
    assert blocks_of(g) == {}
    # the plain models refuse it too
    with pytest.raises(AssertionError, match="model would not end"):
        plan(build(nodes), save_layers=save, cls=ModelWriter)


def test_strategy_names_the_layer_new_twice_when_another_finds_no_room():
    # p at block 2 leaves two 2-block gaps in step 1; both copies of a take
    # them and c finds no room
    steps = [["q", "p"], ["p", "a", "a", "c"]]
    with pytest.raises(ValueError) as e:
        KestravaExporter(ModelGraph(OpGraph(), [], []), "m").greedy_step_map(
            steps, {"q": 2, "p": 1, "a": 2, "c": 4}, 4)
    assert str(e.value).startswith("Layer c does not fit in an arena of total_blocks = 4; a step names layer a" + TWICE)


def test_cycle_is_refused_naming_its_nodes():
    g = build([("x", node("external")), ("a", node("relu", x="b")), ("b", node("relu", x="a"))])
    with pytest.raises(ValueError) as e:
        plan(g)
    assert str(e.value) == "graph contains a cycle: 'a' -> 'b' -> 'a'"
    assert blocks_of(g) == {}


def test_reshapes_naming_each_other_are_refused():
    # keys only, no edges: the walk itself sees no cycle
    g = build([("x", node("external"))])
    g.add_node("r1", op="reshape", input="r2")
    g.add_node("r2", op="reshape", input="r1")
    with pytest.raises(ValueError, match="Reshape chain of node r1 does not end"):
        plan(g)


# ---- mended faults ----


def test_output_reshape_keeps_its_source_live():
    # b is read by no planned node, only by the output reshape r; c comes
    # after it and must not take b's blocks.
    g = build([("x", node("external")), ("b", node("relu", 2, x="x")), ("c", node("relu", 2, x="x")),
               ("r", dict(op="reshape", input="b"))])
    w, count = plan(g, outputs=["r", "c"], cls=Spy)
    assert w.greedy_seen[0][-1] == ["c", "x", "b"]
    check_plan(g, count, outputs=["r", "c"])


def test_reshape_of_constant_read_as_input_adds_nothing():
    g = build([("x", node("external")), ("w", node("constant")), ("rw", dict(op="reshape", input="w")),
               ("y", node("add", x="x", y="rw")), ("z", node("concat", values=["rw", "y"]))])
    w, count = plan(g, outputs=["z"], cls=Spy)
    assert w.greedy_seen[0] == [["x"], ["y", "x"], ["z", "y"]]
    check_plan(g, count, outputs=["z"])


def test_only_text_values_name_inputs():
    g = build([("1", node("external")), ("a", node("relu", x="1")), ("b", node("relu", x="a", axis=1)),
               ("c", node("concat", values=[1, "b"]))])
    w, _ = plan(g, outputs=["c"], cls=Spy)
    assert w.greedy_seen[0] == [["1"], ["a", "1"], ["b", "a"], ["c", "b"]]


# ---- random graphs against the plan checker ----


@st.composite
def random_graphs(draw):
    n = draw(st.integers(1, 40))
    nodes = []
    for i in range(n):
        earlier = [name for name, _ in nodes]
        kinds = ["external", "constant"] + (["relu", "add", "concat", "reshape"] if earlier else [])
        op = draw(st.sampled_from(kinds))
        blocks = draw(st.integers(1, 6))
        rec = node(op, blocks)
        if draw(st.booleans()):
            rec["datatype"] = draw(st.sampled_from([np.dtype("int8"), np.dtype("uint8"), np.dtype("float16")]))
        pick = st.sampled_from(earlier) if earlier else None
        if op == "relu":
            rec["x"] = draw(pick)
        elif op == "add":
            rec["x"], rec["y"] = draw(pick), draw(pick)
        elif op == "concat":
            rec["values"] = draw(st.lists(pick, min_size=1, max_size=4))
        elif op == "reshape":
            rec = dict(op="reshape", input=draw(pick))
        nodes.append((f"n{i}", rec))
    names = [name for name, _ in nodes]
    outputs = draw(st.lists(st.sampled_from(names), max_size=3, unique=True))
    saved = draw(st.lists(st.sampled_from(names), max_size=2, unique=True))
    return nodes, outputs, saved


@settings(max_examples=300, deadline=None)
@given(random_graphs(), st.booleans())
def test_random_graphs_give_sound_plans(graph, opt_map):
    nodes, outputs, saved = graph
    g = build(nodes)
    _, count = plan(g, outputs=outputs, save_layers=saved, opt_map=opt_map)
    check_plan(g, count, outputs=outputs, save_layers=saved, opt_map=opt_map)


class ModelWriter(KestravaExporter):
    """The plain models in place of the writer's strategies: the driver then
    writes the live lists out whole and hands them over."""

    def largest_first_map(self, layer_steps, layer_blocks, total_blocks):
        return model_largest_first(layer_steps, layer_blocks, total_blocks)

    def greedy_step_map(self, layer_steps, layer_blocks, total_blocks):
        return model_greedy(layer_steps, layer_blocks, total_blocks)


@st.composite
def wide_graphs(draw):
    """Fan-outs from a few hubs, joins, repeated inputs, and record values
    that name any node (earlier, later or the node itself), which makes a
    buffer live again after a gap."""
    n = draw(st.integers(1, 50))
    nodes, hubs = [], []
    for i in range(n):
        earlier = [name for name, _ in nodes]
        op = draw(st.sampled_from(["external", "constant"] + (["relu", "relu", "add", "concat", "reshape"]
                                                              if earlier else [])))
        rec = node(op, draw(st.sampled_from([1, 1, 2, 3, 8])))
        pick = st.sampled_from(hubs) if hubs and draw(st.integers(0, 2)) else st.sampled_from(earlier or ["x"])
        if op == "relu":
            rec["x"] = draw(pick)
        elif op == "add":
            rec["x"], rec["y"] = draw(pick), draw(pick)
        elif op == "concat":
            rec["values"] = draw(st.lists(st.sampled_from(earlier), min_size=1, max_size=12))
        elif op == "reshape":
            rec = dict(op="reshape", input=draw(pick))
        name = f"n{i}"
        if op not in ("constant", "reshape") and draw(st.integers(0, 3)) == 0:
            hubs.append(name)
        nodes.append((name, rec))
    names = [name for name, _ in nodes]
    for name, rec in nodes:
        if rec["op"] in ("relu", "add", "concat") and draw(st.integers(0, 9)) == 0:
            rec["activation"] = draw(st.sampled_from(names))
    outputs = draw(st.lists(st.sampled_from(names), max_size=4, unique=True))
    saved = draw(st.lists(st.sampled_from(names), max_size=2, unique=True))
    return nodes, outputs, saved


# A node whose record names a reshape of itself (here `activation` = "n3",
# n3 being a reshape of n2) reads its own buffer: its step names it twice
# before it has a block, and the two copies do not fit beside the saved
# layers. The graph has no cycle; both planners refuse it.
SELF_READ = ([("n0", node("external")), ("n1", node("external")),
              ("n2", node("add", 2, x="n0", y="n0", activation="n3")), ("n3", dict(op="reshape", input="n2"))],
             [], ["n0", "n1"])


def plan_or_refusal(g, cls, **kw):
    """What a plan run leaves: block count, printed text and `block` keys,
    or the refusal of a layer that finds no room (the writer's value error,
    the plain model's failed assertion), with the text printed before it."""
    buf = io.StringIO()
    try:
        with contextlib.redirect_stdout(buf):
            _, count = plan(g, cls=cls, **kw)
    except ValueError as e:
        if cls is ModelWriter or not re.match(r"Layer \S+ does not fit in an arena", str(e)):
            raise
        return "no room", buf.getvalue(), blocks_of(g)
    except AssertionError as e:
        if cls is not ModelWriter or str(e) != "model would not end":
            raise
        return "no room", buf.getvalue(), blocks_of(g)
    return count, buf.getvalue(), list(blocks_of(g).items())


@settings(max_examples=300, deadline=None)
@given(st.one_of(random_graphs(), wide_graphs()), st.booleans())
@example(SELF_READ, True)
def test_plan_same_as_models_over_the_written_lists(graph, opt_map):
    # The writer plans from each buffer's run of live steps without writing
    # the lists out; the plan, its statistics and the block count must be
    # those of the plain models run over the lists written out, and a graph
    # the one refuses for want of room the other refuses too.
    nodes, outputs, saved = graph
    kw = dict(outputs=outputs, save_layers=saved, opt_map=opt_map)
    assert plan_or_refusal(build(nodes), KestravaExporter, **kw) == plan_or_refusal(build(nodes), ModelWriter, **kw)


def test_larger_network_gives_a_sound_plan(capsys):
    # a small residual network: stem, blocks of conv-relu-conv-add with
    # projection shortcuts, a concat head
    nodes = [("input", dict(op="external", output_shape=[1, 64, 64, 3], datatype=np.dtype("uint8")))]
    prev, width, hw = "input", 16, 64
    heads = []
    for b in range(6):
        if b % 2 == 0 and b:
            hw //= 2
            width *= 2
        shape = [1, hw, hw, width]
        nodes += [(f"w{b}", dict(op="constant", output_shape=[3, 3, width, width])),
                  (f"conv{b}a", dict(op="conv", input=prev, filter=f"w{b}", output_shape=shape, activation="relu")),
                  (f"conv{b}b", dict(op="conv", input=f"conv{b}a", filter=f"w{b}", output_shape=shape)),
                  (f"proj{b}", dict(op="conv", input=prev, filter=f"w{b}", output_shape=shape)),
                  (f"add{b}", dict(op="add", x=f"conv{b}b", y=f"proj{b}", output_shape=shape)),
                  (f"pool{b}", dict(op="avg_pool", input=f"add{b}", output_shape=[1, 1, 1, width])),
                  (f"flat{b}", dict(op="reshape", input=f"pool{b}", output_shape=[1, width]))]
        heads.append(f"flat{b}")
        prev = f"add{b}"
    nodes += [("cat", dict(op="concat", values=heads, output_shape=[1, 336])),
              ("fc", dict(op="dense", input="cat", output_shape=[1, 10])),
              ("out", dict(op="reshape", input="fc", output_shape=[10]))]
    g = build(nodes)
    for opt_map in (True, False):
        _, count = plan(g, outputs=["out"], save_layers=["add1"], opt_map=opt_map)
        check_plan(g, count, outputs=["out"], save_layers=["add1"], opt_map=opt_map)


# ---- the memory-map image ----


def chain(n, blocks=1):
    return build([("n0", node("external", blocks))] + [(f"n{i}", node("relu", blocks, x=f"n{i - 1}"))
                                                       for i in range(1, n)])


@pytest.mark.parametrize("as_directory", [False, True])
def test_image_written(tmp_path, capsys, as_directory):
    import matplotlib.image

    target = tmp_path if as_directory else tmp_path / "plan.png"
    plan(chain(5, 2), outputs=["n4"], save_map=str(target))
    out = capsys.readouterr().out.splitlines()
    assert out[-2:] == ["Saving Map...", "Saved"]
    path = tmp_path / ("mem_map.png" if as_directory else "plan.png")
    assert matplotlib.image.imread(str(path)).shape[:2] == (800, 800)


def test_image_of_a_plan_without_buffers(tmp_path, capsys):
    g = build([("k", node("constant"))])
    _, count = plan(g, save_map=str(tmp_path / "m.png"))
    assert count == 0 and (tmp_path / "m.png").exists()
    assert capsys.readouterr().out.splitlines()[-2:] == ["Saving Map...", "Saved"]


def test_image_same_plan_same_colours(tmp_path, capsys):
    for name in ("one.png", "two.png"):
        np.random.seed(None)
        plan(chain(6), outputs=["n5"], save_map=str(tmp_path / name), opt_map=False)
    assert (tmp_path / "one.png").read_bytes() == (tmp_path / "two.png").read_bytes()


@pytest.mark.parametrize("n, drawn", [(768, True), (769, False)])
def test_image_layer_limit(tmp_path, capsys, n, drawn):
    path = tmp_path / "map.png"
    _, count = plan(chain(n), outputs=[f"n{n - 1}"], save_map=str(path))
    out = capsys.readouterr().out.splitlines()
    assert count == 2
    if drawn:
        assert out[-2:] == ["Saving Map...", "Saved"] and path.exists()
    else:
        assert out[-2:] == ["Saving Map...", "Too many layers to generate the memory map image"]
        assert not path.exists()


def test_image_needs_every_live_node_placed(tmp_path, capsys):
    g = build([("a", node("external")), ("b", node("relu", x="a"))])
    Fixed.maps = {"largest": {"a": 0, "b": 1}, "greedy": {"b": 0}}
    with pytest.raises(KeyError) as e:
        plan(g, outputs=["b"], save_map=str(tmp_path / "m.png"), cls=Fixed)
    assert e.value.args == ("a",) and blocks_of(g) == {"b": 1}


def test_plotting_library_loaded_only_for_an_image():
    code = ("import sys\n"
            "from kestrava_bxn._core import OpGraph\n"
            "from kestrava_bxn.conversion import ModelGraph\n"
            "from kestrava_bxn.gastrel import KestravaExporter\n"
            "g = OpGraph(); g.add_node('a', op='external', output_shape=[4])\n"
            "KestravaExporter(ModelGraph(g, ['a'], ['a']), 'm').memory_map(g, 1024, True, None, [])\n"
            "print('matplotlib' in sys.modules)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.stdout.splitlines()[-1] == "False"


# ---- the plan in the written file ----


def test_written_file_carries_the_plan(capsys):
    g = build([("x", node("external", 2)), ("a", node("relu", 2, x="x")), ("r", dict(op="reshape", input="a",
                                                                                     output_shape=[512])),
               ("b", node("relu", 2, x="r")), ("c", node("relu", 2, x="b"))])
    buf = KestravaExporter(ModelGraph(g, ["x"], ["c"]), "m").run()
    m = bxnfile.model(buf)
    assert (m.BlockCount(), m.BlockSize()) == (4, 1024)
    layers = {bxnfile.layer(m.Layers(i))["name"]: bxnfile.layer(m.Layers(i)) for i in range(m.LayersLength())}
    assert {n: L.get("block") for n, L in layers.items()} == {"x": 1, "a": 3, "r": None, "b": 1, "c": 3}
    assert blocks_of(g) == {"x": 1, "a": 3, "b": 1, "c": 3}


def test_written_file_without_planning(capsys):
    g = build([("x", node("external")), ("a", node("relu", x="x"))])
    m = bxnfile.model(KestravaExporter(ModelGraph(g, ["x"], ["a"]), "m", mem_map=False).run())
    assert (m.BlockCount(), m.BlockSize()) == (None, None)
    assert blocks_of(g) == {} and capsys.readouterr().out == ""
