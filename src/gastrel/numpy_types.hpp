// NumPy element types as the writer's tables see them, and the one-block
// copy of an array's row-major bytes into a builder vector.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "builder.hpp"

namespace kestrava::numpy {

namespace py = pybind11;

// The ten element types the writer's tables hold, in native (little-endian)
// byte order; everything else, big-endian data included, is `other`.
enum class ElementKind { i8, u8, i16, u16, i32, u32, i64, u64, f32, f64, other };

bool is_ndarray(const py::handle &v);
// Element kind of a numpy dtype (or of a numpy scalar type such as
// numpy.float32); `other` for anything else.
ElementKind element_kind(const py::handle &dtype_like);
size_t element_width(ElementKind k);
// Starts a vector of the array's element width, copies the array's elements
// in row-major order as one block, ends it; returns its offset.
uint32_t copy_array_vector(BetterBuilder &b, const py::handle &array);

}  // namespace kestrava::numpy
