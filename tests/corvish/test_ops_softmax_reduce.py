"""Softmax, Log_softmax, AddN, the reductions, and the element-wise mends of
Square and Leaky_relu: the nodes they add and the converted values."""
import numpy as np
import pytest

import irbuild as b
from kestrava.lumo.errors import ShapePropagationError
from opsbuild import f32, run

F32 = np.dtype("float32")  # the element type of graph outputs


def one_input(op, in_shape, out_shape=None, **attrs):
    g = b.graph()
    b.data_input(g, "x", list(in_shape))
    b.node(g, "y", op, ["x"], shapes=[list(out_shape or in_shape)], **attrs)
    return g


def softmax(x, axis):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


@pytest.mark.parametrize("in_shape,attrs,axis", [
    ((1, 1001), {}, 1),
    ((1, 7, 7, 10), {}, 3),  # the channel-last IR normalises the last axis, as TensorFlow and Keras do
    ((2, 5, 3), {"axis": 1}, 1),
    ((2, 5, 3), {"axis": -2}, 1),
])
def test_softmax(tmp_path, in_shape, attrs, axis):
    m = run(tmp_path, one_input("Softmax", in_shape, **attrs))
    assert dict(m["y"]) == {"op": "softmax", "x": "x", "output_shape": list(in_shape), "axes": [axis],
                       "datatype": F32}
    x = f32(*in_shape).astype(np.float64)
    np.testing.assert_allclose(m.evaluate({"x": x})["y"], softmax(x, axis), rtol=1e-6)


def test_log_softmax_is_what_its_consumers_read(tmp_path):
    g = one_input("Log_softmax", (2, 10))
    b.node(g, "z", "Relu", ["y"], shapes=[[2, 10]])
    b.node(g, "n", "Neg", ["y"], shapes=[[2, 10]])
    m = run(tmp_path, g)
    assert dict(m["y_softmax"]) == {"op": "softmax", "x": "x", "output_shape": [2, 10], "axes": [1]}
    assert dict(m["y"]) == {"op": "log", "x": "y_softmax", "output_shape": [2, 10]}
    assert m["z"]["x"] == "y" and m["n"]["x"] == "y"
    x = f32(2, 10).astype(np.float64)
    # The model's output is the log-softmax itself.
    g2 = one_input("Log_softmax", (2, 10))
    m2 = run(tmp_path, g2, name="m2")
    assert m2.outputs == ["y"]
    np.testing.assert_allclose(m2.evaluate({"x": x})["y"], np.log(softmax(x, 1)), rtol=1e-6)


def add_n_model(refs, shapes):
    g = b.graph()
    for name, shape in shapes.items():
        b.data_input(g, name, shape)
    b.node(g, "s", "AddN", refs, shapes=[shapes[refs[0]]] if refs else None)
    return g


@pytest.mark.parametrize("refs", [["a", "b"], ["a", "b", "c"], ["a", "a"], ["a"], ["a", "b", "c", "a"]])
def test_add_n_sums_its_inputs(tmp_path, refs):
    shape = [1, 4, 4, 3]
    m = run(tmp_path, add_n_model(refs, {k: shape for k in sorted(set(refs))}))
    assert m["s"]["output_shape"] == shape
    values = {k: f32(*shape, seed=i) for i, k in enumerate("abc")}
    inputs = {k: values[k] for k in m.inputs}
    np.testing.assert_allclose(m.evaluate(inputs)["s"], sum(values[r].astype(np.float64) for r in refs), rtol=1e-6)


def test_add_n_reads_through_identities(tmp_path):
    g = b.graph()
    b.data_input(g, "a", [2, 3])
    b.data_input(g, "b0", [2, 3])
    b.node(g, "s", "AddN", ["a", "b"], shapes=[[2, 3]])
    b.node(g, "b", "Identity", ["b0"], shapes=[[2, 3]])  # after its consumer in IR order
    m = run(tmp_path, g)
    assert (m["s"]["op"], m["s"]["x"], m["s"]["y"]) == ("add", "a", "b0")


# ---------------------------------------------------------------------------
# Reductions


def reduce_model(op, in_shape, axes, **attrs):
    g = b.graph()
    b.data_input(g, "x", list(in_shape))
    b.const(g, "axes", np.array(axes, np.int32))
    b.node(g, "r", op, ["x", "axes"], **attrs)
    return g


NUMPY = {"Mean": np.mean, "Max": np.max, "Min": np.min, "Sum": np.sum, "Prod": np.prod}


@pytest.mark.parametrize("op,in_shape,axes,keep,node_op,out", [
    ("Mean", (1, 7, 7, 8), [1, 2], True, "avg_pool", [1, 1, 1, 8]),
    ("Mean", (1, 7, 7, 8), [1, 2], False, "avg_pool", [1, 8]),
    ("Max", (2, 5, 5, 3), [-3, -2], False, "max_pool", [2, 3]),
    ("Mean", (1, 5, 5, 3), [2, 1], True, "avg_pool", [1, 1, 1, 3]),
    ("Sum", (1, 5, 5, 3), [1, 2], False, "sum_reduce", [1, 3]),
    ("Min", (1, 5, 5, 3), [1, 2], True, "min_reduce", [1, 1, 1, 3]),
    ("Mean", (1, 4, 4, 3), [1, 2, 3], False, "mean_reduce", [1]),
    ("Mean", (1, 4, 4, 3), [0, 1, 2, 3], False, "mean_reduce", []),  # a scalar, as TensorFlow's
    ("Prod", (2, 3, 4), [1, -3], False, "prod_reduce", [4]),  # -rank is the first axis
    ("Sum", (2, 3, 4, 5), [3], False, "sum_reduce", [2, 3, 4]),  # one axis of four dropped
    ("Mean", (4, 6), [1], False, "mean_reduce", [4]),
    ("Max", (2, 6, 7), [1, 2], False, "max_reduce", [2]),  # no pool over a 3-D input
    ("Sum", (5,), [0], False, "sum_reduce", []),
])
def test_reductions(tmp_path, op, in_shape, axes, keep, node_op, out):
    m = run(tmp_path, reduce_model(op, in_shape, axes, keep_dims=keep))
    norm = sorted({a % len(in_shape) for a in axes})
    kept = [1 if i in norm else s for i, s in enumerate(in_shape)]
    pooled = node_op.endswith("_pool")
    # A reduction has the shape the operation defines; a pool keeps four
    # dimensions and is followed by a reshape when the reduction drops them.
    reduce_name = "r_" + op.lower() if pooled and not keep else "r"
    node = m[reduce_name]
    assert node["op"] == node_op and node["output_shape"] == (kept if pooled else out)
    if pooled:
        assert (node["size"], node["stride"]) == ([1, in_shape[1], in_shape[2], 1], [1, 1, 1, 1])
    else:
        assert node["axes"] == norm
    if reduce_name != "r":
        assert dict(m["r"]) == {"op": "reshape", "input": reduce_name, "shape": out, "output_shape": out,
                                "maintain_format": False, "datatype": F32}
    assert "axes" not in m
    x = f32(*in_shape, seed=1).astype(np.float64)
    expected = NUMPY[op](x, axis=tuple(norm), keepdims=keep) if norm else x
    np.testing.assert_allclose(m.evaluate({"x": x})["r"], expected.reshape(out), rtol=1e-5)


def test_keepdims_spelling(tmp_path):
    m = run(tmp_path, reduce_model("Sum", (2, 3, 4), [1], keepdims=True))
    assert m["r"]["output_shape"] == [2, 1, 4]


# Max and Min come two ways: the reduction (a tensor and a constant of
# integer axes, as above) and the element-wise maximum or minimum of tensors
# (Caffe's Eltwise MAX), which no bxn layer computes.
@pytest.mark.parametrize("op,word", [("Max", "maximum"), ("Min", "minimum")])
@pytest.mark.parametrize("second,shown", [
    ("tensor", "2 tensors (x, z)"),
    ("three", "3 tensors (x, z, w)"),
    ("real constant", "2 tensors (x, k)"),  # axes are integers: this is the other operand
])
def test_element_wise_max_and_min_are_refused_naming_the_node(tmp_path, op, word, second, shown):
    g = b.graph()
    for name in "xzw":
        b.data_input(g, name, [1, 4, 4, 3])
    b.const(g, "k", np.zeros((1, 1, 1, 3), np.float32))
    inputs = {"tensor": ["x", "z"], "three": ["x", "z", "w"], "real constant": ["x", "k"]}[second]
    b.node(g, "mx", op, inputs, [[1, 4, 4, 3]])
    with pytest.raises(ValueError) as e:
        run(tmp_path, g)
    assert str(e.value) == (f"{op} node mx takes the element-wise {word} of {shown}, which no bxn layer computes "
                            "(only the reduction over constant axes converts)")


@pytest.mark.parametrize("op", ["Max", "Sum", "Mean", "Prod", "Min"])
def test_reductions_without_constant_axes_are_refused_naming_the_node(tmp_path, op):
    g = b.graph()
    b.data_input(g, "x", [1, 4, 4, 3])
    b.node(g, "r", op, ["x"], [[1, 3]])
    with pytest.raises(ValueError, match=f"^{op} node r has no axes input \\(input 1\\): the reduced axes must be "):
        run(tmp_path, g)
    if op not in ("Max", "Min"):
        g = b.graph()
        b.data_input(g, "x", [1, 4, 4, 3])
        b.data_input(g, "a", [2])
        b.node(g, "r", op, ["x", "a"], [[1, 3]])
        with pytest.raises(ValueError, match=f"^{op} node r: its axes input a is no constant; its values must be "):
            run(tmp_path, g)


@pytest.mark.parametrize("axes", [[1, 1], [4], [-5]])
def test_bad_axes_are_a_shape_failure(tmp_path, axes):
    with pytest.raises(ShapePropagationError) as e:
        run(tmp_path, reduce_model("Sum", (2, 3, 4, 5), axes))
    assert e.value.node_name == "r" and list(e.value.graph.predecessors("r")) == ["x"]
    assert "axes" in e.value.graph


# ---------------------------------------------------------------------------
# Element-wise operations whose meaning the import used to change


def test_square_is_a_square(tmp_path):
    m = run(tmp_path, one_input("Square", (2, 3)))
    assert m["y"]["op"] == "sqr"
    x = f32(2, 3).astype(np.float64)
    np.testing.assert_allclose(m.evaluate({"x": x})["y"], x * x, rtol=1e-6)


@pytest.mark.parametrize("attrs,alpha", [({}, 0.2), ({"alpha": 0.1}, 0.1)])
def test_leaky_relu_slope(tmp_path, attrs, alpha):
    m = run(tmp_path, one_input("Leaky_relu", (2, 8), **attrs))
    assert m["y"]["alpha"] == pytest.approx(alpha)
    x = f32(2, 8).astype(np.float64)
    np.testing.assert_allclose(m.evaluate({"x": x})["y"], np.where(x >= 0, x, alpha * x), rtol=1e-6)
