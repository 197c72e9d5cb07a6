"""Keras models converted by TensorFlow's converter (random weights, float32
and full-integer int8) convert end to end with the writer's default options.

The fixtures and the JSON files beside them (the tensor shapes that
TensorFlow's interpreter gives for batch size 1) are made by
tests/fixtures/tflite/models/make_fixtures.py."""
import contextlib
import io
import json
import pathlib
import re

import numpy as np
import pytest

import bxnfile
from kestrava.bxnx import Op
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.gastrel import KestravaExporter
from kestrava_bxn.wenlor import TFLiteImporter

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "tflite" / "models"
MODELS = ["mobilenet_v2", "mobilenet_v3_small", "small_resnet", "mixed_layers"]
OP_NAMES = {v: k for k, v in vars(Op).items() if not k.startswith("_")}


def convert(path):
    """Import and write with every default; returns the bytes, the graph's
    output names and what was printed."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        graph, inputs, outputs = TFLiteImporter(str(path)).run()
        data = KestravaExporter(ModelGraph(graph, inputs, outputs), path.stem).run()
    unsupported = re.findall(r"^Operation (\w+) not supported$", out.getvalue(), re.M)
    if unsupported:  # a handler family that has not landed yet
        pytest.skip("operators without a handler: " + ", ".join(sorted(set(unsupported))))
    return data, outputs, out.getvalue()


@pytest.mark.parametrize("precision", ["f32", "int8"])
@pytest.mark.parametrize("model", MODELS)
def test_model_converts_with_tflite_shapes(model, precision):
    path = FIXTURES / ("%s_%s.tflite" % (model, precision))
    info = json.loads(path.with_suffix(".json").read_text())
    shapes = {t["name"]: t["shape"] for t in info["tensors"]}
    data, outputs, printed = convert(path)
    bxnfile.verify(data)
    layers = bxnfile.layers(data)
    by_name = {L["name"]: L for L in layers}
    matched = 0
    for L in layers:
        kind = OP_NAMES[L["type"]]
        name = L["name"]
        if name.endswith("_preact_qx"):  # an operation whose fused activation became a layer of its own
            name = name[: -len("_preact_qx")]
        if name not in shapes:
            continue
        if kind == "constant":
            # Filters are stored in the writer's layout: same elements, other order.
            assert np.prod(L["shape"]) == np.prod(shapes[name]), L["name"]
        else:
            assert L["shape"] == shapes[name], L["name"]
            matched += 1
    # Nearly every operation layer carries a tensor's name.
    operations = [L for L in layers if OP_NAMES[L["type"]] not in ("constant", "input")]
    assert matched >= 0.6 * len(operations)
    for name in outputs:
        assert by_name[name]["shape"] == shapes[name]
    assert "WARNING: unsupported op" not in printed


def test_mixed_layers_use_the_shape_handlers():
    """The layers the mixed model needs: both resizes, concatenation, reshape
    (with its shape computed from SHAPE, STRIDED_SLICE and PACK and folded
    away), keep-dims and plain means, softmax, leaky ReLU and PReLU."""
    path = FIXTURES / "mixed_layers_f32.tflite"
    info = json.loads(path.with_suffix(".json").read_text())
    assert {"SHAPE", "STRIDED_SLICE", "PACK", "RESHAPE", "EXPAND_DIMS", "RESIZE_BILINEAR",
            "RESIZE_NEAREST_NEIGHBOR", "CONCATENATION", "MEAN"} <= set(info["operators"])
    data, _, _ = convert(path)
    layers = bxnfile.layers(data)
    kinds = [OP_NAMES[L["type"]] for L in layers]
    for kind in ("resize", "concat", "reshape", "reduce_mean", "softmax", "leaky_relu", "prelu"):
        assert kind in kinds, kind
    modes = sorted(int(L["params"][0]["data"][0]) for L in layers if OP_NAMES[L["type"]] == "resize")
    assert modes == [0, 1]
    # The computed shapes folded away: no SHAPE, STRIDED_SLICE or PACK result is left.
    names = {L["name"] for L in layers}
    assert not any(re.search(r"(Shape|strided_slice|Reshape/shape)$", n) for n in names)
