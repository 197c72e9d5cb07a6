// Constant values: IR constants and the evaluation of constant sub-graphs.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "importer.hpp"

namespace kestrava::corvish {

// (array, element type, declared shape) of an IR tensor with packed data, of
// the Const node `node_name`.
py::tuple get_numpy_from_tf_tensor(const ir::LiteralTensor &tensor, const std::string &node_name);

// The evaluators "get_value_" + op: each takes a node record and returns its
// value without changing anything.
struct Evaluator {
  const char *op;
  py::object (*fn)(MMdnnImporter &self, const py::dict &record);
};
const std::vector<Evaluator> &evaluators();

}  // namespace kestrava::corvish
