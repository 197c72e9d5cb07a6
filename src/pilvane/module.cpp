/*
 * Builds the pilvane Python extension module, whose main content is a binding of the C++
 * ONNXImporter class. Initialisation imports the core module, runs the two table builders, and
 * then publishes the type map, the operator table function, the newest set and the class. Python
 * code normally constructs an importer, calls run() and reads the results from the bound fields,
 * but the single import stages are bound as methods too. The module-level external_data_files
 * takes a shorter path: it makes a temporary importer and asks it for the file list.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "kestrava/module.hpp"
#include "importer.hpp"
#include "kestrava/shape_rules.hpp"

namespace py = pybind11;
using kestrava::pilvane::ONNXImporter;

// The body runs once, when Python first imports the module, and its statements run in order. An
// exception thrown by one of them ends the initialisation there, so the import fails and the later
// definitions are not made.
KESTRAVA_MODULE(pilvane, m) {
  m.doc() = "ONNX importer: ONNXImporter turns an .onnx model into the graph the writer takes.";
  // Comes first because a failed import throws here, before the tables are built or anything is
  // bound.
  py::module_::import("kestrava_bxn._core");
  // Both builders are called for their effect alone, as neither result is used here. They stay
  // ahead of the definitions below so that the calls made while those are set up find the tables
  // built.
  kestrava::pilvane::build_module_tables();
  kestrava::pilvane::build_handler_table();
  // The map is fetched once here and stored as an attribute, whereas _operator_table below is
  // bound as a function and runs at each call from Python.
  m.attr("onnx_type_map") = kestrava::pilvane::onnx_type_map();
  m.def("_operator_table", &kestrava::pilvane::operator_table,
        "The operator table, one dict per entry: name, place, handler, versions (the operator sets it computes, with "
        "the sets in which ONNX changed the definition), reads.");
  // A value fixed at import: the function is called here, not when Python reads the attribute.
  m.attr("newest_opset") = kestrava::pilvane::newest_known_set();

  // (a default's signature text given, not its repr: numpy's repr is Python
  // code, which a signal handler's exception can cut short while the module
  // is half made)
  py::object float32 = py::module_::import("numpy").attr("dtype")("float32");
  // With no holder type named, pybind11 keeps the object in a std::unique_ptr, which is what the
  // constructor's factory makes. The Busy guard covers the constructor, run() and let_go(); the
  // single stages are bound without it. Fields bound with def_readonly refuse assignment from
  // Python, while def_readwrite ones such as batch and input_format can be replaced between
  // stages.
  py::class_<ONNXImporter>(m, "ONNXImporter",
                           "Imports an ONNX model: construct it with the model, call run() for (graph, inputs, "
                           "outputs).\n\n"
                           "Every operation this importer does not convert is reported (\"Unsupported Op Type: "
                           "X\") and listed in unsupported_ops, once per node, before any other node is imported; "
                           "the graph is made without it and without the nodes that read its result, and run() "
                           "returns it (should a later step fail, its error notes the unsupported operators). "
                           "Check unsupported_ops before writing the graph (kestrava_bxn.convert does).")
      .def(py::init([](const py::object &model, py::object format, py::object batch, py::object shape, py::object names,
                    py::object type) {
             // The arguments arrive as plain Python objects, so pybind11 does not check their
             // types and a wrong one reaches the ONNXImporter constructor. The inner lambda
             // captures them by reference, so it must run before this factory returns. If the
             // constructor throws, Python gets the exception and no importer.
             return kestrava::own_memory(
                 [&] { return std::make_unique<ONNXImporter>(model, format, batch, shape, names, type); });
           }),
           py::arg("input_model"), py::arg_v("input_format", "none", "'none'"), py::arg_v("batch", 1, "1"),
           py::arg_v("default_shape", py::none(), "None"), py::arg_v("subgraph_names", py::none(), "None"),
           py::arg_v("model_input_type", float32, "numpy.float32"), py::call_guard<kestrava::Busy>(),
           "input_model: the .onnx model to read. input_format: the layout the model's 4-D inputs are declared "
           "in ('nchw', 'nhwc' or 'none'). batch: the size an input's first free size takes (default 1). "
           "default_shape: NHWC sizes for the free sizes after the first of an input of as many dimensions, read "
           "in the input's layout, and the shape of a requested subgraph input the model declares no sizes for "
           "(default [1, 224, 224, 3]). subgraph_names: (input names, output names) "
           "of the part of the graph to import. model_input_type: the element type of the inputs (default "
           "float32).")
      .def("run", kestrava::own_memory_of(&ONNXImporter::run), py::call_guard<kestrava::Busy>(),
           "Imports the model: (graph, input names, output names). Operations it does not convert are listed in "
           "unsupported_ops, each node once; the nodes that read their results are left out of the graph. Each "
           "graph input whose free sizes the import fixes gets one notice on stderr naming it and the shape "
           "chosen.")
      .def("let_go", &ONNXImporter::let_go, py::call_guard<kestrava::Busy>(),
           "After run(), for an importer about to be dropped: frees what it holds a piece at a time, a pending "
           "signal's handler let in between the pieces; the graph run() returned stays whole.")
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
      .def("check_writable", &ONNXImporter::check_writable)
      .def("external_data_files", &ONNXImporter::external_data_files,
           "The paths of the external data files the model names inside its directory, each once.")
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
  // The lambda captures float32 by value and so holds its own reference to the dtype; a capture by
  // reference would dangle once the module's initialisation returns. Because path is declared as
  // py::str, pybind11 raises TypeError for another type, for example a pathlib.Path, before the
  // body runs.
  m.def(
      "external_data_files",
      [float32](const py::str &path) {
        // The arguments are positional and must follow the constructor's order: model, format,
        // batch, shape, names, type. They repeat the defaults of the Python constructor (\"none\",
        // 1, None, None, float32), so a change to those defaults needs the same change here.
        ONNXImporter importer(path, py::str("none"), py::int_(1), py::none(), py::none(), float32);
        // The lambda's return type is deduced as a value, so the result is complete before the
        // local importer is destroyed and does not refer to it as a C++ reference would.
        return importer.external_data_files();
      },
      py::arg("path"), py::call_guard<kestrava::Busy>(),
      "The paths of the external data files the ONNX model at path names inside its directory, each once: the "
      "files its conversion reads besides the model (read only the model's graph, not its data).");
}
