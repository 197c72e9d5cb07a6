"""Shape handlers: each case against what TensorFlow's op (mirrored by NumPy)
gives for the same shapes, and whole graphs through the writer and the
reference evaluator."""
import numpy as np
import pytest

import bxn_eval
import irbuild as b
from kestrava.lumo.errors import ShapePropagationError

F32 = np.dtype("float32")  # the element type of graph outputs


def one(run, build, name):
    """Runs a graph made by build(g) and returns (graph, record of `name`)."""
    g = b.graph()
    build(g)
    _, graph, _, _ = run(g)
    return graph, graph.nodes[name]


def build_graph(build):
    g = b.graph()
    build(g)
    return g


def shape_failure(run, build, name):
    g = b.graph()
    build(g)
    with pytest.raises(ShapePropagationError) as e:
        run(g)
    assert e.value.node_name == name and e.value.graph.nodes[name] == {}
    # why, in one line naming the node and its op
    (why,) = e.value.__notes__
    assert f" node {name}: " in why and why.split(" ")[0] in OPS and "\n" not in why
    return e.value.graph


OPS = {"Concat", "Transpose", "Pack", "Unpack", "Reshape", "Squeeze", "ExpandDims", "Slice", "Split", "StridedSlice",
       "Fill"}


# ---- Concat -------------------------------------------------------------------

@pytest.mark.parametrize("shapes, axis, ir_shape, axis_key, out", [
    ([[1, 8, 8, 16], [1, 8, 8, 32]], 3, [1, 8, 8, 48], 3, [1, 8, 8, 48]),
    ([[1, 8, 8, 16], [1, 8, 8, 32]], -1, [1, 8, 8, 48], 3, [1, 8, 8, 48]),
    ([[-1, 8, 8, 16], [-1, 8, 8, 32]], 3, [-1, 8, 8, 48], 3, [1, 8, 8, 48]),
    ([[1, 5, 2], [1, 5, 2]], 1, [-1, -1, 2], 1, [1, 10, 2]),  # open sizes: the joined shape
    ([[4]], 0, [4], 0, [4]),
])
def test_concat(run, shapes, axis, ir_shape, axis_key, out):
    def build(g):
        for k, s in enumerate(shapes):
            b.data_input(g, f"i{k}", s)
        b.node(g, "c", "Concat", [f"i{k}" for k in range(len(shapes))], [ir_shape], axis=axis)
    _, rec = one(run, build, "c")
    assert rec == {"op": "concat", "axis": axis_key, "values": [f"i{k}" for k in range(len(shapes))],
                   "output_shape": out, "datatype": F32}


@pytest.mark.parametrize("shapes, axis", [
    ([[1, 8, 8, 16], [1, 8, 8, 32]], 2), ([[2, 3], [2, 3, 4]], 1), ([[2, 3], [2, 3]], 2), ([[2, 3], [2, 3]], -3),
])
def test_concat_refuses(run, shapes, axis):
    def build(g):
        for k, s in enumerate(shapes):
            b.data_input(g, f"i{k}", s)
        b.node(g, "c", "Concat", ["i0", "i1"], [[1]], axis=axis)
    graph = shape_failure(run, build, "c")
    assert graph.has_edge("i0", "c") and graph.has_edge("i1", "c")


# ---- Transpose ------------------------------------------------------------------

@pytest.mark.parametrize("shape, perm, axes", [
    ([1, 224, 224, 3], [0, 3, 1, 2], [0, 3, 1, 2]), ([1, 2, 3, 4], [0, 1, 2, 3], [0, 1, 2, 3]),
    ([2, 3, 4], [0, -1, 1], [0, 2, 1]),
])
def test_transpose(run, shape, perm, axes):
    def build(g):
        b.data_input(g, "x", shape)
        b.const(g, "perm", np.array(perm, np.int32), dims=[len(perm)])
        b.node(g, "t", "Transpose", ["x", "perm"])
        b.node(g, "t2", "Transpose", ["t", "perm"])  # one constant for two transposes
    graph, rec = one(run, build, "t")
    want = list(np.transpose(np.zeros(shape), perm).shape)
    assert rec == {"op": "transpose", "input": "x", "axes": axes, "output_shape": want}
    assert "perm" not in graph


@pytest.mark.parametrize("perm", [[0, 1], [0, 1, 2, 3], [0, 0, 1], [0, 1, 3]])
def test_transpose_refuses_what_is_no_permutation(run, perm):
    def build(g):
        b.data_input(g, "x", [2, 3, 4])
        b.const(g, "perm", np.array(perm, np.int32))
        b.node(g, "t", "Transpose", ["x", "perm"])
    shape_failure(run, build, "t")


# ---- Shape ----------------------------------------------------------------------

@pytest.mark.parametrize("shape", [[1, 224, 224, 3], []])
def test_shape(run, shape):
    def build(g):
        b.data_input(g, "x", shape)
        b.node(g, "s", "Shape", ["x"])
        b.node(g, "n", "Neg", ["s"])
    graph, rec = one(run, build, "s")
    assert rec["op"] == "constant" and rec["dtype"] == np.int32 and rec["np_tensor"].dtype == np.int32
    assert rec["np_tensor"].tolist() == shape and rec["shape"] == rec["output_shape"] == [len(shape)]
    assert graph.in_degree("s") == 0


# ---- Pack -----------------------------------------------------------------------

@pytest.mark.parametrize("shape, axis, out", [
    ([2, 3], 1, [2, 2, 3]), ([2, 3], 2, [2, 3, 2]), ([2, 3], 0, [2, 2, 3]), ([2, 3], -1, [2, 3, 2]),
    ([], 0, [2]), ([5], -2, [2, 5]),
])
def test_pack_stacks_as_numpy_does(run, shape, axis, out):
    assert list(np.stack([np.zeros(shape)] * 2, axis).shape) == out

    def build(g):
        b.data_input(g, "u", shape)
        b.data_input(g, "v", shape)
        b.node(g, "p", "Pack", ["u", "v"], axis=axis, N=2)
    graph, rec = one(run, build, "p")
    assert rec["op"] == "concat" and rec["output_shape"] == out
    for r, src in zip(rec["values"], ["u", "v"]):
        reshaped = graph.nodes[r]
        assert reshaped["op"] == "reshape" and reshaped["input"] == src
        assert reshaped["output_shape"] == list(np.expand_dims(np.zeros(shape), axis).shape)


def test_packs_sharing_an_input_keep_reshapes_of_their_own(run):
    g = b.graph()
    b.data_input(g, "u", [2, 3])
    b.node(g, "p0", "Pack", ["u", "u"], axis=0, N=2)
    b.node(g, "p2", "Pack", ["u", "u"], axis=2, N=2)
    _, graph, _, _ = run(g)
    shapes = {r: graph.nodes[r]["shape"] for p in ("p0", "p2") for r in graph.nodes[p]["values"]}
    assert len(shapes) == 4 and sorted(map(tuple, shapes.values())) == [(1, 2, 3)] * 2 + [(2, 3, 1)] * 2


def test_pack_of_four_dimensional_inputs_joins_along_the_axis_for_a_reshape(run):
    def build(g):
        b.data_input(g, "u", [1, 8, 8, 3])
        b.data_input(g, "v", [1, 8, 8, 3])
        b.node(g, "p", "Pack", ["u", "v"], axis=-2, N=2)
        b.node(g, "r", "Reshape", ["p"], [[1, 64, 6]])
    _, graph, _, _ = run(build_graph(build))
    # TensorFlow's [1, 8, 8, 2, 3] with its stacked dimension merged into the next.
    assert {k: v for k, v in graph.nodes["p"].items()} == {"op": "concat", "axis": 3, "values": ["u", "v"],
                                                          "output_shape": [1, 8, 8, 6]}


@pytest.mark.parametrize("reader", [None, "Relu"])
def test_pack_of_four_dimensional_inputs_read_by_other_than_a_reshape_is_refused(run, reader):
    def build(g):
        b.data_input(g, "u", [1, 8, 8, 3])
        b.node(g, "p", "Pack", ["u", "u"], axis=1, N=2)
        if reader:
            b.node(g, "r", reader, ["p"])
    with pytest.raises(ValueError, match=r"^Pack node p stacks values of shape \[1, 8, 8, 3\] into 5 dimensions, "
                                         r"which a layer holds only when a Reshape reads it"):
        run(build_graph(build))


@pytest.mark.parametrize("shapes, axis", [([[2, 3], [2, 3]], 3), ([[2, 3], [2, 3]], -4),
                                          ([[2, 3], [2, 3, 4]], 0), ([[2, 3], [2, 4]], 0), ([[1, 8, 8, 3]] * 2, 4), ([[1, 8, 8, 3]] * 2, -1)])
def test_pack_refuses(run, shapes, axis):
    def build(g):
        b.data_input(g, "u", shapes[0])
        b.data_input(g, "v", shapes[1])
        b.node(g, "p", "Pack", ["u", "v"], axis=axis, N=2)
    graph = shape_failure(run, build, "p")
    assert graph.has_edge("u", "p") and graph.has_edge("v", "p")


# ---- Unpack and Split: consumers of output k get output k ------------------------

def test_unpack_outputs_reach_their_consumers(run):
    g = b.graph()
    b.data_input(g, "x", [2, 3, 4])
    b.node(g, "u", "Unpack", ["x"], num=3, axis=-2)
    b.node(g, "a", "Sub", ["u:2", "u"], [[2, 4]])
    _, graph, _, outputs = run(g)
    for i, name in enumerate(["u", "u:1", "u:2"]):
        # The slice keeps the axis as 1, the reshape behind it drops it.
        assert graph.nodes[f"u_slice{i}"] == {"op": "slice", "input": "x", "axes": [1], "begin": [i], "end": [i + 1],
                                              "output_shape": [2, 1, 4]}
        assert graph.nodes[name] == {"op": "reshape", "input": f"u_slice{i}", "shape": [2, 4], "output_shape": [2, 4],
                                     "maintain_format": False}
    assert graph.nodes["a"]["x"] == "u:2" and graph.nodes["a"]["y"] == "u" and graph.has_edge("u:2", "a")
    assert outputs == ["a"]


@pytest.mark.parametrize("num, axis", [(5, 1), (3, 3), (2, 0)])
def test_unpack_refuses(run, num, axis):
    def build(g):
        b.data_input(g, "x", [4, 3])
        b.node(g, "u", "Unpack", ["x"], num=num, axis=axis)
    shape_failure(run, build, "u")


@pytest.mark.parametrize("shape, axis, num", [([1, 8, 6], 2, 3), ([2, 6, 4], 1, 2), ([2, 6, 4], -2, 3),
                                              ([3, 4], 0, 1)])
def test_split(run, shape, axis, num):
    g = b.graph()
    b.data_input(g, "v", shape)
    b.const(g, "ax", np.array([axis], np.int32))
    b.node(g, "s", "Split", ["ax", "v"], num_split=num)
    b.node(g, "last", "Relu", [f"s:{num - 1}"])
    _, graph, _, _ = run(g)
    parts = np.split(np.arange(np.prod(shape)).reshape(shape), num, axis)
    a = axis % len(shape)
    for i, part in enumerate(parts):
        rec = graph.nodes["s" if i == 0 else f"s:{i}"]
        want_begin = [0] * len(shape)
        want_begin[a] = i * part.shape[a]
        assert rec["begin"] == want_begin and rec["output_shape"] == list(part.shape)
        assert [e - bg for bg, e in zip(rec["begin"], rec["end"])] == list(part.shape)
    assert graph.nodes["last"]["x"] == ("s" if num == 1 else f"s:{num - 1}")
    assert "ax" not in graph


@pytest.mark.parametrize("axis, num", [(3, 2), (1, 4), (1, 0), (1, -2), (-4, 1)])
def test_split_refuses(run, axis, num):
    def build(g):
        b.data_input(g, "v", [2, 10, 4])
        b.const(g, "ax", np.array([axis], np.int32))
        b.node(g, "s", "Split", ["ax", "v"], num_split=num)
    shape_failure(run, build, "s")


# ---- Reshape, Squeeze, ExpandDims ------------------------------------------------

@pytest.mark.parametrize("in_shape, ir_shape, out", [
    ([1, 10], [-1, 10], [1, 10]), ([1, 7, 7, 64], [-1, 3136], [1, 3136]), ([], [1], [1]),
    ([1, 6, 4], [1, -1], [1, 24]), ([4, 10], [-1, 10], [4, 10]),  # one open size keeps the element count
])
def test_reshape(run, in_shape, ir_shape, out):
    def build(g):
        b.data_input(g, "x", in_shape)
        b.const(g, "shape", np.array(ir_shape, np.int32))
        b.node(g, "r", "Reshape", ["x", "shape"], [ir_shape])
    graph, rec = one(run, build, "r")
    assert rec == {"op": "reshape", "input": "x", "shape": out, "output_shape": out, "maintain_format": False,
                   "datatype": F32}
    assert "shape" not in graph


@pytest.mark.parametrize("in_shape, attrs, inputs, recorded, out", [
    # MMdnn's Keras front end: [-1] and the layer's target shape; Reshape((-1, 4)) gives two -1, the first the batch
    ([1, 4, 6], {"shape": [-1, 6, 4]}, [], [-1, 6, 4], [1, 6, 4]),
    ([1, 4, 6], {"shape": [-1, -1, 4]}, [], [-1, 6, 4], [1, 6, 4]),
    ([1, 4, 6], {"shape": [-1, -1, 4]}, [], None, [1, 6, 4]),
    ([2, 4, 6], {"shape": [-1, 6, 4]}, [], [-1, 6, 4], [2, 6, 4]),
    ([1, 4, 6], {"shape": [1, 24]}, [[1, 24]], [-1, 24], [1, 24]),  # a shape input that says the same
    ([1, 4, 6], {}, [[4, -1]], [4, 6], [4, 6]),
])
def test_reshape_follows_its_shape_attribute(run, in_shape, attrs, inputs, recorded, out):
    def build(g):
        b.data_input(g, "x", in_shape)
        for k, given in enumerate(inputs):
            b.const(g, f"s{k}", np.array(given, np.int32))
        b.node(g, "r", "Reshape", ["x"] + [f"s{k}" for k in range(len(inputs))],
               None if recorded is None else [recorded], **attrs)
    graph, rec = one(run, build, "r")
    assert rec["shape"] == rec["output_shape"] == out and "s0" not in graph
    x = np.arange(np.prod(in_shape), dtype=np.float32).reshape(in_shape)
    np.testing.assert_array_equal(bxn_eval.evaluate(convert_graph(graph), {"x": x})["r"], x.reshape(out))


@pytest.mark.parametrize("attrs, inputs, recorded, match", [
    # as many elements as the record, other sizes: the file would follow the one it read
    ({"shape": [-1, 6, 4]}, [], [-1, 4, 6], r"its shape attribute \[-1, 6, 4\] gives the shape \[1, 6, 4\], but the "
                                            r"IR records \[-1, 4, 6\]"),
    ({}, [[6, 4]], [4, 6], r"its shape input s0 \[6, 4\] gives the shape \[6, 4\], but the IR records \[4, 6\]"),
    ({"shape": [24]}, [[1, 24]], [24], r"its shape attribute \[24\] differs from its shape input s0 \[1, 24\]"),
    ({"shape": [-1, -1, -1]}, [], [1, 4, 6],
     r"its shape attribute \[-1, -1, -1\] is no shape a reshape of its input \[1, 4, 6\] can take"),
    ({"shape": [-2, 12]}, [], [2, 12], r"its shape attribute \[-2, 12\] is no shape a reshape"),
])
def test_reshape_refuses_a_shape_that_disagrees(run, attrs, inputs, recorded, match):
    g = b.graph()
    b.data_input(g, "x", [1, 4, 6])
    for k, given in enumerate(inputs):
        b.const(g, f"s{k}", np.array(given, np.int32))
    b.node(g, "r", "Reshape", ["x"] + [f"s{k}" for k in range(len(inputs))], [recorded], **attrs)
    with pytest.raises(ValueError, match="^Reshape node r: " + match):
        run(g)


def convert_graph(graph):
    from kestrava_bxn.convert import ModelGraph
    from kestrava_bxn.gastrel import KestravaExporter

    return KestravaExporter(ModelGraph(graph, ["x"], ["r"]), "m").run()


def test_reshape_refuses_a_different_element_count(run, capsys):
    def build(g):
        b.data_input(g, "x", [4, 10])
        b.node(g, "r", "Reshape", ["x"], [[5, 10]])
    graph = shape_failure(run, build, "r")
    assert graph.has_edge("x", "r")
    assert "Invalid reshape, number of elements in reshape does not match original shape" in capsys.readouterr().out


@pytest.mark.parametrize("shape, dims", [
    ([1, 1, 1, 256], None), ([1, 1, 1, 256], [1, 2]), ([1, 5, 1], [0, 0]), ([1, 5, 1], [2, 0]), ([1, 3, 1], []),
    ([1, 1], None), ([], None), ([1, 5, 1], [-1]), ([1, 5, 1], [-3, 2]),
])
@pytest.mark.parametrize("key", ["squeeze_dims", "axes"])  # TensorFlow's, MMdnn's TensorFlow front end's
def test_squeeze(run, shape, dims, key):
    def build(g):
        b.data_input(g, "x", shape)
        kw = {} if dims is None else {key: dims}
        b.node(g, "s", "Squeeze", ["x"], **kw)
    _, rec = one(run, build, "s")
    want = list(np.squeeze(np.zeros(shape), axis=tuple(set(dims)) if dims else None).shape)
    assert rec["op"] == "reshape" and rec["output_shape"] == rec["shape"] == want


def test_squeeze_with_both_lists(run):
    def build(g):
        b.data_input(g, "x", [1, 5, 1])
        b.node(g, "s", "Squeeze", ["x"], squeeze_dims=[0], axes=[-3])
    assert one(run, build, "s")[1]["shape"] == [5, 1]
    g = b.graph()
    b.data_input(g, "x", [1, 5, 1])
    b.node(g, "s", "Squeeze", ["x"], squeeze_dims=[0], axes=[2])
    with pytest.raises(ValueError, match=r"^Squeeze node s: its squeeze_dims \[0\] and axes \[2\] name different "):
        run(g)


def test_squeeze_refuses(run):
    g = b.graph()
    b.data_input(g, "x", [2, 3])
    b.node(g, "s", "Squeeze", ["x"], squeeze_dims=[0])
    with pytest.raises(AssertionError, match="Cannot select an axis to squeeze which has size not equal to one"):
        run(g)

    def build(g):
        b.data_input(g, "x", [1, 3])
        b.node(g, "s", "Squeeze", ["x"], squeeze_dims=[2])
    shape_failure(run, build, "s")


@pytest.mark.parametrize("shape, axis", [([3, 10], a) for a in (0, -3, 1, -2, 2, -1)] + [([], 0), ([], -1)] +
                         [([3, 10], np.array([1, 5], np.int32)), ([3, 10], np.array([1.0], np.float32))])
def test_expand_dims(run, shape, axis):
    def build(g):
        b.data_input(g, "x", shape)
        b.const(g, "ax", np.atleast_1d(axis))
        b.node(g, "e", "ExpandDims", ["x", "ax"])
    _, rec = one(run, build, "e")
    want = list(np.expand_dims(np.zeros(shape), int(np.atleast_1d(axis)[0])).shape)
    assert rec == {"op": "reshape", "input": "x", "shape": want, "output_shape": want, "maintain_format": True,
                   "datatype": F32}


def test_expand_dims_refuses(run, capsys):
    def build(g):
        b.data_input(g, "x", [3, 10])
        b.const(g, "ax", np.array([3], np.int32))
        b.node(g, "e", "ExpandDims", ["x", "ax"])
    shape_failure(run, build, "e")
    assert "Invalid axis in Expand Dims" in capsys.readouterr().out


# ---- Slice and StridedSlice ------------------------------------------------------

@pytest.mark.parametrize("shape, begin, size", [
    ([1, 10, 10, 3], [0, 2, 3, 0], [1, 5, 4, 3]), ([1, 10, 10, 3], [0, 2, 0, 1], [1, -1, 4, -1]),
    ([6, 5], [2, 0], [3, 4]), ([1, 10, 10, 3], [0, 2], [1, 3]),
])
def test_slice(run, shape, begin, size):
    def build(g):
        b.data_input(g, "x", shape)
        b.const(g, "bg", np.array(begin, np.int32), dims=[len(begin)])
        b.const(g, "sz", np.array(size, np.float32), dims=[len(size)])
        b.node(g, "s", "Slice", ["x", "bg", "sz"])
    graph, rec = one(run, build, "s")
    index = tuple(slice(bg, None if sz == -1 else bg + sz) for bg, sz in zip(begin, size))
    cut = np.zeros(shape)[index]
    assert rec["output_shape"] == list(cut.shape)  # axes after the listed ones stay whole
    assert rec["axes"] == list(range(len(begin))) and rec["begin"] == begin
    assert np.zeros(shape)[tuple(slice(bg, e) for bg, e in zip(rec["begin"], rec["end"]))].shape == cut.shape
    assert "bg" not in graph and "sz" not in graph


@pytest.mark.parametrize("begin, size", [([0] * 5, [1] * 5), ([0, 8], [1, 5]), ([-1], [1]), ([0, 0], [1])])
def test_slice_refuses(run, begin, size):
    def build(g):
        b.data_input(g, "x", [1, 10, 10, 3])
        b.const(g, "bg", np.array(begin, np.int32))
        b.const(g, "sz", np.array(size, np.int32))
        b.node(g, "s", "Slice", ["x", "bg", "sz"])
    shape_failure(run, build, "s")


SS = [  # begin, end, masks (begin, end, shrink), the same cut in Python
    ([0, 1, 0, 0], [0, 3, 0, 0], (13, 13, 0), np.s_[:, 1:3, :, :]),
    ([0, -1, 0, 0], [0, 0, 0, 0], (13, 13, 2), np.s_[:, -1, :, :]),
    ([0, 2], [1, 100], (0, 0, 0), np.s_[0:1, 2:100]),
    ([0, -4], [1, -1], (0, 0, 1), np.s_[0, -4:-1]),
    ([0, 0, 0, 1], [1, 5, 7, 2], (0, 0, 8), np.s_[0:1, 0:5, 0:7, 1]),
    ([0, 0], [0, 0], (3, 3, 0), np.s_[:, :]),
]


@pytest.mark.parametrize("begin, end, masks, cut", SS)
def test_strided_slice_follows_tensorflow(run, begin, end, masks, cut):
    shape = [1, 5, 7, 3]

    def build(g):
        b.data_input(g, "x", shape)
        b.const(g, "bg", np.array(begin, np.int32))
        b.const(g, "en", np.array(end, np.int32))
        b.const(g, "st", np.ones(len(begin), np.int32))
        b.node(g, "s", "StridedSlice", ["x", "bg", "en", "st"], begin_mask=masks[0], end_mask=masks[1],
               shrink_axis_mask=masks[2])
    graph, rec = one(run, build, "s")
    want = list(np.zeros(shape)[cut].shape)
    assert rec["output_shape"] == (want or [1])
    if masks[2]:
        assert rec["op"] == "reshape" and rec["input"] == "s_slice"
    assert not {"bg", "en", "st"} & set(graph.nodes)


def test_strided_slice_refusals(run):
    def build(strides=(1, 1), begin=(0, 0), end=(1, 1), **kw):
        def f(g):
            b.data_input(g, "x", [2, 3])
            b.const(g, "bg", np.array(begin, np.int32))
            b.const(g, "en", np.array(end, np.int32))
            b.const(g, "st", np.array(strides, np.int32))
            b.node(g, "s", "StridedSlice", ["x", "bg", "en", "st"], **kw)
        return f
    g = b.graph()
    build(strides=(1, 2))(g)
    with pytest.raises(AssertionError, match="stride that is not one"):
        run(g)
    for kw in ({"ellipsis_mask": 1}, {"new_axis_mask": 2}):
        g = b.graph()
        build(**kw)(g)
        with pytest.raises(ValueError, match="ellipsis_mask or new_axis_mask"):
            run(g)
    shape_failure(run, build(begin=(0, 0, 0), end=(1, 1, 1), strides=(1, 1, 1)), "s")
    shape_failure(run, build(begin=(0, 2), end=(1, 1)), "s")  # empty
    shape_failure(run, build(begin=(0, 3), end=(1, 4), shrink_axis_mask=2), "s")


# ---- Fill -------------------------------------------------------------------------

def test_fill_from_a_constant_and_from_a_folded_shape(run):
    g = b.graph()
    b.data_input(g, "x", [1, 4, 6])
    b.node(g, "shp", "Shape", ["x"])
    b.const(g, "b1", np.array([1], np.int32))
    b.const(g, "e1", np.array([3], np.int32))
    b.const(g, "one", np.array([1], np.int32))
    b.node(g, "hw", "StridedSlice", ["shp", "b1", "e1", "one"])
    b.node(g, "val", "Const", shapes=[[]], value=b.tensor([7], [], b.INT32))
    b.node(g, "f", "Fill", ["hw", "val"])
    b.node(g, "dims2", "Const", value=b.tensor([2, 3], [2], b.INT32))
    b.node(g, "v2", "Const", value=b.tensor([1.5], [], b.FLOAT32))
    b.node(g, "f2", "Fill", ["dims2", "v2"])
    b.node(g, "y", "Add", ["f", "x"], [[1, 4, 6]])
    b.node(g, "z", "Mul", ["f2", "f2"], [[2, 3]])
    _, graph, _, outputs = run(g)
    f = graph.nodes["f"]
    assert f["output_shape"] == f["shape"] == [4, 6] and f["dtype"] == np.int32
    assert f["np_tensor"].dtype == np.float32 and (f["np_tensor"] == 7).all()
    assert graph.nodes["f2"]["np_tensor"].tolist() == [[1.5] * 3] * 2
    assert graph.in_degree("f") == 0 and not {"hw", "val", "shp", "dims2", "v2"} & set(graph.nodes)
    assert "x" in graph and outputs == ["y", "z"]


def test_fill_keeps_producers_that_others_still_need(run):
    g = b.graph()
    b.data_input(g, "x", [2, 3])
    b.node(g, "shp", "Shape", ["x"])
    b.node(g, "val", "Const", shapes=[[1]], value=b.tensor([0.5], [1], b.FLOAT32))
    b.node(g, "f", "Fill", ["shp", "val"])
    b.node(g, "keep", "Add", ["val", "x"], [[2, 3]])
    b.node(g, "y", "Mul", ["f", "keep"], [[2, 3]])
    _, graph, _, _ = run(g)
    assert graph.nodes["f"]["output_shape"] == [2, 3]
    assert "val" in graph and graph.has_edge("val", "keep") and "shp" not in graph


def test_fill_dims_from_plugin_records(run):
    class Plugin:
        def __init__(self, imp):
            self.imp = imp

        def import_Dims(self, node):
            self.imp.nxgraph.add_node(node.name, op="stack", output_shape=[2], _values=[
                {"op": "constant", "np_tensor": np.array([3.9])},
                {"op": "shape_of", "output_shape": [2, 9]}])

    g = b.graph()
    b.node(g, "d", "Dims")
    b.node(g, "val", "Const", value=b.tensor([2.0], [], b.FLOAT32))
    b.node(g, "f", "Fill", ["d", "val"])
    b.node(g, "y", "Neg", ["f"])
    _, graph, _, _ = run(g, user_ops=[type("S", (), {"MMdnnImporter": Plugin})()])
    assert graph.nodes["f"]["output_shape"] == [3, 2]


# ---- whole graphs through the writer -----------------------------------------------

def test_shape_graph_computes_what_numpy_computes(run):
    g = b.graph()
    b.data_input(g, "x", [-1, 6, 4])
    b.const(g, "ax", np.array(1, np.int32), dims=[])
    b.node(g, "s", "Split", ["ax", "x"], num_split=3)
    b.node(g, "a", "Add", ["s:1", "s:2"], [[-1, 2, 4]])
    b.const(g, "perm", [0, 2, 1])
    b.node(g, "t", "Transpose", ["a", "perm"])
    b.node(g, "t0", "Transpose", ["s:0", "perm"])
    b.node(g, "p", "Pack", ["t", "t0"], axis=3, N=2)
    b.node(g, "ps", "Squeeze", ["p"], squeeze_dims=[0])
    b.const(g, "bg", [0, 1, 0])
    b.const(g, "en", [0, 3, 0])
    b.const(g, "st", [1, 1, 1])
    b.node(g, "ss", "StridedSlice", ["x", "bg", "en", "st"], begin_mask=5, end_mask=5)
    b.node(g, "c", "Concat", ["ss", "ss"], [[-1, 2, 8]], axis=-1)
    b.node(g, "u", "Unpack", ["c"], num=2, axis=1)
    b.const(g, "e_ax", np.array([0], np.int32))
    b.node(g, "m", "Mul", ["u:1", "u"], [[-1, 8]])
    b.node(g, "me", "ExpandDims", ["m", "e_ax"])
    b.const(g, "sb", [0, 0, 2])
    b.const(g, "sz", [-1, 1, 5])
    b.node(g, "sl", "Slice", ["me", "sb", "sz"])
    imp, graph, inputs, outputs = run(g)
    x = np.random.default_rng(2).normal(size=(1, 6, 4)).astype(np.float32)
    got = bxn_eval.evaluate(b.convert(graph, inputs, outputs), {"x": x})
    s = np.split(x, 3, axis=1)
    t = (s[1] + s[2]).transpose(0, 2, 1)
    c = np.concatenate([x[:, 1:3]] * 2, -1)
    m = c[:, 1] * c[:, 0]
    assert set(outputs) == {"ps", "sl"}
    np.testing.assert_allclose(got["sl"], np.expand_dims(m, 0)[:, :, 2:7], rtol=1e-6)
    np.testing.assert_allclose(got["ps"], np.stack([t, s[0].transpose(0, 2, 1)], 3)[0], rtol=1e-6)
