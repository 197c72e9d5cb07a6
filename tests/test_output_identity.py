"""The written files stay byte for byte what they were.

The way weights travel from the model file to the output (views over the
file, filters permuted while they are written) must not change one byte of
what is written. tests/fixtures/output_sha256.json holds, for each model
below, the SHA-256 of its source files and of the bxn file the converter
wrote from them when the table was recorded; each is converted again and
must give the same bytes.

Every source is the same bytes on every machine: the models made at test
time have their weights drawn with NumPy from a seed and are exported with
nothing folded (torch's own random draws, and the exporter's folding, differ
with the processor). A source that is not the one recorded is a failure, with
the tool versions the table was recorded with; with other versions of torch,
torchvision, nnef-tools or onnx than those the case is skipped, as the
comparison would say nothing.

Models: every committed TensorFlow Lite fixture (those the converter
refuses are listed in REFUSED, and are checked to be refused); ONNX models built here with
onnx.helper (weights as raw bytes and as typed value lists, grouped, depthwise
and transposed convolutions, a filter shared by two convolutions, weights
listed among the graph inputs); torchvision classifiers and the NNEF tests'
real models in both layouts, portable (tests/torch_weights.py) and in caches
of their own; an MMdnn classifier.

Record the table again (after a change that is meant to change the output):

    python tests/test_output_identity.py --record
"""
import contextlib
import hashlib
import io
import json
import pathlib
import re
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
TABLE = ROOT / "tests" / "fixtures" / "output_sha256.json"
TFLITE_FIXTURES = ROOT / "tests" / "fixtures" / "tflite"
TORCHVISION = ("resnet18_op13", "mobilenet_v2_op13", "squeezenet1_0_op11", "shufflenet_v2_x1_0_op17",
               "efficientnet_b0_op13", "densenet121_op13", "resnet18_initializers_as_inputs")
NNEF = ("resnet18", "mobilenet_v2", "squeezenet1_0", "window_mix")
NNEF_CACHE = ROOT / "build" / "test-cache" / "nnef-portable"
# The tools that make the models made at test time: with other versions the
# sources differ, and those cases say nothing.
TOOLS = ("torch", "torchvision", "nnef-tools", "onnx")


def sha256(*paths):
    h = hashlib.sha256()
    for p in paths:
        p = pathlib.Path(p)
        files = sorted(f for f in p.rglob("*") if f.is_file()) if p.is_dir() else [p]
        for f in files:
            h.update(f.relative_to(p).as_posix().encode() if p.is_dir() else b"")
            h.update(f.read_bytes())
    return h.hexdigest()


def _quiet_write(importer, name):
    from kestrava_bxn.convert import ModelGraph
    from kestrava_bxn.gastrel import KestravaExporter

    with contextlib.redirect_stdout(io.StringIO()):
        graph, inputs, outputs = importer().run()
        return KestravaExporter(ModelGraph(graph, inputs, outputs), name).run()


# ---------------------------------------------------------------------------
# ONNX models built here


def _onnx_model(typed, initializers_as_inputs=False):
    """A small network with every kind of filter the importer permutes."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(5)

    def arr(*shape):
        return rng.standard_normal(shape).astype(np.float32)

    weights = {"w1": arr(8, 3, 3, 3), "b1": arr(8), "w2": arr(8, 1, 3, 3), "w3": arr(8, 8, 1, 1),
               "w4": arr(8, 4, 2, 2), "w5": arr(8, 2, 3, 3), "w6": arr(10, 8), "b6": arr(10)}

    def tensor(name, v):
        if typed:
            return helper.make_tensor(name, TensorProto.FLOAT, v.shape, v.ravel().tolist())
        return numpy_helper.from_array(v, name)

    nodes = [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c1"], ["r1"]),
        helper.make_node("Conv", ["r1", "w2"], ["c2"], group=8, pads=[1, 1, 1, 1], strides=[2, 2]),
        helper.make_node("Conv", ["c2", "w3"], ["c3"]),
        helper.make_node("Conv", ["c3", "w3"], ["c4"]),  # the same filter again
        helper.make_node("Conv", ["c4", "w5"], ["c5"], group=4, pads=[1, 1, 1, 1]),
        helper.make_node("Add", ["c5", "c3"], ["s"]),
        helper.make_node("ConvTranspose", ["s", "w4"], ["t"], strides=[2, 2]),
        helper.make_node("GlobalAveragePool", ["t"], ["p"]),
        helper.make_node("Flatten", ["p"], ["f"]),
        helper.make_node("Constant", [], ["k"], value=tensor("k", arr(4, 8))),
        helper.make_node("MatMul", ["f", "k"], ["m"]),
        helper.make_node("Gemm", ["m", "w6", "b6"], ["y"], transB=1),
    ]
    inits = [tensor(n, v) for n, v in weights.items()]
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 16, 16])]
    if initializers_as_inputs:
        inputs += [helper.make_tensor_value_info(n, TensorProto.FLOAT, v.shape) for n, v in weights.items()]
    graph = helper.make_graph(nodes, "g", inputs, [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 10])],
                              inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m.SerializeToString(deterministic=True)


ONNX_BUILT = {
    "onnx_built_raw": lambda: _onnx_model(typed=False),
    "onnx_built_typed": lambda: _onnx_model(typed=True),
    "onnx_built_raw_initializers_as_inputs": lambda: _onnx_model(typed=False, initializers_as_inputs=True),
}


# ---------------------------------------------------------------------------
# Cases: name -> function(tmp directory) returning (source paths, bxn bytes)


def _tflite_case(path):
    def run(tmp):
        from kestrava_bxn.wenlor import TFLiteImporter

        return [path], _quiet_write(lambda: TFLiteImporter(str(path)), path.stem)
    return run


def _onnx_built_case(name):
    def run(tmp):
        from kestrava_bxn.pilvane import ONNXImporter

        path = tmp / (name + ".onnx")
        path.write_bytes(ONNX_BUILT[name]())
        # From the file (mapped) and from the bytes: the same output.
        data = _quiet_write(lambda: ONNXImporter(str(path)), name)
        assert _quiet_write(lambda: ONNXImporter(path.read_bytes()), name) == data
        return [path], data
    return run


def _torchvision_case(variant):
    def run(tmp):
        pytest.importorskip("torchvision")
        sys.path.insert(0, str(ROOT / "tests" / "pilvane"))
        import torchvision_models
        from kestrava_bxn.pilvane import ONNXImporter

        path = torchvision_models.export(variant, portable=True)
        return [path], _quiet_write(lambda: ONNXImporter(str(path)), variant)
    return run


def _nnef_case(name, layout):
    def run(tmp):
        pytest.importorskip("torchvision")
        pytest.importorskip("nnef_tools")
        import importlib.util

        from kestrava_bxn.dulmark import NNEFImporter

        spec = importlib.util.spec_from_file_location("make_nnef_models",
                                                      ROOT / "tests" / "fixtures" / "nnef" / "make_models.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        path = module.cached(NNEF_CACHE, portable=True) / (name + ".nnef")
        return [path], _quiet_write(lambda: NNEFImporter(str(path), layout), name)
    return run


def _mmdnn_case(tmp):
    sys.path.insert(0, str(ROOT / "tests" / "corvish"))
    sys.path.insert(0, str(ROOT / "tests"))
    import irbuild
    from test_models_mmdnn import classifier
    from kestrava_bxn.corvish import MMdnnImporter

    g, w = classifier(np.random.default_rng(11))
    prefix = irbuild.save(g, tmp / "classifier", w)
    return [prefix + ".pb", prefix + ".npy"], _quiet_write(lambda: MMdnnImporter(prefix), "classifier")


CASES = {}
for _p in sorted(TFLITE_FIXTURES.rglob("*.tflite")):
    CASES["tflite/" + _p.relative_to(TFLITE_FIXTURES).with_suffix("").as_posix()] = _tflite_case(_p)
for _n in ONNX_BUILT:
    CASES["onnx/" + _n] = _onnx_built_case(_n)
for _n in TORCHVISION:
    CASES["onnx/torchvision/" + _n] = _torchvision_case(_n)
for _n in NNEF:
    for _layout in ("nchw", "nhwc"):
        CASES["nnef/%s_%s" % (_n, _layout)] = _nnef_case(_n, _layout)
CASES["mmdnn/classifier"] = _mmdnn_case


def _table():
    return json.loads(TABLE.read_text()) if TABLE.exists() else {}


def _tool_versions():
    import importlib.metadata

    versions = {}
    for tool in TOOLS:
        try:
            versions[tool] = importlib.metadata.version(tool)
        except importlib.metadata.PackageNotFoundError:
            versions[tool] = None
    return versions


def _made_at_test_time(case):
    return case.startswith(("onnx/torchvision/", "nnef/"))


# Fixtures the converter refuses (so the table has no row for them), with
# the text of the refusal.
REFUSED = {
    "tflite/activations/activations_f32": "operators this converter does not convert: ELU (1)",
    "tflite/lowerings/lt_gelu_erf": "GELU with approximate false computes the error function erf",
    "tflite/lowerings/lt_softplus": "operators this converter does not convert: LOG (1)",
    "tflite/lowerings/tf_gelu_erf_f32": "GELU with approximate false computes the error function erf",
    "tflite/reference/sparse_weights": "is stored sparse",
    "tflite/single_ops/shape_only": "computes only shape information (SHAPE)",
}


@pytest.mark.parametrize("case", sorted(set(CASES) - set(REFUSED)))
def test_written_file_is_byte_identical_to_the_recorded_one(case, tmp_path):
    table = _table()
    recorded = table.get(case)
    assert recorded is not None, "no recorded output for this model: record the table"
    if _made_at_test_time(case) and _tool_versions() != table["tools"]:
        pytest.skip(f"the table was recorded with {table['tools']}, this machine has {_tool_versions()}")
    sources, data = CASES[case](tmp_path)
    assert sha256(*sources) == recorded["source"], \
        f"the source model is not the one recorded, made with the same tools ({table['tools']})"
    assert hashlib.sha256(data).hexdigest() == recorded["output"], "the written file changed"


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_refused_fixtures_are_refused(case):
    from kestrava_bxn.convert import ConversionError, convert_to_bytes

    assert case not in _table()
    with pytest.raises(ConversionError, match=re.escape(REFUSED[case])), \
            contextlib.redirect_stdout(io.StringIO()):
        convert_to_bytes(str(TFLITE_FIXTURES / (case[len("tflite/"):] + ".tflite")))


def _record():
    import tempfile

    table = {"tools": _tool_versions()}
    for case in sorted(set(CASES) - set(REFUSED)):
        with tempfile.TemporaryDirectory() as tmp:
            try:
                sources, data = CASES[case](pathlib.Path(tmp))
            except pytest.skip.Exception as exc:
                print("skipped", case, exc)
                continue
            table[case] = {"source": sha256(*sources), "output": hashlib.sha256(data).hexdigest()}
            print(case, table[case]["output"][:16], len(data))
    TABLE.write_text(json.dumps(table, indent=1, sort_keys=True) + "\n")


if __name__ == "__main__":
    if sys.argv[1:] != ["--record"]:
        sys.exit(__doc__)
    _record()
