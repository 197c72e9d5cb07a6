// Steps shared by the float operator and shape handler families: checked
// size arithmetic, constant operands read at import time, constant nodes and
// the few numpy calls the handlers fold with.
#pragma once

#include <functional>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "handler_steps.hpp"

namespace kestrava::pilvane::fam {

using namespace steps;

// ---- size arithmetic: checked add, sub and mul are steps:: ------------------

// Floor and ceiling of a / b (b other than 0), in _core's checked arithmetic.
inline int64_t div_floor(int64_t a, int64_t b) { return Checked::div_floor(a, b); }
inline int64_t div_ceil(int64_t a, int64_t b) { return Checked::div_ceil(a, b); }

// Product of known sizes (every entry >= 0), checked; sizes below 0 are skipped.
int64_t known_volume(const Node &node, const std::vector<int64_t> &shape);

// ---- operands read at import time ---------------------------------------------

// Input k's constant value as integers. A value computed at run time (no
// np_tensor) is refused: "<role> input '<name>' is computed at run time; ...".
std::vector<int64_t> const_ints(const Node &node, size_t k, const char *role);

// Whether input k is given and carries a constant value.
inline bool has_const(const Node &node, size_t k) {
  return node.has_input(k) && has_value(node.self.graph().record(node.input_name(k)));
}

// A record shape that must have `rank` entries; refused otherwise.
std::vector<int64_t> shape_of_rank(const Node &node, const Input &in, size_t rank, const char *what);

// The layout tag of a resize: its input's tag, but "nchw" for a 4-D input
// tagged "none" (a graph input), whose dimensions ONNX reads as N, C, H, W.
py::object spatial_format(const Input &x);
// The layout tag of a node ONNX defines on N, C, H, W whatever its input's tag
// (pools, batch normalisation): "nchw" for a 4-D input, else its input's tag.
py::object nchw_format(const Input &x);

// ---- adding nodes ---------------------------------------------------------------

// Adds a "constant" node holding `value` (any numpy array) with its shape,
// `datatype` and format "none"; returns its name.
std::string add_constant(const Node &node, const std::string &name, const py::object &value,
                         const py::object &datatype);

// A "reshape" node of `x` to `shape`, named `name` (the node's own name when
// empty); a constant input is reshaped at import. With `quantisation`, the
// node takes x's quantisation.
py::dict add_reshape(const Node &node, const Input &x, const std::vector<int64_t> &shape, bool quantisation,
                     const std::string &name = "");

// Values computed from initializers alone (torch's weight_norm: ReduceL2,
// Div and Mul of the weights) are computed at import, so that a filter made
// so is a constant like any other. Whether the node's input `x` is a real
// constant such a node computes at import.
bool folds_real(const Input &x);
// Adds the constant `compute()` gives (the node's value from its constant
// inputs) under the node's name in x's element type, computed under NumPy's
// error state "ignore" of the call's own (an infinity or a NaN stands as the
// format computes it; the program's state is left as it is). The size of the
// result, `shape`, is checked first.
void add_folded(const Node &node, const Input &x, const std::vector<int64_t> &shape,
                const std::function<py::object()> &compute);

// numpy.dtype(name)
py::object np_dtype(const char *name);
// Whether a datatype value is numpy.dtype(name).
bool is_dtype(const py::handle &datatype, const char *name);
// A one-element 1-D array of `value` in `datatype`.
py::object one_element(double value, const py::object &datatype);
// The same for a constant the node adds of its input's element type: a value
// that an integer element type cannot hold (infinite, not a number, out of
// range) is refused naming the node.
py::object one_element(const Node &node, double value, const py::object &datatype);

}  // namespace kestrava::pilvane::fam
