// Integer arithmetic on constants (see integer_arithmetic.hpp).
//
// NumPy computes integer arrays in their own type and wraps modulo 2^bits,
// which is the exact result wherever the exact result fits the type (wrapping
// is a ring homomorphism: sums, products and powers wrap to the exact value
// when it is in range). So each result is computed by NumPy, and only whether
// it fits is judged: a float64 estimate of every element marks those within
// a factor two of the type's limits (the estimate's error is far smaller),
// and those few are computed again with Python's unbounded integers.
#include "kestrava/integer_arithmetic.hpp"

#include <cstdint>

#include "kestrava/pyhelpers.hpp"

namespace kestrava {

namespace {

py::module_ &np() {
  static py::module_ *m = new py::module_(py::module_::import("numpy"));
  return *m;
}

// Runs `compute` under numpy's error state "ignore" (the call's own, which
// leaves the program's as it was): a wrapped element is judged here, and a
// float64 estimate may reach inf.
template <class F>
py::object quietly(F compute) {
  py::object state = np().attr("errstate")(py::arg("all") = "ignore");
  state.attr("__enter__")();
  py::object out;
  try {
    out = compute();
  } catch (...) {
    state.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  state.attr("__exit__")(py::none(), py::none(), py::none());
  return out;
}

// The numpy function of `op` (for the results and the float64 estimates),
// and how a refusal writes one element of it.
const char *ufunc_of(IntegerOp op) {
  switch (op) {
    case IntegerOp::kAdd: return "add";
    case IntegerOp::kSubtract: return "subtract";
    case IntegerOp::kMultiply: return "multiply";
    case IntegerOp::kTruncatingDivide: return "floor_divide";
    case IntegerOp::kFlooredRemainder: return "remainder";
    case IntegerOp::kTruncatedRemainder: return "fmod";
    case IntegerOp::kPower: return "power";
  }
  return "";
}

std::string element_text(IntegerOp op, const std::string &a, const std::string &b) {
  switch (op) {
    case IntegerOp::kAdd: return a + " + " + b;
    case IntegerOp::kSubtract: return a + " - " + b;
    case IntegerOp::kMultiply: return a + " * " + b;
    case IntegerOp::kTruncatingDivide: return a + " / " + b;
    case IntegerOp::kFlooredRemainder: return a + " % " + b;
    case IntegerOp::kTruncatedRemainder: return "fmod(" + a + ", " + b + ")";
    case IntegerOp::kPower: return a + " ** " + b;
  }
  return "";
}

std::string text_of(const py::handle &v) { return py::str(v).cast<std::string>(); }

bool any(const py::object &mask) { return np().attr("any")(mask).cast<bool>(); }

// The refusal "computes <the first element where `mask` holds>, <why>", the
// operands flattened.
IntegerResult refused_at(IntegerOp op, const py::object &mask, const py::object &a, const py::object &b,
                         const std::string &why) {
  py::object at = np().attr("argmax")(mask);
  return {py::none(),
          "computes " + element_text(op, text_of(a[at].attr("item")()), text_of(b[at].attr("item")())) + ", " + why};
}

}  // namespace

bool is_integer_dtype(const py::handle &dtype) {
  const std::string kind = py::str(np().attr("dtype")(dtype).attr("kind")).cast<std::string>();
  return kind == "i" || kind == "u";
}

std::string runtime_integer_division(const std::string &operand, const std::string &type) {
  return "divides integers computed at run time (its input " + quoted_name(operand) + " holds " + type +
         " values); the bxn div layer computes the real quotient, not the integer one truncated toward zero";
}

std::string runtime_integer_mean(const std::string &operand, const std::string &type) {
  return "averages integers computed at run time (its input " + quoted_name(operand) + " holds " + type +
         " values); the bxn mean layer computes the real mean, not the integer one truncated toward zero";
}

std::string runtime_integer_power(const std::string &base, const std::string &type, const std::string &exponent,
                                  const py::object &values) {
  const std::string raises = "raises integers computed at run time (its input " + quoted_name(base) + " holds " +
                             type + " values) ";
  const std::string layer = "; the bxn pow layer computes the real power, not the integer one";
  if (values.is_none())
    return raises + "to the powers of " + quoted_name(exponent) + ", also computed at run time" + layer +
           " (truncated, or of a negative power) the format defines";
  py::module_ &n = np();
  py::object flat = n.attr("ravel")(n.attr("asarray")(values));
  py::object f64 = flat.attr("astype")(n.attr("float64"));
  // Whole numbers of at least 0 (a real exponent 2.0 included).
  py::object whole = n.attr("logical_and")(n.attr("isfinite")(f64), n.attr("equal")(f64, n.attr("floor")(f64)));
  py::object fits = n.attr("logical_and")(whole, n.attr("greater_equal")(f64, 0));
  if (n.attr("all")(fits).cast<bool>()) return "";
  py::object at = n.attr("argmin")(fits);
  return raises + "to the power " + text_of(flat[at].attr("item")()) + " (of " + quoted_name(exponent) + ")" + layer +
         ", which the format truncates toward zero";
}

IntegerResult integer_arithmetic(IntegerOp op, const py::object &a_in, const py::object &b_in,
                                 const std::string &divisor) {
  py::module_ &n = np();
  py::object dtype = n.attr("result_type")(a_in, b_in);
  if (!is_integer_dtype(dtype))
    return {py::none(), "computes with integers of the types " + text_of(n.attr("asarray")(a_in).attr("dtype")) +
                            " and " + text_of(n.attr("asarray")(b_in).attr("dtype")) +
                            ", which no integer type holds together"};
  // Computed flat (a 0-d operand included), shaped at the end.
  py::tuple both = n.attr("broadcast_arrays")(n.attr("asarray")(a_in, dtype), n.attr("asarray")(b_in, dtype));
  py::object shape = both[0].attr("shape");
  py::object a = both[0].attr("reshape")(-1), b = both[1].attr("reshape")(-1);
  const std::string cannot_hold = "which " + py::str(dtype.attr("name")).cast<std::string>() + " cannot hold";
  py::object info = n.attr("iinfo")(dtype);
  const bool is_signed = py::str(dtype.attr("kind")).cast<std::string>() == "i";

  const bool divides = op == IntegerOp::kTruncatingDivide || op == IntegerOp::kFlooredRemainder ||
                       op == IntegerOp::kTruncatedRemainder;
  if (divides && any(n.attr("equal")(b, 0)))
    return {py::none(), divisor.empty() ? std::string("divides by zero")
                                        : "divides by zero (its input " + quoted_name(divisor) + " holds 0)"};
  if (op == IntegerOp::kPower && is_signed) {
    py::object negative = n.attr("less")(b, 0);
    if (any(negative)) return refused_at(op, negative, a, b, "an integer to a negative power, which is no integer");
  }
  // The one quotient beyond its type: the most negative number over -1.
  if (op == IntegerOp::kTruncatingDivide && is_signed) {
    py::object beyond = n.attr("logical_and")(n.attr("equal")(a, info.attr("min")), n.attr("equal")(b, -1));
    if (any(beyond)) return refused_at(op, beyond, a, b, cannot_hold);
  }

  py::object value = quietly([&] {
    py::object q = n.attr(ufunc_of(op))(a, b);
    if (op != IntegerOp::kTruncatingDivide) return q;
    // Rounded toward zero: one above the floor where the division leaves a
    // remainder and the operands' signs differ.
    py::object inexact = n.attr("not_equal")(n.attr("remainder")(a, b), 0);
    py::object signs_differ = n.attr("not_equal")(n.attr("less")(a, 0), n.attr("less")(b, 0));
    return py::object(n.attr("add")(q, n.attr("logical_and")(inexact, signs_differ).attr("astype")(dtype)));
  });
  value = n.attr("asarray")(value, dtype);

  // Whether every exact result fits: sums, differences, products and
  // powers can leave the type.
  if (!divides) {
    py::object f64 = n.attr("float64");
    py::object limit = py::float_(n.attr("ldexp")(1.0, info.attr("bits").cast<int>() - (is_signed ? 2 : 1)));
    py::object estimate = quietly([&] { return py::object(n.attr(ufunc_of(op))(a.attr("astype")(f64),
                                                                             b.attr("astype")(f64))); });
    // Near the limits, beyond them, or not finite; unsigned results below 0.
    py::object suspect = n.attr("logical_not")(n.attr("less")(n.attr("absolute")(estimate), limit));
    if (!is_signed) suspect = n.attr("logical_or")(suspect, n.attr("less")(estimate, 0));
    if (any(suspect)) {
      py::tuple where = n.attr("nonzero")(suspect);
      py::object mask = n.attr("zeros_like")(suspect);
      if (op == IntegerOp::kPower) {
        // |base| >= 2 to a power of `bits` or more leaves every integer type
        // (and would take Python long to compute).
        mask[where] = n.attr("logical_and")(n.attr("greater_equal")(n.attr("absolute")(a[where].attr("astype")(f64)), 2),
                                            n.attr("greater_equal")(b[where], info.attr("bits")));
        if (any(mask)) return refused_at(op, mask, a, b, cannot_hold);
      }
      py::object exact = n.attr(ufunc_of(op))(a[where].attr("astype")("object"), b[where].attr("astype")("object"));
      mask[where] = n.attr("logical_or")(n.attr("less")(exact, info.attr("min")),
                                         n.attr("greater")(exact, info.attr("max")));
      if (any(mask)) return refused_at(op, mask, a, b, cannot_hold);
    }
  }
  return {value.attr("reshape")(shape), ""};
}

}  // namespace kestrava
