"""BatchNorm: its constants with and without a weight file, and the converted
layer's values against NumPy."""
import numpy as np
import pytest

import irbuild as b
from opsbuild import f32, run


def bn_model(in_shape, **attrs):
    g = b.graph()
    b.data_input(g, "x", list(in_shape))
    b.node(g, "bn", "BatchNorm", ["x"], shapes=[list(in_shape)], **attrs)
    return g


def entry(c, seed=0):
    r = np.random.default_rng(seed)
    return {"scale": r.uniform(0.5, 2, c).astype(np.float32), "bias": r.standard_normal(c).astype(np.float32),
            "mean": r.standard_normal(c).astype(np.float32), "var": r.uniform(0.1, 2, c).astype(np.float32)}


@pytest.mark.parametrize("in_shape,scale,bias", [
    ((1, 6, 6, 8), True, True),
    ((1, 6, 6, 8), False, True),
    ((1, 6, 6, 8), True, False),
    ((2, 16), True, True),  # after a dense layer: the channels are the last dimension
    ((1, 3, 4, 4, 5), True, True),
])
def test_batch_norm_computes_the_normalisation(tmp_path, in_shape, scale, bias):
    c = in_shape[-1]
    w = {"bn": entry(c)}
    m = run(tmp_path, bn_model(in_shape, scale=scale, bias=bias, epsilon=0.001, data_format=b"NHWC"), w)
    node = m["bn"]
    assert {k: node[k] for k in ("op", "input", "mean", "variance", "offset", "scale", "epsilon", "output_shape",
                                 "data_format")} == {
        "op": "batch_normalization", "input": "x", "mean": "bn_mean", "variance": "bn_var", "offset": "bn_offset",
        "scale": "bn_scale", "epsilon": "bn_eps", "output_shape": list(in_shape), "data_format": b"NHWC"}
    e = w["bn"]
    gamma = e["scale"] if scale else np.ones(c)
    beta = e["bias"] if bias else np.zeros(c)
    x = f32(*in_shape, seed=1).astype(np.float64)
    expected = (x - e["mean"]) / np.sqrt(e["var"].astype(np.float64) + np.float32(0.001)) * gamma + beta
    np.testing.assert_allclose(m.evaluate({"x": x})["bn"], expected, rtol=1e-5, atol=1e-5)


def test_placeholders_without_weight_file(tmp_path):
    m = run(tmp_path, bn_model((1, 8, 8, 32), scale=True, bias=True))
    np.testing.assert_array_equal(m["bn_scale"]["np_tensor"], np.ones(32))
    np.testing.assert_array_equal(m["bn_offset"]["np_tensor"], np.zeros(32))
    for key in ("bn_mean", "bn_var"):
        v = m[key]["np_tensor"]
        assert v.shape == (32,) and ((v >= 0) & (v < 1)).all()
    np.testing.assert_array_equal(m["bn_eps"]["np_tensor"], [0.0])
    assert m["bn"]["data_format"] == b""


@pytest.mark.parametrize("weights,error,match", [
    ({"other": entry(8)}, ValueError, "^IR node bn has no entry in the weight file "),
    ({"bn": {k: v for k, v in entry(8).items() if k != "var"}}, ValueError, "^IR node bn has no 'var' array in "),
    ({"bn": {**entry(8), "mean": np.zeros(7, np.float32)}}, ValueError,
     r"its mean of shape \[7\] is not one value per channel \(8\)"),
    ({"bn": {**entry(8), "var": np.ones((2, 4), np.float32)}}, ValueError,
     r"its var of shape \[2, 4\] is not one value per channel \(8\)"),
])
def test_weights_that_do_not_fit(tmp_path, weights, error, match):
    with pytest.raises(error, match=match):
        run(tmp_path, bn_model((1, 4, 4, 8), scale=True, bias=True), weights)


@pytest.mark.parametrize("in_shape, axis", [
    ((1, 5, 4, 3), 1), ((1, 5, 4, 3), -3), ((1, 5, 4, 3), 2), ((1, 5, 4, 3), -1), ((1, 5, 4, 3), 3),
    ((1, 4, 4, 4), 2),  # sizes that agree: the last dimension would take the parameters too
    ((6, 3), 0), ((2, 5, 3), 1),
])
def test_batch_norm_normalises_along_its_axis(tmp_path, in_shape, axis):
    # Keras' BatchNormalization(axis=...) through MMdnn's Keras front end.
    c = in_shape[axis]
    w = {"bn": entry(c, seed=2)}
    m = run(tmp_path, bn_model(in_shape, scale=True, bias=True, epsilon=0.01, axis=axis), w)
    along = [-1] + [1] * (len(in_shape) - 1 - axis % len(in_shape))
    e = {k: v.astype(np.float64).reshape(along) for k, v in w["bn"].items()}
    x = f32(*in_shape, seed=3).astype(np.float64)
    expected = (x - e["mean"]) / np.sqrt(e["var"] + np.float32(0.01)) * e["scale"] + e["bias"]
    assert m["bn"]["output_shape"] == list(in_shape)
    np.testing.assert_allclose(m.evaluate({"x": x})["bn"], expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("axis", [4, -5])
def test_batch_norm_axis_that_is_no_dimension(tmp_path, axis):
    with pytest.raises(ValueError, match=rf"^BatchNorm bn: its axis {axis} is no dimension of its input \[1, 5, 4, 3\]"):
        run(tmp_path, bn_model((1, 5, 4, 3), scale=True, bias=True, axis=axis), {"bn": entry(3)})
