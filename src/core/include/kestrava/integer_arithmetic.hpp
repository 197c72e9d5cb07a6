// Integer arithmetic on constants, computed exactly as the source formats
// define it: in the operands' own integer type, never through floating point
// (a float64 holds integers exactly only up to 2^53). Every importer that
// folds integer constants computes them here, so that one rule holds:
// - division truncates toward zero (the quotient of every format's integer
//   division that is folded); the remainder takes the divisor's sign
//   (Python's %) or the dividend's (C's fmod), as the operator says;
// - a division or remainder by zero is refused;
// - a result the type cannot hold (INT64_MAX + 1, INT64_MIN / -1, 3 ** 40
//   in int64) is refused: no format defines a wrapped value, and
//   the runtimes part there (ONNX Runtime wraps a sum, computes a power in
//   double precision and traps on INT64_MIN / -1);
// - an integer to a negative power is refused (its value is a fraction).
// A refusal is a text that completes "<the node>: ...", for the caller to
// raise in its own importer's form.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "kestrava/opgraph.hpp"

namespace kestrava {

namespace py = pybind11;

enum class IntegerOp {
  kAdd,
  kSubtract,
  kMultiply,
  kTruncatingDivide,  // ONNX Div, TensorFlow Lite DIV, C's /: the quotient rounded toward zero
  kFlooredRemainder,  // Python's %, ONNX Mod with fmod 0: the divisor's sign
  kTruncatedRemainder,  // C's fmod, ONNX Mod with fmod 1: the dividend's sign
  kPower,
};

struct IntegerResult {
  py::object value;     // the result in the operands' integer type (set when refusal is empty)
  std::string refusal;  // why it has none, e.g. "divides by zero (its input 'z' holds 0)"
};

// Whether `dtype` (a numpy dtype) is a signed or unsigned integer type.
KESTRAVA_API bool is_integer_dtype(const py::handle &dtype);

// An integer quotient computed at run time has no layer: the bxn div layer
// gives the real quotient x / y, and no layer truncates it toward zero, as
// every format's division of integers does (7 / 2 is 3 there, 3.5 in the
// layer). Gives the refusal's text, completing "<the node>: ...", for a
// division whose input `operand` holds integers of element type `type`.
KESTRAVA_API std::string runtime_integer_division(const std::string &operand, const std::string &type);

// The mean of integers computed at run time has no layer either: every
// format divides their sum by the count as integers (the mean of 1 and 2 is
// 1), the bxn mean layer gives the real mean. The refusal's text, completing
// "<the node>: ...", for a mean of `operand`, holding integers of `type`.
KESTRAVA_API std::string runtime_integer_mean(const std::string &operand, const std::string &type);

// An integer base raised at run time: the bxn pow layer computes the real
// power, which is the integer one only for powers that are whole numbers of
// at least 0 (3 ** 0.5 is 1 in ONNX, 4 ** -1 is 0 in ONNX Runtime and no
// integer in ONNX's reference). Gives "" where every power is such a number,
// else the refusal's text, completing "<the node>: ...", for a power whose
// base `base` holds integers of element type `type`; `exponent` is the
// exponent's name and `values` its constant values (None when it is computed
// at run time).
KESTRAVA_API std::string runtime_integer_power(const std::string &base, const std::string &type,
                                               const std::string &exponent, const py::object &values);

// `a` op `b`, numpy arrays of integer types that have a common one (which
// the result takes), broadcast as numpy does (the caller has checked the
// shapes).
// `divisor` names the second operand in the refusal of a zero divisor.
KESTRAVA_API IntegerResult integer_arithmetic(IntegerOp op, const py::object &a, const py::object &b,
                                              const std::string &divisor = "");

}  // namespace kestrava
