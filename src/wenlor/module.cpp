/*
 * Binds the TensorFlow Lite importer to Python through pybind11. Importing the module loads the
 * core module, builds the tables, and only then publishes the operator table, two maps and the
 * TFLiteImporter class. Python constructs an importer from a model, calls run(), then reads names,
 * messages and unsupported operators from the same object. The stages of run() are bound
 * separately too; they share that object's state, so a caller running them by hand must keep
 * run()'s order.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "kestrava/module.hpp"
#include "importer.hpp"

namespace py = pybind11;
using kestrava::wenlor::TFLiteImporter;

KESTRAVA_MODULE(wenlor, m) {
  // This comes first because pybind11 finds types registered by other extension modules only once
  // those are loaded. If the import fails, the Python error propagates and nothing below is bound.
  py::module_::import("kestrava_bxn._core");
  kestrava::wenlor::build_module_tables();
  // Seals the handler registry, then looks up every options field its entries declare in the
  // embedded schema. An entry for CONV_2D that named a field stride_x would find none in
  // Conv2DOptions and raise ImportError here, instead of leaving the real field to be refused
  // later, model by model. Entries that declare no options are skipped.
  kestrava::wenlor::build_handler_table();
  // Each call builds a new list from the sorted registry, so changing the result does not affect
  // dispatch. The reads text is generated from the same declarations the import checks use:
  // exactly 2 inputs and 1 output begin as "2 inputs, 1 output", while a reporting handler gives
  // only "reported as not converted". An entry with both version bounds at 0 has an empty versions
  // string.
  m.def("_operator_table", &kestrava::wenlor::operator_table,
        "The operator table, one dict per entry: name, place, handler, versions (the operator versions it knows), "
        "reads.");
  // Evaluated once, at import: the attribute holds one Python object that all its readers share,
  // unlike _operator_table, which is a function.
  m.attr("tflite_type_map") = kestrava::wenlor::tflite_type_map();
  m.attr("activation_map") = kestrava::wenlor::activation_map();

  m.doc() = "TensorFlow Lite importer: TFLiteImporter turns a .tflite model into the graph the writer takes.";
  // On the methods guarded below, a Busy object lives for the duration of the C++ call and is
  // destroyed even when the call throws; plain attribute reads take no such guard. Read-only
  // attributes refuse assignment from Python, whereas input_names and output_names can be replaced
  // between stages.
  py::class_<TFLiteImporter>(m, "TFLiteImporter",
                             "Imports one TensorFlow Lite model (its first subgraph) into an OpGraph. Construct it "
                             "with the model, call run() once.\n\n"
                             "An operator this importer does not convert is reported (\"Operation X not "
                             "supported\") and listed in unsupported_ops, once per operator. When the model holds "
                             "any, run() reports every one of them, imports none of the other operators and "
                             "returns normally: the graph then holds only the inputs and constants the clean-up "
                             "kept. Check unsupported_ops before writing the graph (kestrava_bxn.convert does).")
      .def(py::init([](const py::object &model, py::object format, py::object batch, const py::object &names) {
             // The unique_ptr matches the class's default holder, so ownership passes straight to
             // the Python object, and a constructor that throws leaves no importer behind. All
             // four parameters are generic Python objects, so pybind11 rejects none by type: an
             // int given as input_model still reaches the constructor.
             return kestrava::own_memory([&] { return std::make_unique<TFLiteImporter>(model, format, batch, names); });
           }),
           py::arg("input_model"),
           py::arg_v("input_format", "none", "'none'"), py::arg_v("batch", 1, "1"), py::arg_v("subgraph_names", py::none(), "None"), py::call_guard<kestrava::Busy>(),
           "input_model: the path of a .tflite file (str) or the model's bytes; the FlatBuffers verifier checks "
           "it before anything is read. input_format and batch are stored and read by nothing. subgraph_names: "
           "None, or [input tensor names, output tensor names] to import only the subgraph between them.")
      .def("run", kestrava::own_memory_of(&TFLiteImporter::run), py::call_guard<kestrava::Busy>(),
           "Import the model: build and trim the tensor graph, add the graph inputs and constants, dispatch every "
           "operator, then run the clean-up passes. Prints two progress lines (the node counts) and returns (graph, "
           "input_names, output_names). When any operator is not converted, every such operator is reported and "
           "listed in unsupported_ops and no other operator is imported.")
      .def("let_go", &TFLiteImporter::let_go, py::call_guard<kestrava::Busy>(),
           "After run(), for an importer about to be dropped: frees what it holds a piece at a time, a pending "
           "signal's handler let in between the pieces; the graph run() returned stays whole.")
      .def("generate_import_graph", &TFLiteImporter::generate_import_graph, py::call_guard<kestrava::Busy>(),
           "First stage of run(): the tensor graph (import_nxgraph) and the input and output names, cut to "
           "subgraph_names when given.")
      .def("import_inputs", &TFLiteImporter::import_inputs, py::call_guard<kestrava::Busy>(),
           "Second stage of run(): an \"external\" node for every graph input that the tensor graph keeps.")
      .def("import_constants", &TFLiteImporter::import_constants, py::call_guard<kestrava::Busy>(),
           "Third stage of run(): a \"constant\" node, its data a read-only view over the model's bytes, for every "
           "tensor with data that the tensor graph keeps.")
      .def("import_operations", &TFLiteImporter::import_operations, py::call_guard<kestrava::Busy>(),
           "Fourth stage of run(): every operator whose outputs the tensor graph keeps, in stored order, to the "
           "handler of its builtin name; when any of them is not converted, only those are dispatched, each "
           "reported as not supported.")
      .def("clean_graph", &TFLiteImporter::clean_graph, py::call_guard<kestrava::Busy>(),
           "Last stage of run(): the clean-up passes, in order: modify_to_constants, clean_filters, fold_padding, "
           "expand_activations, prune_graph.")
      .def("modify_to_constants", &TFLiteImporter::modify_to_constants, py::call_guard<kestrava::Busy>(),
           "Clean-up pass: every node whose value the import computed (it carries np_tensor) becomes a \"constant\" "
           "node.")
      .def("clean_filters", &TFLiteImporter::clean_filters, py::call_guard<kestrava::Busy>(),
           "Clean-up pass: convolution filters take the layout the writer expects.")
      .def("prune_graph", &TFLiteImporter::prune_graph, py::call_guard<kestrava::Busy>(),
           "Clean-up pass: removes every node that leads to no graph output.")
      .def("fold_padding", &TFLiteImporter::fold_padding, py::call_guard<kestrava::Busy>(),
           "Clean-up pass: a pad that feeds a convolution is folded into it.")
      .def("find_subgraph", &TFLiteImporter::find_subgraph, py::call_guard<kestrava::Busy>(),
           "Moves the graph's boundary to the requested subgraph_names on the finished graph: requested inputs "
           "become \"external\" nodes, requested outputs the output list. run() does not call it.")
      .def("expand_activations", &TFLiteImporter::expand_activations, py::call_guard<kestrava::Busy>(),
           "Clean-up pass: fused activations become nodes of their own.")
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
                    "Operator type names reported as not supported (a custom operator's with its custom code, \"CUSTOM FlexErf\"), "
                    "one per reported operator, in report order.");
}
