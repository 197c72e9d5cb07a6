import pytest

from kestrava_bxn._core import OpGraph, has_path, isolates, relabel_nodes, topological_sort


def chain(*names):
    g = OpGraph()
    for a, b in zip(names, names[1:]):
        g.add_edge(a, b)
    return g


def test_add_node_merges_into_existing_record_and_keeps_place():
    g = OpGraph()
    g.add_node("a", op="relu")
    g.add_node("b")
    g.add_node("a", x="b")
    assert list(g.nodes) == ["a", "b"]
    assert g.nodes["a"] == {"op": "relu", "x": "b"}
    g.add_node("a", op="sigmoid")
    assert g.nodes["a"] == {"op": "sigmoid", "x": "b"}


def test_add_edge_creates_missing_nodes_once():
    g = OpGraph()
    g.add_edge("p", "c")
    g.add_edge("p", "c")
    assert list(g.nodes) == ["p", "c"]
    assert g.nodes["p"] == {} and g.nodes["c"] == {}
    assert g.edges == [("p", "c")]
    assert g.number_of_edges() == 1


def test_records_are_live():
    g = OpGraph()
    g.add_node("a", op="relu")
    rec = g.nodes["a"]
    rec["block"] = 3
    del rec["op"]
    assert g.nodes["a"] == {"block": 3}
    assert g.nodes["a"] is rec


def test_lookup_and_removal_errors_name_the_node():
    g = chain("a", "b")
    with pytest.raises(KeyError, match="zz"):
        g.nodes["zz"]
    with pytest.raises(KeyError, match="zz"):
        g.remove_node("zz")
    with pytest.raises(KeyError, match="b-a"):
        g.remove_edge("b", "a")
    assert "a" in g and "a" in g.nodes and "zz" not in g and 1 not in g


def test_remove_nodes_from_skips_missing_and_repeated_names():
    g = chain("a", "b", "c")
    g.remove_nodes_from(["b", "b", "nope"])
    assert list(g.nodes) == ["a", "c"]
    assert g.edges == []


def test_remove_node_keeps_order_of_others_and_their_edges():
    g = OpGraph()
    for e in [("a", "x"), ("b", "x"), ("c", "x"), ("x", "y")]:
        g.add_edge(*e)
    g.remove_node("b")
    assert list(g.nodes) == ["a", "x", "c", "y"]
    assert list(g.predecessors("x")) == ["a", "c"]
    assert g.in_edges("x") == [("a", "x"), ("c", "x")]
    assert g.out_edges("x") == [("x", "y")]


def test_relabel_in_place_appends_and_rewires_last():
    g = chain("a", "b", "c")
    g.add_edge("a", "z")
    g.nodes["b"]["op"] = "relu"
    relabel_nodes(g, {"b": "d"}, copy=False)
    assert list(g.nodes) == ["a", "c", "z", "d"]
    assert g.nodes["d"] == {"op": "relu"}
    assert list(g.successors("a")) == ["z", "d"]
    assert list(g.predecessors("c")) == ["d"]
    assert "b" not in g


def test_relabel_refuses_an_existing_name_and_copy_leaves_the_original():
    g = chain("a", "b")
    with pytest.raises(ValueError):
        relabel_nodes(g, {"a": "b"}, copy=False)
    h = relabel_nodes(g, {"a": "x"})
    assert list(g.nodes) == ["a", "b"] and list(h.nodes) == ["b", "x"]


def test_topological_walk_is_deterministic_and_respects_edges():
    g = OpGraph()
    for e in [("in", "c1"), ("w", "c1"), ("c1", "r"), ("r", "add"), ("in", "add"), ("k", "add")]:
        g.add_edge(*e)
    order = list(topological_sort(g))
    assert order == list(topological_sort(g))
    assert sorted(order) == sorted(g.nodes)
    for p, c in g.edges:
        assert order.index(p) < order.index(c)
    # Nodes ready from the start come first, in node order.
    assert order[:3] == ["in", "w", "k"]


def test_walk_survives_removing_and_renaming_given_nodes():
    g = chain("a", "b", "c", "d")
    walk = topological_sort(g)
    given = []
    for name in walk:
        given.append(name)
        if name == "b":
            g.remove_node("b")
            relabel_nodes(g, {"a": "b"}, copy=False)  # an already given node takes b's name
            g.add_node("new")
    assert given == ["a", "b", "c", "d"]


def test_walk_and_iteration_stop_instead_of_going_stale():
    g = chain("a", "b", "c")
    walk = topological_sort(g)
    assert next(walk) == "a"
    g.remove_node("c")  # not yet given: not allowed
    next(walk)
    with pytest.raises(RuntimeError):
        next(walk)
    it = iter(g.nodes)
    next(it)
    g.add_node("x")
    with pytest.raises(RuntimeError):
        next(it)


def test_cycle_fails_after_the_nodes_before_it():
    g = OpGraph()
    g.add_edge("a", "b")
    g.add_edge("b", "c")
    g.add_edge("c", "b")
    g.add_edge("c", "d")
    walk = topological_sort(g)
    assert next(walk) == "a"
    with pytest.raises(ValueError, match="^graph contains a cycle: 'b' -> 'c' -> 'b'$"):
        next(walk)


def test_record_changes_during_iteration_are_allowed():
    g = chain("a", "b", "c")
    for name, rec in g.nodes(data=True):
        rec["seen"] = name
        if name == "a":
            g.add_edge("a", "c")
    assert [g.nodes[n]["seen"] for n in g.nodes] == ["a", "b", "c"]


def test_isolates_and_has_path():
    g = chain("a", "b")
    g.add_node("lonely")
    g.add_node("out_only")
    g.add_edge("out_only", "b")
    assert list(isolates(g)) == ["lonely"]
    assert has_path(g, "a", "a")
    assert has_path(g, "a", "b") and not has_path(g, "b", "a")


def test_large_graph_removal_and_compaction_keep_lookups_right():
    g = OpGraph()
    for i in range(5000):
        g.add_edge(f"n{i}", f"n{i + 1}")
    g.remove_nodes_from([f"n{i}" for i in range(0, 5000, 2)])
    assert len(g) == 2501
    assert g.nodes["n4999"] == {}
    assert list(g.successors("n4999")) == ["n5000"]
    assert list(g.nodes)[:3] == ["n1", "n3", "n5"]


def test_lookups_stay_right_while_the_index_grows_and_shrinks():
    # The index moves its entries into a larger table a few per insertion:
    # every name is found in the one table or the other meanwhile, removed
    # from both, renamed across them.
    import random

    rng = random.Random(7)
    g = OpGraph()
    held = set()
    for step in range(60000):
        name = f"n{rng.randrange(40000)}"
        roll = rng.random()
        if roll < 0.7:
            g.add_node(name)
            held.add(name)
        elif roll < 0.95:
            g.remove_nodes_from([name])
            held.discard(name)
        elif name in held and f"r{name}" not in held:
            relabel_nodes(g, {name: f"r{name}"}, copy=False)
            held.discard(name)
            held.add(f"r{name}")
        if step % 97 == 0:
            probe = f"n{rng.randrange(40000)}"
            assert g.has_node(probe) == (probe in held)
    assert len(g) == len(held) and set(g.nodes) == held
    assert all(g.has_node(name) for name in held)
