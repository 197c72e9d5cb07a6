"""A TFLite tensor spelled as the converter names a node of its own (the
mean that drops its axes before the reshape that keeps them, the operation
before its fused activation) converts to a file that computes what
TensorFlow Lite's interpreter computes."""
import numpy as np
import pytest

import tflbuild as tb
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
