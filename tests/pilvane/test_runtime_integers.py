"""Integers computed at run time, held to ONNX's definition: a layer
computes in real numbers, so an operator whose integer result differs from
the real one (a power to a fraction or a negative power, a mean, an
interpolation, a product scaled by a fraction) is refused in one line where
its inputs are integers known only at run time; where the real result is the
integer one (a power to a constant whole number) the file computes what ONNX
Runtime computes. An integer value where ONNX defines the operator only for
reals (Sqrt, Softmax, Conv ...) is refused as ONNX Runtime refuses it."""
import os
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_e2e import check_against_ort, convert, model  # noqa: E402

N = helper.make_node
I32, I64, F = TensorProto.INT32, TensorProto.INT64, TensorProto.FLOAT


def pow_model(base_type, exponent=None, exponent_type=I32):
    """y = x ** e of a run-time base; e a constant, or a graph input."""
    inputs = [("x", [1, 4], base_type)]
    inits = {}
    if exponent is None:
        inputs.append(("e", [1, 4], exponent_type))
    else:
        inits["e"] = exponent
    return model([N("Pow", ["x", "e"], ["y"])], inputs, [("y", [1, 4], base_type)], inits, opset=15)


REFUSED = {
    "pow_to_a_fraction": (pow_model(I32, np.array([0.5], np.float32)),
                          "Pow node 'y': raises integers computed at run time (its input 'x' holds int32 values) to "
                          "the power 0.5 (of 'e'); the bxn pow layer computes the real power, not the integer one, "
                          "which the format truncates toward zero"),
    "pow_to_a_negative_power": (pow_model(I64, np.array([2, -1, 0, 3], np.int64)), "to the power -1 (of 'e')"),
    "pow_to_powers_known_at_run_time": (pow_model(I32), "to the powers of 'e', also computed at run time"),
    "mean_of_integers": (model([N("ReduceMean", ["x"], ["y"], axes=[1], keepdims=0)], [("x", [2, 2], I32)],
                               [("y", [2], I32)], opset=17),
                         "ReduceMean node 'y': averages integers computed at run time (its input 'x' holds int32 "
                         "values); the bxn mean layer computes the real mean"),
    "linear_resize_of_integers": (model([N("Resize", ["x", "", "s"], ["y"], mode="linear")], [("x", [1, 1, 2, 2], I32)],
                                        [("y", [1, 1, 4, 4], I32)], {"s": np.array([1, 1, 2, 2], np.float32)},
                                        opset=17),
                                  "Resize node 'y': interpolates int32 values (mode 'linear')"),
    "gemm_of_integers_by_a_fraction": (model([N("Gemm", ["x", "w"], ["y"], alpha=0.5)], [("x", [2, 2], I32)],
                                             [("y", [2, 2], I32)], {"w": np.array([[1, 2], [3, 5]], np.int32)},
                                             opset=17),
                                       "Gemm node 'y': multiplies int32 values by alpha 0.5"),
    # ONNX defines these only for reals; ONNX Runtime refuses them too.
    "sqrt_of_integers": (model([N("Sqrt", ["x"], ["y"])], [("x", [1, 4], I32)], [("y", [1, 4], I32)], opset=17),
                         "Sqrt node 'y': its input 0 'x' holds int32 values, but ONNX defines Sqrt in operator set "
                         "17 only for float16, float32, float64"),
    "average_pool_of_integers": (model([N("AveragePool", ["x"], ["y"], kernel_shape=[2, 2])], [("x", [1, 1, 2, 2], I64)],
                                       [("y", [1, 1, 1, 1], I64)], opset=17),
                                 "AveragePool node 'y': its input 0 'x' holds int64 values"),
    "pow_of_integers_before_set_12": (model([N("Pow", ["x", "e"], ["y"])], [("x", [1, 4], I32)], [("y", [1, 4], I32)],
                                            {"e": np.array([2], np.int32)}, opset=11),
                                      "Pow node 'y': its input 0 'x' holds int32 values, but ONNX defines Pow in "
                                      "operator set 11 only for float16, float32, float64"),
}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_an_integer_result_no_layer_computes_is_refused(case):
    m, text = REFUSED[case]
    with pytest.raises(ValueError) as e:
        convert(m)
    assert text in str(e.value) and "\n" not in str(e.value)


@pytest.mark.parametrize("exponent", [np.array([2], np.int32), np.array([0, 1, 2, 3], np.int64),
                                      np.array([2.0], np.float32)], ids=["int32", "int64_each", "whole_real"])
def test_an_integer_to_constant_whole_powers_matches_onnx_runtime(exponent):
    m = pow_model(I32, exponent)
    feeds = {"x": np.array([[3, -4, 0, 7]], np.int32)}
    check_against_ort(m, feeds)


def test_a_real_base_to_integer_powers_known_at_run_time_converts():
    m = pow_model(F, exponent_type=I32)
    check_against_ort(m, {"x": np.array([[1.5, -2.0, 0.5, 3.0]], np.float32),
                          "e": np.array([[2, 3, -1, 0]], np.int32)})
