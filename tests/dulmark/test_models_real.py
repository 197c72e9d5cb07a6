"""Real NNEF models convert end to end with the writer's default options.

torchvision's resnet18, mobilenet_v2, squeezenet1_0, regnet_x_400mf and
regnet_y_400mf (random weights), small models of window layers the
classifiers lack (window_mix, transposed, conv1d), and resnet18 as
torchvision initialises it (its shared batch-normalisation vectors become
NNEF copy operations), exported to ONNX by torch and converted to NNEF
(NCHW) by nnef-tools; and the committed TensorFlow Lite fixtures
mobilenet_v2_f32 and mobilenet_v2_int8 converted to NNEF by nnef-tools
(filters and biases moved by operations on variables, RELU6 as a fragment,
the int8 model's variables as codes with per-channel arrays along the
channel axis): all are made once into a cache by
tests/fixtures/nnef/make_models.py. Each converts without an unsupported
operation, passes the verifier, every layer named after an NNEF tensor has
the shape the NNEF parser infers (in NHWC order), and the written model
computes what the source model computes in its own runtime (ONNX Runtime, the
TFLite interpreter; the int8 model, which the file computes unquantised,
within its output's quantisation step there, and exactly as nnef-tools'
interpreter computes the dequantised model)."""
import contextlib
import importlib.util
import io
import pathlib

import nnef
import numpy as np
import pytest

import bxn_eval
import bxnfile
import nnef_reference
from kestrava.bxnx import Op
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.dulmark import NNEFImporter
from kestrava_bxn.gastrel import KestravaExporter

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "tests" / "fixtures" / "nnef" / "make_models.py"
ONNX_MODELS = ["resnet18", "mobilenet_v2", "squeezenet1_0", "window_mix", "resnet18_copies", "regnet_x_400mf",
               "regnet_y_400mf", "transposed", "conv1d"]
TFLITE_MODELS = ["mobilenet_v2_f32", "mobilenet_v2_int8"]
MODELS = ONNX_MODELS + TFLITE_MODELS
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
            with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
                # A TensorFlow Lite model's input is NHWC, which it transposes itself.
                imp = NNEFImporter(str(models / (name + ".nnef")), "nhwc" if name in TFLITE_MODELS else "nchw")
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
    directory = models / (name + ".nnef")
    parsed = nnef.parse_file(str(directory / "graph.nnef"), lowered=nnef_reference.defined_fragments(directory))
    nnef.infer_shapes(parsed)
    shapes = {t: list(parsed.tensors[t].shape) for t in parsed.tensors}
    layers = bxnfile.layers(data)
    by_name = {layer["name"]: layer for layer in layers}
    # Every operation's result is a layer of its own name and the parser's shape (a copy is none); one
    # computed of data alone is folded into a constant.
    results = [t for op in parsed.operations if op.name not in ("external", "variable", "constant", "copy")
               for t in op.outputs.values()]
    # Not written: a TensorFlow Lite model's transpose of its NHWC input, which
    # the convolution reading it goes without, and a window's result over one
    # spatial axis that the next window reads in its unit-height form (a
    # layer NAME_2d of shape [N, 1, W, C]).
    bypassed = {op.outputs["output"] for op in parsed.operations
                if op.name == "transpose" and op.inputs["input"] in parsed.inputs and name in TFLITE_MODELS}
    for tensor in results:
        if tensor in bypassed:
            continue
        if tensor not in by_name and len(shapes[tensor]) == 3:
            n, c, w = shapes[tensor]
            assert by_name[tensor + "_2d"]["shape"] == [n, 1, w, c], tensor
            continue
        assert tensor in by_name, tensor
        if OP_NAMES[by_name[tensor]["type"]] == "constant":
            # Data in the writer's layout (a filter [kh, kw, in, out], a vector per channel).
            assert np.prod(by_name[tensor]["shape"]) == np.prod(shapes[tensor]), tensor
            continue
        assert by_name[tensor]["shape"] == nhwc(shapes[tensor]), tensor
    for layer in layers:
        if OP_NAMES[layer["type"]] not in ("constant", "variable") and layer["name"] in shapes:
            # An input taken in the order the model declares (--nnef-format nhwc) keeps it.
            declared = name in TFLITE_MODELS and layer["name"] in parsed.inputs
            want = shapes[layer["name"]] if declared else nhwc(shapes[layer["name"]])
            assert layer["shape"] == want, layer["name"]
    assert [layers[i]["name"] for i in range(len(layers)) if layers[i]["name"] in outputs] == list(outputs)


@pytest.mark.parametrize("name", ONNX_MODELS)
def test_model_computes_what_onnx_runtime_computes(models, converted, name):
    ort = pytest.importorskip("onnxruntime")
    data, inputs, outputs, _ = converted(name)
    x = np.load(models / (name + ".npz"))["input"]
    ours = bxn_eval.evaluate(data, {inputs[0]: x.transpose(0, 2, 3, 1) if x.ndim == 4 else x})
    want = ort.InferenceSession(str(models / (name + ".onnx")), providers=["CPUExecutionProvider"]).run(
        None, {"input": x})[0]
    got = ours[outputs[0]]
    if got.ndim == 4:
        got = got.transpose(0, 3, 1, 2)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, atol=1e-3, rtol=1e-3)


def _tflite(path, x):
    """The TFLite interpreter's output for the float input x (quantised to
    the input's step, and the output dequantised, for an integer model),
    and the output's quantisation step (0 for a float model)."""
    from ai_edge_litert.interpreter import Interpreter

    run = Interpreter(model_path=str(path))
    run.allocate_tensors()
    given, out = run.get_input_details()[0], run.get_output_details()[0]
    if given["dtype"] != np.float32:
        scale, zero = given["quantization"]
        info = np.iinfo(given["dtype"])
        x = np.clip(np.round(x / scale) + zero, info.min, info.max).astype(given["dtype"])
    run.set_tensor(given["index"], x)
    run.invoke()
    y = run.get_tensor(out["index"]).astype(np.float64)
    if out["dtype"] == np.float32:
        return y, 0.0
    scale, zero = out["quantization"]
    return (y - zero) * scale, scale


@pytest.mark.parametrize("name", TFLITE_MODELS)
def test_model_computes_what_the_tflite_interpreter_computes(models, converted, name):
    pytest.importorskip("ai_edge_litert")
    data, inputs, outputs, _ = converted(name)
    x = np.load(models / (name + ".npz"))["input"]
    got = bxn_eval.evaluate(data, {inputs[0]: x})[outputs[0]]
    want, step = _tflite(models / (name + ".tflite"), x)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, atol=1e-5 + step, rtol=0)
    # What the file computes is the model with its variables dequantised.
    exact = nnef_reference.reference(str(models / (name + ".nnef")), {inputs[0]: x})[outputs[0]]
    np.testing.assert_allclose(got, exact, atol=1e-5, rtol=1e-5)


def test_copies_become_no_layer(models, converted):
    """NNEF's copy is the identity: imported as such, not reported, no layer."""
    text = (models / "resnet18_copies.nnef" / "graph.nnef").read_text()
    copies = [line.split("=")[0].strip() for line in text.splitlines() if "= copy(" in line]
    assert len(copies) == 16
    data, _, _, imp = converted("resnet18_copies")
    assert imp.unsupported_ops == []
    names = {layer["name"] for layer in bxnfile.layers(data)}
    assert not names & set(copies)
