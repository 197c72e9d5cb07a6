"""Whole MMdnn models: a small classifier with its weight file and a GRU
model convert with the writer's default options, pass the verifier, and the
reference evaluator of the bxn file computes what NumPy (and, for the GRU,
torch.nn.GRU) computes for the same network."""
import numpy as np
import pytest
import torch

import bxnfile
import irbuild as b
from kestrava.bxnx.Op import Op
from kestrava_bxn.trevanne import GRUWeightsConverter, cudnn_gru_blob_size
from opsbuild import run

# ---------------------------------------------------------------------------
# NumPy forward pass of the classifier, written apart from the evaluator.


def np_conv(x, w, bias, stride=1, pads=(0, 0, 0, 0), dilation=1):
    top, bottom, left, right = pads
    xp = np.pad(x, ((0, 0), (top, bottom), (left, right), (0, 0)))
    kh, kw = w.shape[:2]
    oh = (xp.shape[1] - (kh - 1) * dilation - 1) // stride + 1
    ow = (xp.shape[2] - (kw - 1) * dilation - 1) // stride + 1
    out = np.zeros((x.shape[0], oh, ow, w.shape[3]))
    for i in range(kh):
        for j in range(kw):
            patch = xp[:, i * dilation:i * dilation + (oh - 1) * stride + 1:stride,
                       j * dilation:j * dilation + (ow - 1) * stride + 1:stride, :]
            out += patch @ w[i, j]
    return out + bias


def np_max_pool(x, k, s):
    n, h, w, c = x.shape
    oh, ow = (h - k) // s + 1, (w - k) // s + 1
    out = np.full((n, oh, ow, c), -np.inf)
    for i in range(k):
        for j in range(k):
            out = np.maximum(out, x[:, i:i + (oh - 1) * s + 1:s, j:j + (ow - 1) * s + 1:s, :])
    return out


def np_batch_norm(x, p, eps):
    return (x - p["mean"]) / np.sqrt(p["var"] + eps) * p["scale"] + p["bias"]


def classifier(rng):
    """IR graph and weight file of conv-bn-relu, pool, padded conv-bn-relu, global mean, dense, softmax."""
    def arr(*shape, low=None, high=None):
        a = rng.uniform(low, high, shape) if low is not None else rng.standard_normal(shape) * 0.5
        return a.astype(np.float32)

    def bn(c):
        return {"scale": arr(c, low=0.5, high=1.5), "bias": arr(c), "mean": arr(c), "var": arr(c, low=0.5, high=2)}

    w = {"conv1": {"weights": arr(3, 3, 3, 8), "bias": arr(8)}, "bn1": bn(8),
         "conv2": {"weights": arr(3, 3, 8, 16), "bias": arr(16)}, "bn2": bn(16),
         "conv3": {"weights": arr(3, 3, 16, 16)},
         "fc": {"weights": arr(16, 10), "bias": arr(10)}}
    g = b.graph()
    b.data_input(g, "input", [-1, 16, 16, 3])
    b.node(g, "conv1", "Conv", ["input"], [[-1, 16, 16, 8]], kernel_shape=[3, 3, 3, 8], strides=[1, 1, 1, 1],
           pads=[0, 1, 1, 0, 0, 1, 1, 0], dilations=[1, 1, 1, 1], group=1, use_bias=True)
    b.node(g, "bn1", "BatchNorm", ["conv1"], [[-1, 16, 16, 8]], epsilon=1e-3, scale=True, bias=True)
    b.node(g, "relu1", "Relu", ["bn1"], [[-1, 16, 16, 8]])
    b.node(g, "pool1", "Pool", ["relu1"], [[-1, 8, 8, 8]], pooling_type="MAX", kernel_shape=[1, 2, 2, 1],
           strides=[1, 2, 2, 1], pads=[0] * 8)
    b.const(g, "pad2/paddings", np.array([[0, 0], [1, 1], [1, 1], [0, 0]], np.int32))
    b.node(g, "pad2", "Pad", ["pool1", "pad2/paddings"], [[-1, 10, 10, 8]])
    b.node(g, "conv2", "Conv", ["pad2"], [[-1, 4, 4, 16]], kernel_shape=[3, 3, 8, 16], strides=[1, 2, 2, 1],
           pads=[0] * 8, dilations=[1, 1, 1, 1], group=1, use_bias=True)
    b.node(g, "bn2", "BatchNorm", ["conv2"], [[-1, 4, 4, 16]], epsilon=1e-3, scale=True, bias=True)
    b.node(g, "relu2", "Relu", ["bn2"], [[-1, 4, 4, 16]])
    b.node(g, "conv3", "Conv", ["relu2"], [[-1, 4, 4, 16]], kernel_shape=[3, 3, 16, 16], strides=[1, 1, 1, 1],
           pads=[0, 1, 1, 0, 0, 1, 1, 0], dilations=[1, 1, 1, 1], group=1, use_bias=False)
    b.node(g, "res", "Add", ["conv3", "relu2"], [[-1, 4, 4, 16]])
    b.const(g, "gap/axes", np.array([1, 2], np.int32))
    b.node(g, "gap", "Mean", ["res", "gap/axes"], [[-1, 16]])
    b.node(g, "fc", "FullyConnected", ["gap"], [[-1, 10]], units=10, use_bias=True)
    b.node(g, "prob", "Softmax", ["fc"], [[-1, 10]])
    return g, w


def classifier_numpy(x, w):
    w = {k: {n: a.astype(np.float64) for n, a in v.items()} for k, v in w.items()}
    eps = np.float64(np.float32(1e-3))
    y = np.maximum(np_batch_norm(np_conv(x, w["conv1"]["weights"], w["conv1"]["bias"], pads=(1, 1, 1, 1)),
                                 w["bn1"], eps), 0)
    y = np_max_pool(y, 2, 2)
    y = np_conv(y, w["conv2"]["weights"], w["conv2"]["bias"], stride=2, pads=(1, 1, 1, 1))
    y = np.maximum(np_batch_norm(y, w["bn2"], eps), 0)
    y = np_conv(y, w["conv3"]["weights"], 0.0, pads=(1, 1, 1, 1)) + y
    y = y.mean(axis=(1, 2)) @ w["fc"]["weights"] + w["fc"]["bias"]
    e = np.exp(y - y.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def test_classifier_converts_and_computes_what_numpy_computes(tmp_path):
    rng = np.random.default_rng(11)
    g, w = classifier(rng)
    m = run(tmp_path, g, w)
    assert m.inputs == ["input"] and m.outputs == ["prob"] and m.importer.unsupported_ops == []
    assert m["conv2"]["input"] == "pool1" and "pad2" not in m  # the pad is folded into the convolution
    x = rng.standard_normal((1, 16, 16, 3)).astype(np.float32)
    out = m.evaluate({"input": x})["prob"]
    np.testing.assert_allclose(out, classifier_numpy(x.astype(np.float64), w), rtol=1e-5, atol=1e-7)
    assert out.shape == (1, 10) and out.sum() == pytest.approx(1.0)


def test_classifier_without_weights_lists_the_nodes_that_got_placeholders(tmp_path):
    g, w = classifier(np.random.default_rng(0))
    loaded = run(tmp_path, g, w, name="loaded").importer
    assert loaded.missing_weights == [] and loaded.weights_path == str(tmp_path / "loaded.npy")
    m = run(tmp_path, g, name="bare")
    assert m.importer.missing_weights == ["conv1", "bn1", "conv2", "bn2", "conv3", "fc"]
    assert m.importer.weights_path == str(tmp_path / "bare.npy") and not (tmp_path / "bare.npy").exists()
    with pytest.raises(AttributeError):
        m.importer.missing_weights = []
    # The placeholder values are the same from one import to the next (and
    # the low-level path still gets a file that computes).
    assert run(tmp_path, g, name="again").convert() == m.convert()
    out = m.evaluate({"input": np.ones((1, 16, 16, 3), np.float32)})["prob"]
    assert out.shape == (1, 10) and np.isfinite(out).all()
    # In the IR graph's order, whatever order the import took them in.
    reversed_ir = b.graph()
    reversed_ir.node.extend(list(g.node)[::-1])
    assert run(tmp_path, reversed_ir, name="rev").importer.missing_weights == \
        ["fc", "conv3", "bn2", "conv2", "bn1", "conv1"]
    # An empty weight file holds no values either.
    assert run(tmp_path, g, {}, name="empty").importer.missing_weights[0] == "conv1"


def test_a_graph_without_weighted_layers_needs_no_weight_file(tmp_path):
    g = b.graph()
    b.data_input(g, "x", [1, 6])
    b.node(g, "r", "Relu", ["x"], [[1, 6]])
    b.node(g, "p", "Softmax", ["r"], [[1, 6]])
    m = run(tmp_path, g)
    assert m.importer.missing_weights == [] and m.importer.unsupported_ops == []
    x = np.linspace(-1, 1, 6, dtype=np.float32).reshape(1, 6)
    e = np.exp(np.maximum(x, 0))
    np.testing.assert_allclose(m.evaluate({"x": x})["p"], e / e.sum(), rtol=1e-6)


# ---------------------------------------------------------------------------
# GRU


def gru_model(in_units, units, steps, batch, seed, state_first=True):
    torch.manual_seed(seed)
    gru = torch.nn.GRU(in_units, units)
    blob = torch.cat([gru.weight_ih_l0.reshape(-1), gru.weight_hh_l0.reshape(-1), gru.bias_ih_l0,
                      gru.bias_hh_l0]).detach().numpy()
    h0 = np.random.default_rng(seed).standard_normal((1, batch, units)).astype(np.float32)
    g = b.graph()
    b.data_input(g, "seq", [steps, batch, in_units])
    if state_first:
        b.const(g, "h0", h0)
    b.node(g, "params", "Const", shapes=[[blob.size]],
           value=b.tensor(dims=[blob.size], content=blob.astype("<f4").tobytes()))
    b.const(g, "input_c", np.zeros(1, np.float32))
    b.node(g, "gru", "CudnnRNN", ["seq", "h0", "input_c", "params"], [[steps, batch, units], [1, batch, units]],
           rnn_mode="gru", direction="unidirectional")
    if not state_first:  # imported on demand by the layer, handled again in its turn
        b.const(g, "h0", h0)
    b.node(g, "out", "Tanh", ["gru"], [[steps, batch, units]])
    return g, gru, h0, blob


@pytest.mark.parametrize("in_units,units,steps,batch,state_first",
                         [(4, 2, 20, 1, True), (6, 5, 7, 3, True), (6, 5, 7, 3, False)])
def test_gru_model_computes_what_torch_computes(tmp_path, in_units, units, steps, batch, state_first):
    g, gru, h0, blob = gru_model(in_units, units, steps, batch, seed=in_units, state_first=state_first)
    m = run(tmp_path, g)
    assert m.outputs == ["out"] and m["h0"]["op"] == "variable"
    # The state is written as a variable layer, which keeps it from run to run.
    assert {L["name"]: L["type"] for L in bxnfile.layers(m.convert())}["h0"] == Op.variable
    x = np.random.default_rng(1).standard_normal((steps, batch, in_units)).astype(np.float32)
    got = m.evaluate({"seq": x})["out"]
    expected, _ = gru(torch.from_numpy(x), torch.from_numpy(h0))
    np.testing.assert_allclose(got, np.tanh(expected.detach().numpy()), rtol=1e-5, atol=1e-6)

    # The same steps in NumPy, from the blob as cuDNN lays it out.
    w = {k: v.astype(np.float64) for k, v in
         GRUWeightsConverter(in_units, units).convert_cudnn_memblob_to_tf(blob, units, in_units).items()}
    assert blob.size == cudnn_gru_blob_size(in_units, units)
    h = h0[0].astype(np.float64)
    states = []
    for xt in x.astype(np.float64):
        z = np.concatenate([xt, h], axis=1) @ w["W_ir"] + w["b_ir"]
        r, u = 1 / (1 + np.exp(-z[:, :units])), 1 / (1 + np.exp(-z[:, units:]))
        c = np.tanh(xt @ w["W_h"] + w["b_wh"] + r * (h @ w["R_h"] + w["b_rh"]))
        h = u * h + (1 - u) * c
        states.append(h)
    np.testing.assert_allclose(got, np.tanh(np.stack(states)), rtol=1e-6, atol=1e-7)


def test_gru_final_state_output(tmp_path):
    g, gru, h0, _ = gru_model(3, 4, 6, 2, seed=5)
    b.node(g, "last", "Relu", ["gru:1"], [[1, 2, 4]])
    m = run(tmp_path, g)
    assert m["gru:1"]["op"] == "slice" and m["last"]["x"] == "gru:1"
    assert sorted(m.outputs) == ["last", "out"]
    x = np.random.default_rng(2).standard_normal((6, 2, 3)).astype(np.float32)
    got = m.evaluate({"seq": x})
    _, h_n = gru(torch.from_numpy(x), torch.from_numpy(h0))
    np.testing.assert_allclose(got["last"], np.maximum(h_n.detach().numpy(), 0), rtol=1e-5, atol=1e-6)


def test_gru_outputs_it_does_not_have(tmp_path):
    g, *_ = gru_model(3, 4, 6, 2, seed=5)
    b.node(g, "cell", "Relu", ["gru:2"], [[1, 2, 4]])
    with pytest.raises(ValueError, match="CudnnRNN gru: output 2 is read by cell"):
        run(tmp_path, g)


# ---------------------------------------------------------------------------
# Keras heads: global pooling recorded as [batch, channels]


def keras_head(kind, rng):
    """IR of a Keras-style head as the IR's Keras front end writes it: the
    global pool records the 2-D shape [-1, C]. "resnet": a residual block,
    GlobalAveragePooling2D, Dense; "vgg": conv, max pool, conv,
    GlobalMaxPooling2D, Flatten, Dense."""
    def arr(*shape):
        return (rng.standard_normal(shape) * 0.5).astype(np.float32)

    g = b.graph()
    b.data_input(g, "input", [-1, 8, 8, 3])
    same = dict(strides=[1, 1, 1, 1], pads=[0, 1, 1, 0, 0, 1, 1, 0], dilations=[1, 1, 1, 1], group=1, use_bias=True)
    w = {"conv1": {"weights": arr(3, 3, 3, 6), "bias": arr(6)}, "conv2": {"weights": arr(3, 3, 6, 6), "bias": arr(6)},
         "fc": {"weights": arr(6, 5), "bias": arr(5)}}
    b.node(g, "conv1", "Conv", ["input"], [[-1, 8, 8, 6]], kernel_shape=[3, 3, 3, 6], **same)
    b.node(g, "relu1", "Relu", ["conv1"], [[-1, 8, 8, 6]])
    if kind == "resnet":
        b.node(g, "conv2", "Conv", ["relu1"], [[-1, 8, 8, 6]], kernel_shape=[3, 3, 6, 6], **same)
        b.node(g, "add", "Add", ["conv2", "relu1"], [[-1, 8, 8, 6]])
        b.node(g, "relu2", "Relu", ["add"], [[-1, 8, 8, 6]])
        b.node(g, "avg_pool", "Pool", ["relu2"], [[-1, 6]], pooling_type="AVG", global_pooling=True,
               kernel_shape=[1, 8, 8, 1], strides=[1, 1, 1, 1], pads=[0] * 8)
        head = "avg_pool"
    else:
        b.node(g, "pool1", "Pool", ["relu1"], [[-1, 4, 4, 6]], pooling_type="MAX", kernel_shape=[1, 2, 2, 1],
               strides=[1, 2, 2, 1], pads=[0] * 8)
        b.node(g, "conv2", "Conv", ["pool1"], [[-1, 4, 4, 6]], kernel_shape=[3, 3, 6, 6], **same)
        b.node(g, "relu2", "Relu", ["conv2"], [[-1, 4, 4, 6]])
        b.node(g, "gmp", "Pool", ["relu2"], [[-1, 6]], pooling_type="MAX", global_pooling=True,
               kernel_shape=[1, 4, 4, 1], strides=[1, 1, 1, 1], pads=[0] * 8)
        b.node(g, "flatten", "Flatten", ["gmp"], [[-1, 6]])
        head = "flatten"
    b.node(g, "fc", "FullyConnected", [head], [[-1, 5]], units=5, use_bias=True)
    return g, w


def keras_head_numpy(kind, x, w):
    w = {k: {n: a.astype(np.float64) for n, a in v.items()} for k, v in w.items()}
    y = np.maximum(np_conv(x, w["conv1"]["weights"], w["conv1"]["bias"], pads=(1, 1, 1, 1)), 0)
    if kind == "resnet":
        y = np.maximum(np_conv(y, w["conv2"]["weights"], w["conv2"]["bias"], pads=(1, 1, 1, 1)) + y, 0)
        y = y.mean(axis=(1, 2))
    else:
        y = np_max_pool(y, 2, 2)
        y = np.maximum(np_conv(y, w["conv2"]["weights"], w["conv2"]["bias"], pads=(1, 1, 1, 1)), 0)
        y = y.max(axis=(1, 2))
    return y @ w["fc"]["weights"] + w["fc"]["bias"]


@pytest.mark.parametrize("kind,pool,side", [("resnet", "avg_pool", 8), ("vgg", "gmp", 4)])
def test_global_pool_recorded_2d_pools_height_and_width_then_reshapes(tmp_path, kind, pool, side):
    rng = np.random.default_rng(3)
    g, w = keras_head(kind, rng)
    m = run(tmp_path, g, w)
    assert m[pool + "_pool"]["output_shape"] == [1, 1, 1, 6] and m[pool + "_pool"]["size"] == [1, side, side, 1]
    assert m[pool]["op"] == "reshape" and m[pool]["output_shape"] == [1, 6]
    x = rng.standard_normal((1, 8, 8, 3)).astype(np.float32)
    np.testing.assert_allclose(m.evaluate({"input": x})["fc"], keras_head_numpy(kind, x.astype(np.float64), w),
                               rtol=1e-5, atol=1e-6)


def test_command_line_refuses_an_ir_without_its_weight_file(tmp_path):
    """The front end refuses what the importer filled with placeholders, and
    converts the same IR once its weight file is beside it."""
    from kestrava_bxn.convert import ConversionError, convert_to_bytes

    g, w = classifier(np.random.default_rng(0))
    bare = b.save(g, tmp_path / "bare", None)
    with pytest.raises(ConversionError, match=r"the weight file '.*bare\.npy' is missing, and the graph has 6 nodes "
                                              r"that need weights \(conv1, bn1, conv2, bn2, conv3, \.\.\.\)"):
        convert_to_bytes(bare)
    assert convert_to_bytes(b.save(g, tmp_path / "full", w))
