#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "importer.hpp"
#include "kestrava/shape_rules.hpp"

namespace py = pybind11;
using kestrava::pilvane::ONNXImporter;

PYBIND11_MODULE(pilvane, m) {
  py::module_::import("kestrava_bxn._core");
  kestrava::pilvane::build_module_tables();
  kestrava::pilvane::build_handler_table();
  m.attr("onnx_type_map") = kestrava::pilvane::onnx_type_map();

  py::object float32 = py::module_::import("numpy").attr("dtype")("float32");
  py::class_<ONNXImporter>(m, "ONNXImporter")
      .def(py::init<const py::object &, py::object, py::object, py::object, py::object, py::object>(),
           py::arg("input_model"), py::arg("input_format") = "none", py::arg("batch") = 1,
           py::arg("default_shape") = py::none(), py::arg("subgraph_names") = py::none(),
           py::arg("model_input_type") = float32)
      .def("run", &ONNXImporter::run)
      .def("set_batch", &ONNXImporter::set_batch)
      .def("generate_import_graph", &ONNXImporter::generate_import_graph)
      .def("import_inputs", &ONNXImporter::import_inputs)
      .def("import_constants", &ONNXImporter::import_constants)
      .def("import_nodes", &ONNXImporter::import_nodes)
      .def("clean_graph", &ONNXImporter::clean_graph)
      .def("back_propagate_format", &ONNXImporter::back_propagate_format)
      .def("clean_pad", &ONNXImporter::clean_pad)
      .def("clean_clip_to_relu6", &ONNXImporter::clean_clip_to_relu6)
      .def("clean_expand_mul_to_resize_quant", &ONNXImporter::clean_expand_mul_to_resize_quant)
      .def("clean_nchw_to_nhwc", &ONNXImporter::clean_nchw_to_nhwc)
      .def("clean_transpose", &ONNXImporter::clean_transpose)
      .def("clean_filters", &ONNXImporter::clean_filters)
      .def("clean_reduce_ops", &ONNXImporter::clean_reduce_ops)
      .def("clean_params", &ONNXImporter::clean_params)
      .def("clean_constants", &ONNXImporter::clean_constants)
      .def("clean_quant_dequant", &ONNXImporter::clean_quant_dequant)
      .def("find_subgraph_inputs", &ONNXImporter::find_subgraph_inputs)
      .def("prune_graph", &ONNXImporter::prune_graph)
      .def("calc_binary_shape",
           [](const ONNXImporter &, const py::object &x, const py::object &y) {
             return kestrava::calc_binary_shape(x, y);
           })
      .def_readonly("nxgraph", &ONNXImporter::nxgraph)
      .def_readonly("import_nxgraph", &ONNXImporter::import_nxgraph)
      .def_readwrite("input_format", &ONNXImporter::input_format)
      .def_readwrite("input_names", &ONNXImporter::input_names)
      .def_readwrite("output_names", &ONNXImporter::output_names)
      .def_readonly("onnx_nodes", &ONNXImporter::onnx_nodes)
      .def_readonly("orig_nodes", &ONNXImporter::orig_nodes)
      .def_readonly("opt_nodes", &ONNXImporter::opt_nodes)
      .def_readwrite("batch", &ONNXImporter::batch)
      .def_readwrite("default_shape", &ONNXImporter::default_shape)
      .def_readonly("trim_input_names", &ONNXImporter::trim_input_names)
      .def_readonly("trim_output_names", &ONNXImporter::trim_output_names)
      .def_readonly("model_input_type", &ONNXImporter::model_input_type)
      .def_readonly("unsupported_ops", &ONNXImporter::unsupported_ops);
}
