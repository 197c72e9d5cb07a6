"""Models made by TensorFlow's converter convert end to end.

The fixtures (tests/fixtures/tflite/conv, made by make_fixtures.py there) hold
convolution, depthwise and transposed convolution, pooling, dense, zero-padding
and arithmetic models, each as float32, full-integer int8 and float16 weights.
Every written file must pass the verifier, and every layer must have the shape
of the TensorFlow Lite tensor it came from.
"""
import collections
import contextlib
import io
import pathlib

import pytest

import bxnfile
import tflbuild as tb
from kestrava.bxnx.Op import Op
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.gastrel import KestravaExporter
from kestrava_bxn.wenlor import TFLiteImporter

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "tflite" / "conv"
MODES = ("float32", "int8", "float16")

# Layers of each model besides inputs, constants, quantise and dequantise.
LAYERS = {
    "conv2d": {Op.conv2d: 3},
    "depthwise": {Op.conv2d: 2},
    "conv_transpose": {Op.deconv2d: 2},
    "pooling": {Op.pool2d: 3},
    "dense": {Op.linear: 2, Op.relu: 1},
    # The pad before the convolution is folded into it (see below); the one before the pool stays.
    "zeropad": {Op.pad: 1, Op.conv2d: 1, Op.pool2d: 1},
    "arithmetic": {Op.add: 2, Op.subtract: 1, Op.multiply: 1, Op.divide: 1},
}
PLAIN = {Op.input, Op.constant, Op.quant, Op.dequant}


def tflite_shapes(data):
    """Tensor name -> stored shape, read with the published schema's accessors."""
    g = tb.tfl.Model.Model.GetRootAs(data, 0).Subgraphs(0)
    out = {}
    for i in range(g.TensorsLength()):
        t = g.Tensors(i)
        out[t.Name().decode()] = t.ShapeAsNumpy().tolist() if t.ShapeLength() else []
    return out


def convert(data):
    with contextlib.redirect_stdout(io.StringIO()):
        graph, inputs, outputs = TFLiteImporter(data).run()
        filters = {r["filter"] for _, r in graph.nodes(data=True) if r["op"] in ("conv", "transpose_conv")}
        written = KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()
    return written, filters


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name", sorted(LAYERS))
def test_converter_model_converts_end_to_end(name, mode):
    data = (FIXTURES / f"{name}_{mode}.tflite").read_bytes()
    shapes = tflite_shapes(data)
    written, filters = convert(data)
    layers = bxnfile.layers(written)  # verifies the buffer first

    counts = collections.Counter(layer["type"] for layer in layers if layer["type"] not in PLAIN)
    assert counts == collections.Counter(LAYERS[name])
    types = collections.Counter(layer["type"] for layer in layers)
    if mode == "int8":
        assert types[Op.quant] >= 1 and types[Op.dequant] >= 1
    else:
        # float16 weights are dequantised at import: only float constants remain.
        assert types[Op.quant] == 0 and types[Op.dequant] == 0

    if name == "dense":
        # Only the Dense layer without a bias gets the importer's zero bias.
        assert sum(layer["name"].endswith("_qx_linear_zeros_bias") for layer in layers) == 1

    for layer in layers:
        lname = layer["name"]
        if lname.endswith("_qx_linear_zeros_bias"):
            continue
        tensor = lname[:-len("_preact_qx")] if lname.endswith("_preact_qx") else lname
        assert tensor in shapes, lname
        expected = shapes[tensor]
        if lname in filters:
            # Convolution filters are written [kh, kw, in, out].
            expected = [expected[1], expected[2], expected[3], expected[0]]
        assert layer["shape"] == expected, lname


@pytest.mark.parametrize("mode", MODES)
def test_zero_padding_before_a_convolution_is_folded_into_it(mode):
    written, _ = convert((FIXTURES / f"zeropad_{mode}.tflite").read_bytes())
    conv = [layer for layer in bxnfile.layers(written) if layer["type"] == Op.conv2d]
    # The writer stores these integer lists as the shape of their parameter tensors.
    params = {p["name"]: p["shape"] for p in conv[0]["params"] if p["name"] in ("head", "tail")}
    # ZeroPadding2D(((2, 0), (1, 3))) before a VALID convolution.
    assert params == {"head": [0, 2, 1, 0], "tail": [0, 0, 3, 0]}
