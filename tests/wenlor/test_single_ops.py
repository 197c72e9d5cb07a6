"""Single operators of TensorFlow's converter against TensorFlow Lite itself.

The models of tests/fixtures/tflite/single_ops were made by TensorFlow's
converter (make_fixtures.py there), which also stored the interpreter's
outputs for a fixed random input and, for full-integer models, the scale of
each output's quantised tensor (one output step). Each model is converted
here and the written file computed with the NumPy evaluator.
"""
import contextlib
import io
import pathlib

import numpy as np
import pytest

import bxn_eval
import bxnfile
from kestrava.bxnx.Op import Op
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.gastrel import KestravaExporter
from kestrava_bxn.wenlor import TFLiteImporter

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "tflite" / "single_ops"


def import_model(name, fixtures=FIXTURES):
    with contextlib.redirect_stdout(io.StringIO()):
        return TFLiteImporter(str(fixtures / f"{name}.tflite")).run()


def convert(name, fixtures=FIXTURES):
    graph, inputs, outputs = import_model(name, fixtures)
    with contextlib.redirect_stdout(io.StringIO()):
        return KestravaExporter(ModelGraph(graph, inputs, outputs), name).run()


def check_against_tflite(name, fixtures=FIXTURES, steps=1):
    """Every output equals TensorFlow Lite's, within `steps` output steps for
    a quantised output; returns the written file's layers by name."""
    written = convert(name, fixtures)
    stored = dict(np.load(fixtures / f"{name}.npz"))
    got = bxn_eval.evaluate(written, {k[3:]: v for k, v in stored.items() if k.startswith("in:")})
    expected = {k[4:]: v for k, v in stored.items() if k.startswith("out:")}
    assert sorted(got) == sorted(expected)
    for out, value in expected.items():
        step = float(stored.get("step:" + out, 0.0))
        assert got[out].shape == value.shape, out
        np.testing.assert_allclose(got[out], value, rtol=0, atol=step * steps * 1.01 + 1e-5, err_msg=out)
    return {L["name"]: L for L in bxnfile.layers(written)}


PADS = ["pad_int8_zero", "pad_int8_v2_1p5", "pad_int8_v2_m0p75", "pad_int8_v2_0p3"]


@pytest.mark.parametrize("name", PADS)
def test_int8_pad_fills_with_tflite_value_alone_and_before_a_valid_convolution(name):
    layers = check_against_tflite(name)
    pads = [L for L in layers.values() if L["type"] == Op.pad]
    values = [float(p["data"][0]) for L in pads for p in L["params"] if p["name"] == "value"]
    # The fill is written as the real value it stands for, on the tensor's grid.
    scale, zero = float(pads[0]["scale"][0]), int(pads[0]["zero"][0])
    for v in values:
        assert abs(v / scale - round(v / scale)) < 1e-3
        assert -128 <= round(v / scale) + zero <= 127
    if name == "pad_int8_zero":
        # The real zero: the pad before the convolution folds into it.
        assert values == [0.0]
    else:
        assert len(pads) == 2 and all(v != 0 for v in values)


@pytest.mark.parametrize("name", ["depthwise_1ch_float32", "depthwise_1ch_int8"])
def test_depthwise_convolution_of_one_channel_is_written_as_an_ordinary_one(name):
    layers = check_against_tflite(name)
    (conv,) = [L for L in layers.values() if L["type"] == Op.conv2d]
    filt = bxnfile.layers(convert(name))[conv["inputs"][1]]
    assert filt["shape"] == [3, 3, 1, 8]


@pytest.mark.parametrize("name", ["grouped_conv_float32", "grouped_conv_int8"])
def test_grouped_convolution_converts_with_its_groups(name):
    layers = check_against_tflite(name)
    (conv,) = [L for L in layers.values() if L["type"] == Op.conv2d]
    groups = {p["name"]: p.get("data") for p in conv["params"]}["groups"]
    assert list(groups) == [2]


@pytest.mark.parametrize("name", ["conv_16x8", "transpose_conv_16x8", "dense_16x8"])
def test_int64_bias_of_a_16x8_model_converts_as_int32(name):
    # TensorFlow's converter keeps these biases in int64, which no bxn tensor
    # holds; their values fit int32.
    layers = check_against_tflite(name)
    (bias,) = [L for L in layers.values() if L["name"].endswith("_qx_bias_int32")]
    (data,) = [p["data"] for p in bias["params"] if p["name"] == "data"]
    assert data.dtype == np.int32 and np.abs(data).max() > 2**15


def test_model_of_shape_information_only_is_refused():
    with pytest.raises(ValueError, match=r"computes only shape information \(SHAPE\), which a bxn file cannot hold"):
        import_model("shape_only")
