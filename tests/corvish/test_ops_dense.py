"""FullyConnected and MatMul: the nodes they add, and the values of the
converted layers against NumPy."""
import numpy as np
import pytest

import irbuild as b
from kestrava.lumo.errors import ShapePropagationError
from opsbuild import f32, run


def fc_model(in_shape, units=10, use_bias=True, out=None):
    g = b.graph()
    b.data_input(g, "x", list(in_shape))
    b.node(g, "fc", "FullyConnected", ["x"], shapes=[out or [-1, units]], units=units, use_bias=use_bias)
    return g


@pytest.mark.parametrize("in_shape,out", [
    ((1, 256), [-1, 10]),
    ((1, 7, 7, 4), [-1, 10]),
    ((3, 2, 2, 5), [-1, 10]),  # the batch is kept when the input is flattened
])
def test_fully_connected_computes_x_times_weights_plus_bias(tmp_path, in_shape, out):
    width = int(np.prod(in_shape[1:]))
    w = {"fc": {"weights": f32(width, 10, seed=1), "bias": f32(10, seed=2)}}
    m = run(tmp_path, fc_model(in_shape, out=out), w)
    flat = len(in_shape) > 2
    assert m["fc_mul"]["A"] == ("fc_reshape" if flat else "x")
    if flat:
        assert m["fc_reshape"]["shape"] == m["fc_reshape"]["output_shape"] == [in_shape[0], width]
    assert m["fc_mul"]["output_shape"] == m["fc"]["output_shape"] == [in_shape[0], 10]
    assert (m["fc"]["op"], m["fc"]["x"], m["fc"]["y"]) == ("add", "fc_mul", "fc_bias")
    x = f32(*in_shape, seed=3)
    expected = x.reshape(in_shape[0], -1).astype(np.float64) @ w["fc"]["weights"] + w["fc"]["bias"]
    np.testing.assert_allclose(m.evaluate({"x": x})["fc"], expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("use_bias,weights,bias", [
    (True, None, np.zeros(10)),  # no weight file: a placeholder matrix and a zero bias
    (False, {"fc": {"weights": np.ones((256, 10), np.float32), "bias": np.ones(10)}}, np.zeros(10)),
    (True, {"fc": {"weights": np.ones((256, 10), np.float32), "bias": np.arange(10.0)}}, np.arange(10.0)),
])
def test_fully_connected_bias(tmp_path, use_bias, weights, bias):
    m = run(tmp_path, fc_model((1, 256), use_bias=use_bias), weights)
    np.testing.assert_array_equal(m["fc_bias"]["np_tensor"], bias)
    matrix = m["fc_b"]["np_tensor"]
    if weights is None:
        assert matrix.shape == (256, 10) and ((matrix >= 0) & (matrix < 1)).all()
    else:
        np.testing.assert_array_equal(matrix, weights["fc"]["weights"])


def test_fully_connected_placeholder_fits_a_flattened_input(tmp_path):
    m = run(tmp_path, fc_model((1, 7, 7, 64)))
    assert m["fc_b"]["np_tensor"].shape == (3136, 10)
    assert len(m.convert()) > 0


@pytest.mark.parametrize("weights,error,match", [
    ({"fc": {"weights": np.zeros((255, 10)), "bias": np.zeros(10)}}, ValueError,
     r"weight matrix has shape \[255, 10\], but the input \[1, 256\] gives rows of 256"),
    ({"fc": {"weights": np.zeros((256, 10)), "bias": np.zeros(9)}}, ValueError,
     r"the bias of shape \[9\] is not one value per unit \(10\)"),
    ({"fc": {"weights": np.zeros((256, 10)), "bias": np.zeros((2, 5))}}, ValueError,
     r"the bias of shape \[2, 5\] is not one value per unit \(10\)"),
    ({"fc": {"weights": np.zeros((256, 10))}}, ValueError, r"^IR node fc has no 'bias' array in the weight file "),
    ({"other": {}}, ValueError, r"^IR node fc has no entry in the weight file "),
])
def test_fully_connected_weights_that_do_not_fit(tmp_path, weights, error, match):
    with pytest.raises(error, match=match):
        run(tmp_path, fc_model((1, 256)), weights)


def matmul_model(a_shape, b_shape, b_const=True, **flags):
    g = b.graph()
    b.data_input(g, "a", list(a_shape))
    if b_const:
        b.const(g, "w", f32(*b_shape, seed=4))
    else:
        b.data_input(g, "w", list(b_shape))
    b.node(g, "mm", "MatMul", ["a", "w"], **flags)
    return g


@pytest.mark.parametrize("a_shape,b_shape,flags,b_const,out", [
    ((1, 256), (256, 10), {}, True, [1, 10]),
    ((1, 256), (10, 256), {"transpose_b": True}, True, [1, 10]),
    ((1, 256), (10, 256), {"transpose_b": True}, False, [1, 10]),
    ((256, 1), (256, 10), {"transpose_a": True}, True, [1, 10]),
    ((3, 4), (5, 4), {"transpose_a": False, "transpose_b": True}, False, [3, 5]),
    ((2, 3, 4), (2, 4, 5), {}, False, [2, 3, 5]),  # a batch of products
    ((2, 3, 4), (4, 5), {}, True, [2, 3, 5]),
])
def test_matmul_computes_numpy_matmul(tmp_path, a_shape, b_shape, flags, b_const, out):
    m = run(tmp_path, matmul_model(a_shape, b_shape, b_const, **flags))
    mm = m["mm"]
    ta, tb = flags.get("transpose_a", False), flags.get("transpose_b", False)
    # A constant B taken transposed is transposed at import; the flags are the texts the writer reads.
    stored_tb = tb and not b_const
    assert (mm["transposeA"], mm["transposeB"], mm["output_shape"]) == (str(ta), str(stored_tb), out)
    if tb and b_const:
        assert mm["B"] == "w_transposed" and m["w_transposed"]["shape"] == list(b_shape[::-1])
    a = f32(*a_shape, seed=5).astype(np.float64)
    bm = f32(*b_shape, seed=4).astype(np.float64)
    inputs = {"a": a} if b_const else {"a": a, "w": bm}
    expected = np.matmul(a.swapaxes(-1, -2) if ta else a, bm.swapaxes(-1, -2) if tb else bm)
    np.testing.assert_allclose(m.evaluate(inputs)["mm"], expected, rtol=1e-5, atol=1e-5)


def test_transposed_constant_leaves_other_readers_alone(tmp_path):
    g = b.graph()
    b.data_input(g, "a", [1, 4])
    b.const(g, "w", f32(3, 4, seed=4))
    b.node(g, "mm", "MatMul", ["a", "w"], shapes=[[1, 3]], transpose_b=True)
    b.node(g, "mm2", "MatMul", ["a", "w"], shapes=[[1, 3]], transpose_b=True)
    b.data_input(g, "c", [3, 4])
    b.node(g, "sum", "Add", ["c", "w"], shapes=[[3, 4]])
    m = run(tmp_path, g)
    assert m["w"]["output_shape"] == [3, 4] and m["mm"]["B"] == m["mm2"]["B"] == "w_transposed"
    a, c = f32(1, 4, seed=1), f32(3, 4, seed=2)
    out = m.evaluate({"a": a, "c": c})
    w = f32(3, 4, seed=4).astype(np.float64)
    np.testing.assert_allclose(out["mm"], a @ w.T, rtol=1e-5)
    np.testing.assert_allclose(out["mm2"], a @ w.T, rtol=1e-5)
    np.testing.assert_allclose(out["sum"], c + w, rtol=1e-6)


@pytest.mark.parametrize("a_shape,b_shape,flags,line", [
    ((1, 256), (128, 10), {}, "node_a shape[1, 256] node_b shape[128, 10]"),
    ((256,), (256, 10), {}, "node_a shape[256] node_b shape[256, 10]"),
    ((1, 64), (10, 32), {"transpose_b": True}, "node_a shape[1, 64] node_b shape[32, 10]"),
    ((2, 3, 4), (3, 4, 5), {}, "node_a shape[2, 3, 4] node_b shape[3, 4, 5]"),  # batches that do not broadcast
])
def test_matmul_shapes_that_do_not_fit(tmp_path, capsys, a_shape, b_shape, flags, line):
    with pytest.raises(ShapePropagationError) as e:
        run(tmp_path, matmul_model(a_shape, b_shape, **flags))
    assert e.value.node_name == "mm" and dict(e.value.graph.nodes["mm"]) == {}
    assert capsys.readouterr().out.splitlines()[:2] == [line, "False"]
