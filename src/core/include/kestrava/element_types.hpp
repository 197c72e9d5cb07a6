// The element types a bxn file holds: the one statement the writer and every
// importer read (the writer exports it to Python as kestrava_bxn.gastrel's
// LAYER_TYPES, CONSTANT_TYPES and hold_constant).
//
// - A layer records the type of its values as one of ten: int8, uint8,
//   int16, uint16, int32, uint32, int64, uint64, float32, float64.
// - A constant's data is stored as one of five: uint8, int8, int16, int32,
//   float32.
// - A constant of another type is narrowed to one of the five where its
//   values stay what they are: bool to uint8 (0 and 1), float16 to float32,
//   uint16, uint32, int64 and uint64 to int32 when every value lies in
//   int32's range; float64 to float32, each value rounded to the nearest
//   float32 (the precision the file holds reals in), a finite value beyond
//   float32's range refused (it would become infinite). Any other type
//   (complex, text, objects, data stored big-endian) and any value a
//   narrowing would change is refused.
//
// Native byte order throughout: data stored big-endian is of no type here.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#include "kestrava/pyhelpers.hpp"

namespace kestrava::element_types {

namespace py = pybind11;

// The types the file's tables know, in native byte order; everything else
// is `other`.
enum class Kind { i8, u8, i16, u16, i32, u32, i64, u64, f32, f64, other };

// The kind of a numpy dtype, or of a numpy scalar type such as numpy.float32;
// `other` for anything else.
KESTRAVA_API Kind kind_of(const py::handle &dtype_like);
// Bytes per element of a kind (0 for `other`).
KESTRAVA_API size_t width(Kind k);

// Whether a layer records values of this type.
KESTRAVA_API bool layer_holds(const py::handle &dtype_like);
// Whether a constant's data is stored in this type as it stands.
KESTRAVA_API bool constant_holds(const py::handle &dtype_like);

inline constexpr const char *kLayerTypes =
    "int8, uint8, int16, uint16, int32, uint32, int64, uint64, float32 or float64";
inline constexpr const char *kConstantTypes = "int8, uint8, int16, int32 or float32";

// A constant's data as the file holds it: `data` itself where its type is
// held; else a new array of the type it narrows to; else no data and what
// is wrong, a phrase that follows the constant's name ("holds complex64
// values, which ..."). `type_refused` tells a type no narrowing takes from
// values a narrowing would change.
struct Held {
  py::object data;
  std::string fault;
  bool type_refused = false;
};
KESTRAVA_API Held hold_constant(const py::object &data);

// hold_constant, refused with a ValueError "<what> <fault>".
KESTRAVA_API py::object held_constant(const py::object &data, const std::string &what);

}  // namespace kestrava::element_types
