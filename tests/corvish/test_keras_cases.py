"""Keras layers through MMdnn's own Keras front end (tests/fixtures/mmdnn/
keras_cases, made by make_keras_cases.py): the converted file computes what
tf-keras computes, or the conversion is refused."""
import os

import numpy as np
import pytest

from opsbuild import Imported
from kestrava_bxn.corvish import MMdnnImporter

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "mmdnn")
CASES = os.path.join(HERE, "keras_cases")
ARCHIVE = np.load(os.path.join(HERE, "keras_cases.npz"))


def case(name):
    importer = MMdnnImporter(os.path.join(CASES, name))
    return Imported(importer, importer.run())


def values(name, part):
    prefix = f"{name}/{part}/"
    return {k[len(prefix):]: ARCHIVE[k] for k in ARCHIVE.files if k.startswith(prefix)}


@pytest.mark.parametrize("name", [
    "add3", "mul3", "add4_broadcast",  # Add and Multiply of three or four inputs
    "bn_axis1", "bn_axis2", "bn_axis3", "bn_axis1_rank3",  # BatchNormalization along each axis
    "relu_max3", "relu_max0_5", "relu_max6",  # ReLU(max_value=...); of 6, a Relu6 node
    "reshape", "reshape_open",  # Reshape((6, 8)) and Reshape((-1, 4)): the IR's shape [-1, -1, 4]
    # DepthwiseConv2D: SAME and VALID, strides (SAME's odd padding after the
    # data), dilations, depth multipliers, biases, one input channel
    "depthwise_same", "depthwise_m2_valid_s2", "depthwise_same_s2", "depthwise_dilated", "depthwise_one_channel",
    # SeparableConv2D likewise, and its activation (a node of its own)
    "separable_same", "separable_m2_valid_s2", "separable_dilated", "separable_relu",
    # the first blocks of Keras' MobileNet (ZeroPadding2D before a VALID
    # DepthwiseConv2D of stride 2, ReLU(6)), MobileNetV2 (and its residual
    # Add) and Xception (SeparableConv2D, MaxPooling2D, the 1 x 1 shortcut)
    "mobilenet_head", "mobilenetv2_head", "xception_head",
    # GlobalAveragePooling2D(keepdims=True), which the parser follows with a
    # Flatten that records [-1, 1, 1, channels], then a Conv2D
    "global_pool_keepdims",
])
def test_keras_layer_computes_what_keras_computes(name):
    m = case(name)
    ((output, expected),) = values(name, "out").items()
    assert m.outputs == [output] and m.importer.unsupported_ops == []
    got = m.evaluate(values(name, "in"))[output]
    assert got.shape == expected.shape
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-5)


def test_keras_layers_that_do_not_fit_one_layer():
    # BatchNormalization off the last axis: a transpose on each side.
    m = case("bn_axis1")
    assert m["out"]["op"] == "transpose" and m.preds("out") == ["out_normalised"]
    assert m["out_normalised"]["op"] == "batch_normalization" and m["out_normalised"]["input"] == "out_channels_last"
    # Three inputs: two additions, the last bearing the node's name.
    m = case("add3")
    assert [m["out_add1"]["op"], m["out"]["op"]] == ["add", "add"] and m.preds("out") == ["out_add1", "in2"]


def test_keras_convolutions_become_the_layers_keras_computes():
    # A depthwise convolution is one grouped conv layer, its filter
    # [kh, kw, channels * multiplier, 1]; a separable one that, then a 1 x 1
    # conv layer under the node's name.
    m = case("depthwise_m2_valid_s2")
    assert (m["out"]["op"], m["out"]["groups"], m["out"]["bias"]) == ("conv", 3, "out_bias")
    assert m["out_filter"]["np_tensor"].shape == (3, 3, 6, 1)
    m = case("separable_m2_valid_s2")
    assert [m["out_depthwise"]["groups"], m["out"]["groups"], m["out"]["bias"]] == [3, 1, 0.0]
    assert (m.preds("out") == ["out_filter", "out_depthwise"] and m["out"]["stride"] == [1, 1]
            and m["out_depthwise"]["stride"] == [2, 2])
    assert case("relu_max6")["out"]["op"] == "relu6"


def test_keras_separable_convolution_with_a_bias_is_refused():
    # SeparableConv2D's default use_bias=True: MMdnn's parser writes the
    # attribute but not the bias array, without which Keras' result cannot be computed.
    with pytest.raises(ValueError, match=r"^SeparableConv out: its use_bias is true, but the weight file \S*separable_bias"
                                         r"\.npy holds no 'bias' array for it \(MMdnn's Keras parser writes none for a "
                                         r"SeparableConv2D\): its bias is not known$"):
        case("separable_bias")


@pytest.mark.parametrize("name, pooling", [
    ("global_avg_pool1d", "average global"), ("global_max_pool1d", "max global"), ("max_pool1d", "max"),
])
def test_keras_pooling_over_one_dimension_is_refused_saying_why(name, pooling, tmp_path, capsys):
    from kestrava.lumo.errors import ShapePropagationError
    from kestrava_bxn.cli import main

    why = (f"Pool node out ({pooling} pooling): its input in0 has shape [1, 6, 3], 3 dimensions; only 4-D (NHWC) "
           "input is pooled")
    with pytest.raises(ShapePropagationError) as e:
        case(name)
    assert e.value.node_name == "out" and e.value.__notes__[0].startswith(why)
    # The reason is in the one line that reports the failure, also when the
    # progress output is hidden.
    capsys.readouterr()
    assert main([os.path.join(CASES, name), str(tmp_path / "out.bxn"), "--quiet"]) == 1
    out, err = capsys.readouterr()
    (line,) = [line for line in (out + err).splitlines() if "Shape propagation failed" in line]
    assert why in line and "AvgPool" not in out + err
