"""Gemm, MatMul, batch normalisation, LeakyRelu, Softmax, ReduceMean, Clip,
Resize and the hard activations: tables of ONNX cases built with
onnx.helper, converted end to end and compared with ONNX Runtime."""
import os
import sys

import numpy as np
import pytest
from onnx import helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_e2e import check_against_ort, convert, model  # noqa: E402

import bxnfile  # noqa: E402
from kestrava.bxnx.Op import Op  # noqa: E402

RNG = np.random.default_rng(21)


def rand(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


GEMM_CASES = {
    # (A shape, B shape, C shape or None, attributes, B constant)
    "fc_transB": ((2, 6), (5, 6), (5,), {"transB": 1}, True),
    "fc_plain_B": ((2, 6), (6, 5), (5,), {}, True),
    "alpha_beta": ((2, 6), (5, 6), (5,), {"transB": 1, "alpha": 0.5, "beta": 2.0}, True),
    "no_bias": ((3, 4), (4, 2), None, {}, True),
    "row_bias": ((2, 6), (6, 5), (1, 5), {"beta": 0.25}, True),
    "matrix_bias": ((2, 6), (6, 5), (2, 5), {}, True),
    "scalar_bias": ((2, 6), (6, 5), (1,), {}, True),
    "transA": ((6, 2), (6, 5), (5,), {"transA": 1}, True),
    "transA_transB": ((6, 2), (5, 6), (5,), {"transA": 1, "transB": 1}, True),
    # alpha goes into the constant B of a product that transposes A
    "transA_alpha": ((6, 2), (6, 5), (5,), {"transA": 1, "alpha": 2.0}, True),
    "transA_transB_alpha_beta": ((6, 2), (5, 6), (2, 5), {"transA": 1, "transB": 1, "alpha": -0.5, "beta": 3.0}, True),
    "B_at_run_time": ((2, 6), (6, 5), (5,), {}, False),
    "B_at_run_time_transB": ((2, 6), (5, 6), None, {"transB": 1}, False),
}


@pytest.mark.parametrize("case", sorted(GEMM_CASES))
def test_gemm(case):
    a, b, c, attrs, b_const = GEMM_CASES[case]
    inputs, inits, names = [("a", a)], {}, ["a", "b"]
    if b_const:
        inits["b"] = rand(*b)
    else:
        inputs.append(("b", b))
    if c is not None:
        inits["c"] = rand(*c)
        names.append("c")
    check_against_ort(model([helper.make_node("Gemm", names, ["y"], **attrs)], inputs, [("y", None)], inits))


def test_gemm_alpha_goes_into_a_constant_a():
    m = model([helper.make_node("Gemm", ["a", "b"], ["y"], alpha=2.0, transA=1)], [("b", (3, 4))], [("y", None)],
              {"a": rand(3, 2)})
    check_against_ort(m)


def test_gemm_refuses_what_it_cannot_fold():
    m = model([helper.make_node("Gemm", ["a", "b"], ["y"], alpha=2.0)], [("a", (2, 3)), ("b", (3, 4))],
              [("y", None)])
    with pytest.raises(ValueError, match="^Gemm node 'y': alpha 2.000000 cannot be folded: neither A nor B is "
                                         "constant$"):
        convert(m)


@pytest.mark.parametrize("a,b,b_const", [
    ((2, 3), (3, 4), True),
    ((1, 5, 3), (3, 4), True),          # the Part's [A0, B_last] would drop a dimension here
    ((2, 5, 3), (2, 3, 4), False),
    ((3, 1, 4, 3), (2, 3, 5), False),   # batch dimensions broadcast
    ((3,), (3, 4), True),               # a vector operand
])
def test_matmul(a, b, b_const):
    inputs, inits = [("a", a)], {}
    if b_const:
        inits["b"] = rand(*b)
    else:
        inputs.append(("b", b))
    check_against_ort(model([helper.make_node("MatMul", ["a", "b"], ["y"])], inputs, [("y", None)], inits))


def test_batch_normalization_after_and_without_a_convolution():
    c = 4
    bn = {"s": rand(c) + 2, "o": rand(c), "m": rand(c), "v": np.abs(rand(c)) + 0.5}
    nodes = [helper.make_node("BatchNormalization", ["x", "s", "o", "m", "v"], ["b1"], epsilon=1e-3),
             helper.make_node("Conv", ["b1", "w"], ["c1"], pads=[1, 1, 1, 1]),
             helper.make_node("BatchNormalization", ["c1", "s", "o", "m", "v"], ["y"])]
    check_against_ort(model(nodes, [("x", (1, c, 5, 6))], [("y", None)], {**bn, "w": rand(c, c, 3, 3)}))


@pytest.mark.parametrize("opset,axis,shape", [(13, None, (2, 7)), (13, 1, (1, 3, 4, 5)), (11, None, (2, 3, 4)),
                                              (11, 1, (1, 3, 4, 5)), (13, -2, (2, 3, 4))])
def test_softmax(opset, axis, shape):
    attrs = {} if axis is None else {"axis": axis}
    nodes = [helper.make_node("Softmax", ["x"], ["y"], **attrs)]
    if len(shape) == 4:  # behind a convolution, in NHWC after conversion
        nodes.insert(0, helper.make_node("Conv", ["x0", "w"], ["x"]))
        check_against_ort(model(nodes, [("x0", shape)], [("y", None)], {"w": rand(shape[1], shape[1], 1, 1)},
                                opset=opset))
    else:
        check_against_ort(model(nodes, [("x", shape)], [("y", None)], opset=opset))


@pytest.mark.parametrize("axes,keepdims", [([2, 3], 1), ([2, 3], 0), ([-1], 1), (None, 0), ([1], 1)])
def test_reduce_mean_behind_a_convolution(axes, keepdims):
    attrs = {"keepdims": keepdims}
    if axes is not None:
        attrs["axes"] = axes
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"]), helper.make_node("ReduceMean", ["c"], ["y"], **attrs)]
    check_against_ort(model(nodes, [("x", (1, 3, 5, 6))], [("y", None)], {"w": rand(4, 3, 1, 1)}))


def test_reduce_mean_axes_input_form():
    nodes = [helper.make_node("ReduceMean", ["x", "ax"], ["y"], keepdims=0)]
    check_against_ort(model(nodes, [("x", (2, 3, 4))], [("y", None)], {"ax": np.array([1], np.int64)}, opset=18))


def test_leaky_relu_and_clip_to_relu6():
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"]), helper.make_node("LeakyRelu", ["c"], ["l"], alpha=0.2),
             helper.make_node("Clip", ["l", "lo", "hi"], ["y"])]
    inits = {"w": rand(3, 2, 1, 1), "lo": np.array(0, np.float32), "hi": np.array(6, np.float32)}
    buf, _ = check_against_ort(model(nodes, [("x", (1, 2, 4, 4))], [("y", None)], inits))
    assert Op.relu6 in {layer["type"] for layer in bxnfile.layers(buf)}


def test_clip_attribute_form_becomes_relu6():
    nodes = [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Clip", ["r"], ["y"], min=0.0, max=6.0)]
    check_against_ort(model(nodes, [("x", (1, 8))], [("y", None)], opset=10), feeds={"x": rand(1, 8) * 5})


@pytest.mark.parametrize("op,opset,attrs", [("HardSigmoid", 13, {}), ("HardSigmoid", 13, {"alpha": 1 / 6}),
                                            ("HardSigmoid", 13, {"alpha": 0.3, "beta": 0.4}),
                                            ("HardSwish", 14, {})])
def test_hard_activations(op, opset, attrs):
    feeds = {"x": rand(2, 16) * 4}
    check_against_ort(model([helper.make_node(op, ["x"], ["y"], **attrs)], [("x", (2, 16))], [("y", None)],
                            opset=opset), feeds)


RESIZE_CASES = {
    # (mode, coordinate transformation, nearest mode, scales or sizes)
    "nearest_asymmetric_x2": ("nearest", "asymmetric", "floor", [1, 1, 2, 2], None),
    "linear_half_pixel_x2": ("linear", "half_pixel", None, [1, 1, 2, 2], None),
    "linear_align_corners_sizes": ("linear", "align_corners", None, None, [1, 3, 9, 7]),
    "linear_pytorch_half_pixel": ("linear", "pytorch_half_pixel", None, [1, 1, 2, 3], None),
}


@pytest.mark.parametrize("case", sorted(RESIZE_CASES))
def test_resize_behind_a_convolution(case):
    mode, coord, nearest, scales, sizes = RESIZE_CASES[case]
    attrs = {"mode": mode, "coordinate_transformation_mode": coord}
    if nearest:
        attrs["nearest_mode"] = nearest
    inits = {"w": rand(3, 3, 1, 1)}
    if sizes is None:
        inits["scales"] = np.array(scales, np.float32)
        names = ["c", "", "scales"]
    else:
        inits["sizes"] = np.array(sizes, np.int64)
        names = ["c", "", "", "sizes"]
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"]), helper.make_node("Resize", names, ["y"], **attrs)]
    check_against_ort(model(nodes, [("x", (1, 3, 5, 4))], [("y", None)], inits))
