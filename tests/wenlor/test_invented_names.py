"""A TFLite tensor spelled as the converter names a node of its own (the
mean that drops its axes before the reshape that keeps them, the operation
before its fused activation), and a model whose tensors have no names,
convert to files that compute what TensorFlow Lite's interpreter computes."""
import pathlib
import re

import numpy as np
import pytest

import bxn_eval
import bxnfile
import tflbuild as tb
from litert_runs import interpreter_reports
from tflbuild import T
from test_against_interpreter import assert_computes_what_the_interpreter_computes
from test_tflite_rules import convert, opts

pytest.importorskip("ai_edge_litert.interpreter")


def two_ops(opcodes, tensors, operators, inputs, outputs):
    return tb.build(tensors, operators, inputs, outputs, opcodes)


CASES = {
    # A RELU's output named as the MEAN (keep_dims) names its reduction.
    "relu_named_as_mean_reduction": two_ops(
        ["MEAN", "RELU"],
        [T("x", [1, 4, 4, 3]), T("axes", [2], tb.INT32, data=np.int32([1, 2])), T("m", [1, 1, 1, 3]),
         T("m_mean_reduction_qx", [1, 4, 4, 3])],
        [(0, [0, 1], [2], opts("ReducerOptions", keep_dims=True)), (1, [0], [3])], [0], [2, 3]),
    # An ADD with a fused RELU beside a tensor named as its operation is
    # named once the activation becomes a node of its own.
    "tensor_named_as_preactivation": two_ops(
        ["ADD", "RELU"],
        [T("x", [1, 4, 4, 3]), T("y", [1, 4, 4, 3]), T("s", [1, 4, 4, 3]), T("s_preact_qx", [1, 4, 4, 3])],
        [(0, [0, 1], [2], opts("AddOptions", fused_activation_function=1)), (1, [1], [3])], [0, 1], [2, 3]),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_a_tensor_spelled_as_a_made_node_converts_exactly(tmp_path, name):
    assert_computes_what_the_interpreter_computes(tmp_path, CASES[name], convert(CASES[name]), 5, 1e-5)


# ---------------------------------------------------------------------------
# Tensors without names: TensorFlow's strip_strings stores none (older
# releases store ""); each such tensor is named by the one rule.

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "tflite"
# Producers' models whose handlers read constants, comparisons, a GELU's
# input and the tensors of a dilated convolution by node name.
STRIPPED = ["lowerings/lt_elu", "lowerings/lt_selu", "lowerings/lt_celu", "lowerings/lt_gelu_tanh",
            "lowerings/tf_gelu_tanh_int8", "dilated/conv_bias_relu", "dilated/depthwise_bias_relu",
            "models/mixed_layers_int8"]
NO_NAME = {"absent": None, "empty": ""}


def run_name(key):
    return "%s-%s" % (key[0].replace("/", "-"), key[1])


@pytest.fixture(scope="module")
def stripped_runs(tmp_path_factory):
    models = {(f, n): tb.strip_names((FIXTURES / (f + ".tflite")).read_bytes(), NO_NAME[n])
              for f in STRIPPED for n in NO_NAME}
    runs = interpreter_reports(tmp_path_factory.mktemp("stripped"), {run_name(k): v for k, v in models.items()},
                               seed=3, amplitude=3.0, delegate=True, by_position=True)
    return {k: (models[k], runs[run_name(k)]) for k in models}


@pytest.mark.parametrize("names", sorted(NO_NAME))
@pytest.mark.parametrize("fixture", STRIPPED)
def test_a_model_without_tensor_names_converts_exactly(fixture, names, stripped_runs):
    model, run = stripped_runs[fixture, names]
    assert isinstance(run, dict), run
    written = convert(model)
    m = bxnfile.model(written)
    layers = bxnfile.layers(written)
    inputs = {layers[m.Inputs(k)]["name"]: run["in:%d" % k] for k in range(m.InputsLength())}
    got = list(bxn_eval.evaluate(written, inputs, exact_shapes=True).items())
    assert len(got) == sum(k.startswith("out:") for k in run)
    for k, (name, value) in enumerate(got):
        assert re.fullmatch(r"tensor_\d+", name), name
        want, step = run["out:%d" % k], float(run["step:%d" % k])
        assert value.shape == want.shape
        np.testing.assert_allclose(value, want, rtol=1e-5, atol=step * 1.001 if step else 1e-5)


def test_names_made_for_tensors_are_free_and_repeated_names_take_the_rule():
    # tensor 3 has no name, "tensor_3" is taken by tensor 1, "k" is held twice,
    # "k_1" by a tensor too.
    tensors = [T("x", [1, 2]), T("tensor_3", [1, 2], data=np.float32([[1, 2]])), T("k", [1, 2]),
               T(None, [1, 2], data=np.float32([[3, 4]])), T("k", [1, 2]), T("k_1", [1, 2]), T("", [1, 2])]
    ops = [(0, [0, 1], [2], opts("AddOptions")), (0, [2, 3], [4], opts("AddOptions")),
           (0, [4, 4], [5], opts("AddOptions")), (0, [5, 1], [6], opts("AddOptions"))]
    model = tb.build(tensors, ops, [0], [6], ["ADD"])
    imp = tb.handled(model)
    assert imp.tensor_map == {0: "x", 1: "tensor_3", 2: "k", 3: "tensor_3_1", 4: "k_2", 5: "k_1", 6: "tensor_6"}
    assert list(imp.output_names) == ["tensor_6"]
    out = bxn_eval.evaluate(convert(model), {"x": np.float32([[10, 20]])})
    assert {k: v.tolist() for k, v in out.items()} == {"tensor_6": [[29, 54]]}
