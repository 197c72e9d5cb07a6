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
    "relu_max3", "relu_max0_5",  # ReLU(max_value=...)
    "reshape", "reshape_open",  # Reshape((6, 8)) and Reshape((-1, 4)): the IR's shape [-1, -1, 4]
])
def test_keras_layer_computes_what_keras_computes(name):
    m = case(name)
    assert m.outputs == ["out"] and m.importer.unsupported_ops == []
    (expected,) = values(name, "out").values()
    got = m.evaluate(values(name, "in"))["out"]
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


def test_relu6_of_keras_is_reported_unsupported():
    # ReLU(max_value=6) is written as a Relu6 node, which the importer does not convert.
    assert case("relu_max6").importer.unsupported_ops == ["Relu6"]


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
