"""Convolution, transposed convolution, pooling and pad: tables of ONNX cases
built with onnx.helper, converted end to end; layer shapes against ONNX
shape inference, values against ONNX Runtime through the reference evaluator."""
import os
import re
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_e2e import check_against_ort, convert, model  # noqa: E402

import bxnfile  # noqa: E402
from kestrava.bxnx.Op import Op  # noqa: E402

RNG = np.random.default_rng(11)


def conv_model(x_shape, w_shape, bias=True, op="Conv", opset=13, **attrs):
    w = RNG.standard_normal(w_shape).astype(np.float32)
    out_c = w_shape[0] if op == "Conv" else w_shape[1] * attrs.get("group", 1)
    inits = {"w": w}
    inputs = ["x", "w"]
    if bias:
        inits["b"] = RNG.standard_normal(out_c).astype(np.float32)
        inputs.append("b")
    node = helper.make_node(op, inputs, ["y"], **attrs)
    return model([node], [("x", x_shape)], [("y", None)], inits, opset=opset)


CONV_CASES = {
    "plain": ((1, 3, 10, 10), (4, 3, 3, 3), {}),
    "pads_asymmetric": ((1, 3, 10, 10), (4, 3, 3, 3), {"pads": [1, 2, 3, 4]}),
    "strides_odd_input": ((1, 2, 7, 8), (3, 2, 3, 3), {"strides": [2, 2], "pads": [1, 1, 1, 1]}),
    "dilated": ((1, 2, 10, 10), (3, 2, 3, 3), {"dilations": [2, 2], "pads": [2, 2, 2, 2]}),
    "same_upper_s2": ((1, 3, 9, 10), (4, 3, 3, 3), {"auto_pad": "SAME_UPPER", "strides": [2, 2]}),
    "same_lower_s2": ((1, 3, 9, 10), (4, 3, 3, 3), {"auto_pad": "SAME_LOWER", "strides": [2, 2]}),
    "valid": ((1, 3, 9, 9), (4, 3, 2, 2), {"auto_pad": "VALID", "strides": [2, 2]}),
    "depthwise": ((1, 4, 8, 8), (4, 1, 3, 3), {"group": 4, "pads": [1, 1, 1, 1]}),
    "depthwise_multiplier": ((1, 4, 8, 8), (8, 1, 3, 3), {"group": 4, "pads": [1, 1, 1, 1], "strides": [2, 2]}),
    "grouped": ((1, 6, 8, 8), (4, 3, 3, 1), {"group": 2, "pads": [1, 0, 1, 0]}),
    "rect_kernel_no_bias": ((2, 3, 9, 7), (5, 3, 1, 3), {"strides": [1, 2], "bias": False}),
    # A 1-D convolution (torch's Conv1d) is the 2-D one of unit height.
    "one_d": ((1, 3, 10), (4, 3, 3), {"pads": [1, 2]}),
    "one_d_strided_dilated_grouped": ((2, 4, 20), (6, 2, 3), {"strides": [2], "dilations": [3], "group": 2}),
    "one_d_same_upper_no_bias": ((1, 3, 9), (4, 3, 4), {"auto_pad": "SAME_UPPER", "strides": [2], "bias": False}),
    "one_d_depthwise": ((1, 4, 7), (4, 1, 5), {"group": 4, "pads": [2, 2], "kernel_shape": [5]}),
}


@pytest.mark.parametrize("case", sorted(CONV_CASES))
def test_conv(case):
    x_shape, w_shape, attrs = CONV_CASES[case]
    attrs = dict(attrs)
    bias = attrs.pop("bias", True)
    check_against_ort(conv_model(x_shape, w_shape, bias, **attrs))


CONV_TRANSPOSE_CASES = {
    "pads_s2": ((1, 4, 5, 5), (4, 3, 4, 4), {"strides": [2, 2], "pads": [1, 1, 1, 1]}),
    "output_padding": ((1, 4, 5, 4), (4, 2, 3, 3), {"strides": [2, 2], "pads": [1, 1, 1, 1],
                                                     "output_padding": [1, 1]}),
    "output_shape": ((1, 4, 5, 5), (4, 2, 3, 3), {"strides": [2, 2], "output_shape": [10, 10]}),
    "output_shape_odd": ((1, 2, 4, 4), (2, 3, 3, 3), {"strides": [2, 2], "output_shape": [8, 9]}),
    "same_upper": ((1, 2, 5, 5), (2, 3, 3, 3), {"strides": [2, 2], "auto_pad": "SAME_UPPER"}),
    "same_lower": ((1, 2, 5, 5), (2, 3, 3, 3), {"strides": [2, 2], "auto_pad": "SAME_LOWER"}),
    "rect": ((1, 3, 4, 6), (3, 2, 2, 3), {"strides": [2, 1], "pads": [0, 1, 0, 1]}),
    "one_d_output_padding": ((1, 4, 5), (4, 2, 3), {"strides": [2], "pads": [1, 1], "output_padding": [1]}),
    "one_d_output_shape": ((1, 4, 5), (4, 2, 3), {"strides": [2], "output_shape": [10]}),
    # A dilation the layer does not apply: the filter's taps spread apart.
    "dilated_s2": ((1, 4, 5, 5), (4, 3, 3, 3), {"strides": [2, 2], "pads": [1, 1, 1, 1], "dilations": [2, 2]}),
    "dilated_rect_grouped": ((1, 4, 5, 6), (4, 2, 2, 3), {"dilations": [3, 2], "group": 2, "pads": [0, 1, 2, 0]}),
    "dilated_output_padding": ((1, 2, 4, 4), (2, 3, 3, 3), {"strides": [2, 2], "dilations": [3, 3],
                                                            "output_padding": [1, 1]}),
    "dilated_same_upper": ((1, 2, 5, 5), (2, 3, 3, 3), {"strides": [2, 2], "dilations": [2, 1],
                                                        "auto_pad": "SAME_UPPER"}),
    "one_d_dilated": ((1, 4, 5), (4, 2, 3), {"strides": [2], "dilations": [2], "pads": [1, 0]}),
}


@pytest.mark.parametrize("case", sorted(CONV_TRANSPOSE_CASES))
def test_conv_transpose(case):
    x_shape, w_shape, attrs = CONV_TRANSPOSE_CASES[case]
    check_against_ort(conv_model(x_shape, w_shape, op="ConvTranspose", **attrs))


POOL_CASES = {
    "max_pads": ("MaxPool", (1, 3, 12, 12), {"kernel_shape": [3, 3], "strides": [2, 2], "pads": [1, 1, 1, 1]}),
    "max_ceil": ("MaxPool", (1, 3, 13, 13), {"kernel_shape": [3, 3], "strides": [2, 2], "ceil_mode": 1}),
    "max_ceil_exact": ("MaxPool", (1, 2, 12, 12), {"kernel_shape": [2, 2], "strides": [2, 2], "ceil_mode": 1}),
    "max_same_upper": ("MaxPool", (1, 2, 9, 10), {"kernel_shape": [3, 3], "strides": [2, 2],
                                                  "auto_pad": "SAME_UPPER"}),
    "max_same_lower": ("MaxPool", (1, 2, 9, 10), {"kernel_shape": [2, 2], "strides": [2, 2],
                                                  "auto_pad": "SAME_LOWER"}),
    "avg_plain": ("AveragePool", (1, 3, 8, 8), {"kernel_shape": [2, 2], "strides": [2, 2]}),
    "avg_pads_excluded": ("AveragePool", (1, 3, 7, 7), {"kernel_shape": [3, 3], "strides": [2, 2],
                                                        "pads": [1, 1, 1, 1]}),
    "avg_pads_included": ("AveragePool", (1, 3, 7, 7), {"kernel_shape": [3, 3], "strides": [2, 2],
                                                        "pads": [1, 1, 1, 1], "count_include_pad": 1}),
    "avg_ceil": ("AveragePool", (1, 2, 7, 7), {"kernel_shape": [2, 2], "strides": [2, 2], "ceil_mode": 1}),
    "avg_ceil_included": ("AveragePool", (1, 2, 8, 8), {"kernel_shape": [3, 3], "strides": [2, 2],
                                                        "pads": [1, 1, 1, 1], "ceil_mode": 1,
                                                        "count_include_pad": 1}),
    "avg_valid_rect": ("AveragePool", (1, 2, 9, 7), {"kernel_shape": [3, 2], "strides": [2, 1],
                                                     "auto_pad": "VALID"}),
    "max_one_d": ("MaxPool", (1, 3, 12), {"kernel_shape": [3], "strides": [2], "pads": [1, 1]}),
    "avg_one_d_included_ceil": ("AveragePool", (1, 3, 9), {"kernel_shape": [3], "strides": [2], "pads": [1, 1],
                                                          "count_include_pad": 1, "ceil_mode": 1}),
    # Under ceil_mode a window larger than the padded input by less than its
    # stride gives one output: the window clipped to the input (torch's
    # nn.AvgPool2d(k, ceil_mode=True), Hugging Face EfficientNet's pooler).
    "avg_ceil_window_past_the_input": ("AveragePool", (2, 3, 7, 7), {"kernel_shape": [12, 12], "strides": [12, 12],
                                                                      "ceil_mode": 1, "count_include_pad": 1}),
    "avg_ceil_window_past_the_padding": ("AveragePool", (1, 2, 5, 6), {"kernel_shape": [9, 9], "strides": [9, 9],
                                                                        "pads": [1, 1, 1, 0], "ceil_mode": 1}),
    "avg_ceil_window_past_the_padding_included": ("AveragePool", (1, 2, 5, 6),
                                                  {"kernel_shape": [9, 9], "strides": [9, 9], "pads": [1, 1, 1, 0],
                                                   "ceil_mode": 1, "count_include_pad": 1}),
    "max_ceil_window_past_one_axis": ("MaxPool", (1, 2, 7, 5), {"kernel_shape": [3, 8], "strides": [2, 8],
                                                                 "ceil_mode": 1}),
    "avg_ceil_window_past_one_d": ("AveragePool", (1, 2, 5), {"kernel_shape": [9], "strides": [9], "ceil_mode": 1}),
}


@pytest.mark.parametrize("case", sorted(POOL_CASES))
def test_pool(case):
    op, x_shape, attrs = POOL_CASES[case]
    check_against_ort(model([helper.make_node(op, ["x"], ["y"], **attrs)], [("x", x_shape)], [("y", None)]))


@pytest.mark.parametrize("shape", [(1, 5, 7, 6), (2, 5, 7)])
def test_global_average_pool(shape):
    check_against_ort(model([helper.make_node("GlobalAveragePool", ["x"], ["y"])], [("x", shape)], [("y", None)]))


def test_squeezenet_ceil_mode_pool_gets_onnx_size():
    # 54 -> ceil((54 - 3) / 2) + 1 = 27, where the floor rule gives 26.
    check_against_ort(model([helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[3, 3], strides=[2, 2],
                                                       ceil_mode=1)], [("x", (1, 2, 54, 54))], [("y", None)]))


PAD_CASES = {
    # (opset, x shape, pads, value, extra node inputs)
    "attribute_form": (10, (1, 2, 4, 5), [0, 0, 1, 2, 0, 0, 3, 1], 0.0),
    "attribute_value": (10, (1, 2, 4, 5), [0, 0, 1, 1, 0, 0, 1, 1], 1.5),
    "input_form": (13, (1, 2, 4, 5), [0, 0, 2, 0, 0, 0, 1, 3], 0.0),
    "input_value": (13, (1, 2, 4, 5), [0, 0, 1, 1, 0, 0, 1, 1], -2.0),
    "channels": (13, (1, 2, 3, 3), [0, 1, 0, 0, 0, 2, 0, 0], 0.0),
    "crop": (13, (1, 2, 6, 6), [0, 0, -1, 0, 0, 0, -2, 1], 0.0),
    "two_d": (13, (3, 4), [1, 0, 0, 2], 0.5),
}


@pytest.mark.parametrize("case", sorted(PAD_CASES))
def test_pad(case):
    opset, x_shape, pads, value = PAD_CASES[case]
    if opset < 11:
        node = helper.make_node("Pad", ["x"], ["y"], pads=pads, value=value, mode="constant")
        inits = {}
    else:
        node = helper.make_node("Pad", ["x", "p", "v"], ["y"], mode="constant")
        inits = {"p": np.array(pads, np.int64), "v": np.array(value, np.float32)}
    check_against_ort(model([node], [("x", x_shape)], [("y", None)], inits, opset=opset))


@pytest.mark.parametrize("pads,value,folded,pad_is_output", [
    ([0, 0, 1, 1, 0, 0, 1, 1], 0.0, True, False),
    ([0, 0, 1, 1, 0, 0, 1, 1], 1.0, False, False),    # a fill other than zero
    ([0, 1, 1, 1, 0, 1, 1, 1], 0.0, False, False),    # channels padded too
    ([0, 0, 1, 1, 0, 0, 1, 1], 0.0, False, True),     # the model gives the padded value too
])
def test_pad_before_conv_is_folded_only_when_it_pads_zeros_spatially(pads, value, folded, pad_is_output):
    w = RNG.standard_normal((2, 2 + pads[1] + pads[5], 3, 3)).astype(np.float32)
    nodes = [helper.make_node("Pad", ["x", "p", "v"], ["xp"], mode="constant"),
             helper.make_node("Conv", ["xp", "w"], ["y"])]
    inits = {"p": np.array(pads, np.int64), "v": np.array(value, np.float32), "w": w}
    outputs = [("y", None)] + ([("xp", None)] if pad_is_output else [])
    buf, importer = check_against_ort(model(nodes, [("x", (1, 2, 6, 6))], outputs, inits))
    assert (Op.pad not in {layer["type"] for layer in bxnfile.layers(buf)}) == folded


@pytest.mark.parametrize("pads,value", [([0, 1, 1, 2, 0, 0, 3, 1], 0.5), ([0, 0, 1, 2, 0, 0, 3, 1], 0.0)])
def test_pad_behind_a_convolution_pads_the_nhwc_axes(pads, value):
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"]),
             helper.make_node("Pad", ["c", "p", "v"], ["y"], mode="constant")]
    inits = {"w": RNG.standard_normal((3, 2, 1, 1)).astype(np.float32), "p": np.array(pads, np.int64),
             "v": np.array(value, np.float32)}
    check_against_ort(model(nodes, [("x", (1, 2, 4, 5))], [("y", None)], inits))


# Reflect and edge padding: slices of single rows joined to the data, axis by
# axis. (mode, opset, x shape, pads, axes of operator set 18 or None); opset 10
# is the attribute form.
PAD_BY_SLICES = {
    "reflect_hw_attribute": ("reflect", 10, (1, 2, 4, 5), [0, 0, 1, 2, 0, 0, 3, 1], None),
    "edge_hw_attribute": ("edge", 10, (1, 2, 4, 5), [0, 0, 2, 0, 0, 0, 1, 4], None),
    "reflect_hw_input": ("reflect", 13, (1, 2, 4, 5), [0, 0, 3, 0, 0, 0, 2, 4], None),
    "edge_hw_input": ("edge", 13, (1, 2, 4, 5), [0, 0, 0, 5, 0, 0, 6, 0], None),
    "reflect_channels": ("reflect", 13, (1, 3, 3, 3), [0, 2, 0, 0, 0, 1, 0, 0], None),
    "edge_every_axis": ("edge", 13, (2, 2, 3, 3), [1, 1, 2, 0, 0, 2, 1, 3], None),
    "reflect_every_axis": ("reflect", 13, (2, 3, 3, 4), [1, 2, 2, 1, 1, 1, 1, 3], None),
    "reflect_widest": ("reflect", 13, (1, 1, 3, 3), [0, 0, 2, 2, 0, 0, 2, 2], None),
    "edge_of_one_cell": ("edge", 13, (1, 2, 1, 4), [0, 0, 3, 0, 0, 0, 2, 1], None),
    "reflect_two_d": ("reflect", 13, (3, 4), [2, 1, 0, 3], None),
    "edge_one_d": ("edge", 13, (5,), [3, 2], None),
    "reflect_three_d": ("reflect", 13, (2, 3, 5), [0, 1, 2, 1, 0, 4], None),
    "reflect_nothing_padded": ("reflect", 13, (1, 2, 3, 3), [0] * 8, None),
    # Negative amounts crop before the reflection or the edge is taken.
    "reflect_with_crops": ("reflect", 13, (1, 2, 5, 6), [0, 0, -1, 2, 0, 0, 2, -3], None),
    "edge_with_crops": ("edge", 13, (1, 2, 4, 4), [0, 0, 1, -1, 0, 0, 1, 0], None),
    "edge_crop_only": ("edge", 13, (1, 2, 4, 4), [0, 0, -1, 0, 0, 0, 0, -2], None),
    "reflect_listed_axes": ("reflect", 18, (1, 2, 4, 5), [1, 2, 3, 0], [2, -1]),
    "edge_listed_axes": ("edge", 18, (1, 2, 4, 5), [2, 1], [1]),
}


# (behind a convolution: the 4-D cases, which a convolution takes)
@pytest.mark.parametrize("case, behind_conv", [
    pytest.param(case, behind_conv, id=f"{'behind_conv' if behind_conv else 'alone'}-{case}")
    for behind_conv in (False, True) for case in sorted(PAD_BY_SLICES)
    if not behind_conv or len(PAD_BY_SLICES[case][2]) == 4])
def test_pad_reflect_and_edge(case, behind_conv):
    mode, opset, x_shape, pads, axes = PAD_BY_SLICES[case]
    inits, src = {}, "x"
    nodes = []
    if behind_conv:
        # The convolution's output lies in NHWC: the pads go to other axes there.
        inits["w"] = RNG.standard_normal((x_shape[1], x_shape[1], 1, 1)).astype(np.float32)
        nodes.append(helper.make_node("Conv", ["x", "w"], ["c"]))
        src = "c"
    if opset < 11:
        nodes.append(helper.make_node("Pad", [src], ["y"], pads=pads, mode=mode))
    else:
        inputs = [src, "p"]
        inits["p"] = np.array(pads, np.int64)
        if axes is not None:
            # A fill value as well: reflect and edge padding take no part of it.
            inputs += ["v", "a"]
            inits["v"] = np.array(7.0, np.float32)
            inits["a"] = np.array(axes, np.int64)
        nodes.append(helper.make_node("Pad", inputs, ["y"], mode=mode))
    buf, _ = check_against_ort(model(nodes, [("x", x_shape)], [("y", None)], inits, opset=opset),
                                **({} if behind_conv else {"atol": 0, "rtol": 0}))
    types = {layer["type"] for layer in bxnfile.layers(buf)}
    if any(p > 0 for p in pads):
        assert Op.pad not in types and {Op.slice, Op.concat} <= types


@pytest.mark.parametrize("mode", ["reflect", "edge"])
def test_pad_reflect_and_edge_of_quantised_values(mode):
    """The rows sliced from a quantised tensor keep its scale and zero point."""
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
             helper.make_node("Pad", ["q", "p"], ["qp"], mode=mode),
             helper.make_node("DequantizeLinear", ["qp", "s", "z"], ["y"])]
    inits = {"s": np.array(0.05, np.float32), "z": np.array(128, np.uint8),
             "p": np.array([0, 0, 1, 2, 0, 0, 2, 1], np.int64)}
    check_against_ort(model(nodes, [("x", (1, 2, 4, 5))], [("y", None)], inits))


def test_a_reflection_that_only_crops_needs_no_fill_value():
    m = model([helper.make_node("Pad", ["x", "p", "v"], ["y"], mode="reflect")],
              [("x", (1, 2, 4, 4)), ("v", (), 1)], [("y", None)],
              initializers={"p": np.array([0, 0, -1, 0, 0, 0, 0, -1], np.int64)})
    check_against_ort(m, feeds={"x": RNG.standard_normal((1, 2, 4, 4)).astype(np.float32),
                                "v": np.array(3.0, np.float32)}, atol=0, rtol=0)


def test_reflect_pad_before_a_convolution_stays_a_reflection():
    """A zero Pad before a convolution becomes the convolution's padding; a
    reflection must not."""
    w = RNG.standard_normal((3, 2, 3, 3)).astype(np.float32)
    nodes = [helper.make_node("Pad", ["x", "p"], ["xp"], mode="reflect"),
             helper.make_node("Conv", ["xp", "w"], ["y"])]
    inits = {"p": np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64), "w": w}
    check_against_ort(model(nodes, [("x", (1, 2, 6, 6))], [("y", None)], inits))


REFUSED = {
    "dilated_pool": (helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[2, 2], dilations=[2, 2]),
                     (1, 2, 8, 8), "dilated pooling"),
    "pool_3d": (helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[2, 2, 2]), (1, 2, 4, 4, 4),
                "MaxPool node 'y': takes a 3-D or 4-D input (only 1-D and 2-D poolings are supported); input 'x' has "
                "5 dimensions"),
    "pool_kernel_of_other_rank": (helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[2, 2]), (1, 2, 4),
                                  "MaxPool node 'y': attribute 'kernel_shape' has 2 entries for the input's one "
                                  "spatial dimension"),
    # ONNX Runtime gives an empty result.
    "pool_ceil_window_past_its_stride": (
        helper.make_node("AveragePool", ["x"], ["y"], kernel_shape=[7, 7], strides=[2, 2], ceil_mode=1), (1, 2, 5, 5),
        "AveragePool node 'y': the window (7) is larger than the padded input (5) by 2, not less than its stride (2): "
        "no window starts in it"),
    "pool_zero_stride": (helper.make_node("AveragePool", ["x"], ["y"], kernel_shape=[2, 2], strides=[0, 1]),
                         (1, 2, 8, 8), "strides must be positive"),
    "pool_window_too_large": (helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[5, 5]), (1, 2, 3, 3),
                              "larger than the padded input"),
    "wrap_pad": (helper.make_node("Pad", ["x"], ["y"], mode="wrap", pads=[0, 0, 1, 1, 0, 0, 1, 1]),
                 (1, 2, 4, 4), "Pad node 'y': pads in mode 'wrap', which ONNX defines from operator set 19 (the model "
                               "imports set 10)"),
    "reflect_as_wide_as_the_axis": (helper.make_node("Pad", ["x"], ["y"], mode="reflect", pads=[0, 0, 0, 3, 0, 0, 0, 1]),
                                    (1, 2, 4, 3), "Pad node 'y': reflects dimension 3 of size 3 by 3 cells; "
                                                  "a reflection pads fewer cells than the size"),
    "reflect_of_one_cell": (helper.make_node("Pad", ["x"], ["y"], mode="reflect", pads=[0, 0, 1, 0, 0, 0, 0, 0]),
                            (1, 2, 1, 3), "Pad node 'y': reflects dimension 2 of size 1 by 1 cells"),
    # Named as the model names the Pad (not 'y_qx_pad_crop', the slice of its own).
    "reflect_cropping_to_nothing": (helper.make_node("Pad", ["x"], ["y"], mode="reflect",
                                                     pads=[0, 0, -4, 1, 0, 0, 0, 1]), (1, 2, 4, 4),
                                    "Pad node 'y': its shape [1, 2, 0, 6] holds a size of 0; a tensor in a bxn file "
                                    "cannot be empty"),
    "edge_cropping_to_nothing": (helper.make_node("Pad", ["x"], ["y"], mode="edge", pads=[0, 0, 0, 1, 0, 0, -4, 0]),
                                 (1, 2, 4, 4), "Pad node 'y': its shape [1, 2, 0, 5] holds a size of 0; a tensor in "
                                               "a bxn file cannot be empty"),
    "reflect_beyond_the_crop": (helper.make_node("Pad", ["x"], ["y"], mode="reflect", pads=[0, 0, 0, -2, 0, 0, 0, 2]),
                                (1, 2, 4, 4), "Pad node 'y': reflects dimension 3 of size 2 by 2 cells"),
}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_refused(case):
    node, x_shape, message = REFUSED[case]
    opset = 10 if case.endswith("_pad") or "reflect" in case or "edge" in case else 13
    with pytest.raises(ValueError, match=re.escape(message)):
        convert(model([node], [("x", x_shape)], [("y", None)], opset=opset))


def test_conv_refusals():
    with pytest.raises(ValueError, match=r"^Conv node 'y': takes a 3-D or 4-D input \(only 1-D and 2-D convolutions "
                                         r"are supported\); input 'x' has 5 dimensions$"):
        convert(conv_model((1, 2, 8, 8, 8), (3, 2, 3, 3, 3)))
    with pytest.raises(ValueError, match="^Conv node 'y': takes a 3-D filter for its 3-D input; filter 'w' has 4 "
                                         "dimensions$"):
        convert(conv_model((1, 2, 8), (3, 2, 3, 3)))
    with pytest.raises(ValueError, match="strides must be positive"):
        convert(conv_model((1, 2, 8, 8), (3, 2, 3, 3), strides=[0, 1]))
    with pytest.raises(ValueError, match="channels per group"):
        convert(conv_model((1, 4, 8, 8), (3, 3, 3, 3)))


def test_dilated_conv_transpose_exported_by_torch_matches_onnx_runtime(tmp_path):
    torch = pytest.importorskip("torch")
    torch.manual_seed(0)
    layer = torch.nn.ConvTranspose2d(4, 3, 3, stride=2, padding=1, dilation=2).eval()
    path = tmp_path / "deconv.onnx"
    torch.onnx.export(layer, torch.randn(1, 4, 6, 7), str(path), opset_version=17, dynamo=False)
    check_against_ort(str(path), atol=1e-5, rtol=1e-5)


def test_a_dilated_conv_transpose_needs_a_constant_filter():
    node = helper.make_node("ConvTranspose", ["x", "w"], ["y"], dilations=[2, 2])
    m = model([node], [("x", (1, 2, 4, 4)), ("w", (2, 2, 3, 3))], [("y", None)])
    with pytest.raises(ValueError, match=r"^ConvTranspose node 'y': its filter 'w' is not a constant"):
        convert(m)


@pytest.mark.parametrize("op, filter_type, text", [
    # tf2onnx's from_function leaves a filter a captured tensor as a graph input
    ("Conv", 1, "Conv node 'y': its filter 'w' is a graph input, known only at run time"),
    ("ConvTranspose", 1, "ConvTranspose node 'y': its filter 'w' is a graph input, known only at run time"),
    ("Conv", 3, "Conv node 'y': its filter 'wd' dequantises 'w', which is a graph input, known only at run time"),
])
@pytest.mark.parametrize("spatial", [2, 1])
def test_a_filter_known_only_at_run_time_is_refused_naming_it(op, filter_type, text, spatial):
    nodes = [helper.make_node(op, ["x", "w" if filter_type == 1 else "wd"], ["y"])]
    if filter_type != 1:
        nodes.insert(0, helper.make_node("DequantizeLinear", ["w", "s"], ["wd"]))
    m = model(nodes, [("x", (1, 2) + (5,) * spatial), ("w", (2, 2) + (3,) * spatial, filter_type)], [("y", None)],
              {"s": np.float32(0.1)})
    with pytest.raises(ValueError) as e:
        convert(m)
    assert str(e.value) == text + (": the converter takes a convolution's filter only as a constant (an "
                                   "initializer, or a value computed from constants)")


def test_pad_amounts_computed_at_run_time_are_refused_clearly():
    m = model([helper.make_node("Pad", ["x", "p"], ["y"], mode="constant")], [("x", (1, 2, 4, 4)), ("p", (8,), 7)],
              [("y", None)])
    with pytest.raises(ValueError, match="computed at run time"):
        convert(m)


def test_a_pad_value_computed_at_run_time_is_refused_not_taken_as_zero():
    m = model([helper.make_node("Pad", ["x", "p", "v"], ["y"], mode="constant")],
              [("x", (1, 2, 4, 4)), ("v", (), 1)], [("y", None)],
              initializers={"p": np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64)})
    with pytest.raises(ValueError, match=r"Pad node 'y'.*fill value \(input 'v'\) is computed at run time"):
        convert(m)


FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "onnx")


@pytest.mark.parametrize("mode", ["reflect", "replicate"])
def test_torch_reflect_and_replicate_padding(mode):
    """torch's TorchScript exporter computes the pads with ConstantOfShape
    and a reversing Slice of constants from operator set 11 on, which fold;
    the same model simplified by onnxsim, or exported by torch's default
    exporter, converts exactly too (fixtures made by make_padding.py)."""
    torch = pytest.importorskip("torch")
    import contextlib
    import io
    import warnings

    import onnx
    torch.manual_seed(46)
    pad = torch.nn.ReflectionPad2d(2) if mode == "reflect" else torch.nn.ReplicationPad2d(2)
    f = io.BytesIO()
    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("ignore")
        torch.onnx.export(torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), pad).eval(), torch.randn(1, 3, 8, 8), f,
                          opset_version=11, dynamo=False)
    exported = onnx.load_from_string(f.getvalue())
    assert "ConstantOfShape" in {n.op_type for n in exported.graph.node}
    check_against_ort(exported, atol=1e-5)
    for made_by in ("onnxsim", "dynamo"):
        check_against_ort(os.path.join(FIXTURES, f"padding_{mode}_{made_by}.onnx"), atol=1e-5)


def _one_d_stem(torch):
    """1-D windows as Whisper's and Wav2Vec2's stems hold them, and the rest
    of torch's 1-D windows."""
    class Stem(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.c1 = torch.nn.Conv1d(8, 16, 3, padding=1)
            self.c2 = torch.nn.Conv1d(16, 16, 3, stride=2, padding=1)
            self.c3 = torch.nn.Conv1d(16, 8, 10, stride=5, bias=False, groups=8, dilation=2)
            self.max = torch.nn.MaxPool1d(3, 2, padding=1)
            self.avg = torch.nn.AvgPool1d(3, 2, ceil_mode=True, count_include_pad=False)
            self.up = torch.nn.ConvTranspose1d(8, 4, 4, stride=2, padding=1)

        def forward(self, x):
            y = self.c3(torch.relu(self.c2(torch.relu(self.c1(x)))))
            return self.up(self.avg(self.max(y))), torch.nn.functional.adaptive_avg_pool1d(y, 1)

    return Stem()


def _export(torch, module, shape, path, opset):
    import contextlib
    import io
    import warnings
    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("ignore")
        torch.onnx.export(module.eval(), torch.randn(*shape), str(path), opset_version=opset, dynamo=False)


@pytest.mark.parametrize("opset", [11, 17])
def test_torch_one_d_windows(tmp_path, opset):
    torch = pytest.importorskip("torch")
    torch.manual_seed(8)
    _export(torch, _one_d_stem(torch), (1, 8, 120), tmp_path / "stem.onnx", opset)
    check_against_ort(str(tmp_path / "stem.onnx"), atol=1e-5)


@pytest.mark.parametrize("quant_format", ["QDQ", "QOperator"])
@pytest.mark.parametrize("per_channel", [False, True], ids=["per_tensor", "per_channel"])
def test_onnx_runtime_quantised_one_d_windows(tmp_path, quant_format, per_channel):
    """ONNX Runtime's static quantisation of the stem: dequantised 1-D
    filters, or QLinearConv, QLinearAveragePool and
    QLinearGlobalAveragePool of 3-D inputs, whose 2-D windows and reshapes
    carry the codes' quantisation."""
    torch = pytest.importorskip("torch")
    import contextlib
    import io

    import onnx
    from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static

    from onnx_written import check_written, run_ort_here

    class Calibration(CalibrationDataReader):
        def __init__(self):
            rng = np.random.default_rng(1)
            self.feeds = iter([{"x": rng.standard_normal((1, 8, 120)).astype(np.float32)} for _ in range(4)])

        def get_next(self):
            return next(self.feeds, None)

    torch.manual_seed(8)
    src, out = tmp_path / "stem.onnx", tmp_path / "q.onnx"
    with contextlib.redirect_stdout(io.StringIO()):
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            torch.onnx.export(_one_d_stem(torch).eval(), torch.randn(1, 8, 120), str(src), opset_version=17,
                              dynamo=False, input_names=["x"])
        quantize_static(str(src), str(out), Calibration(), quant_format=getattr(QuantFormat, quant_format),
                        per_channel=per_channel, activation_type=QuantType.QUInt8, weight_type=QuantType.QInt8)
    m = onnx.load(str(out))
    data = m.SerializeToString()
    buf, importer, _, graph = convert(m)
    inits = {i.name: onnx.numpy_helper.to_array(i) for i in m.graph.initializer}
    step = max(float(np.max(inits[n.input[1]])) for n in m.graph.node if n.op_type == "DequantizeLinear")
    assert check_written(m, data, buf, graph, list(importer.output_names), run_ort_here, np.random.default_rng(2),
                         quant_step=step) == "compared"


def test_torch_average_pool_of_a_window_past_its_input(tmp_path):
    """Hugging Face EfficientNet's pooler: nn.AvgPool2d(hidden_dim, ceil_mode=True)
    over a smaller input averages it whole (and the maximum likewise)."""
    torch = pytest.importorskip("torch")

    class Poolers(torch.nn.Module):
        def forward(self, x):
            return torch.nn.AvgPool2d(1280, ceil_mode=True)(x), torch.nn.MaxPool2d(9, ceil_mode=True)(x)

    _export(torch, Poolers(), (2, 4, 7, 7), tmp_path / "p.onnx", 13)
    check_against_ort(str(tmp_path / "p.onnx"), atol=1e-5)


def _integer_product(op, per_channel):
    """A QLinearConv or QLinearMatMul of uint8 data and int8 weights whose
    codes (data up to 255, weights up to +-127) take the sums of adjacent
    products past 32767: ONNX Runtime's 16-bit pair sums saturate there on
    processors without VNNI."""
    rng = np.random.default_rng(5)
    out = 4
    w_scale = np.linspace(0.005, 0.02, out).astype(np.float32) if per_channel else np.float32(0.01)
    w_zero = np.zeros(out, np.int8) if per_channel else np.int8(0)
    if op == "QLinearConv":
        x = rng.integers(0, 256, (1, 8, 5, 5)).astype(np.uint8)
        w = rng.integers(-127, 128, (out, 8, 3, 3)).astype(np.int8)
        attrs = {"pads": [1, 1, 1, 1]}
    else:
        x = rng.integers(0, 256, (3, 72)).astype(np.uint8)
        w = rng.integers(-127, 128, (72, out)).astype(np.int8)
        attrs = {}
    inits = {"xs": np.float32(0.02), "xz": np.uint8(128), "w": w, "ws": w_scale, "wz": w_zero,
             "ys": np.float32(0.16), "yz": np.uint8(128)}
    node = helper.make_node(op, ["x", "xs", "xz", "w", "ws", "wz", "ys", "yz"], ["y"], **attrs)
    m = model([node], [("x", x.shape, TensorProto.UINT8)], [("y", None, TensorProto.UINT8)], inits)
    return m, {"x": x}


@pytest.mark.parametrize("op", ["QLinearConv", "QLinearMatMul"])
@pytest.mark.parametrize("per_channel", [False, True], ids=["per_tensor", "per_channel"])
def test_the_reference_of_integer_products_is_onnx_s_definition_on_any_processor(op, per_channel):
    """The suite's reference for a quantised model (onnx_definition, which
    run_ort and run_ort_here use) gives every code ONNX's own reference
    evaluator gives, on codes where ONNX Runtime's kernels saturate on
    processors without VNNI."""
    from onnx.reference import ReferenceEvaluator

    from onnx_definition import reference_outputs
    m, feeds = _integer_product(op, per_channel)
    want = ReferenceEvaluator(m).run(None, feeds)[0]
    got = reference_outputs(m, feeds)["y"]
    assert got.dtype == want.dtype == np.uint8 and 0 < np.count_nonzero((want > 0) & (want < 255))
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("layer", ["conv2d", "conv_transpose1d"])
def test_a_filter_computed_from_initializers_alone_converts(layer, tmp_path):
    # torch's weight_norm exported unfolded: the filter is g * v / ||v||
    # (ReduceL2, Div and Mul of the weights), known at conversion.
    torch = pytest.importorskip("torch")
    torch.manual_seed(0)
    if layer == "conv2d":
        module, x = torch.nn.Conv2d(3, 4, 3, padding=1), torch.randn(1, 3, 8, 8)
    else:
        module, x = torch.nn.ConvTranspose1d(3, 2, 3, stride=2, dilation=2), torch.randn(1, 3, 6)
    module = torch.nn.utils.parametrizations.weight_norm(module).eval()
    path = tmp_path / "weight_norm.onnx"
    torch.onnx.export(module, x, str(path), opset_version=17, dynamo=False, do_constant_folding=False)
    import onnx
    assert {"ReduceL2", "Div", "Mul"} <= {n.op_type for n in onnx.load(str(path)).graph.node}
    check_against_ort(str(path), atol=1e-5, rtol=1e-5)
