"""Operands read per channel or broadcast: slopes, normalisation statistics,
biases, the operands of two-input operations and constants read by converted
operations, laid out for the NHWC file whatever their NNEF shape and whether
they are data or computed.

Models made by the NNEF tools themselves (torch.onnx.export, then the
nnef-tools converter, with and without --optimize) are compared with ONNX
Runtime on the source model; small graphs with the NNEF reference
interpreter, on the graph itself or, where the interpreter cannot take an
operand's shape (prelu slopes or batch-normalisation statistics of
[1, C, 1, 1]), on the same graph with that operation spelt out in NNEF's own
definition."""
import contextlib
import io
import subprocess
import sys
import warnings

import numpy as np
import pytest

import bxn_eval
import graph_eval
import nnef_graphs as ng
from kestrava_bxn.convert import ModelGraph, convert_to_bytes
from kestrava_bxn.gastrel import KestravaExporter

pytest.importorskip("nnef_tools.interpreter.pytorch")


# ---------------------------------------------------------------------------
# Models made by torch and nnef-tools

def _export(torch, module, shape, path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(module, torch.randn(*shape), str(path), input_names=["input"], output_names=["output"],
                          opset_version=13, dynamo=False)


def _to_nnef(onnx_path, nnef_path, optimize):
    command = [sys.executable, "-m", "nnef_tools.convert", "--input-format", "onnx", "--output-format", "nnef",
               "--input-model", str(onnx_path), "--output-model", str(nnef_path)]
    subprocess.run(command + (["--optimize"] if optimize else []), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def _prelu(torch, channels):
    torch.manual_seed(0)
    module = torch.nn.Sequential(torch.nn.Conv2d(3, channels, 1), torch.nn.PReLU(channels)).eval()
    with torch.no_grad():
        module[1].weight.uniform_(-2.0, 2.0)
    return module


class _HardSigmoidTimesClip:
    """clamp(y + 3, 0, 6) / 6 (a ReLU6 whose upper bound nnef-tools writes as
    a constant of shape []) and clamp(y, 0, 1), which has no layer."""

    @staticmethod
    def make(torch, writable):
        class Module(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.conv = torch.nn.Conv2d(3, 4, 1)

            def forward(self, x):
                y = self.conv(x)
                hard = torch.clamp(y + 3.0, 0.0, 6.0) / 6.0
                return hard if writable else hard * torch.clamp(y, 0.0, 1.0) + torch.clamp(2.0 * y, 0.0, 1.0)

        torch.manual_seed(0)
        return Module().eval()


# name -> (module maker, input shape, nnef-tools --optimize, a line the graph holds)
REAL = {
    # C == H: the slope laid out per row instead of per channel gave a max
    # error of 3.75; C != H: a file that could not be evaluated.
    "prelu_optimized_c_eq_h": (lambda t: _prelu(t, 4), (1, 3, 4, 5), True,
                               "variable<scalar>(shape = [1, 4, 1, 1], label = 'variable3')"),
    "prelu_optimized_c_ne_h": (lambda t: _prelu(t, 5), (1, 3, 4, 3), True,
                               "variable<scalar>(shape = [1, 5, 1, 1], label = 'variable3')"),
    "prelu_plain": (lambda t: _prelu(t, 5), (1, 3, 4, 3), False, "unsqueeze1 = unsqueeze(variable3, axes = [0]);"),
    "clamp_0_6_tensor_bound": (lambda t: _HardSigmoidTimesClip.make(t, True), (1, 3, 4, 5), True,
                               "clamp1 = clamp(add1, 0.0, constant1);"),
    "clamp_0_1": (lambda t: _HardSigmoidTimesClip.make(t, False), (1, 3, 4, 5), True,
                  "clamp2 = clamp(conv1, 0.0, constant2);"),
}


@pytest.fixture(scope="module")
def real(tmp_path_factory):
    torch = pytest.importorskip("torch")
    made = {}

    def get(name):
        if name not in made:
            maker, shape, optimize, line = REAL[name]
            directory = tmp_path_factory.mktemp(name)
            _export(torch, maker(torch), shape, directory / "model.onnx")
            _to_nnef(directory / "model.onnx", directory / "model.nnef", optimize)
            # The form the case is about is what nnef-tools wrote.
            assert line in (directory / "model.nnef" / "graph.nnef").read_text()
            made[name] = (directory, shape)
        return made[name]

    return get


@pytest.mark.parametrize("name", ["prelu_optimized_c_eq_h", "prelu_optimized_c_ne_h", "prelu_plain",
                                  "clamp_0_6_tensor_bound"])
def test_nnef_tools_models_compute_what_onnx_runtime_computes(real, name):
    ort = pytest.importorskip("onnxruntime")
    directory, shape = real(name)
    with contextlib.redirect_stdout(io.StringIO()):
        data = convert_to_bytes(str(directory / "model.nnef"))
    x = np.random.default_rng(1).standard_normal(shape).astype(np.float32)
    want = ort.InferenceSession(str(directory / "model.onnx"), providers=["CPUExecutionProvider"]).run(
        None, {"input": x})[0]
    (got,) = bxn_eval.evaluate(data, {"external1": x.transpose(0, 2, 3, 1)}).values()
    np.testing.assert_allclose(got.transpose(0, 3, 1, 2), want, rtol=1e-5, atol=1e-5)


def test_nnef_tools_general_clamp_is_refused_naming_it(real):
    from kestrava_bxn.convert import ConversionError

    directory, _ = real("clamp_0_1")
    with pytest.raises(ConversionError) as info, contextlib.redirect_stdout(io.StringIO()):
        convert_to_bytes(str(directory / "model.nnef"))
    assert str(info.value).endswith(
        ": NNEF operation clamp (clamp2): the bounds 0.0 and 1.0 (tensor 'constant2') cannot be written; only "
        "clamp(x, 0.0, 6.0) has a bxn layer (relu6) (the first of 2 clamp operations refused so)")


# ---------------------------------------------------------------------------
# Small graphs

def _rand(*shape, seed=3):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


SLOPE = np.array([0.5, -1.0, 2.0], np.float32)
STATS = {"m": np.array([0.1, 0.2, -0.3]), "v": np.array([1.0, 2.0, 0.5]), "o": np.array([0.5, 0.0, -1.0]),
         "s": np.array([2.0, 1.0, 0.5])}
PRELU = "y = prelu(x, a);"
PRELU_SPELT = ["n = lt(x, 0.0);", "k = mul(a, x);", "y = select(n, k, x);"]
NORM = "y = batch_normalization(x, m, v, o, s, epsilon = 0.001);"
NORM_SPELT = ["d = sub(x, m);", "q = add(v, 0.001);", "r = sqrt(q);", "n = div(d, r);", "k = mul(n, s);",
              "y = add(k, o);"]
X = {"x": [1, 3, 4, 5]}


def stats(shape):
    return {k: v.astype(np.float32).reshape(shape) for k, v in STATS.items()}


# (id, externals, weights, body, body the interpreter runs in its place or None, outputs)
CASES = [
    ("prelu_slope_1c11", X, {"a": SLOPE.reshape(1, 3, 1, 1)}, [PRELU], PRELU_SPELT, ["y"]),
    ("prelu_slope_1c11_c_eq_h", {"x": [1, 3, 3, 5]}, {"a": SLOPE.reshape(1, 3, 1, 1)}, [PRELU], PRELU_SPELT, ["y"]),
    ("prelu_slope_1c", X, {"a": SLOPE.reshape(1, 3)}, [PRELU], PRELU_SPELT, ["y"]),
    ("prelu_slope_unsqueezed", X, {"b": SLOPE.reshape(3, 1, 1)}, ["a = unsqueeze(b, axes = [0]);", PRELU],
     ["a = unsqueeze(b, axes = [0]);"] + PRELU_SPELT, ["y"]),
    ("prelu_slope_computed_1c11", X, {"b": SLOPE.reshape(1, 3, 1, 1)}, ["a = mul(b, 2.0);", PRELU],
     ["a = mul(b, 2.0);"] + PRELU_SPELT, ["y"]),
    ("prelu_slope_computed_1c", X, {"b": SLOPE.reshape(1, 3)}, ["a = mul(b, 2.0);", PRELU],
     ["a = mul(b, 2.0);"] + PRELU_SPELT, ["y"]),
    ("prelu_slope_full", X, {"a": _rand(1, 3, 4, 5)}, [PRELU], PRELU_SPELT, ["y"]),
    ("prelu_slope_literal", X, {}, ["y = prelu(x, 0.25);"], ["n = lt(x, 0.0);", "k = mul(0.25, x);",
                                                            "y = select(n, k, x);"], ["y"]),
    ("prelu_rank3", {"x": [1, 3, 3]}, {"a": SLOPE.reshape(1, 3)}, [PRELU], PRELU_SPELT, ["y"]),
    ("prelu_rank2", {"x": [2, 3]}, {"a": SLOPE.reshape(1, 3)}, [PRELU], PRELU_SPELT, ["y"]),
    # NNEF lines an operand of fewer axes up at the first axis: [1, 3] with
    # [1, 3, 3] is one value per row of axis 1, [3] with [3, 3] one per row.
    ("binary_rank3_row", {"x": [1, 3, 3]}, {"a": SLOPE.reshape(1, 3)}, ["y = add(x, a);", "z = mul(a, x);"], None,
     ["y", "z"]),
    ("binary_rank2_vector", {"x": [3, 3]}, {"a": SLOPE}, ["y = sub(x, a);"], None, ["y"]),
    ("binary_rank1_and_row", {"x": [3]}, {"a": SLOPE.reshape(1, 3)}, ["y = add(x, a);"], None, ["y"]),
    ("binary_computed_rank3_row", {"x": [1, 3, 3], "z": [1, 3]}, {}, ["y = add(x, z);"], None, ["y"]),
    ("norm_stats_1c11", X, stats((1, 3, 1, 1)), [NORM], NORM_SPELT, ["y"]),
    ("norm_stats_computed_1c11", X, stats((1, 3, 1, 1)),
     ["mm = mul(m, 1.5);", NORM.replace("(x, m,", "(x, mm,")], ["mm = mul(m, 1.5);"] + [
         line.replace("sub(x, m)", "sub(x, mm)") for line in NORM_SPELT], ["y"]),
    ("norm_stats_1c_shared_with_rank3", {"x": [1, 3, 4, 5], "z": [1, 3, 2]}, stats((1, 3)),
     [NORM, "u = add(z, m);"], NORM_SPELT + ["u = add(z, m);"], ["y", "u"]),
    ("norm_one_mean_for_every_channel", X, {**stats((1, 3)), "m": np.array([[0.3]], np.float32)}, [NORM],
     NORM_SPELT, ["y"]),
    ("norm_rank2", {"x": [2, 3]}, stats((1, 3)), [NORM], None, ["y"]),
    # A bias read by a convolution and by a node that needs it [1, n].
    ("conv_bias_shared_with_rank3", {"x": [1, 3, 4, 5], "z": [1, 3, 2]},
     {"f": _rand(3, 3, 1, 1), "b": SLOPE.reshape(1, 3)}, ["y = conv(x, f, b);", "u = add(z, b);"], None,
     ["y", "u"]),
    ("conv_bias_computed", X, {"f": _rand(3, 3, 1, 1), "b": SLOPE.reshape(1, 3)},
     ["c = mul(b, 2.0);", "y = conv(x, f, c);"], None, ["y"]),
    ("linear_bias_computed", {"x": [2, 3]}, {"w": _rand(4, 3), "b": _rand(1, 4)},
     ["c = mul(b, 2.0);", "y = linear(x, w, c);"], None, ["y"]),
    ("linear_bias_shared_with_rank3", {"x": [2, 3], "z": [1, 4, 2]}, {"w": _rand(4, 3), "b": _rand(1, 4)},
     ["y = linear(x, w, b);", "u = add(z, b);"], None, ["y", "u"]),
    # Four-dimensional constants read by converted operations are NHWC data
    # for them; one also read in NNEF order (a reshape) keeps that order.
    ("constant_concatenated", X, {"c": _rand(1, 2, 4, 5)}, ["y = concat([x, c], axis = 1);"], None, ["y"]),
    ("constant_through_relu", X, {"c": _rand(1, 1, 4, 5)}, ["r = relu(c);", "y = add(x, r);"], None, ["y"]),
    ("constant_added_and_reshaped", X, {"c": _rand(1, 3, 4, 5)},
     ["a = add(x, c);", "r = reshape(c, shape = [1, 60]);", "y = mul(r, 2.0);"], None, ["a", "y"]),
]


def _write(directory, externals, weights, body, outputs):
    variables = [(name, list(a.shape)) for name, a in weights.items()]
    return ng.write_model_dir(directory, ng.graph_text(externals, body, outputs, variables), weights)


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_written_models_compute_what_nnef_computes(tmp_path, case):
    _, externals, weights, body, spelt, outputs = case
    path = _write(tmp_path / "model", externals, weights, body, outputs)
    reference = path if spelt is None else _write(tmp_path / "reference", externals, weights, spelt, outputs)
    with contextlib.redirect_stdout(io.StringIO()):
        _, graph, inputs, outs = ng.run_importer(path)
        layouts = {name: list(graph.nodes[name]["output_shape"]) for name in list(inputs) + list(outs)}
        data = KestravaExporter(ModelGraph(graph, inputs, outs), "case").run()
    feeds = ng.random_feeds(externals, 0, False)
    expected = graph_eval.reference(reference, feeds, outputs)
    values = bxn_eval.evaluate(data, {n: ng.in_node_layout(a, layouts[n]) for n, a in feeds.items()})
    for name in outputs:
        np.testing.assert_allclose(values[name], ng.in_node_layout(expected[name], layouts[name]), rtol=1e-5,
                                   atol=1e-5, err_msg=name)


def test_per_channel_parameters_are_written_as_vectors(tmp_path):
    """The layers take their parameters as [C]; the data are not copied
    where the parameter is read so only."""
    weights = {**stats((1, 3, 1, 1)), "f": _rand(3, 3, 1, 1), "b": SLOPE.reshape(1, 3)}
    body = [NORM.replace("y =", "n ="), "y = conv(n, f, b);"]
    path = _write(tmp_path / "model", X, weights, body, ["y"])
    with contextlib.redirect_stdout(io.StringIO()):
        _, graph, _, _ = ng.run_importer(path)
    for name in ("m", "v", "o", "s", "b"):
        assert graph.nodes[name]["output_shape"] == [3] and graph.nodes[name]["np_tensor"].shape == (3,), name
    assert sorted(graph.predecessors("n")) == ["m", "n_eps", "o", "s", "v", "x"]
