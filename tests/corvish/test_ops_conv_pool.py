"""Conv, Pool and MaxPoolWithArgmax: the nodes they add, and the values of the
converted layers against torch's convolution and pooling."""
import os
import re

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import irbuild as b
from kestrava.lumo.errors import ShapePropagationError
from kestrava_bxn import utils
from opsbuild import f32, run

needs_pad_kernel = pytest.mark.skipif(not hasattr(utils, "pad_kernel"), reason="kestrava_bxn.utils.pad_kernel missing")


def out_size(n, k, s, d, before, after):
    return (n + before + after - ((k - 1) * d + 1)) // s + 1


def conv_model(in_shape=(1, 9, 9, 3), k=3, cout=4, strides=(1, 1, 1, 1), dilations=(1, 1, 1, 1),
               pads=(0,) * 8, use_bias=True, weights=True, seed=0, **attrs):
    g = b.graph()
    b.data_input(g, "x", [-1, *in_shape[1:]])
    n, h, w, c = in_shape
    sh, sw = (strides[1], strides[2]) if strides else (1, 1)
    dh, dw = (dilations[1], dilations[2]) if dilations else (1, 1)
    oh = out_size(h, k, sh, dh, pads[1] if pads else 0, pads[5] if pads else 0)
    ow = out_size(w, k, sw, dw, pads[2] if pads else 0, pads[6] if pads else 0)
    extra = {"group": 1, **attrs}
    if pads is not None:
        extra["pads"] = list(pads)
    if dilations is not None:
        extra["dilations"] = list(dilations)
    b.node(g, "conv", "Conv", ["x"], shapes=[[-1, oh, ow, cout]], strides=list(strides), use_bias=use_bias,
           kernel_shape=[k, k, c, cout], **{key: v for key, v in extra.items() if v is not None})
    wts = {"conv": {"weights": f32(k, k, c, cout, seed=seed), "bias": f32(cout, seed=seed + 1)}} if weights else None
    return g, wts


def torch_conv(x, w, bias, stride, dilation, head, tail):
    xt = F.pad(torch.from_numpy(x).double().permute(0, 3, 1, 2), (head[2], tail[2], head[1], tail[1]))
    wt = torch.from_numpy(w).double().permute(3, 2, 0, 1)
    bt = None if bias is None else torch.from_numpy(bias).double()
    return F.conv2d(xt, wt, bt, stride, dilation=dilation).permute(0, 2, 3, 1).numpy()


def test_conv_node_with_padding_stride_and_bias(tmp_path):
    g, w = conv_model(strides=(1, 2, 2, 1), pads=(0, 1, 1, 0, 0, 1, 1, 0))
    m = run(tmp_path, g, w)
    conv = m["conv"]
    assert {k: conv[k] for k in ("op", "input", "filter", "stride", "dilation", "head", "tail", "groups", "bias",
                                 "output_shape")} == {
        "op": "conv", "input": "x", "filter": "conv_filter", "stride": [2, 2], "dilation": [1, 1],
        "head": [0, 1, 1, 0], "tail": [0, 1, 1, 0], "groups": 1, "bias": "conv_bias", "output_shape": [1, 5, 5, 4]}
    assert sorted(m.preds("conv")) == ["conv_bias", "conv_filter", "x"]
    np.testing.assert_array_equal(m["conv_filter"]["np_tensor"], w["conv"]["weights"])
    assert m["conv_filter"]["shape"] == [3, 3, 3, 4]
    assert m.outputs == ["conv"]


@pytest.mark.parametrize("case", [
    dict(strides=(1, 2, 2, 1), pads=(0, 1, 1, 0, 0, 1, 1, 0)),
    dict(strides=(1, 1, 2, 1), pads=(0, 0, 2, 0, 0, 1, 0, 0), k=2),
    dict(use_bias=False, pads=(0,) * 8),
    dict(pads=None, dilations=None),
    pytest.param(dict(dilations=(1, 2, 2, 1), pads=(0, 2, 2, 0, 0, 2, 2, 0)), marks=needs_pad_kernel),
    pytest.param(dict(dilations=(1, 1, 2, 1), strides=(1, 2, 1, 1)), marks=needs_pad_kernel),
])
def test_converted_conv_computes_what_torch_computes(tmp_path, case):
    case = dict(case)
    k = case.pop("k", 3)
    g, w = conv_model(k=k, **case)
    m = run(tmp_path, g, w)
    x = f32(1, 9, 9, 3, seed=7)
    pads = case.get("pads") or (0,) * 8
    dil = case.get("dilations") or (1, 1, 1, 1)
    strides = case.get("strides", (1, 1, 1, 1))
    bias = w["conv"]["bias"] if case.get("use_bias", True) else None
    expected = torch_conv(x, w["conv"]["weights"], bias, strides[1:3], dil[1:3], pads[:4], pads[4:])
    np.testing.assert_allclose(m.evaluate({"x": x})["conv"], expected, rtol=1e-5, atol=1e-5)


def test_conv_without_bias_or_pads(tmp_path):
    m = run(tmp_path, *conv_model(use_bias=False, pads=None, dilations=None, strides=()))
    conv = m["conv"]
    # No pads attribute means no padding; no strides or dilations mean 1.
    assert (conv["bias"], conv["head"], conv["tail"], conv["stride"], conv["dilation"]) == \
        (0.0, [0, 0, 0, 0], [0, 0, 0, 0], [1, 1], [1, 1])
    assert "conv_bias" not in m


@needs_pad_kernel
def test_a_dilation_is_the_layers(tmp_path):
    # The conv layer applies the dilation, as in every importer: the filter
    # stays as the weights give it, and is not spread as well.
    g, w = conv_model(dilations=(1, 2, 3, 1))
    m = run(tmp_path, g, w)
    f = m["conv_filter"]
    assert f["np_tensor"].shape == (3, 3, 3, 4) and f["shape"] == f["output_shape"] == [3, 3, 3, 4]
    np.testing.assert_array_equal(f["np_tensor"], w["conv"]["weights"])
    assert m["conv"]["dilation"] == [2, 3]


def test_placeholder_filter_without_weights(tmp_path):
    g, _ = conv_model(in_shape=(1, 56, 56, 16), cout=32, weights=False)
    m = run(tmp_path, g, None)
    assert m["conv_filter"]["np_tensor"].shape == (3, 3, 16, 32)
    bias = m["conv_bias"]["np_tensor"]
    assert bias.shape == (1, 32) and ((bias >= 0) & (bias < 1)).all()


@pytest.mark.parametrize("group,error,match", [
    (None, None, None), (1, None, None),
    (32, ValueError, "Conv conv: its group count 32 does not divide the input's 3 channels"),
    (-1, ValueError, "Conv conv: its group count -1 is not 1 or more")])
def test_group(tmp_path, group, error, match):
    g, w = conv_model(group=group)
    if error is None:  # an IR without a group attribute is an ordinary convolution
        assert run(tmp_path, g, w)["conv"]["groups"] == 1
    else:
        with pytest.raises(error, match=re.escape(match)):
            run(tmp_path, g, w)


@pytest.mark.parametrize("weights,error,match", [
    ({"other": {"weights": np.zeros((3, 3, 3, 4), np.float32)}}, ValueError,
     r"IR node conv has no entry in the weight file \S+\.npy"),
    ({"conv": np.zeros((3, 3, 3, 4), np.float32)}, ValueError,
     r"IR node conv: the weight file \S+\.npy holds a ndarray for it, not a dictionary of arrays"),
    ({"conv": {"weights": "text", "bias": np.zeros(4)}}, ValueError,
     r"IR node conv: its 'weights' in the weight file \S+\.npy is not an array of numbers"),
    ({"conv": {"weights": np.zeros((3, 3, 5, 4), np.float32), "bias": np.zeros(4)}}, ValueError,
     "expects 5 input channels, but the input"),
    ({"conv": {"weights": np.zeros((3, 3, 3, 4), np.float32), "bias": np.zeros(3)}}, ValueError,
     r"the bias of shape \[3\] is not one value per output channel \(4\)"),
    ({"conv": {"weights": np.zeros((3, 3, 3, 4), np.float32), "bias": np.zeros((2, 2))}}, ValueError,
     r"the bias of shape \[2, 2\] is not one value per output channel \(4\)"),  # as many values, not per channel
    ({"conv": {"weights": np.zeros((3, 3, 3, 4), np.float32)}}, ValueError,
     r"IR node conv has no 'bias' array in the weight file \S+\.npy"),
])
def test_weights_that_do_not_fit_are_refused(tmp_path, weights, error, match):
    g, _ = conv_model()
    with pytest.raises(error, match=match):
        run(tmp_path, g, weights)


def pad_conv_model(paddings, conv_pads=(0,) * 8, k=3, pad_read_again=False):
    g = b.graph()
    b.data_input(g, "x", [1, 6, 6, 2])
    b.const(g, "p", np.array(paddings, np.int32))
    padded = [6 + paddings[i][0] + paddings[i][1] for i in range(4)]
    padded[0], padded[3] = 1 + paddings[0][0] + paddings[0][1], 2 + paddings[3][0] + paddings[3][1]
    b.node(g, "pad", "Pad", ["x", "p"], shapes=[padded])
    oh = out_size(padded[1], k, 1, 1, conv_pads[1], conv_pads[5])
    ow = out_size(padded[2], k, 1, 1, conv_pads[2], conv_pads[6])
    b.node(g, "conv", "Conv", ["pad"], shapes=[[1, oh, ow, 3]], pads=list(conv_pads), strides=[1, 1, 1, 1],
           group=1, use_bias=True, kernel_shape=[k, k, padded[3], 3])
    if pad_read_again:
        b.node(g, "other", "Relu", ["pad"], shapes=[padded])
    return g, {"conv": {"weights": f32(k, k, padded[3], 3, seed=3), "bias": f32(3, seed=4)}}


@pytest.mark.parametrize("paddings,conv_pads,folded,read_again", [
    ([[0, 0], [2, 1], [2, 1], [0, 0]], (0,) * 8, True, False),
    ([[0, 0], [2, 1], [2, 1], [0, 0]], (0,) * 8, True, True),
    ([[0, 0], [1, 1], [0, 2], [0, 0]], (0, 1, 0, 0, 0, 0, 0, 0), True, False),  # the conv pads on its own too
    ([[0, 0], [1, 1], [1, 1], [1, 0]], (0,) * 8, False, False),  # channel padding is no window padding
])
def test_pad_before_conv(tmp_path, paddings, conv_pads, folded, read_again):
    g, w = pad_conv_model(paddings, conv_pads, pad_read_again=read_again)
    m = run(tmp_path, g, w)
    conv = m["conv"]
    if folded:
        assert conv["input"] == "x" and "x" in m.preds("conv") and "pad" not in m.preds("conv")
        assert (conv["head"], conv["tail"]) == ([p[0] + c for p, c in zip(paddings, conv_pads[:4])],
                                                [p[1] + c for p, c in zip(paddings, conv_pads[4:])])
        # The pad stays only for its other reader; "p" goes with it.
        assert ("pad" in m, "p" in m) == (read_again, read_again)
        if read_again:
            assert m.preds("pad") == ["x", "p"] and m["other"]["x"] == "pad"
    else:
        assert conv["input"] == "pad"
    x = f32(1, 6, 6, 2, seed=9)
    padded = np.pad(x, paddings)
    expected = torch_conv(padded, w["conv"]["weights"], w["conv"]["bias"], (1, 1), (1, 1), conv_pads[:4],
                          conv_pads[4:])
    out = m.evaluate({"x": x})
    np.testing.assert_allclose(out["conv"], expected, rtol=1e-5, atol=1e-5)
    if read_again:
        np.testing.assert_allclose(out["other"], np.maximum(padded, 0), rtol=1e-6)


def test_conv_twice_on_demand_then_in_order(tmp_path):
    # relu consumes conv before the driver reaches conv: conv is imported on demand, then again.
    g = b.graph()
    b.data_input(g, "x", [1, 5, 5, 2])
    b.node(g, "relu", "Relu", ["conv"], shapes=[[1, 5, 5, 2]])
    b.node(g, "conv", "Conv", ["x"], shapes=[[1, 5, 5, 2]], pads=[0, 1, 1, 0, 0, 1, 1, 0], strides=[1, 1, 1, 1],
           group=1, use_bias=True, kernel_shape=[3, 3, 2, 2])
    m = run(tmp_path, g, {"conv": {"weights": f32(3, 3, 2, 2), "bias": f32(2)}})
    assert [n for n in m.graph.nodes if n.startswith("conv")] == ["conv_filter", "conv", "conv_bias"]
    assert sorted(m.preds("conv")) == ["conv_bias", "conv_filter", "x"]


# ---------------------------------------------------------------------------
# Pooling


def pool_model(kind, in_shape=(1, 8, 8, 3), kernel=(1, 2, 2, 1), strides=(1, 2, 2, 1), pads=(0,) * 8,
               out=None, **attrs):
    g = b.graph()
    b.data_input(g, "x", list(in_shape))
    if out is None:
        out = [in_shape[0], out_size(in_shape[1], kernel[1], strides[1], 1, pads[1], pads[5]),
               out_size(in_shape[2], kernel[2], strides[2], 1, pads[2], pads[6]), in_shape[3]]
    b.node(g, "pool", "Pool", ["x"], shapes=[out], pooling_type=kind, kernel_shape=list(kernel),
           strides=list(strides), pads=list(pads), **attrs)
    return g


@pytest.mark.parametrize("kind,kernel,strides,pads,attrs", [
    ("MAX", (1, 2, 2, 1), (1, 2, 2, 1), (0,) * 8, {}),
    ("AVG", (1, 3, 3, 1), (1, 1, 1, 1), (0, 1, 1, 0, 0, 1, 1, 0), {"auto_pad": "SAME_UPPER"}),
    ("MAX", (1, 3, 3, 1), (1, 2, 2, 1), (0, 1, 1, 0, 0, 1, 1, 0), {}),
    ("AVG", (1, 2, 3, 1), (1, 2, 1, 1), (0,) * 8, {}),
])
def test_pool_computes_what_torch_computes(tmp_path, kind, kernel, strides, pads, attrs):
    m = run(tmp_path, pool_model(kind, kernel=kernel, strides=strides, pads=pads, **attrs))
    node = m["pool"]
    assert (node["op"], node["size"], node["stride"], node["dilation"], node["head"], node["tail"]) == (
        {"MAX": "max_pool", "AVG": "avg_pool"}[kind], list(kernel), list(strides), [1, 1, 1, 1],
        list(pads[:4]), list(pads[4:]))
    x = f32(1, 8, 8, 3, seed=5)
    xt = torch.from_numpy(x).double().permute(0, 3, 1, 2)
    k, s, p = kernel[1:3], strides[1:3], pads[1:3]
    if kind == "MAX":
        ref = F.max_pool2d(xt, k, s, p)
    else:  # padded cells take no part in the average (TensorFlow's rule)
        ref = F.avg_pool2d(xt, k, s, p, count_include_pad=False)
    np.testing.assert_allclose(m.evaluate({"x": x})["pool"], ref.permute(0, 2, 3, 1).numpy(), rtol=1e-6)


def test_global_pooling(tmp_path):
    g = pool_model("AVG", in_shape=(1, 7, 7, 16), kernel=(), strides=(), pads=(0,) * 8, out=[-1, 1, 1, 16],
                   global_pooling=True)
    m = run(tmp_path, g)
    node = m["pool"]
    assert (node["size"], node["stride"], node["output_shape"]) == ([1, 7, 7, 1], [1, 1, 1, 1], [1, 1, 1, 16])
    x = f32(1, 7, 7, 16)
    np.testing.assert_allclose(m.evaluate({"x": x})["pool"], x.astype(np.float64).mean(axis=(1, 2), keepdims=True), rtol=1e-6)


@pytest.mark.parametrize("kind", ["Max", "avg", "", "MIN"])
def test_unknown_pooling_type(tmp_path, kind):
    with pytest.raises(AttributeError, match="Unknown Pooling type"):
        run(tmp_path, pool_model(kind))


def test_pool_over_3d_input_is_a_shape_failure(tmp_path, capsys):
    g = b.graph()
    b.data_input(g, "x", [1, 8, 3])
    b.node(g, "pool", "Pool", ["x"], shapes=[[1, 4, 3]], pooling_type="MAX", kernel_shape=[1, 2, 1],
           strides=[1, 2, 1])
    with pytest.raises(ShapePropagationError) as e:
        run(tmp_path, g)
    assert e.value.node_name == "pool" and list(e.value.graph.predecessors("pool")) == ["x"]
    assert dict(e.value.graph.nodes["pool"]) == {}
    assert "Input to AvgPool is not 4D" in capsys.readouterr().out


@pytest.mark.parametrize("padding,shape,ksize,strides", [
    ("SAME", (1, 7, 7, 2), 3, 2),
    ("SAME", (1, 8, 8, 2), 2, 2),
    ("VALID", (1, 7, 7, 2), 3, 2),
    ("SAME", (1, 6, 5, 1), 2, 1),
])
def test_max_pool_with_argmax_is_a_max_pool(tmp_path, padding, shape, ksize, strides):
    g = b.graph()
    b.data_input(g, "x", list(shape))
    b.node(g, "mp", "MaxPoolWithArgmax", ["x"], padding=padding,
           ksize=[1, ksize, ksize, 1], strides=[1, strides, strides, 1])
    b.node(g, "out", "Relu", ["mp:0"])
    m = run(tmp_path, g)
    assert m["mp"]["op"] == "max_pool"
    x = f32(*shape, seed=2)
    xt = torch.from_numpy(x).double().permute(0, 3, 1, 2)
    if padding == "SAME":  # TensorFlow: the odd unit of padding goes after the data
        th = max(0, (-(-shape[1] // strides) - 1) * strides + ksize - shape[1])
        tw = max(0, (-(-shape[2] // strides) - 1) * strides + ksize - shape[2])
        xt = F.pad(xt, (tw // 2, tw - tw // 2, th // 2, th - th // 2), value=-np.inf)
    ref = F.max_pool2d(xt, ksize, strides).permute(0, 2, 3, 1).numpy()
    assert m["mp"]["output_shape"] == list(ref.shape)
    np.testing.assert_allclose(m.evaluate({"x": x})["out"], np.maximum(ref, 0), rtol=1e-6)


def test_max_pool_with_argmax_unknown_padding(tmp_path):
    g = b.graph()
    b.data_input(g, "x", [1, 4, 4, 1])
    b.node(g, "mp", "MaxPoolWithArgmax", ["x"], padding="EXPLICIT", ksize=[1, 2, 2, 1], strides=[1, 2, 2, 1])
    with pytest.raises(ValueError, match="unknown padding mode 'EXPLICIT'"):
        run(tmp_path, g)


def test_max_pool_argmax_output_is_refused(tmp_path):
    g = b.graph()
    b.data_input(g, "x", [1, 4, 4, 1])
    b.node(g, "mp", "MaxPoolWithArgmax", ["x"], padding="VALID", ksize=[1, 2, 2, 1], strides=[1, 2, 2, 1])
    b.node(g, "idx", "Relu", ["mp:1"])
    with pytest.raises(ValueError, match="MaxPoolWithArgmax mp: its argmax output is read by idx"):
        run(tmp_path, g)


def tf_window_rule(size, k, d, s, padding):
    """TensorFlow's published output-size rule (tf.nn, "Notes on padding"),
    with the dilated filter size (k - 1) * d + 1."""
    k = (k - 1) * d + 1
    if padding == "VALID":
        return -(-(size - k + 1) // s), (0, 0)
    pad = max(k - s, 0) if size % s == 0 else max(k - size % s, 0)
    return -(-size // s), (pad // 2, pad - pad // 2)


WINDOWS = [(size, k, d, s) for size in range(1, 10) for k in range(1, 5) for d in (1, 2) for s in (1, 2, 3)]


@pytest.mark.parametrize("padding", [b"SAME", b"VALID"])
def test_calc_hw_shape_follows_tensorflow(load, padding):
    g = b.graph()
    b.data_input(g, "x", [1, 4, 4, 1])
    imp = load(g)
    for (h, kh, dh, sh), (w, kw, dw, sw) in zip(WINDOWS, reversed(WINDOWS)):
        rows, cols = (tf_window_rule(*a, padding.decode()) for a in ((h, kh, dh, sh), (w, kw, dw, sw)))
        if rows[0] <= 0 or cols[0] <= 0:  # the window does not fit: TensorFlow refuses it too
            with pytest.raises(ValueError, match="the window is larger than the input"):
                imp.calc_hw_shape([h, w], [kh, kw], [dh, dw], [sh, sw], padding)
            continue
        out, pads = imp.calc_hw_shape([h, w], [kh, kw], [dh, dw], [sh, sw], padding)
        assert out == [rows[0], cols[0]] and pads == [rows[1], cols[1]], (h, kh, dh, sh, w, kw, dw, sw)


WINDOWS_NPZ = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "mmdnn", "windows.npz")


def conv_with_pads(x, f, pads, dilation, stride):
    """A [h, w] correlation of x with the dilated filter f over x padded with
    zeros by pads ((top, bottom), (left, right))."""
    x = np.pad(x, pads)
    k = [(n - 1) * d + 1 for n, d in zip(f.shape, dilation)]
    rows = range(0, x.shape[0] - k[0] + 1, stride[0])
    cols = range(0, x.shape[1] - k[1] + 1, stride[1])
    return np.array([[np.sum(x[r:r + k[0]:dilation[0], c:c + k[1]:dilation[1]] * f) for c in cols] for r in rows],
                    np.float64).reshape(len(rows), len(cols))


@pytest.mark.parametrize("padding", ["SAME", "VALID"])
def test_calc_hw_shape_reproduces_tensorflow_conv2d(load, padding):
    # windows.npz holds tf.nn.conv2d's own outputs (make_windows.py): the
    # output size and the pads' placement must reproduce them.
    g = b.graph()
    b.data_input(g, "x", [1, 4, 4, 1])
    imp = load(g)
    z = np.load(WINDOWS_NPZ)
    for i, (h, kh, dh, sh, w, kw, dw, sw) in enumerate(z["cases"].tolist()):
        key = f"y_{padding}_{i}"
        if key not in z.files:  # TensorFlow refuses the window
            with pytest.raises(ValueError, match="the window is larger than the input"):
                imp.calc_hw_shape([h, w], [kh, kw], [dh, dw], [sh, sw], padding.encode())
            continue
        out, pads = imp.calc_hw_shape([h, w], [kh, kw], [dh, dw], [sh, sw], padding.encode())
        expected = z[key][0, :, :, 0]
        assert out == list(expected.shape), (i, padding)
        got = conv_with_pads(z[f"x_{i}"][0, :, :, 0], z[f"f_{i}"][:, :, 0, 0], pads, (dh, dw), (sh, sw))
        np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-5, err_msg=str((i, padding, pads)))


@pytest.mark.parametrize("args,error,match", [
    (([4, 4], [2, 2], [1, 1], [2, 2], b"EXPLICIT"), ValueError, "unknown padding mode 'EXPLICIT'"),
    (([4], [2, 2], [1, 1], [2, 2], b"SAME"), ValueError, "two entries each"),
    (([4, 4], [2, 2], [1, 1], [2, 2, 1], b"SAME"), ValueError, "two entries each"),
    (([4, 4], [2, 2], [1, 1], [0, 2], b"SAME"), ValueError, "must be positive"),
    (([-1, 4], [2, 2], [1, 1], [1, 1], b"SAME"), ValueError, "must be known"),
    (([4, 4], [2 ** 62, 2], [4, 1], [1, 1], b"SAME"), OverflowError, "overflow"),
])
def test_calc_hw_shape_refuses(load, args, error, match):
    g = b.graph()
    b.data_input(g, "x", [1, 4, 4, 1])
    with pytest.raises(error, match=match):
        load(g).calc_hw_shape(*args)


def numpy_depthwise(x, w, bias, stride, dilation, head, tail):
    """TensorFlow's depthwise convolution in NumPy: filter [kh, kw, 1, C * m],
    output channel o reads input channel o // m."""
    x = np.pad(x.astype(np.float64), [(0, 0), (head[1], tail[1]), (head[2], tail[2]), (0, 0)])
    kh, kw, _, cout = w.shape
    n, h, wd, c = x.shape
    m = cout // c
    oh, ow = (h - (kh - 1) * dilation - 1) // stride + 1, (wd - (kw - 1) * dilation - 1) // stride + 1
    out = np.zeros((n, oh, ow, cout))
    for i in range(kh):
        for j in range(kw):
            patch = x[:, i * dilation:i * dilation + (oh - 1) * stride + 1:stride,
                      j * dilation:j * dilation + (ow - 1) * stride + 1:stride, :]
            out += np.repeat(patch, m, axis=3) * w[i, j, 0].astype(np.float64)
    return out + bias


@pytest.mark.parametrize("multiplier,stride,dilation,pads", [
    (1, 1, 1, (0, 1, 1, 0, 0, 1, 1, 0)),
    (2, 2, 1, (0, 0, 1, 0, 0, 1, 0, 0)),
    (1, 1, 2, (0,) * 8),
    (3, 1, 1, (0, 1, 1, 0, 0, 1, 1, 0)),
])
def test_depthwise_conv_computes_tensorflows_depthwise_convolution(tmp_path, multiplier, stride, dilation, pads):
    c, cout = 4, 4 * multiplier
    n, h = 1, 7
    k = 3
    oh = out_size(h, k, stride, dilation, pads[1], pads[5])
    ow = out_size(h, k, stride, dilation, pads[2], pads[6])
    g = b.graph()
    b.data_input(g, "x", [-1, h, h, c])
    b.node(g, "conv", "Conv", ["x"], [[-1, oh, ow, cout]], kernel_shape=[k, k, 1, cout], strides=[1, stride, stride, 1],
           dilations=[1, dilation, dilation, 1], pads=list(pads), group=c, use_bias=True)
    w = {"conv": {"weights": f32(k, k, 1, cout, seed=4), "bias": f32(cout, seed=5)}}
    m = run(tmp_path, g, w)
    assert m["conv"]["groups"] == c
    x = f32(n, h, h, c, seed=6)
    np.testing.assert_allclose(m.evaluate({"x": x})["conv"],
                               numpy_depthwise(x, w["conv"]["weights"], w["conv"]["bias"], stride, dilation,
                                               pads[:4], pads[4:]), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("group,filter_in,error,match", [
    (2, 2, AssertionError, "Kestrava does not support grouped convolutions that are not depthwise."),
    (4, 2, AssertionError, "Kestrava does not support grouped convolutions that are not depthwise."),
    # a count that does not divide the channels is no grouped convolution at all
    (3, 1, ValueError, "Conv conv: its group count 3 does not divide the input's 4 channels")])
def test_grouped_conv_that_is_not_depthwise_is_refused(tmp_path, group, filter_in, error, match):
    g = b.graph()
    b.data_input(g, "x", [-1, 5, 5, 4])
    b.node(g, "conv", "Conv", ["x"], [[-1, 3, 3, 4]], kernel_shape=[3, 3, filter_in, 4], group=group)
    with pytest.raises(error, match=re.escape(match)):
        run(tmp_path, g, {"conv": {"weights": f32(3, 3, filter_in, 4)}})
