"""Quantised ONNX operators, each case checked against ONNX Runtime.

Every case is a small model: a float input quantised by QuantizeLinear, the
operator under test on quantised tensors, and DequantizeLinear back to float.
It is converted with the writer's default options; the written file passes
the verifier, its layers have ONNX's shapes, and the reference evaluator's
output is ONNX Runtime's within one step of the output's quantisation.
Scales and zero points are scalar and per channel, uint8 and int8.
"""
import os
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_e2e import check_against_ort, convert  # noqa: E402

MS = "com.microsoft"  # ONNX Runtime's domain for most QLinear operators
U8, I8 = np.uint8, np.int8
ZERO = {U8: 128, I8: 0}


def _q(dtype, value):
    return np.array(value, dtype=dtype)


def qmodel(x_shape, y_shape, body, inits, dtype, y_scale, y_zero=None):
    """float x -> QuantizeLinear(xs, xz) -> body (xq -> yq) -> DequantizeLinear -> y."""
    y_zero = ZERO[dtype] if y_zero is None else y_zero
    inits = dict(inits)
    inits.update(xs=np.float32(0.05), xz=_q(dtype, ZERO[dtype] // 2), ys=np.float32(y_scale), yz=_q(dtype, y_zero))
    nodes = [helper.make_node("QuantizeLinear", ["x", "xs", "xz"], ["xq"])] + list(body) + [
        helper.make_node("DequantizeLinear", ["yq", "ys", "yz"], ["y"])]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, y_shape)],
                              [numpy_helper.from_array(np.asarray(v), k) for k, v in inits.items()])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13), helper.make_opsetid(MS, 1)])
    m.ir_version = 8
    return m


def check(m, y_scale):
    check_against_ort(m, atol=1.01 * y_scale, rtol=0)


def weights(dtype, shape, seed=1):
    rng = np.random.default_rng(seed)
    lo, hi = (-100, 100) if dtype == I8 else (28, 228)
    return rng.integers(lo, hi, size=shape).astype(dtype)


# ---- QLinearConv ----------------------------------------------------------------

CONV_CASES = {
    # name: (activation type, weight type, per-channel weights, attributes, input shape, groups, bias)
    "u8_scalar": (U8, U8, False, {}, (1, 4, 8, 8), 1, True),
    "u8_per_channel_i8_weights": (U8, I8, True, {"pads": [1, 1, 1, 1]}, (1, 4, 8, 8), 1, True),
    "i8_per_channel": (I8, I8, True, {"strides": [2, 2], "pads": [0, 0, 1, 1]}, (1, 4, 9, 9), 1, True),
    "same_upper_stride_2": (U8, I8, True, {"auto_pad": "SAME_UPPER", "strides": [2, 2]}, (1, 4, 8, 8), 1, False),
    "depthwise_per_channel": (U8, I8, True, {"pads": [1, 1, 1, 1], "group": 4}, (1, 4, 8, 8), 4, True),
    "dilated_i8": (I8, I8, False, {"dilations": [2, 2]}, (1, 4, 10, 10), 1, False),
}


@pytest.mark.parametrize("case", sorted(CONV_CASES))
def test_qlinear_conv(case):
    act, wt, per_channel, attrs, shape, groups, bias = CONV_CASES[case]
    out_ch = 6 if groups == 1 else shape[1]
    w = weights(wt, (out_ch, shape[1] // groups, 3, 3))
    ws = (np.linspace(0.002, 0.004, out_ch) if per_channel else np.array(0.003)).astype(np.float32)
    wz = np.full(ws.shape, 0 if wt == I8 else 128, dtype=wt)
    inits = {"w": w, "ws": ws, "wz": wz}
    inputs = ["xq", "xs", "xz", "w", "ws", "wz", "ys", "yz"]
    if bias:
        inits["b"] = np.arange(out_ch, dtype=np.int32) * 40 - 100
        inputs.append("b")
    node = helper.make_node("QLinearConv", inputs, ["yq"], **attrs)
    m = qmodel(shape, None, [node], inits, act, 0.03)
    check(m, 0.03)


def test_one_weight_zero_point_for_per_channel_scales_is_every_channels():
    # (ONNX Runtime takes it; the file holds one zero point per scale, as
    # the bxn reader requires)
    w = weights(I8, (6, 4, 3, 3))
    inits = {"w": w, "ws": np.linspace(0.002, 0.004, 6).astype(np.float32), "wz": np.int8(0)}
    node = helper.make_node("QLinearConv", ["xq", "xs", "xz", "w", "ws", "wz", "ys", "yz"], ["yq"], pads=[1, 1, 1, 1])
    m = qmodel((1, 4, 8, 8), None, [node], inits, U8, 0.03)
    check_against_ort(m, atol=1.01 * 0.03, rtol=0)
    record = convert(m)[3].nodes["w"]
    assert record["zero_point"].tolist() == [0] * 6 and len(record["quant_scale"]) == 6


def test_shared_bias_gets_a_copy_per_convolution():
    """Two convolutions sharing a bias with different input scales each get the bias's own quantisation."""
    w = weights(I8, (4, 4, 1, 1))
    inits = {"w": w, "ws": np.float32(0.004), "wz": _q(I8, 0), "b": np.arange(4, dtype=np.int32) * 50,
             "s2": np.float32(0.03), "z2": _q(U8, 128)}
    body = [helper.make_node("QLinearConv", ["xq", "xs", "xz", "w", "ws", "wz", "s2", "z2", "b"], ["h"]),
            helper.make_node("QLinearConv", ["h", "s2", "z2", "w", "ws", "wz", "ys", "yz", "b"], ["yq"])]
    m = qmodel((1, 4, 5, 5), None, body, inits, U8, 0.03)
    check(m, 0.03)
    _, _, _, graph = convert(m)
    biases = [graph.nodes[n]["bias"] for n in ("h", "yq")]
    assert biases[0] != biases[1] and all(b.startswith("b") for b in biases)


# ---- QLinearMatMul ----------------------------------------------------------------


@pytest.mark.parametrize("dtype", [U8, I8], ids=["u8", "i8"])
def test_qlinear_matmul(dtype):
    b = weights(dtype, (16, 8))
    inits = {"b": b, "bs": np.float32(0.004), "bz": _q(dtype, 0 if dtype == I8 else 128)}
    node = helper.make_node("QLinearMatMul", ["xq", "xs", "xz", "b", "bs", "bz", "ys", "yz"], ["yq"])
    check(qmodel((2, 16), (2, 8), [node], inits, dtype, 0.02), 0.02)


# ---- QLinearAdd, QLinearMul ----------------------------------------------------------


@pytest.mark.parametrize("op", ["QLinearAdd", "QLinearMul"])
@pytest.mark.parametrize("dtype", [U8, I8], ids=["u8", "i8"])
@pytest.mark.parametrize("other_shape", [(1, 4, 6, 6), (6,)], ids=["same", "broadcast"])
def test_qlinear_add_mul(op, dtype, other_shape):
    other = weights(dtype, other_shape, seed=2)
    inits = {"o": other, "os": np.float32(0.02), "oz": _q(dtype, ZERO[dtype])}
    node = helper.make_node(op, ["xq", "xs", "xz", "o", "os", "oz", "ys", "yz"], ["yq"], domain=MS)
    check(qmodel((1, 4, 6, 6), None, [node], inits, dtype, 0.04), 0.04)


def test_qlinear_add_of_two_activations():
    """Both operands computed at run time: a residual connection."""
    body = [helper.make_node("QLinearLeakyRelu", ["xq", "xs", "xz", "xs", "xz"], ["h"], domain=MS),
            helper.make_node("QLinearAdd", ["xq", "xs", "xz", "h", "xs", "xz", "ys", "yz"], ["yq"], domain=MS)]
    check(qmodel((1, 3, 5, 5), None, body, {}, U8, 0.1), 0.1)


# ---- QLinearSigmoid, QLinearLeakyRelu ------------------------------------------------


@pytest.mark.parametrize("dtype", [U8, I8], ids=["u8", "i8"])
@pytest.mark.parametrize("op,attrs", [("QLinearSigmoid", {}), ("QLinearLeakyRelu", {}),
                                      ("QLinearLeakyRelu", {"alpha": 0.2})], ids=["sigmoid", "leaky_default", "leaky_0.2"])
def test_qlinear_activations(dtype, op, attrs):
    y_scale = 1 / 256 if op == "QLinearSigmoid" else 0.05
    y_zero = (0 if dtype == U8 else -128) if op == "QLinearSigmoid" else None
    node = helper.make_node(op, ["xq", "xs", "xz", "ys", "yz"], ["yq"], domain=MS, **attrs)
    check(qmodel((1, 3, 4, 4), None, [node], {}, dtype, y_scale, y_zero), y_scale)


def test_leaky_relu_alpha_defaults_to_onnx_value():
    node = helper.make_node("QLinearLeakyRelu", ["xq", "xs", "xz", "ys", "yz"], ["yq"], domain=MS)
    _, _, _, graph = convert(qmodel((1, 3, 4, 4), None, [node], {}, U8, 0.05))
    assert graph.nodes["yq"]["alpha"] == pytest.approx(0.01)


# ---- QLinearAveragePool, QLinearGlobalAveragePool ---------------------------------------

POOL_CASES = {
    "plain": ({"kernel_shape": [3, 3], "strides": [2, 2], "pads": [1, 1, 1, 1]}, (1, 4, 7, 7)),
    "ceil_mode": ({"kernel_shape": [3, 3], "strides": [2, 2], "ceil_mode": 1}, (1, 4, 8, 8)),
    "same_upper": ({"kernel_shape": [3, 3], "auto_pad": "SAME_UPPER"}, (1, 4, 6, 6)),
    "same_lower_stride_2": ({"kernel_shape": [2, 2], "strides": [2, 2], "auto_pad": "SAME_LOWER"}, (1, 4, 7, 7)),
    "count_include_pad": ({"kernel_shape": [3, 3], "pads": [1, 1, 1, 1], "count_include_pad": 1}, (1, 4, 5, 5)),
}


@pytest.mark.parametrize("dtype", [U8, I8], ids=["u8", "i8"])
@pytest.mark.parametrize("case", sorted(POOL_CASES))
def test_qlinear_average_pool(dtype, case):
    attrs, shape = POOL_CASES[case]
    node = helper.make_node("QLinearAveragePool", ["xq", "xs", "xz", "ys", "yz"], ["yq"], domain=MS, **attrs)
    check(qmodel(shape, None, [node], {}, dtype, 0.02), 0.02)


@pytest.mark.parametrize("dtype", [U8, I8], ids=["u8", "i8"])
def test_qlinear_global_average_pool(dtype):
    node = helper.make_node("QLinearGlobalAveragePool", ["xq", "xs", "xz", "ys", "yz"], ["yq"], domain=MS)
    check(qmodel((1, 5, 6, 6), None, [node], {}, dtype, 0.01), 0.01)


# ---- QLinearConcat ------------------------------------------------------------------


@pytest.mark.parametrize("dtype", [U8, I8], ids=["u8", "i8"])
@pytest.mark.parametrize("axis", [1, -1])
def test_qlinear_concat(dtype, axis):
    """A constant operand of its own quantisation beside the activation."""
    other = weights(dtype, (1, 4, 5, 5), seed=3)
    inits = {"o": other, "os": np.float32(0.01), "oz": _q(dtype, ZERO[dtype])}
    node = helper.make_node("QLinearConcat", ["ys", "yz", "xq", "xs", "xz", "o", "os", "oz"], ["yq"], domain=MS,
                            axis=axis)
    check(qmodel((1, 4, 5, 5), None, [node], inits, dtype, 0.06), 0.06)


# ---- QuantizeLinear, DequantizeLinear -------------------------------------------------


@pytest.mark.parametrize("dtype", [U8, I8], ids=["u8", "i8"])
@pytest.mark.parametrize("converted", [False, True], ids=["kept_nchw", "through_nhwc"])
def test_per_channel_activation_keeps_its_channel_axis(dtype, converted):
    """Per-channel scales on the channel axis of an activation stay on the
    channels: where the graph stays as ONNX lays it out, and where a
    convolution around it brings it to NHWC."""
    scales = np.array([0.01, 0.02, 0.05, 0.1], dtype=np.float32)
    zeros = np.array([0, 5, 10, 20], dtype=dtype) + (100 if dtype == U8 else 0)
    inits = {"cs": scales, "cz": zeros, "w": np.eye(4, dtype=np.float32).reshape(4, 4, 1, 1) * 0.5}
    first = helper.make_node("Conv", ["x", "w"], ["r"]) if converted else helper.make_node("Relu", ["x"], ["r"])
    last = helper.make_node("Conv", ["d", "w"], ["y"]) if converted else helper.make_node("Sigmoid", ["d"], ["y"])
    body = [first, helper.make_node("QuantizeLinear", ["r", "cs", "cz"], ["q"], axis=1),
            helper.make_node("DequantizeLinear", ["q", "cs", "cz"], ["d"], axis=1), last]
    graph = helper.make_graph(body, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, (1, 4, 3, 3))],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(v, k) for k, v in inits.items()])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    check_against_ort(m, atol=1e-5, rtol=0)


def test_quantize_linear_errors_name_the_node():
    body = [helper.make_node("Relu", ["x"], ["s"]),
            helper.make_node("QuantizeLinear", ["x", "s"], ["q"]),
            helper.make_node("DequantizeLinear", ["q", "s"], ["y"])]
    graph = helper.make_graph(body, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, (1, 4))],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    with pytest.raises(ValueError, match=r"^QuantizeLinear node 'q': its scale input 's' is computed at run time; "
                                         r"only constant quantisation is supported$"):
        convert(m)
    # ONNX gives a zero point the scale's shape (ONNX Runtime refuses one for per-axis scales).
    inits = {"w": weights(I8, (4, 3)), "s": np.float32([0.1, 0.2, 0.3, 0.4]), "z": np.int8(0)}
    graph = helper.make_graph([helper.make_node("DequantizeLinear", ["w", "s", "z"], ["wf"], axis=0),
                               helper.make_node("MatMul", ["x", "wf"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, (1, 4))],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, (1, 3))],
                              [numpy_helper.from_array(np.asarray(v), k) for k, v in inits.items()])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    with pytest.raises(ValueError, match=r"^DequantizeLinear node 'wf': its zero-point input 'z' holds 1 values for 4 "
                                         r"scales; ONNX gives a zero point the scale's shape$"):
        convert(m)


# ---- codes read with another quantisation than they carry ---------------------------------------
#
# ONNX reads codes with the reader's scale and zero point, whatever quantised
# them; the file keeps one quantisation per tensor. Constant codes read in
# two ways give each reader its own constant; codes computed at run time
# read otherwise than made, or computed on as plain numbers, are refused in
# one line naming both.

Q = lambda x, s, z, y, **a: helper.make_node("QuantizeLinear", [x, s, z], [y], **a)  # noqa: E731
DQ = lambda x, s, z, y, **a: helper.make_node("DequantizeLinear", [x, s, z], [y], **a)  # noqa: E731
CODES_INITS = {"s5": np.float32(0.05), "s10": np.float32(0.1), "z": _q(U8, 128), "z100": _q(U8, 100),
               "s5_list": np.float32([0.05]), "cs": np.float32([0.01, 0.02, 0.03]), "cz": _q(U8, [1, 2, 3]),
               "ax0": np.array([0], np.int64), "ys": np.float32(0.2), "ws": np.float32(0.01), "ws2": np.float32(0.02),
               "wz": _q(I8, 0), "w": weights(I8, (4, 4, 1, 1)), "k": weights(U8, (2, 3), seed=4)}


def codes_model(body, x_shape=(1, 4, 3, 3), x_type=TensorProto.FLOAT, opset=14):
    used = {i for n in body for i in n.input}
    graph = helper.make_graph(body, "g", [helper.make_tensor_value_info("x", x_type, x_shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(np.asarray(v), k) for k, v in CODES_INITS.items() if k in used])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset), helper.make_opsetid(MS, 1)])
    m.ir_version = 8
    return m


READ_AS_MADE = "ONNX reads codes with the reader's scale and zero point, which the file follows only for constant " \
               "codes (a tensor computed at run time carries one quantisation in it)"
CODES_REFUSED = {
    # 2.35 off before: the file dequantised with the quantiser's scale.
    "dequantised with another scale": (
        [Q("x", "s5", "z", "q"), DQ("q", "s10", "z", "y")],
        f"DequantizeLinear node 'y': it reads the codes of 'q' with scale 0.1 and zero point 128, but "
        f"QuantizeLinear node 'q' made them with scale 0.05 and zero point 128: {READ_AS_MADE}"),
    "dequantised with another zero point": (
        [Q("x", "s5", "z", "q"), DQ("q", "s5", "z100", "y")],
        "DequantizeLinear node 'y': it reads the codes of 'q' with scale 0.05 and zero point 100, but "
        "QuantizeLinear node 'q' made them with scale 0.05 and zero point 128"),
    # 17 steps off before.
    "QLinearConv input scale": (
        [Q("x", "s5", "z", "q"), helper.make_node("QLinearConv", ["q", "s10", "z", "w", "ws", "wz", "ys", "z"], ["c"]),
         DQ("c", "ys", "z", "y")],
        "QLinearConv node 'c': it reads the codes of 'q' with scale 0.1 and zero point 128, but QuantizeLinear node "
        "'q' made them with scale 0.05 and zero point 128"),
    # QLinearConcat kept the quantisation that came first.
    "QLinearConcat input scale": (
        [Q("x", "s5", "z", "q"),
         helper.make_node("QLinearConcat", ["ys", "z", "q", "s5", "z", "q", "s10", "z"], ["c"], domain=MS, axis=1),
         DQ("c", "ys", "z", "y")],
        "QLinearConcat node 'c': it reads the codes of 'q' with scale 0.1 and zero point 128, but QuantizeLinear "
        "node 'q' made them with scale 0.05 and zero point 128"),
    # Through an operator that passes codes on.
    "through Squeeze": (
        [Q("x", "s5", "z", "q"), helper.make_node("Squeeze", ["q", "ax0"], ["r"]), DQ("r", "s10", "z", "y")],
        "DequantizeLinear node 'y': it reads the codes of 'r' with scale 0.1 and zero point 128, but QuantizeLinear "
        "node 'q' made them with scale 0.05 and zero point 128"),
    "joined codes of two quantisations": (
        [Q("x", "s5", "z", "a"), Q("x", "s10", "z", "b"), helper.make_node("Concat", ["a", "b"], ["c"], axis=1),
         DQ("c", "s5", "z", "y")],
        "Concat node 'c': it joins the codes of 'a' (QuantizeLinear node 'a' made them with scale 0.05 and zero "
        "point 128) and of 'b' (QuantizeLinear node 'b' made them with scale 0.1 and zero point 128): ONNX reads "
        "the joined codes with one scale and zero point"),
    "codes added as integers": (
        [Q("x", "s5", "z", "q"), helper.make_node("Add", ["q", "q"], ["a"]), DQ("a", "s5", "z", "y")],
        "Add node 'a': it computes on the codes of 'q' as plain numbers, but QuantizeLinear node 'q' made them with "
        "scale 0.05 and zero point 128, and the file holds their real values: the converter computes Add on real "
        "values only"),
    "graph input read in two ways": (
        [DQ("x", "s5", "z", "a"), DQ("x", "s10", "z", "b"), helper.make_node("Add", ["a", "b"], ["y"])],
        "DequantizeLinear node 'b': it reads the codes of 'x' with scale 0.1 and zero point 128, but "
        "DequantizeLinear node 'a' reads them with scale 0.05 and zero point 128"),
    "per-channel codes regrouped": (
        [Q("x", "cs", "cz", "q", axis=1), helper.make_node("Reshape", ["q", "shape"], ["r"]),
         DQ("r", "cs", "cz", "y", axis=2)],
        "DequantizeLinear node 'y': it reads the codes of 'r' with scales [0.01, 0.02, 0.03] and zero points [1, 2, 3] "
        "along axis 2, but Reshape node 'r' moved per-channel codes off their axis (QuantizeLinear node 'q' made "
        "them with scales [0.01, 0.02, 0.03] and zero points [1, 2, 3] along axis 1)"),
}
CODES_INITS["shape"] = np.array([1, 4, 3], np.int64)  # the channels regrouped
CODES_INITS["shape_kept"] = np.array([1, 1, 3, 2, 2], np.int64)


@pytest.mark.parametrize("case", sorted(CODES_REFUSED))
def test_codes_read_otherwise_than_made_are_refused(case):
    body, text = CODES_REFUSED[case]
    m = codes_model(body, x_type=TensorProto.UINT8 if case.startswith("graph input") else TensorProto.FLOAT,
                    x_shape=(1, 3, 4) if "per-channel" in case else (1, 4, 3, 3))
    with pytest.raises(ValueError) as e:
        convert(m)
    assert str(e.value).startswith(text), str(e.value)


CODES_EXACT = {
    # One constant read by two dequantisations: each reads a constant of its own.
    "constant dequantised in two ways": (
        [DQ("k", "s5", "z", "a"), DQ("k", "s10", "z100", "b"), helper.make_node("Add", ["a", "b"], ["d"]),
         helper.make_node("Add", ["x", "d"], ["y"])], (2, 3), 1e-5),
    "filter of two QLinearConvs with two scales": (
        [Q("x", "s5", "z", "q"), helper.make_node("QLinearConv", ["q", "s5", "z", "w", "ws", "wz", "ys", "z"], ["c1"]),
         helper.make_node("QLinearConv", ["c1", "ys", "z", "w", "ws2", "wz", "ys", "z"], ["c2"]),
         DQ("c2", "ys", "z", "y")], (1, 4, 3, 3), 0.21),
    "filter read by QLinearConv and dequantised": (
        [Q("x", "s5", "z", "q"), helper.make_node("QLinearConv", ["q", "s5", "z", "w", "ws2", "wz", "ys", "z"], ["c"]),
         DQ("c", "ys", "z", "d"), DQ("w", "ws", "wz", "wd"), helper.make_node("Mul", ["d", "wd"], ["y"])],
        (1, 4, 3, 3), 0.21),
    # The same quantisation written otherwise: a one-entry list, per channel of equal values.
    "scale as a one-entry list": ([Q("x", "s5", "z", "q"), DQ("q", "s5_list", "z", "y")], (1, 4, 3, 3), 1e-5),
    "through Squeeze and Concat": (
        [Q("x", "s5", "z", "q"), helper.make_node("Squeeze", ["q", "ax0"], ["r"]),
         helper.make_node("Concat", ["r", "r"], ["c"], axis=0), DQ("c", "s5", "z", "y")], (1, 4, 3, 3), 1e-5),
    "per-channel codes transposed": (
        [Q("x", "cs", "cz", "q", axis=1), helper.make_node("Transpose", ["q"], ["t"], perm=[0, 2, 1]),
         DQ("t", "cs", "cz", "y", axis=2)], (1, 3, 4), 1e-5),
    "per-channel codes reshaped around their axis": (
        [Q("x", "cs", "cz", "q", axis=1), helper.make_node("Reshape", ["q", "shape_kept"], ["r"]),
         DQ("r", "cs", "cz", "y", axis=2)], (1, 3, 4), 1e-5),
}


@pytest.mark.parametrize("case", sorted(CODES_EXACT))
def test_codes_read_as_made_or_constant_are_exact(case):
    body, shape, atol = CODES_EXACT[case]
    check_against_ort(codes_model(body, x_shape=shape), atol=atol, rtol=0)
