"""Real NNEF models convert end to end with the writer's default options.

torchvision's resnet18, mobilenet_v2 and squeezenet1_0 (random weights) and a
small model of window layers the classifiers lack, and resnet18 as torchvision
initialises it (its shared batch-normalisation vectors become NNEF copy
operations), exported to ONNX by torch
and converted to NNEF (NCHW) by nnef-tools, are made once into a cache by
tests/fixtures/nnef/make_models.py. Each converts
without an unsupported operation, passes the verifier, every layer named after
an NNEF tensor has the shape the NNEF parser infers (in NHWC order), and the
written model computes what ONNX Runtime computes on the source model."""
import contextlib
import importlib.util
import io
import pathlib

import nnef
import numpy as np
import pytest

import bxn_eval
import bxnfile
from kestrava.bxnx import Op
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.dulmark import NNEFImporter
from kestrava_bxn.gastrel import KestravaExporter

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "tests" / "fixtures" / "nnef" / "make_models.py"
MODELS = ["resnet18", "mobilenet_v2", "squeezenet1_0", "window_mix", "resnet18_copies"]
OP_NAMES = {v: k for k, v in vars(Op).items() if not k.startswith("_")}


def _script():
    spec = importlib.util.spec_from_file_location("make_nnef_models", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def models():
    pytest.importorskip("torchvision")
    pytest.importorskip("nnef_tools")
    return _script().cached(ROOT / "build" / "test-cache" / "nnef")


@pytest.fixture(scope="session")
def converted(models):
    """name -> (bxn bytes, input names, output names, importer); each model
    converted once per session."""
    done = {}

    def get(name):
        if name not in done:
            with contextlib.redirect_stdout(io.StringIO()):
                imp = NNEFImporter(str(models / (name + ".nnef")), "nchw")
                graph, inputs, outputs = imp.run()
                data = KestravaExporter(ModelGraph(graph, inputs, outputs), name).run()
            done[name] = (data, inputs, outputs, imp)
        return done[name]

    return get


def nhwc(shape):
    shape = list(shape)
    return [shape[0], shape[2], shape[3], shape[1]] if len(shape) == 4 else shape


@pytest.mark.parametrize("name", MODELS)
def test_model_converts_with_the_parsers_shapes(models, converted, name):
    data, inputs, outputs, imp = converted(name)
    assert imp.unsupported_ops == []
    bxnfile.verify(data)
    parsed = nnef.load_graph(str(models / (name + ".nnef")))
    nnef.infer_shapes(parsed)
    shapes = {t: list(parsed.tensors[t].shape) for t in parsed.tensors}
    layers = bxnfile.layers(data)
    by_name = {layer["name"]: layer for layer in layers}
    # Every operation's result is a layer of its own name and the parser's shape (a copy is none); one
    # computed of data alone is folded into a constant, which holds one value per channel as a vector.
    results = [t for op in parsed.operations if op.name not in ("external", "variable", "constant", "copy")
               for t in op.outputs.values()]
    for tensor in results:
        assert tensor in by_name, tensor
        shape = nhwc(shapes[tensor])
        if OP_NAMES[by_name[tensor]["type"]] == "constant" and len(shape) == 2 and shape[0] == 1:
            shape = shape[1:]
        assert by_name[tensor]["shape"] == shape, tensor
    for layer in layers:
        if OP_NAMES[layer["type"]] not in ("constant", "variable") and layer["name"] in shapes:
            assert layer["shape"] == nhwc(shapes[layer["name"]]), layer["name"]
    assert [layers[i]["name"] for i in range(len(layers)) if layers[i]["name"] in outputs] == list(outputs)


@pytest.mark.parametrize("name", MODELS)
def test_model_computes_what_onnx_runtime_computes(models, converted, name):
    ort = pytest.importorskip("onnxruntime")
    data, inputs, outputs, _ = converted(name)
    x = np.load(models / (name + ".npz"))["input"]
    ours = bxn_eval.evaluate(data, {inputs[0]: x.transpose(0, 2, 3, 1)})
    want = ort.InferenceSession(str(models / (name + ".onnx")), providers=["CPUExecutionProvider"]).run(
        None, {"input": x})[0]
    got = ours[outputs[0]]
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, atol=1e-3, rtol=1e-3)


def test_copies_become_no_layer(models, converted):
    """NNEF's copy is the identity: imported as such, not reported, no layer."""
    text = (models / "resnet18_copies.nnef" / "graph.nnef").read_text()
    copies = [line.split("=")[0].strip() for line in text.splitlines() if "= copy(" in line]
    assert len(copies) == 16
    data, _, _, imp = converted("resnet18_copies")
    assert imp.unsupported_ops == []
    names = {layer["name"] for layer in bxnfile.layers(data)}
    assert not names & set(copies)
