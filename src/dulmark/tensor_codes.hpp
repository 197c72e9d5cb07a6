// What the data of a variable's tensor file stand for (tensor_codes.cpp):
// the values themselves, or quantised codes that graph.quant says how to
// read.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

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

}  // namespace kestrava::dulmark
