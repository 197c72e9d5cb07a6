// NumPy element types as the writer's tables see them, and the one-block
// copy of an array's row-major bytes into a builder vector.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "builder.hpp"
#include "kestrava/element_types.hpp"

namespace kestrava::numpy {

namespace py = pybind11;

// The ten element types the writer's tables hold, in native (little-endian)
// byte order; everything else, big-endian data included, is `other`: the
// element types a bxn file holds, as _core states them for every module.
using ElementKind = element_types::Kind;

bool is_ndarray(const py::handle &v);
// Element kind of a numpy dtype (or of a numpy scalar type such as
// numpy.float32); `other` for anything else.
inline ElementKind element_kind(const py::handle &dtype_like) { return element_types::kind_of(dtype_like); }
inline size_t element_width(ElementKind k) { return element_types::width(k); }
// Starts a vector of the array's element width, copies the array's elements
// in row-major order as one block, ends it; returns its offset.
uint32_t copy_array_vector(BetterBuilder &b, const py::handle &array);

}  // namespace kestrava::numpy
