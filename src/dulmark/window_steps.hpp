// Steps shared by the sliding-window handlers (convolution, box, pooling,
// sample, separable convolution and deconvolution) and the weight handlers:
// NNEF's output-size and padding rule of one axis, the window settings read
// with their defaults, and the constants a handler makes for a literal in
// place of a tensor.
#pragma once

#include <string>

#include "handler_steps.hpp"
#include "kestrava/window.hpp"

namespace kestrava::dulmark::window {

using namespace steps;

// One axis of a sliding window: output size and the padding before and after.
using Axis = kestrava::window::Axis;

// NNEF's rule for one axis, `extent` being the dilated window extent, in
// _core's window arithmetic: without padding (automatic) the output is
// ceil(in / stride) and the total padding that needs is split with the odd
// unit after; with a (before, after) pair the output is floor((in + before
// + after - extent) / stride) + 1, 0 where not one window fits. A stride
// below 1 is refused.
Axis auto_axis(int64_t in, int64_t extent, int64_t stride);
Axis padded_axis(int64_t in, int64_t extent, int64_t stride, int64_t before, int64_t after);

// The (before, after) integers of padding pair `i`.
std::pair<int64_t, int64_t> pad_pair(const py::object &padding, size_t i);

// The window settings of an operation, read with their defaults through the
// core's get_sliding_window_attribs.
struct Settings {
  py::object bias, border, dilation, groups, padding, stride;
};
Settings settings(NNEFImporter &self, const py::object &op, size_t spatial_rank);

// An operation whose window would make the written layer compute something
// else than NNEF defines is refused with a ValueError naming it.
[[noreturn]] void refuse(const py::object &op, const std::string &node_name, const std::string &why);

// Refuses the operation with what a rule every window operator holds
// (kestrava/window.hpp) finds wrong; nothing where it finds nothing.
inline void require(const py::object &op, const std::string &node_name, const std::string &fault) {
  if (!fault.empty()) refuse(op, node_name, fault);
}

// Whether a border mode pads with zeros ("constant") or leaves the padded
// positions out of the window ("ignore"); any other mode (reflect, replicate,
// reflect-even) cannot be written and is refused when the window pads.
bool border_is(const py::object &border, const char *mode);

// A constant node of shape [n] holding `value` n times (float32), for an
// operand the operation gives as a literal number.
std::string add_filled_constant(NNEFImporter &self, const std::string &name, int64_t n, const py::object &value);

// A copy of a weight constant under another name, with an array of its own,
// for a handler that must change data another operation also reads.
py::dict copy_constant(NNEFImporter &self, const py::dict &record, const std::string &name);

// How many operations of the parsed model read tensor `name` (for a constant
// made as another form of a model's tensor, that tensor's readers).
size_t model_consumers(NNEFImporter &self, const std::string &name);

}  // namespace kestrava::dulmark::window
