"""Evaluation of constant sub-graphs (the values Fill takes its dims from)."""
import numpy as np
import pytest

import irbuild as b

A = np.arange(16).reshape(4, 4)


@pytest.fixture
def imp(load):
    g = b.graph()
    b.data_input(g, "x", [1])
    imp = load(g)
    G = imp.nxgraph
    G.add_node("a", op="constant", np_tensor=A)
    G.add_node("k57", op="constant", np_tensor=np.array([5, 7]))
    G.add_node("k2", op="constant", np_tensor=np.array(2))
    G.add_node("k14", op="constant", np_tensor=np.ones((1, 4)))
    G.add_node("shp", op="shape_of", output_shape=[8, 224, 224, 3])
    G.add_node("six", op="constant", np_tensor=np.zeros((2,) * 6))
    G.add_node("lst", op="constant", np_tensor=[8, 224, 224, 3])
    G.add_node("big", op="constant", np_tensor=np.array([2**53 + 1, -2**63 + 1, 2**63 - 1]))
    G.add_node("one", op="constant", np_tensor=np.array(1))
    return imp


def slice_rec(input, axes, begin, end):
    return {"op": "slice", "input": input, "axes": axes, "begin": begin, "end": end}


@pytest.mark.parametrize("record, expected", [
    (slice_rec("a", [0, 1], [1, 0], [3, 2]), A[1:3, 0:2]),
    (slice_rec("a", [1, 0], [0, 1], [2, 3]), A[1:3, 0:2]),
    (slice_rec("a", [0, 1], [1.0, 0.0], [3.0, 2.0]), A[1:3, 0:2]),
    # Every listed axis is cut (an axis numbered past the count of axes too).
    (slice_rec("a", [1], [1], [3]), A[:, 1:3]),
    # An end of 0 runs to the end of the axis (what the slice handlers write).
    (slice_rec("a", [0], [-1], [0]), A[3:]),
    (slice_rec("shp", [0], [0], [1]), [8]),
    (slice_rec("lst", [0], [1], [3]), [224, 224]),
    ({"op": "reshape", "input": "k14", "shape": [4]}, np.ones((1, 4))),
    ({"op": "shape_of", "output_shape": [1, 224, 224, 3]}, [1, 224, 224, 3]),
    ({"op": "sub", "x": "k57", "y": "k2"}, np.array([3, 5])),
    # Integers exactly, in their type (never through float64).
    ({"op": "sub", "x": "big", "y": "one"}, np.array([2**53, -2**63, 2**63 - 2])),
    ({"op": "stack", "axis": 0, "_values": [{"np_tensor": np.array([4])}, {"np_tensor": np.array([1])}]},
     np.array([[4], [1]])),
    ({"op": "stack", "axis": 0, "_values": [{"input": "k57", "axes": [0], "begin": [0], "end": [1]}]},
     np.array([[5, 7]])),
    ({"op": "stack", "axis": 0, "_values": [{"input": "cut"}]}, np.array([[8]])),
    ({"op": "concat", "axis": 0, "values": ["k2", "k57"]}, np.array([2, 5, 7])),
])
def test_values(imp, record, expected):
    imp.nxgraph.add_node("cut", **slice_rec("shp", [0], [0], [1]))
    got = getattr(imp, "get_value_" + record["op"])(record)
    assert type(got) is type(expected) or isinstance(got, np.ndarray)
    np.testing.assert_array_equal(got, expected)


def test_value_failures(imp):
    G = imp.nxgraph
    with pytest.raises(ValueError, match="^The difference of one and big computes 1 - -9223372036854775807, which "
                                         "int64 cannot hold$"):
        imp.get_value_sub({"op": "sub", "x": "one", "y": "big"})
    with pytest.raises(ValueError, match="Axes goes too high, currently not handled"):
        imp.get_value_slice(slice_rec("six", [0, 1, 2, 3, 4, 5], [0] * 6, [1] * 6))
    G.add_node("e", op="external")
    with pytest.raises(AttributeError, match="get_value_external"):
        imp.get_value_reshape({"op": "reshape", "input": "e"})
    with pytest.raises(AssertionError, match="required node: ghost"):
        imp.get_value_reshape({"op": "reshape", "input": "ghost"})
    with pytest.raises(KeyError):
        imp.get_value_reshape({"op": "reshape"})
    # Records that refer to each other in a cycle end in a clear error.
    G.add_node("r1", op="reshape", input="r2")
    G.add_node("r2", op="reshape", input="r1")
    with pytest.raises(RecursionError, match="nests deeper"):
        imp.get_value_reshape(G.nodes["r1"])


# ---- the budget for values made when converting ----------------------------------

def fill_of(dims):
    """A Fill whose dims input is the node `dims(g)` adds, beside a graph that converts."""
    g = b.graph()
    b.const(g, "v", np.array([1.5], np.float32), dims=[])
    b.node(g, "f", "Fill", [dims(g), "v"], [[-1, -1]])
    b.data_input(g, "x", [1, 4])
    b.node(g, "y", "Relu", ["x"], [[1, 4]])
    return g


def sub_of_columns(g, n=1 << 14):
    b.const(g, "a", np.arange(n, dtype=np.int32).reshape(n, 1))
    b.const(g, "c", np.arange(n, dtype=np.int32).reshape(1, n))
    b.node(g, "d", "Sub", ["a", "c"], [[n, n]])
    return "d"


def pack_of_copies(g, n=5000):
    b.const(g, "a", np.ones(1 << 14, np.int32))
    b.node(g, "d", "Pack", ["a"] * n, [[n, 1 << 14]], axis=0, N=n)
    return "d"


def dims_const(g):
    b.const(g, "d", np.array([1 << 14, 1 << 13], np.int32))
    return "d"


@pytest.mark.parametrize("dims, shown", [
    (sub_of_columns, r"^The difference of a and c would make a value of shape \[16384, 16384\] \(1073741824 bytes\)"),
    (pack_of_copies, r"^The join of the values of d_input0_reshaped, d_input1_reshaped, d_input2_reshaped, "
                     r"d_input3_reshaped, \.\.\. would "
                     r"make a value of shape \[81920000\] \(327680000 bytes\)"),
    (dims_const, r"^Fill node f would make a value of shape \[16384, 8192\] \(536870912 bytes\)"),
])
def test_a_value_far_larger_than_the_model_is_refused_before_it_is_made(run, dims, shown):
    with pytest.raises(ValueError, match=shown + r" when converting, over the 268435456 bytes a value computed from "
                                                 r"the model may take \(64 times the model's \d+ bytes, at least 256 "
                                                 r"MiB\); it is refused before it is made") as e:
        run(fill_of(dims))
    if dims is not dims_const:
        assert e.value.__notes__ == ["in the sizes of Fill node f, computed from its dims input d when converting"]


def test_placeholder_weights_are_held_to_the_budget(run):
    g = b.graph()
    b.data_input(g, "x", [1, 4, 4, 3])
    b.node(g, "c", "Conv", ["x"], [[1, 4, 4, 16384]], kernel_shape=[32, 32, 3, 16384], group=1)
    with pytest.raises(ValueError, match=r"^Conv c: its placeholder filter would make a value of shape "
                                         r"\[32, 32, 3, 16384\] \(402653184 bytes\)"):
        run(g)


# ---- values that cannot be computed when converting ------------------------------

def fill_of_a_transpose():
    g = b.graph()
    b.const(g, "d", np.array([2, 3], np.int32))
    b.const(g, "perm", np.array([0], np.int32))
    b.node(g, "t", "Transpose", ["d", "perm"], [[2]])
    b.const(g, "v", np.array([1.5], np.float32), dims=[])
    b.node(g, "f", "Fill", ["t", "v"], [[-1, -1]])
    b.data_input(g, "x", [1, 4])
    b.node(g, "y", "Relu", ["x"], [[1, 4]])
    return g


@pytest.mark.parametrize("subclass", [False, True])
def test_a_value_whose_op_has_no_evaluation_is_refused_naming_the_node_and_its_op(tmp_path, subclass):
    from kestrava_bxn.corvish import MMdnnImporter
    from kestrava_bxn.errors import reason

    cls = type("Importer", (MMdnnImporter,), {}) if subclass else MMdnnImporter
    imp = cls(b.save(fill_of_a_transpose(), tmp_path / "m"))
    with pytest.raises(AttributeError) as e:
        imp.run()
    assert reason(e.value) == ("the value of node t (op transpose, for which the importer has no get_value_transpose) "
                               "is needed when converting, and cannot be computed then (in the sizes of Fill node f, "
                               "computed from its dims input t when converting)")
    # A record without an op, as a plug-in may leave one.
    imp.nxgraph.add_node("bare", shape=[1])
    with pytest.raises(AttributeError, match=r"^the value of node bare, a record without an op, is needed when "
                                             r"converting, and cannot be computed then$"):
        imp.get_value_reshape({"op": "reshape", "input": "bare"})
