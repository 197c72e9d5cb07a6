/*
 * Replaces a filter's dilation by zeros between its taps, so that the spread filter reads the same
 * cells without being dilated. spread_filter gets its sizes from spread_shape, fills an array of
 * zeros and writes the taps into it.
 */
#include "kestrava/dilation.hpp"

#include "kestrava/checked_int.hpp"
#include "kestrava/pyhelpers.hpp"
#include "kestrava/window.hpp"

namespace kestrava::dilation {

bool layer_applies(const std::string &op) { return op == "conv"; }

std::vector<int64_t> spread_shape(const std::vector<int64_t> &filter_shape,
                                  const std::vector<std::pair<int, int64_t>> &axes) {
  std::vector<int64_t> shape = filter_shape;
  for (const auto &[axis, d] : axes) {
    if (axis < 0 || static_cast<size_t>(axis) >= shape.size() || d < 1) throw_size_overflow();
    int64_t &k = shape[static_cast<size_t>(axis)];
    // Three taps at d = 2 become (3 - 1) * 2 + 1 = 5 cells; a size of 0 or below stays as it is.
    if (k > 0) k = window::extent<SizeChecked>(k, d);
  }
  return shape;
}

py::object spread_filter(const py::object &filter, const std::vector<std::pair<int, int64_t>> &axes) {
  py::module_ np = py::module_::import("numpy");
  py::object array = np.attr("asarray")(filter);
  const std::vector<int64_t> shape = spread_shape(int64_items(array.attr("shape")), axes);
  py::list dims;
  for (int64_t s : shape) dims.append(py::int_(s));
  py::object out = np.attr("zeros")(py::tuple(dims), array.attr("dtype"));
  // Every d-th cell of a spread axis holds a tap.
  py::object slice = py::module_::import("builtins").attr("slice");
  py::list index;
  for (size_t k = 0; k < shape.size(); ++k) index.append(slice(py::none()));
  // The axis needs no check here, since spread_shape has already refused one out of range.
  for (const auto &[axis, d] : axes) index[static_cast<size_t>(axis)] = slice(py::none(), py::none(), py::int_(d));
  out.attr("__setitem__")(py::tuple(index), array);
  return out;
}

}  // namespace kestrava::dilation
