"""Statically quantised torchvision classifiers convert end to end.

resnet18 and mobilenet_v2 (random weights) quantised by ONNX Runtime's
quantize_static, in the QOperator and the QDQ format, and resnet18 in the QDQ
format that keeps float weights quantised by QuantizeLinear nodes
(quantized_models.py, cached, made once per cache). Each converts with the writer's default
options, passes the verifier, every layer named after an ONNX tensor has the
shape ONNX shape inference gives it, and the reference evaluator's logits are
ONNX Runtime's within a few quantisation steps of the logits' scale.
"""
import os
import sys

import numpy as np
import onnx
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quantized_models as qm  # noqa: E402
import torchvision_models as tvm  # noqa: E402
from onnx_e2e import NHWC, _from_layer, _to_layer, convert, onnx_shapes, run_ort, runtime_shapes  # noqa: E402

import bxn_eval  # noqa: E402
import bxnfile  # noqa: E402
from kestrava.bxnx.Op import Op  # noqa: E402

pytest.importorskip("torch")
pytest.importorskip("torchvision")
pytest.importorskip("onnxruntime.quantization")


@pytest.fixture(scope="session")
def quantised():
    cache = {}

    def get(variant):
        if variant not in cache:
            cache[variant] = qm.export(variant)
        return cache[variant]

    return get


def _logit_step(m):
    """The scale of the quantised tensor the logits are computed from."""
    inits = {i.name: onnx.numpy_helper.to_array(i) for i in m.graph.initializer}
    for n in m.graph.node:
        if n.op_type == "DequantizeLinear":
            last = n
    return float(np.max(inits[last.input[1]]))


def check_layer_shapes(m, buf):
    """Every layer named after an ONNX tensor has ONNX's shape (NHWC where 4-D
    NHWC): ONNX shape inference's, or ONNX Runtime's for the tensors of
    operators outside ONNX's own domain, which inference leaves out.
    Dequantised weights are left out: a filter is held in the writer's
    filter order."""
    shapes = runtime_shapes(m)
    shapes.update({k: v for k, v in onnx_shapes(m).items() if None not in v})
    weights = {i.name for i in m.graph.initializer}
    # (Weights quantised in the model, AddQDQPairToWeight's, are weights too.)
    weights |= {n.output[0] for n in m.graph.node if n.op_type == "QuantizeLinear" and n.input[0] in weights}
    dequantised_weights = {n.output[0] for n in m.graph.node if n.op_type == "DequantizeLinear" and n.input[0] in weights}
    checked = 0
    for layer in bxnfile.layers(buf):
        want = shapes.get(layer["name"])
        if want is None or layer["type"] == Op.constant or layer["name"] in dequantised_weights:
            continue
        got = layer["shape"]
        assert got == want or (len(want) == 4 and got == [want[i] for i in NHWC]), (layer["name"], got, want)
        checked += 1
    return checked


@pytest.mark.parametrize("variant", sorted(qm.VARIANTS))
def test_quantised_classifier_matches_onnx_runtime(quantised, variant):
    path = quantised(variant)
    m = onnx.load(str(path))
    buf, importer, _, graph = convert(str(path))
    assert list(importer.unsupported_ops) == []
    layers = bxnfile.layers(buf)  # verifies the buffer first
    assert any(layer.get("datatype") in ("uint8", "int8") or "scale" in layer for layer in layers)
    assert check_layer_shapes(m, buf) > 20

    image = np.random.default_rng(5).standard_normal(tvm.IMAGE).astype(np.float32)
    want = run_ort(m, {tvm.INPUT: image})[tvm.OUTPUT]
    got = bxn_eval.evaluate(buf, {tvm.INPUT: _to_layer(image, graph, tvm.INPUT)})[tvm.OUTPUT]
    got = _from_layer(got, graph, tvm.OUTPUT, want.shape)
    # Rounding differences of single activations spread through the network:
    # the logits may differ by a few steps of their own quantisation.
    step = _logit_step(m)
    err = np.abs(got - want)
    assert np.max(err) <= 4 * step, (np.max(err), step)
    assert np.argmax(got) == np.argmax(want) or np.sort(want.ravel())[-1] - np.sort(want.ravel())[-2] < 4 * step
