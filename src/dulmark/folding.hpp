// Operations on data alone, folded at conversion (folding.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include "importer.hpp"

namespace kestrava::dulmark {

// Computes `operation` at conversion when it is one of the operations that
// fold and every tensor it reads is data: its result becomes a constant
// node under the result's name, paid for out of the import's budget of
// values made at conversion, and true is returned. False leaves the
// operation to its handler.
bool fold_data_operation(NNEFImporter &self, const py::object &operation);

}  // namespace kestrava::dulmark
