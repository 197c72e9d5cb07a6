// Small helpers shared by the shape handlers (shapes*.cpp): output tensors,
// input records, integer lists, parameter arrays, options tables and the
// node / edge / tensor-map / quantisation steps every handler takes.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "handler_steps.hpp"
#include "kestrava/checked_int.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava::wenlor::shapes {

namespace py = pybind11;
using Dims = std::vector<int64_t>;

inline py::module_ &np() { return numpy_module(); }

using Output = HandlerOutput;
using Input = HandlerInput;

inline Output output_of(TFLiteImporter &self, const tflite::Operator &op, size_t k) {
  return handler_output(self, op, k);
}

inline Input input_of(TFLiteImporter &self, const tflite::Operator &op, size_t k) {
  return handler_input(self, op, k);
}

inline bool has_value(const py::dict &record) { return has_constant_value(record); }

// The value of a parameter input; refused, naming the operator and the
// input, when it has none.
inline py::object value_of(const TFLiteImporter &self, const Input &in, const char *role) {
  return constant_input(self, in, role);
}

inline int64_t to_int64(const py::handle &v) {
  // int() semantics (numpy scalars, floats truncated towards zero).
  py::int_ i(py::reinterpret_borrow<py::object>(v));
  return i.cast<int64_t>();
}

// A record's `output_shape` as integers.
inline Dims shape_of(const py::dict &record) {
  Dims out;
  for (py::handle d : py::object(record["output_shape"])) out.push_back(to_int64(d));
  return out;
}

// The elements of an array, flattened in row-major order, as integers.
inline Dims int_values(const py::object &array) {
  Dims out;
  py::object flat = np().attr("asarray")(array).attr("reshape")(-1).attr("tolist")();
  for (py::handle v : flat) out.push_back(to_int64(v));
  return out;
}

inline py::list to_list(const Dims &dims) { return int_list(dims); }

inline py::list range_list(size_t n) {
  py::list out;
  for (size_t i = 0; i < n; ++i) out.append(py::int_(i));
  return out;
}

// Python's floor division and modulo (divisor not 0).
inline int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
inline int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// Python list indexing: a negative index counts from the end; IndexError
// outside the list.
inline size_t list_index(int64_t i, size_t n, const char *what) {
  int64_t j = i < 0 ? i + static_cast<int64_t>(n) : i;
  if (j < 0 || j >= static_cast<int64_t>(n))
    raise_index_error(std::string(what) + " index " + std::to_string(i) + " is out of range for " +
                      std::to_string(n) + " entries");
  return static_cast<size_t>(j);
}

// Adds a node with its keys, then an edge from every producer, in order.
inline py::dict add_node(TFLiteImporter &self, const std::string &name, const py::dict &attrs,
                         const std::vector<std::string> &producers) {
  OpGraph &g = self.graph();
  py::dict record = g.add_node(name, attrs);
  for (const auto &p : producers) g.add_edge(p, name);
  return record;
}

// a + b and a - b on values from the model; ValueError naming the operator
// and node (`where`, e.g. "SLICE (node y)") when the result leaves 64 bits.
inline int64_t checked_add(int64_t a, int64_t b, const std::string &where) {
  try {
    return SizeChecked::add(a, b);
  } catch (const SizeOverflow &) {
    raise_value_error(where + ": " + std::to_string(a) + " + " + std::to_string(b) + " overflows 64 bits");
  }
}
inline int64_t checked_sub(int64_t a, int64_t b, const std::string &where) {
  try {
    return SizeChecked::sub(a, b);
  } catch (const SizeOverflow &) {
    raise_value_error(where + ": " + std::to_string(a) + " - " + std::to_string(b) + " overflows 64 bits");
  }
}

// Row-major element count, -1 entries left out; ValueError on overflow.
inline int64_t known_volume(const Dims &dims) {
  int64_t v = 1;
  for (int64_t d : dims) {
    if (d < 0) continue;
    if (__builtin_mul_overflow(v, d, &v)) raise_value_error("Tensor size overflows 64 bits");
  }
  return v;
}

inline bool fully_known(const Dims &dims) {
  for (int64_t d : dims)
    if (d < 0) return false;
  return true;
}

// Whether `other` can be the shape `ref` stands for: equal rank, and equal
// sizes wherever both are known (-1 stands for a size not yet known); when
// it can, the sizes it knows fill those `ref` does not, so that every later
// shape is compared with all that came before.
inline bool merge_shape(Dims &ref, const Dims &other) {
  if (ref.size() != other.size()) return false;
  for (size_t i = 0; i < ref.size(); ++i) {
    if (ref[i] >= 0 && other[i] >= 0 && ref[i] != other[i]) return false;
    if (ref[i] < 0) ref[i] = other[i];
  }
  return true;
}

inline std::string dims_text(const Dims &dims) {
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s + "]";
}

// Copy of `array` cut with one range begin[d]:end[d] (step 1) per dimension,
// Python slice rules.
inline py::object cut(const py::object &array, const Dims &begin, const Dims &end) {
  py::tuple index(begin.size());
  for (size_t d = 0; d < begin.size(); ++d)
    index[d] = py::slice(py::int_(begin[d]), py::int_(end[d]), py::none());
  return np().attr("array")(array, py::arg("copy") = true)[index].attr("copy")();
}

}  // namespace kestrava::wenlor::shapes

namespace kestrava::wenlor::shapes {

// Handlers defined outside shapes.cpp (the table lives there).
void import_STRIDED_SLICE(TFLiteImporter &self, const tflite::Operator &op);  // shapes_slice.cpp
void import_SLICE(TFLiteImporter &self, const tflite::Operator &op);
void import_SPLIT(TFLiteImporter &self, const tflite::Operator &op);
void import_SPLIT_V(TFLiteImporter &self, const tflite::Operator &op);
void import_UNPACK(TFLiteImporter &self, const tflite::Operator &op);
void import_MEAN(TFLiteImporter &self, const tflite::Operator &op);        // shapes_resize.cpp
void import_REDUCE_MAX(TFLiteImporter &self, const tflite::Operator &op);  // shapes_resize.cpp
void import_RESIZE_BILINEAR(TFLiteImporter &self, const tflite::Operator &op);
void import_RESIZE_NEAREST_NEIGHBOR(TFLiteImporter &self, const tflite::Operator &op);

}  // namespace kestrava::wenlor::shapes
