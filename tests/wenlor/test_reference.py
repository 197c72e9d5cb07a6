"""The importer against TensorFlow Lite itself.

The models of tests/fixtures/tflite/reference were made by TensorFlow's
converter (make_fixtures.py there), which also stored what TensorFlow Lite's
interpreter computes for them: every float tensor's value for a fixed random
input (<name>.npz) and every tensor's shape (reference.json). Each model is
converted here and the written file is computed with the NumPy evaluator
(tests/bxn_eval.py, which reads the file through the generated accessors
only); shapes and values must be TensorFlow Lite's. The same script stored
the interpreter's outputs for the models of the other fixture directories
(outputs/), which must convert to files that compute them too.
"""
import contextlib
import io
import json
import pathlib

import numpy as np
import pytest

import bxn_eval
import bxnfile
import tflbuild as tb
from kestrava.bxnx.Op import Op
from kestrava_bxn.convert import ModelGraph
from kestrava_bxn.gastrel import KestravaExporter
from kestrava_bxn.wenlor import TFLiteImporter

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "tflite" / "reference"
REFERENCE = json.loads((FIXTURES / "reference.json").read_text())


def fixture(name):
    data = (FIXTURES / f"{name}.tflite").read_bytes()
    values = dict(np.load(FIXTURES / f"{name}.npz"))
    shapes = {t["name"]: t["shape"] for t in REFERENCE[name]["tensors"]}
    return data, values, shapes


def convert(data, subgraph_names=None):
    with contextlib.redirect_stdout(io.StringIO()):
        graph, inputs, outputs = TFLiteImporter(data, subgraph_names=subgraph_names).run()
        records = {n: dict(r) for n, r in graph.nodes(data=True)}
        written = KestravaExporter(ModelGraph(graph, inputs, outputs), "m").run()
    return written, inputs, outputs, records


def check_outputs(written, inputs, outputs, values, shapes):
    got = bxn_eval.evaluate(written, {n: values[n] for n in inputs})
    layers = {L["name"]: L for L in bxnfile.layers(written)}
    for name in outputs:
        assert layers[name]["shape"] == shapes[name]
        np.testing.assert_allclose(got[name], values[name], rtol=1e-5, atol=1e-5)


# (model, head, tail) of the one transposed convolution, SAME padding with an
# odd total cut: TensorFlow Lite cuts the extra unit at the end.
DECONV = [
    ("deconv_k3s2", [0, 0, 0, 0], [0, 1, 1, 0]),
    ("deconv_k4x5s3x2", [0, 0, 1, 0], [0, 1, 2, 0]),
]


@pytest.mark.parametrize("name,head,tail", DECONV)
def test_transposed_convolution_reproduces_tflite(name, head, tail):
    data, values, shapes = fixture(name)
    written, inputs, outputs, _ = convert(data)
    (deconv,) = [L for L in bxnfile.layers(written) if L["type"] == Op.deconv2d]
    params = {p["name"]: p["shape"] for p in deconv["params"]}
    assert (params["head"], params["tail"]) == (head, tail)
    check_outputs(written, inputs, outputs, values, shapes)


def test_transposed_convolution_applies_its_fused_activation():
    # The converter fused RELU into one TRANSPOSE_CONV and RELU6 into the
    # other (no activation operator of their own); the fixture's RELU6 output
    # reaches 6.
    data, values, shapes = fixture("deconv_fused_activation")
    assert REFERENCE["deconv_fused_activation"]["operators"] == ["TRANSPOSE_CONV", "TRANSPOSE_CONV"]
    written, inputs, outputs, records = convert(data)
    assert sorted(records[n]["op"] for n in outputs) == ["relu", "relu6"]
    for name in outputs:
        assert records[records[name]["x"]]["op"] == "transpose_conv"
    assert max(values[n].max() for n in outputs if records[n]["op"] == "relu6") == 6
    check_outputs(written, inputs, outputs, values, shapes)


def test_fully_connected_on_a_sequence_keeps_its_dimensions():
    data, values, shapes = fixture("dense_sequence")
    written, inputs, outputs, records = convert(data)
    (linear,) = [r for r in records.values() if r["op"] == "linear"]
    assert linear["output_shape"] == [1, 5, 8]
    check_outputs(written, inputs, outputs, values, shapes)


def test_trimming_keeps_a_constant_shared_across_the_cut():
    data, values, shapes = fixture("shared_constant")
    ops = REFERENCE["shared_constant"]["operators"]
    assert ops == ["ADD", "MUL"]
    (out,) = [n for n in values if n.startswith("PartitionedCall")]
    written, inputs, outputs, records = convert(data, subgraph_names=[["Add"], [out]])
    assert inputs == ["Add"] and outputs == [out]
    assert records["Add"]["op"] == "external" and "serving_default_x:0" not in records
    check_outputs(written, inputs, outputs, values, shapes)


def test_two_input_shape_broadcasts_as_tflite():
    data, values, shapes = fixture("broadcast_add")
    written, inputs, outputs, records = convert(data)
    assert records[outputs[0]]["output_shape"] == shapes[outputs[0]] == [1, 4, 4]
    check_outputs(written, inputs, outputs, values, shapes)


def test_pack_of_one_element_vectors_adds_the_new_axis():
    data, values, shapes = fixture("pack_axes")
    written, inputs, outputs, records = convert(data)
    assert sorted(records[n]["output_shape"] for n in outputs) == [[1, 3], [3, 1]]
    check_outputs(written, inputs, outputs, values, shapes)


def test_dequantize_applies_the_scales_along_the_quantised_dimension():
    data, values, shapes = fixture("dequantize_per_channel")
    written, inputs, outputs, records = convert(data)
    # The filter [out, kh, kw, in] = [2, 1, 1, 2] was dequantised per output channel (axis 0);
    # the importer holds it as [kh, kw, in, out].
    (conv,) = [r for r in records.values() if r["op"] == "conv"]
    (tflite_filter,) = [v for n, v in values.items() if v.shape == (2, 1, 1, 2)]
    np.testing.assert_allclose(records[conv["filter"]]["np_tensor"], tflite_filter.transpose(1, 2, 3, 0), rtol=1e-6)
    check_outputs(written, inputs, outputs, values, shapes)


def test_sparse_constant_is_refused_by_name():
    data = (FIXTURES / "sparse_weights.tflite").read_bytes()
    g = tb.tfl.Model.Model.GetRootAs(data, 0).Subgraphs(0)
    (sparse,) = [g.Tensors(i).Name().decode() for i in range(g.TensorsLength()) if g.Tensors(i).Sparsity()]
    with pytest.raises(ValueError, match="constant tensor .* is stored sparse") as e:
        convert(data)
    assert sparse in str(e.value)


OUTPUTS = sorted((FIXTURES / "outputs").glob("*.npz"))


@pytest.mark.parametrize("path", OUTPUTS, ids=[p.stem for p in OUTPUTS])
def test_fixture_models_compute_what_tflite_computes(path):
    directory, model = path.stem.split("_", 1)
    data = (FIXTURES.parent / directory / f"{model}.tflite").read_bytes()
    stored = dict(np.load(path))
    written, inputs, outputs, _ = convert(data)
    got = bxn_eval.evaluate(written, {k[3:]: v for k, v in stored.items() if k.startswith("in:")})
    expected = {k[4:]: v for k, v in stored.items() if k.startswith("out:")}
    assert sorted(got) == sorted(expected)
    for name, value in expected.items():
        # Full-integer models may round a value to the next step of the output's grid.
        atol = 0.02 * np.abs(value).max() if "int8" in model else 1e-5
        np.testing.assert_allclose(got[name], value, rtol=1e-5, atol=atol, err_msg=name)


SHAPE_MODELS = ["shape_strided_slice", "shape_split_unpack", "shape_reshape_mean", "shape_concat_pad_slice",
                "shape_resize"]


@pytest.mark.parametrize("name", SHAPE_MODELS)
def test_shape_operators_match_tflite(name):
    data, values, shapes = fixture(name)
    written, inputs, outputs, records = convert(data)
    for out in outputs:
        assert records[out]["output_shape"] == shapes[out], out
    check_outputs(written, inputs, outputs, values, shapes)
