// Module tables: the element type of each TensorFlow Lite tensor type code
// and the activation name of each fused-activation code.
#include "importer.hpp"

namespace kestrava::wenlor {

py::dict &tflite_type_map() {
  static py::dict *table = new py::dict();  // lives as long as the module
  return *table;
}

py::dict &activation_map() {
  static py::dict *table = new py::dict();
  return *table;
}

void build_module_tables() {
  py::module_ np = py::module_::import("numpy");
  py::object dtype = np.attr("dtype");
  py::dict &types = tflite_type_map();
  const char *names[] = {"float32", "float16", "int32", "uint8", "int64", nullptr,
                         "bool",    "int16",   "complex64", "int8", "float64"};
  for (int code = 0; code <= 10; ++code)
    types[py::int_(code)] = names[code] ? dtype(names[code]) : dtype(py::module_::import("builtins").attr("object"));
  py::dict &acts = activation_map();
  acts[py::int_(0)] = "linear";
  acts[py::int_(1)] = "relu";
  acts[py::int_(3)] = "relu6";
  acts[py::int_(4)] = "tanh";
}

}  // namespace kestrava::wenlor
