"""The reference evaluator against known math.

Small bxn files are written from hand-built graphs and from the TensorFlow
Lite fixtures, and the evaluator's results are compared with torch's
functional operators on the same data, laid out the way torch wants it.
"""
import contextlib
import io
import pathlib

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import bxn_eval
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.gastrel import KestravaExporter
from writer_graphs import model_graph

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures" / "tflite" / "conv"
RNG = np.random.default_rng(5)


def write(mg):
    with contextlib.redirect_stdout(io.StringIO()):
        return KestravaExporter(mg, "m").run()


def t(a):
    return torch.from_numpy(np.ascontiguousarray(a, dtype=np.float64))


def nchw(a):
    return t(a.transpose(0, 3, 1, 2))


def nhwc(x):
    return x.numpy().transpose(0, 2, 3, 1)


def const(name, value):
    value = np.asarray(value, dtype=np.float32)
    return name, {"op": "constant", "output_shape": list(value.shape), "np_tensor": value,
                  "datatype": np.dtype("float32")}


def external(shape):
    return "x", {"op": "external", "output_shape": list(shape), "datatype": np.dtype("float32")}


def run_one(node, shape_in, consts=()):
    nodes = [external(shape_in), *consts, ("y", node)]
    buf = write(model_graph(nodes, ["y"]))
    x = RNG.standard_normal(shape_in).astype(np.float32)
    return x, bxn_eval.evaluate(buf, {"x": x})["y"]


CONV_CASES = [
    # (in NHWC, out channels, kernel, stride, dilation, groups, head, tail)
    ((1, 9, 8, 4), 6, (3, 3), (1, 1), (1, 1), 1, (1, 1), (1, 1)),
    ((1, 9, 8, 4), 6, (3, 2), (2, 1), (1, 1), 1, (0, 1), (1, 0)),
    ((1, 11, 10, 4), 4, (3, 3), (1, 2), (2, 1), 1, (2, 1), (2, 1)),
    ((1, 8, 8, 4), 8, (3, 3), (1, 1), (1, 1), 4, (1, 1), (1, 1)),   # depthwise, multiplier 2
    ((2, 7, 7, 6), 4, (1, 3), (1, 1), (1, 1), 2, (0, 1), (0, 1)),   # grouped, batch 2
]


@pytest.mark.parametrize("shape,cout,k,s,d,g,head,tail", CONV_CASES)
def test_conv_matches_torch(shape, cout, k, s, d, g, head, tail):
    cin = shape[3]
    w = RNG.standard_normal((cout, cin // g, *k)).astype(np.float32)  # torch layout
    b = RNG.standard_normal(cout).astype(np.float32)
    layout = w.transpose(2, 3, 1, 0) if g == 1 else w.transpose(2, 3, 0, 1)
    xp = F.pad(nchw(np.zeros(shape)), (head[1], tail[1], head[0], tail[0]))
    oh = (xp.shape[2] - (k[0] - 1) * d[0] - 1) // s[0] + 1
    ow = (xp.shape[3] - (k[1] - 1) * d[1] - 1) // s[1] + 1
    node = {"op": "conv", "input": "x", "filter": "w", "bias": "b", "stride": list(s), "dilation": list(d),
            "groups": g, "head": [0, *head, 0], "tail": [0, *tail, 0], "activation": "relu",
            "output_shape": [shape[0], oh, ow, cout]}
    x, got = run_one(node, shape, [const("w", layout), const("b", b)])
    xp = F.pad(nchw(x), (head[1], tail[1], head[0], tail[0]))
    want = F.relu(F.conv2d(xp, t(w), t(b), stride=s, dilation=d, groups=g))
    np.testing.assert_allclose(got, nhwc(want), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("shape,cout,k,s,head,extra", [
    ((1, 4, 5, 3), 2, (3, 3), (2, 2), (1, 1), (0, 0)),
    ((1, 4, 5, 3), 5, (2, 3), (2, 1), (0, 1), (1, 0)),   # output padding at the end
    ((1, 3, 3, 4), 4, (4, 4), (2, 2), (1, 1), (0, 0)),
])
def test_transposed_conv_matches_torch(shape, cout, k, s, head, extra):
    cin = shape[3]
    w = RNG.standard_normal((cin, cout, *k)).astype(np.float32)  # torch layout [in, out, kh, kw]
    oh = (shape[1] - 1) * s[0] + k[0] - 2 * head[0] + extra[0]
    ow = (shape[2] - 1) * s[1] + k[1] - 2 * head[1] + extra[1]
    node = {"op": "transpose_conv", "input": "x", "filter": "w", "stride": list(s), "head": [0, *head, 0],
            "tail": [0, head[0] - extra[0], head[1] - extra[1], 0], "output_shape": [1, oh, ow, cout]}
    x, got = run_one(node, shape, [const("w", w.transpose(2, 3, 0, 1))])
    want = F.conv_transpose2d(nchw(x), t(w), stride=s, padding=head, output_padding=extra)
    np.testing.assert_allclose(got, nhwc(want), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("op", ["max_pool", "avg_pool"])
@pytest.mark.parametrize("k,s,head,tail", [((3, 3), (2, 2), (1, 1), (1, 1)), ((2, 3), (2, 1), (0, 0), (1, 1)),
                                            ((3, 3), (2, 2), (0, 0), (1, 1))])
def test_pool_matches_torch(op, k, s, head, tail):
    shape = (1, 8, 7, 3)
    oh = (shape[1] + head[0] + tail[0] - k[0]) // s[0] + 1
    ow = (shape[2] + head[1] + tail[1] - k[1]) // s[1] + 1
    node = {"op": op, "input": "x", "size": [1, *k, 1], "stride": [1, *s, 1], "head": [0, *head, 0],
            "tail": [0, *tail, 0], "output_shape": [1, oh, ow, 3]}
    x, got = run_one(node, shape)
    # Padded cells take no part: -inf for the maximum, a divisor without them for the average.
    pads = (head[1], tail[1], head[0], tail[0])
    if op == "max_pool":
        want = F.max_pool2d(F.pad(nchw(x), pads, value=-np.inf), k, s)
    else:
        total = F.avg_pool2d(F.pad(nchw(x), pads), k, s, divisor_override=1)
        count = F.avg_pool2d(F.pad(torch.ones_like(nchw(x)), pads), k, s, divisor_override=1)
        want = total / count
    np.testing.assert_allclose(got, nhwc(want), rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("mode,align,half", [(1, False, False), (1, True, False), (1, False, True),
                                             (0, False, False)])
def test_resize_matches_torch(mode, align, half):
    node = {"op": "resize", "input": "x", "mode": mode, "align_corners": align, "half_pixel_centers": half,
            "output_shape": [1, 10, 6, 2]}
    x, got = run_one(node, (1, 5, 3, 2))
    if mode == 0:
        want = F.interpolate(nchw(x), size=(10, 6), mode="nearest")
    elif align:
        want = F.interpolate(nchw(x), size=(10, 6), mode="bilinear", align_corners=True)
    elif half:
        want = F.interpolate(nchw(x), size=(10, 6), mode="bilinear", align_corners=False)
    else:  # asymmetric: source = destination * scale
        want = F.interpolate(nchw(x), scale_factor=(2, 2), mode="bilinear", align_corners=False,
                             recompute_scale_factor=False)
        want = None
    if want is None:
        xs = x[0, :, :, 0]
        rows = np.minimum(np.arange(10) * 0.5, 4)
        r0 = np.floor(rows).astype(int)
        r1 = np.minimum(r0 + 1, 4)
        fr = rows - r0
        col_val = xs[r0] * (1 - fr)[:, None] + xs[r1] * fr[:, None]
        np.testing.assert_allclose(got[0, :, ::2, 0], col_val, rtol=1e-6, atol=1e-6)
        return
    np.testing.assert_allclose(got, nhwc(want), rtol=1e-6, atol=1e-6)


def test_element_wise_reduction_and_shape_layers():
    a = RNG.standard_normal((3, 4)).astype(np.float32)
    bias = RNG.standard_normal(3).astype(np.float32)
    nodes = [
        external((1, 2, 3, 4)), const("a", a), const("bias", bias),
        const("mean", [0.5] * 4), const("var", [2.0] * 4), const("off", [1.0] * 4), const("sc", [3.0] * 4),
        const("eps", [0.25]),
        ("bn", {"op": "batch_normalization", "input": "x", "mean": "mean", "variance": "var", "offset": "off",
                "scale": "sc", "epsilon": "eps", "output_shape": [1, 2, 3, 4]}),
        ("tr", {"op": "transpose", "input": "bn", "axes": [0, 3, 1, 2], "output_shape": [1, 4, 2, 3]}),
        ("rs", {"op": "reshape", "input": "tr", "output_shape": [1, 4, 6]}),
        ("mx", {"op": "max_reduce", "input": "rs", "axes": [2], "output_shape": [1, 4]}),
        ("lin", {"op": "linear", "A": "mx", "B": "a", "bias": "bias", "activation": "tanh", "output_shape": [1, 3]}),
        ("sm", {"op": "softmax", "x": "lin", "axes": [1], "output_shape": [1, 3]}),
        ("sl", {"op": "slice", "input": "x", "axes": [1, 3], "begin": [1, 1], "end": [2, 4], "strides": [1, 2],
                "output_shape": [1, 1, 3, 2]}),
        ("lr", {"op": "leaky_relu", "x": "sl", "alpha": 0.1, "output_shape": [1, 1, 3, 2]}),
        ("hs", {"op": "swish", "x": "lr", "beta": 1, "hard": 1, "output_shape": [1, 1, 3, 2]}),
    ]
    buf = write(model_graph(nodes, ["sm", "hs"]))
    x = RNG.standard_normal((1, 2, 3, 4)).astype(np.float32)
    got = bxn_eval.evaluate(buf, {"x": x})
    bn = (x - 0.5) / np.sqrt(2.25) * 3 + 1
    lin = np.tanh(bn.transpose(0, 3, 1, 2).reshape(1, 4, 6).max(axis=2) @ a.T + bias)
    np.testing.assert_allclose(got["sm"], np.exp(lin) / np.exp(lin).sum(), rtol=1e-6)
    sl = x[:, 1:2, :, 1:4:2]
    lr = np.where(sl >= 0, sl, 0.1 * sl)
    np.testing.assert_allclose(got["hs"], lr * np.clip(lr + 3, 0, 6) / 6, rtol=1e-6)


def test_unknown_input_name_is_refused():
    buf = write(model_graph([external((1, 2)), ("y", {"op": "relu", "x": "x", "output_shape": [1, 2]})], ["y"]))
    with pytest.raises(KeyError, match="not an input"):
        bxn_eval.evaluate(buf, {"z": np.zeros((1, 2))})


# ---- the TFLite fixtures: whole models against torch on the same weights -----------------------------

def convert_tflite(name):
    from kestrava_bxn.wenlor import TFLiteImporter

    with contextlib.redirect_stdout(io.StringIO()):
        graph, inputs, outputs = TFLiteImporter((FIXTURES / f"{name}_float32.tflite").read_bytes()).run()
        consts = {n: r["np_tensor"] for n, r in graph.nodes(data=True) if r["op"] == "constant"}
        records = {n: dict(r) for n, r in graph.nodes(data=True)}
        buf = KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()
    return buf, inputs, outputs, consts, records


@pytest.mark.parametrize("name,shape", [
    # Conv2D SAME stride 2 + ReLU, VALID (3, 2) stride (1, 2), SAME dilation 2 without bias.
    ("conv2d", (1, 16, 16, 3)),
    # Depthwise SAME multiplier 2 + ReLU6, then VALID stride 2.
    ("depthwise", (1, 12, 12, 4)),
])
def test_tflite_convolutions_match_torch(name, shape):
    buf, (inp,), (out,), consts, rec = convert_tflite(name)
    x = RNG.standard_normal(shape).astype(np.float32)
    got = bxn_eval.evaluate(buf, {inp: x})[out]
    y = nchw(x)
    for n in [n for n in rec if rec[n]["op"] == "conv"]:
        r = rec[n]
        # [kh, kw, in, out], or [kh, kw, out, in/groups] when grouped -> torch's [out, in/groups, kh, kw]
        w = t(consts[r["filter"]].transpose((3, 2, 0, 1) if r["groups"] == 1 else (2, 3, 0, 1)))
        b = t(consts[r["bias"]]) if r.get("bias") in consts else None
        y = F.pad(y, (r["head"][2], r["tail"][2], r["head"][1], r["tail"][1]))
        y = F.conv2d(y, w, b, stride=r["stride"][1:3], dilation=r["dilation"][1:3], groups=r["groups"])
        y = {"relu": F.relu, "relu6": lambda v: torch.clamp(v, 0, 6)}.get(r["activation"], lambda v: v)(y)
    np.testing.assert_allclose(got, nhwc(y), rtol=1e-4, atol=1e-4)


def test_tflite_pooling_matches_torch():
    # MaxPool 2 VALID, then AvgPool 3 stride 2 SAME (padding left out of the count); AvgPool (2, 3) VALID.
    buf, (inp,), outs, consts, rec = convert_tflite("pooling")
    x = RNG.standard_normal((1, 15, 15, 4)).astype(np.float32)
    got = bxn_eval.evaluate(buf, {inp: x})
    m = F.max_pool2d(nchw(x), 2)
    pads = (1, 1, 1, 1)
    same = F.avg_pool2d(F.pad(m, pads), 3, 2, divisor_override=1) / \
        F.avg_pool2d(F.pad(torch.ones_like(m), pads), 3, 2, divisor_override=1)
    mixed = F.avg_pool2d(nchw(x), (2, 3), (2, 1))
    want = {nhwc(same).shape: nhwc(same), nhwc(mixed).shape: nhwc(mixed)}
    for name in outs:
        np.testing.assert_allclose(got[name], want[got[name].shape], rtol=1e-5, atol=1e-5)


def test_tflite_transposed_convolution_matches_torch():
    buf, (inp,), (out,), consts, rec = convert_tflite("conv_transpose")
    x = RNG.standard_normal((1, 6, 6, 4)).astype(np.float32)
    got = bxn_eval.evaluate(buf, {inp: x})[out]
    y = nchw(x)
    for n in [n for n in rec if rec[n]["op"] == "transpose_conv"]:
        r = rec[n]
        w = t(consts[r["filter"]].transpose(2, 3, 0, 1))  # [kh, kw, in, out] -> [in, out, kh, kw]
        s = r["stride"][1:3]
        full = F.conv_transpose2d(y, w, stride=s)
        oh, ow = r["output_shape"][1:3]
        # TensorFlow crops the forward convolution's padding: floor(total / 2) before the data.
        top, left = (full.shape[2] - oh) // 2, (full.shape[3] - ow) // 2
        y = full[:, :, top:top + oh, left:left + ow]
    np.testing.assert_allclose(got, nhwc(y), rtol=1e-4, atol=1e-4)
