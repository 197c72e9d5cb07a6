// What the data of a variable's tensor file stand for (tensor_codes.cpp):
// the values themselves, or quantised codes that graph.quant says how to
// read.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrava::dulmark {

namespace py = pybind11;

// The values of variable `tensor` (the parsed graph's Tensor: its declared
// type and its quantisation) whose file held `data`; `codes` says that the
// file's item type is a quantised one (QINT or QUINT). Codes are
// dequantised as NNEF defines the tensor's quantisation operation; data
// whose item type does not fit the declared type (integers for a scalar
// tensor, reals for an integer one ...) and codes NNEF's quantisation does
// not define the values of are refused with a ValueError beginning with
// `what`.
py::object tensor_values(const py::object &tensor, const py::object &data, bool codes, const std::string &what);

// The shape a quantisation array of `extents` is read as over a tensor of
// `shape` (one entry per axis of the tensor), or an empty text's refusal in
// `why`: NNEF aligns the array with the tensor at its first axis. A
// one-dimensional array of n > 1 values that does not broadcast so (the
// per-channel scales of a [1, C] bias, as nnef-tools writes a TensorFlow
// Lite model's) lies along the tensor's one axis of extent n, where exactly
// one has it.
std::vector<int64_t> quantisation_extents(const std::vector<int64_t> &extents, const std::vector<int64_t> &shape,
                                          std::string &why);

}  // namespace kestrava::dulmark
