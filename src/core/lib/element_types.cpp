/*
 * Sorts numpy dtypes into the kinds that layers and constants can hold, and converts constant data
 * to a type that can be stored. Every question goes through kind_of, which gives Kind::other for
 * what it does not list. hold_constant builds on it: data of a storable type passes as it is,
 * other numeric data is cast once its range is checked, and the rest comes back as a fault text,
 * which held_constant raises as an error.
 */
#include "kestrava/element_types.hpp"

namespace kestrava::element_types {

namespace {

py::module_ &np() {
  // Never destroyed: module-lifetime objects must not be released after the
  // interpreter has shut down.
  static py::module_ &mod = *new py::module_(py::module_::import("numpy"));
  return mod;
}

// The numpy dtype of a dtype or a numpy scalar type; None for anything else.
py::object dtype_of(const py::handle &dtype_like) {
  static py::object &dtype_type = *new py::object(np().attr("dtype"));
  static py::object &generic = *new py::object(np().attr("generic"));
  if (py::isinstance(dtype_like, dtype_type)) return py::reinterpret_borrow<py::object>(dtype_like);
  // The type check comes first because PyObject_IsSubclass sets a Python error when its argument
  // is not a class.
  if (PyType_Check(dtype_like.ptr()) && PyObject_IsSubclass(dtype_like.ptr(), generic.ptr()) == 1)
    return dtype_type(dtype_like);
  return py::none();
}

// numpy writes "|" where byte order does not apply, as for one-byte types. Structured and subarray
// dtypes are turned down as well, as they have no single element type.
bool native(const py::object &dt) {
  const std::string order = dt.attr("byteorder").cast<std::string>();
  return (order == "=" || order == "|" || order == "<") && dt.attr("fields").is_none() &&
         dt.attr("subdtype").is_none();
}

std::string type_name(const py::object &dt) { return py::str(dt).cast<std::string>(); }

}  // namespace

Kind kind_of(const py::handle &dtype_like) {
  py::object dt = dtype_of(dtype_like);
  if (dt.is_none() || !native(dt)) return Kind::other;
  const std::string kind = dt.attr("kind").cast<std::string>();
  const size_t size = dt.attr("itemsize").cast<size_t>();
  if (kind == "i") {
    switch (size) {
      case 1: return Kind::i8;
      case 2: return Kind::i16;
      case 4: return Kind::i32;
      case 8: return Kind::i64;
    }
  } else if (kind == "u") {
    switch (size) {
      case 1: return Kind::u8;
      case 2: return Kind::u16;
      case 4: return Kind::u32;
      case 8: return Kind::u64;
    }
  } else if (kind == "f") {
    // A float16 matches neither size and ends as Kind::other, like bool; hold_constant picks both
    // up again by their dtype.
    if (size == 4) return Kind::f32;
    if (size == 8) return Kind::f64;
  }
  return Kind::other;
}

size_t width(Kind k) {
  switch (k) {
    case Kind::i8:
    case Kind::u8: return 1;
    case Kind::i16:
    case Kind::u16: return 2;
    case Kind::i32:
    case Kind::u32:
    case Kind::f32: return 4;
    case Kind::i64:
    case Kind::u64:
    case Kind::f64: return 8;
    default: return 0;
  }
}

// Wider than constant_holds: int64, float64 and the unsigned types above 8 bits pass here but not
// there.
bool layer_holds(const py::handle &dtype_like) { return kind_of(dtype_like) != Kind::other; }

bool constant_holds(const py::handle &dtype_like) {
  switch (kind_of(dtype_like)) {
    case Kind::u8:
    case Kind::i8:
    case Kind::i16:
    case Kind::i32:
    case Kind::f32: return true;
    default: return false;
  }
}

Held hold_constant(const py::object &data) {
  py::object dt = dtype_of(data.attr("dtype"));
  const Kind k = kind_of(dt);
  if (constant_holds(dt)) return {data, ""};
  py::module_ &numpy = np();
  // numpy's min and max raise on an array without elements, so the range checks are left out for
  // one and only the cast remains.
  const bool empty = data.attr("size").cast<int64_t>() == 0;
  switch (k) {
    case Kind::u16:
    case Kind::u32:
    case Kind::i64:
    case Kind::u64: {
      if (!empty) {
        py::object lo = data.attr("min")(), hi = data.attr("max")();
        py::object info = numpy.attr("iinfo")("int32");
        // The whole array is judged by its two extremes: a maximum of 2147483647 still fits int32,
        // 2147483648 refuses the constant.
        if (lo < info.attr("min") || hi > info.attr("max"))
          return {py::none(),
                  "holds integers outside the range of int32 (" + py::str(lo).cast<std::string>() + " to " +
                      py::str(hi).cast<std::string>() + "); they cannot be stored without changing them"};
      }
      return {data.attr("astype")("int32"), ""};
    }
    case Kind::f64: {
      if (!empty) {
        // A finite value that float32 cannot hold would become infinite: one
        // of at least float32's largest value plus half its last place
        // (found before casting, which would warn of the overflow).
        const double limit = 3.4028234663852886e38 + 10141204801825835211973625643008.0;  // + 2^103
        // Infinities and NaN are left out because float32 has them too. The comparison includes
        // the limit itself, since that tie rounds to infinity. Ordinary rounding, as of 0.1, is
        // not counted as a loss.
        py::object lost = numpy.attr("logical_and")(numpy.attr("isfinite")(data),
                                                    numpy.attr("greater_equal")(numpy.attr("abs")(data), limit));
        if (numpy.attr("any")(lost).cast<bool>()) {
          // argmax over booleans gives the first true one, so the message names the first such
          // value in flattened order.
          py::object first = data.attr("reshape")(-1)[numpy.attr("argmax")(lost.attr("reshape")(-1))];
          return {py::none(), "holds the float64 value " + py::repr(first.attr("item")()).cast<std::string>() +
                                  ", beyond the float32 a bxn constant holds reals in; it cannot be stored "
                                  "without changing it"};
        }
      }
      return {data.attr("astype")("float32"), ""};
    }
    default: break;
  }
  // Both casts widen, so no range check is needed: bool becomes 0 or 1, and every float16 value
  // exists in float32.
  if (!dt.is_none() && native(dt)) {
    const std::string kind = dt.attr("kind").cast<std::string>();
    if (kind == "b") return {data.attr("astype")("uint8"), ""};
    if (kind == "f" && dt.attr("itemsize").cast<size_t>() == 2) return {data.attr("astype")("float32"), ""};
  }
  Held refused;
  refused.data = py::none();
  // Set only here, so a caller can tell a type that cannot be stored from values out of range,
  // which leave it at its default.
  refused.type_refused = true;
  // dt is None when the data's dtype is not a numpy one; its own repr is then shown, and the byte
  // order is not asked for.
  refused.fault = "holds " + (dt.is_none() ? py::repr(data.attr("dtype")).cast<std::string>() : type_name(dt)) +
                  " values" + (!dt.is_none() && !native(dt) && dt.attr("itemsize").cast<size_t>() > 1
                                   ? std::string(" stored big-endian")
                                   : std::string()) +
                  ", which a bxn constant cannot hold: it holds " + kConstantTypes +
                  " values (bool, float16, float64 and wider integers narrowed to them where every value stays "
                  "what it is)";
  return refused;
}

// The raising form of hold_constant: `what` becomes the subject of the sentence that the fault
// text continues.
py::object held_constant(const py::object &data, const std::string &what) {
  Held held = hold_constant(data);
  if (!held.fault.empty()) raise_value_error(what + " " + held.fault);
  return held.data;
}

}  // namespace kestrava::element_types
