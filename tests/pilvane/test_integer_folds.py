"""Integer arithmetic on constants, folded at conversion: computed exactly in
the operands' type (never through float64), division truncating toward zero
and Mod taking the divisor's sign (the dividend's with fmod), as ONNX
defines them; a zero divisor, a result the type cannot hold and an integer
to a negative power are refused in one line. Each case is run by ONNX
Runtime on the same model, and the file's constant must equal its result
exactly (except where ONNX Runtime's kernel is not ONNX's definition: it
computes Pow through double precision)."""
import contextlib
import io
import os
import re
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_e2e import model, run_ort  # noqa: E402

from kestrava_bxn.pilvane import ONNXImporter  # noqa: E402

N = helper.make_node
I64, I32, U64 = np.int64, np.int32, np.uint64
MAX, MIN = np.iinfo(I64).max, np.iinfo(I64).min
ONNX_TYPE = {I64: TensorProto.INT64, I32: TensorProto.INT32, U64: TensorProto.UINT64}


def folded_model(op, a, b, dtype, **attrs):
    """y = op(a, b) of two integer initializers; the output is the fold."""
    inits = {"a": np.array(a, dtype), "b": np.array(b, dtype)}
    return model([N(op, ["a", "b"], ["y"], **attrs)], [], [("y", None, ONNX_TYPE[dtype])], inits, opset=17)


def folded_value(m):
    """The value the importer's handler folded for y (a bxn file holds no
    int64 constant: such folds feed shapes, sizes and pads)."""
    with contextlib.redirect_stdout(io.StringIO()):
        imp = ONNXImporter(m.SerializeToString())
        imp.generate_import_graph()
        imp.import_inputs()
        imp.import_constants()
        imp.import_nodes()
    return imp.nxgraph.nodes["y"]["np_tensor"]


EXACT = {
    # 2^53 + 1 and its neighbours are no float64: the quotient is 0, not +-1.
    "div_beyond_float64": ("Div", [2**53 + 1, -(2**53 + 1), MAX, MIN + 1], [2**53 + 2, 2**53 + 2, MAX - 1, MAX], I64,
                           {}),
    "div_truncates": ("Div", [-7, 7, -7, 7, MIN, 0], [2, -2, -2, 2, 1, -5], I64, {}),
    "div_int32": ("Div", [-2**31, 2**31 - 1, -9], [2, -1, 4], I32, {}),
    "mul_add_sub_at_the_limits": ("Mul", [2**31, -2**32, MAX, MIN], [2**31, 2**31, 1, 1], I64, {}),
    "add_at_the_limits": ("Add", [MAX - 5, MIN + 5, 2**53, 2**62], [5, -5, 1, 2**62 - 1], I64, {}),
    "sub_at_the_limits": ("Sub", [MIN + 1, MAX, -1], [1, MAX, MAX], I64, {}),
    "mod_divisor_sign": ("Mod", [-7, 7, MIN, MAX, 2**53 + 1], [3, -3, -1, 2**62, 2], I64, {}),
    "mod_fmod_dividend_sign": ("Mod", [-7, 7, MIN, 2**53 + 1], [3, -3, -1, 2], I64, {"fmod": 1}),
    "uint64_above_int64": ("Div", [2**64 - 1, 2**63 + 1], [3, 2**63], U64, {}),
    "pow_small": ("Pow", [2, -3, 7, 1, -1, 0], [62, 3, 0, 2**40, 2**40 + 1, 9], I64, {}),
}


@pytest.mark.parametrize("case", sorted(EXACT))
def test_integer_fold_equals_onnx_runtime(case):
    op, a, b, dtype, attrs = EXACT[case]
    m = folded_model(op, a, b, dtype, **attrs)
    got = folded_value(m)
    want = run_ort(m, {})["y"]
    assert got.dtype == want.dtype and np.array_equal(got, want), (got, want)


def test_pow_is_exact_where_onnx_runtime_rounds_through_double():
    # 3^39 = 4052555153018976267 fits int64; ONNX Runtime's double gives ...256.
    got = folded_value(folded_model("Pow", [3, -3], [39, 39], I64))
    assert got.tolist() == [3**39, -(3**39)]


REFUSED = {
    "div_by_zero": ("Div", [7, 1], [1, 0], I64, {}, "Div node 'y': divides by zero (its input 'b' holds 0)"),
    "mod_by_zero": ("Mod", [7], [0], I32, {"fmod": 1}, "Mod node 'y': divides by zero (its input 'b' holds 0)"),
    "div_min_by_minus_one": ("Div", [4, MIN], [2, -1], I64, {},
                             "Div node 'y': computes -9223372036854775808 / -1, which int64 cannot hold"),
    "add_overflow": ("Add", [1, MAX], [1, 1], I64, {},
                     "Add node 'y': computes 9223372036854775807 + 1, which int64 cannot hold"),
    "sub_overflow": ("Sub", [MIN], [1], I64, {}, "Sub node 'y': computes -9223372036854775808 - 1, which int64 "
                                                 "cannot hold"),
    "mul_overflow_int32": ("Mul", [3, 65536], [3, 32768], I32, {},
                           "Mul node 'y': computes 65536 * 32768, which int32 cannot hold"),
    "mul_overflow_int64": ("Mul", [2**32 + 1], [2**31 - 1 + 2**31], I64, {},
                           "Mul node 'y': computes 4294967297 * 4294967295, which int64 cannot hold"),
    "pow_overflow": ("Pow", [3], [40], I64, {}, "Pow node 'y': computes 3 ** 40, which int64 cannot hold"),
    "pow_huge_exponent": ("Pow", [2], [MAX], I64, {},
                          "Pow node 'y': computes 2 ** 9223372036854775807, which int64 cannot hold"),
    "pow_negative": ("Pow", [2, 2], [1, -1], I64, {},
                     "Pow node 'y': computes 2 ** -1, an integer to a negative power, which is no integer"),
    "unsigned_below_zero": ("Sub", [1], [2], U64, {}, "Sub node 'y': computes 1 - 2, which uint64 cannot hold"),
}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_integer_fold_refused(case):
    op, a, b, dtype, attrs, text = REFUSED[case]
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        folded_value(folded_model(op, a, b, dtype, **attrs))


def test_integer_operands_of_two_types_are_refused():
    inits = {"a": np.array([2**63 + 1], U64), "b": np.array([3], I64)}
    m = model([N("Div", ["a", "b"], ["y"])], [], [("y", None, TensorProto.INT64)], inits, opset=17)
    with pytest.raises(ValueError, match=re.escape("Div node 'y': its constant inputs 'a' and 'b' are of different "
                                                   "element types (uint64, int64), which ONNX does not compute")):
        folded_value(m)


def cast_model(values, dtype, to):
    return model([N("Cast", ["a"], ["y"], to=to)], [], [("y", None, to)], {"a": np.array(values, dtype)}, opset=17)


def test_cast_of_integers_keeps_the_low_bits_as_onnx_defines():
    # 200 (int16) -> -56 (int8), ONNX's own example; reals truncate toward zero.
    for values, dtype, to in [([200, -129, 127, 2**15 - 1], np.int16, TensorProto.INT8),
                              ([2**40 + 5, -1], I64, TensorProto.INT32),
                              ([-2.9, 2.9, -0.5, 2.0**31 - 1], np.float64, TensorProto.INT32)]:
        m = cast_model(values, dtype, to)
        assert np.array_equal(folded_value(m), run_ort(m, {})["y"])


@pytest.mark.parametrize("values, to, text", [
    ([1.0, 2.0**63], TensorProto.INT64, "casts the value 9.223372036854776e+18 to int64"),
    ([float("nan")], TensorProto.INT32, "casts the value nan to int32"),
    ([-1.0], TensorProto.UINT8, "casts the value -1.0 to uint8"),
    ([256.0], TensorProto.UINT8, "casts the value 256.0 to uint8"),
])
def test_cast_of_a_real_beyond_the_integer_type_is_refused(values, to, text):
    with pytest.raises(ValueError, match="^Cast node 'y': " + re.escape(text) + ", which it cannot hold"):
        folded_value(cast_model(values, np.float64, to))
