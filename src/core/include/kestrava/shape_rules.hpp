// Output-shape rules shared by the importers.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "kestrava/opgraph.hpp"

namespace kestrava {

// Output shape of an element-wise operation on two inputs: the longer of the
// two shapes; between shapes of equal length the one with more elements
// (entries of 0 or less, i.e. unknown sizes, do not count), the second shape
// winning a tie. No dimension-wise broadcasting and no compatibility check:
// the result is always a copy of one of the two shapes.
KESTRAVA_API std::vector<int64_t> calc_binary_shape(const std::vector<int64_t> &x, const std::vector<int64_t> &y);

// Index of the shape that calc_binary_shape picks: 0 for x, 1 for y.
KESTRAVA_API int calc_binary_shape_pick(const std::vector<int64_t> &x, const std::vector<int64_t> &y);

// The same rule on two output_shape values (any Python sequences of
// integers); the result is a new list holding the chosen shape's items, so
// changing it leaves both inputs unchanged. Inline: pybind11 types keep a
// function out of the shared library's exported symbols.
inline pybind11::list calc_binary_shape(const pybind11::handle &x, const pybind11::handle &y) {
  auto read = [](const pybind11::handle &seq) {
    std::vector<int64_t> out;
    for (pybind11::handle v : seq) {
      PyObject *i = PyNumber_Index(v.ptr());  // TypeError for a non-integer entry
      if (!i) throw pybind11::error_already_set();
      long long n = PyLong_AsLongLong(i);
      Py_DECREF(i);
      if (n == -1 && PyErr_Occurred()) throw pybind11::error_already_set();
      out.push_back(static_cast<int64_t>(n));
    }
    return out;
  };
  const pybind11::handle &chosen = calc_binary_shape_pick(read(x), read(y)) == 0 ? x : y;
  PyObject *l = PySequence_List(chosen.ptr());
  if (!l) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::list>(l);
}

}  // namespace kestrava
