// Output-shape rules shared by the importers.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "kestrava/opgraph.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava {

// Output shape of an element-wise operation on two inputs: NumPy broadcasting.
// The shapes are aligned on their last axes, a missing leading axis counting
// as 1; per axis, equal sizes stay, a size of 1 takes the other size, and an
// unknown size (negative; -1 in output_shape values) against a known size
// other than 1 takes the known size (against 1 it stays unknown). Shapes that
// cannot be broadcast (two different known sizes, neither 1, on one axis)
// have no result: a ValueError naming both (a caller refuses them in its own
// words first).
KESTRAVA_API std::vector<int64_t> calc_binary_shape(const std::vector<int64_t> &x, const std::vector<int64_t> &y);

// Broadcasts x and y as above into out; false (out unspecified) when they
// cannot be broadcast.
KESTRAVA_API bool broadcast_shapes(const std::vector<int64_t> &x, const std::vector<int64_t> &y,
                                   std::vector<int64_t> &out);

// The same rule on two output_shape values (any Python sequences of
// integers); the result is a new list, so changing it leaves both inputs
// unchanged. Inline: pybind11 types keep a function out of the shared
// library's exported symbols.
inline pybind11::list calc_binary_shape(const pybind11::handle &x, const pybind11::handle &y) {
  pybind11::list result;
  for (int64_t d : calc_binary_shape(int64_items(x), int64_items(y))) result.append(pybind11::int_(d));
  return result;
}

}  // namespace kestrava
