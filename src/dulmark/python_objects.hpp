// The graph in the published NNEF package's Python types (nnef.Graph,
// nnef.Tensor, nnef.Operation, nnef.Identifier) and the collections it uses,
// made of what the reader read.
#pragma once

#include <pybind11/pybind11.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "nnef_values.hpp"

namespace kestrava::dulmark::nnef_text {

namespace py = pybind11;

// The published parser's Python types and the collections it uses.
struct PyTypes {
  py::object graph, tensor, operation, identifier, error, ordered_dict, array, numpy_types[3];
  py::object prim_names[5];  // prim_text() as Python's str, one object for every tensor and operation
  PyTypes() {
    py::module_ nnef = py::module_::import("nnef");
    graph = nnef.attr("Graph");
    tensor = nnef.attr("Tensor");
    operation = nnef.attr("Operation");
    identifier = nnef.attr("Identifier");
    error = nnef.attr("Error");
    ordered_dict = py::module_::import("collections").attr("OrderedDict");
    py::module_ np = py::module_::import("numpy");
    array = np.attr("array");
    numpy_types[0] = np.attr("float32");
    numpy_types[1] = np.attr("int32");
    numpy_types[2] = np.attr("bool_");
    for (Prim p : {Prim::Integer, Prim::Scalar, Prim::Logical, Prim::String, Prim::Generic})
      prim_names[static_cast<int>(p)] = py::str(prim_text(p));
  }
  const py::object &prim_name(Prim p) const { return prim_names[static_cast<int>(p)]; }
};


// A value as the published parser gives it to Python: int, float (of the
// 32-bit value), bool, str, nnef.Identifier, list, tuple.
py::object value_to_python(const Value &v, const PyTypes &py_types);

// An operation as the published parser gives it: its attributes and tensor
// arguments in the order of its parameters, its results, its data type.
py::object operation_object(const PyTypes &py_types, const Proto &proto, const Type *data,
                            const std::vector<Value> &args, const std::vector<Value> &results);

// A quantisation text's entries by tensor: each its arguments (defaults
// filled in) and "op-name".
using Quantization = std::map<std::string, std::map<std::string, Value>>;

// Every tensor by name, in the order of their names (a name made twice
// keeps the type it was first made with), with its data type and its
// quantisation (a dict of its arguments, the arrays of tensor parameters
// as NumPy arrays of the parameter's data type); a pending signal's
// handler runs meanwhile.
py::dict tensor_objects(const std::deque<std::pair<std::string, Prim>> &tensors, const Quantization &quant,
                        const Protos &protos, const PyTypes &py_types);

}  // namespace kestrava::dulmark::nnef_text
