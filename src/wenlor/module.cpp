#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "importer.hpp"

namespace py = pybind11;
using kestrava::wenlor::TFLiteImporter;

PYBIND11_MODULE(wenlor, m) {
  py::module_::import("kestrava_bxn._core");
  kestrava::wenlor::build_module_tables();
  m.attr("tflite_type_map") = kestrava::wenlor::tflite_type_map();
  m.attr("activation_map") = kestrava::wenlor::activation_map();

  py::class_<TFLiteImporter>(m, "TFLiteImporter")
      .def(py::init<const py::object &, py::object, py::object, const py::object &>(), py::arg("input_model"),
           py::arg("input_format") = "none", py::arg("batch") = 1, py::arg("subgraph_names") = py::none())
      .def("run", &TFLiteImporter::run)
      .def("generate_import_graph", &TFLiteImporter::generate_import_graph)
      .def("import_inputs", &TFLiteImporter::import_inputs)
      .def("import_constants", &TFLiteImporter::import_constants)
      .def("import_operations", &TFLiteImporter::import_operations)
      .def("clean_graph", &TFLiteImporter::clean_graph)
      .def("modify_to_constants", &TFLiteImporter::modify_to_constants)
      .def("clean_filters", &TFLiteImporter::clean_filters)
      .def("prune_graph", &TFLiteImporter::prune_graph)
      .def("fold_padding", &TFLiteImporter::fold_padding)
      .def("find_subgraph", &TFLiteImporter::find_subgraph)
      .def("expand_activations", &TFLiteImporter::expand_activations)
      .def_readonly("nxgraph", &TFLiteImporter::nxgraph)
      .def_readonly("import_nxgraph", &TFLiteImporter::import_nxgraph)
      .def_readwrite("input_names", &TFLiteImporter::input_names)
      .def_readwrite("output_names", &TFLiteImporter::output_names)
      .def_readonly("input_format", &TFLiteImporter::input_format)
      .def_readonly("batch", &TFLiteImporter::batch)
      .def_property_readonly("opcode_dict", &TFLiteImporter::opcode_dict_py)
      .def_property_readonly("tensor_map", &TFLiteImporter::tensor_map_dict)
      .def_readonly("trim_input_names", &TFLiteImporter::trim_input_names)
      .def_readonly("trim_output_names", &TFLiteImporter::trim_output_names)
      .def_readonly("calc_warning_message", &TFLiteImporter::calc_warning_message)
      .def_readonly("fuse_act_warning_message", &TFLiteImporter::fuse_act_warning_message)
      .def_readonly("calc_not_implemented_message", &TFLiteImporter::calc_not_implemented_message)
      .def_readonly("op_not_supported_message", &TFLiteImporter::op_not_supported_message)
      .def_readonly("unsupported_ops", &TFLiteImporter::unsupported_ops,
                    "Operator type names reported as not supported, one per reported operator, in report order.");
}
