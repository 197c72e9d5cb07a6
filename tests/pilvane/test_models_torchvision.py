"""Real classifiers exported from torchvision convert end to end.

The models (random weights, no download) are exported by
torchvision_models.py into a cache git ignores, each once, the first time a
session needs it. Every variant converts with the writer's default options,
passes the verifier, and every layer named after an ONNX tensor has the shape
ONNX shape inference gives it (NHWC where the layer is NHWC); resnet18 and
mobilenet_v2 compute ONNX Runtime's outputs within 1e-3.
"""
import os
import sys

import numpy as np
import onnx
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import torchvision_models as tvm  # noqa: E402
from onnx_e2e import check_against_ort, check_layer_shapes, convert  # noqa: E402

import bxnfile  # noqa: E402

pytest.importorskip("torch")
pytest.importorskip("torchvision")


@pytest.fixture(scope="session")
def exported():
    """variant -> path of its .onnx file, exported on first use."""
    cache = {}

    def get(variant):
        if variant not in cache:
            cache[variant] = tvm.export(variant)
        return cache[variant]

    return get


@pytest.mark.parametrize("variant", sorted(tvm.VARIANTS))
def test_classifier_converts_with_onnx_shapes(exported, variant):
    path = exported(variant)
    buf, importer, _, _ = convert(str(path))
    assert list(importer.unsupported_ops) == []
    layers = bxnfile.layers(buf)  # verifies the buffer first
    assert len(layers) > 10
    assert check_layer_shapes(onnx.load(str(path)), buf) > 10
    names = {layer["name"] for layer in layers}
    assert tvm.OUTPUT in names


@pytest.mark.parametrize("variant", ["resnet18_op13", "mobilenet_v2_op11", "mobilenet_v2_op17",
                                     "mobilenet_v2_dynamic_batch", "resnet18_initializers_as_inputs"])
def test_classifier_computes_onnx_runtime_outputs(exported, variant):
    image = np.random.default_rng(3).standard_normal(tvm.IMAGE).astype(np.float32)
    check_against_ort(str(exported(variant)), {tvm.INPUT: image}, atol=1e-3, rtol=0)


@pytest.mark.parametrize("variant", ["squeezenet1_0_op13", "shufflenet_v2_x1_0_op13", "mobilenet_v3_small_op17",
                                     "efficientnet_b0_op11", "densenet121_op13"])
def test_other_classifiers_compute_onnx_runtime_outputs(exported, variant):
    image = np.random.default_rng(4).standard_normal(tvm.IMAGE).astype(np.float32)
    check_against_ort(str(exported(variant)), {tvm.INPUT: image}, atol=1e-3, rtol=0)


def test_dynamic_batch_takes_the_batch_option(exported):
    buf, _, _, _ = convert(str(exported("mobilenet_v2_dynamic_batch")), batch=2)
    shapes = {layer["name"]: layer["shape"] for layer in bxnfile.layers(buf)}
    assert shapes[tvm.INPUT][0] == 2 and shapes[tvm.OUTPUT] == [2, 1000]
