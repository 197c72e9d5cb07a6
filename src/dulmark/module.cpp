// kestrava_bxn.dulmark: the NNEF importer. Every field and member that a
// caller or a plug-in uses is bound under its own name; the operation table's
// handlers are bound as "import_" + operation name.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "kestrava/module.hpp"
#include "handler_steps.hpp"

namespace py = pybind11;
using kestrava::dulmark::NNEFClass;
using kestrava::dulmark::NNEFImporter;

// Builds the Python module in one pass when it is first imported: it loads the modules the
// importer depends on, seals the handler table, binds the helper functions whose names start with
// an underscore, and then fills in the importer class. Construction takes two stages, an empty C++
// object first and the real setup once Python has an object to hand to plug-ins. The order at the
// end matters too: members written out by hand come first, then those the registered binders add,
// and the handler table only fills the names that are still free.
KESTRAVA_MODULE(dulmark, m) {
  m.doc() = "NNEF importer: NNEFImporter turns an NNEF model (a directory with graph.nnef and its .dat tensors, or "
            "a graph file) into the graph the writer takes. It loads the nnef parser package.";
  // The outside modules the importer uses; a missing one fails the load.
  py::module_::import("kestrava_bxn._core");
  // The returned module objects are dropped, since Python keeps an imported module in sys.modules
  // and a later import finds it there. An import that raises ends the module's setup at that line,
  // before the handler table is sealed or any class is bound.
  py::module_::import("logging");
  py::module_::import("kestrava.lumo");
  py::module_::import("nnef");
  py::module_::import("numpy");
  py::module_ utils = py::module_::import("kestrava_bxn.utils");
  utils.attr("pad_kernel");
  utils.attr("setup_logger");

  // Comes before the binders and handlers are fetched further down, so the members bound to the
  // class come from the table as it stands after sealing.
  kestrava::dulmark::seal_handler_table();
  m.def("_operator_table", &kestrava::dulmark::operator_table,
        "The operation table, one dict per entry: name, place, handler, versions, reads.");

  // The path is taken as bytes, so a file name that is not valid UTF-8 reaches the loader
  // unchanged; a Python str is refused with a TypeError before the lambda runs. The caller states
  // through the directory flag which kind of path it passes.
  m.def(
      "_load_graph",
      [](const py::bytes &path, bool directory, bool variables) {
        return kestrava::dulmark::load_checked_graph(std::string(path), directory, variables);
      },
      py::arg("path"), py::arg("directory"), py::arg_v("variables", true, "True"),
      "The graph the importer reads of the model at path (a directory with graph.nnef, graph.quant where there "
      "is one, and its weights, or a graph file): parsed, its fragments expanded, its variables' data read "
      "(unless variables is false); shapes not yet inferred. For the tests' comparison with the published "
      "parser.");

  // The lambda returns nothing, so Python gets None and the caller looks for the shapes in the
  // graph object it passed in.
  m.def(
      "_infer_shapes", [](const py::object &graph) { kestrava::dulmark::infer_checked_shapes(graph); },
      py::arg("graph"),
      "Gives every tensor of a graph _load_graph read its shape by NNEF's rules, or refuses the first operation "
      "whose shapes NNEF refuses. For the tests' comparison with the published package's shape inference.");

  m.def(
      "_declared_reads",
      [] {
        py::dict out;
        // Lists are used to collect because tuples have a fixed length, and both are turned into
        // tuples before they are stored. A handler reading one argument "x" with no unread
        // default, and one result "y", gives ((("x", kind, None),), ("y",)). A null unread_default
        // becomes None, while an empty string stays an empty str, so the two remain distinct. The
        // cast to py::object gives both arms of the conditional one type.
        for (const auto &[name, reads] : kestrava::dulmark::all_declared_reads()) {
          py::list args, results;
          for (const auto &a : reads->arguments)
            args.append(py::make_tuple(a.name, kestrava::dulmark::takes_name(a.takes),
                                       a.unread_default ? py::object(py::str(a.unread_default)) : py::none()));
          for (const char *r : reads->results) results.append(py::str(r));
          out[py::str(name)] = py::make_tuple(py::tuple(args), py::tuple(results));
        }
        return out;
      },
      "What each table handler reads of its operation: {name: ((argument, kind, unread default), results)}; the "
      "dispatcher refuses an operation that holds more.");

  NNEFClass cls(m, "NNEFImporter", "Iterates through a NNEF (v 1.0.1) graph def and generates the ordered "
                                   "directed graph of the model's computation.\n\n"
                                   "NNEFImporter(input_model, nnef_format, user_ops=[]): input_model is the model's "
                                   "directory or its graph file; nnef_format the layout the model is written in "
                                   "('nchw' or 'nhwc'); user_ops plug-in modules whose handlers are tried first. "
                                   "run() returns (graph, inputs, outputs).\n\n"
                                   "An operation this importer does not convert is listed in unsupported_ops and "
                                   "passed through: each result becomes a reshape of the operation's input (a node "
                                   "of the operation's own name when it has no tensor input). Every such operation "
                                   "is listed, also when the import then fails (the error carries a note naming "
                                   "them). Check unsupported_ops before writing the graph (kestrava_bxn.convert "
                                   "does), or the file computes something else. An operation that holds more "
                                   "than its handler reads (an argument the handler does not read, one of a kind "
                                   "it does not take, another result; see _declared_reads) is refused with a "
                                   "ValueError naming it. A clamp other than clamp(x, 0.0, "
                                   "6.0) makes run() raise a ValueError naming it and its bounds, or is listed as "
                                   "'clamp' when the model also has operations without a handler.");
  // The default plug-in list: one empty list, shared and never changed.
  py::list default_user_ops;
  // This factory ignores its arguments and only makes an empty importer, which pybind11 then owns.
  // It still has to accept the same three, because the replacement __init__ below passes them on
  // when it calls this one.
  cls.def(py::init([](const py::object &, const py::object &, const py::object &) {
            return std::make_unique<NNEFImporter>();
          }),
          py::arg("input_model"), py::arg("nnef_format"), py::arg_v("user_ops", default_user_ops, "[]"));
  // The construction steps run once the importer exists as a Python object,
  // since each plug-in entry is called with the importer itself.
  py::object base_init = cls.attr("__init__");
  // Assigning the attribute replaces the bound __init__ instead of adding an overload to it. The
  // earlier one was fetched beforehand and is captured here; looking it up by name inside the
  // lambda would find this function again and recurse without end.
  cls.attr("__init__") = py::cpp_function(
      [base_init, default_user_ops](py::object self, py::object input_model, py::object nnef_format,
                                    py::object user_ops) {
        // Declared first so that it is destroyed last, on a normal return and on an exception
        // alike. It covers the whole construction, as the call guards on run and let_go cover
        // those calls.
        kestrava::Busy busy;
        // Must come before the cast: until the first stage has run, the Python object has no C++
        // importer behind it to refer to. self_ref is then set before construct, which needs it
        // when it calls plug-in entries with the importer.
        base_init(self, input_model, nnef_format, user_ops);
        NNEFImporter &imp = self.cast<NNEFImporter &>();
        imp.self_ref = self;
        kestrava::own_memory([&] { imp.construct(input_model, nnef_format, user_ops); });
      },
      py::is_method(cls), py::name("__init__"), py::arg("input_model"), py::arg("nnef_format"),
      py::arg_v("user_ops", default_user_ops, "[]"), "NNEFImporter(input_model, nnef_format, user_ops=[])");

  // The readwrite fields can be assigned from Python, whereas assigning to unsupported_ops raises
  // an AttributeError. Members bound with def_static take no importer and can be called on the
  // class itself. convert_conv is overloaded in C++, so the cast picks the version that takes a
  // dict. The quoted texts in py::arg_v are only what help() shows for a default; the value before
  // them is what gets passed.
  cls.def_readwrite("user_ops", &NNEFImporter::user_ops)
      .def_readwrite("with_weights", &NNEFImporter::with_weights)
      .def_readwrite("graph", &NNEFImporter::graph)
      .def_readwrite("nxgraph", &NNEFImporter::nxgraph)
      .def_readwrite("nnef_format", &NNEFImporter::nnef_format)
      .def_readwrite("input_labels", &NNEFImporter::input_labels)
      .def_readwrite("output_labels", &NNEFImporter::output_labels)
      .def_readwrite("log_path", &NNEFImporter::log_path)
      .def_readonly("unsupported_ops", &NNEFImporter::unsupported_ops)
      .def("run", kestrava::own_memory_of(&NNEFImporter::run), py::call_guard<kestrava::Busy>())
      .def("let_go", &NNEFImporter::let_go, py::call_guard<kestrava::Busy>(),
           "After run(), for an importer about to be dropped: frees what it holds a piece at a time, a pending "
           "signal's handler let in between the pieces; the graph run() returned stays whole.")
      .def("create_nodes", &NNEFImporter::create_nodes)
      .def("relabel_input_output", &NNEFImporter::relabel_input_output)
      .def_static("convert_variable", &NNEFImporter::convert_variable, py::arg("node"))
      .def("convert_conv", py::overload_cast<py::dict>(&NNEFImporter::convert_conv), py::arg("node"))
      .def("convert_operations", &NNEFImporter::convert_operations)
      .def("matmul_transpose", &NNEFImporter::matmul_transpose, py::arg("node_reshape"), py::arg("reshape_name"))
      .def_static("convert_format", &NNEFImporter::convert_format, py::arg("convert_list"),
                  py::arg_v("in_format", "nhwc", "'nhwc'"), py::arg_v("out_format", "nchw", "'nchw'"))
      .def("calc_binary_output", &NNEFImporter::calc_binary_output, py::arg("node_name"), py::arg("node_x"),
           py::arg("node_y"), py::arg("x_name"), py::arg("y_name"))
      .def("define_elementwise_binary_output_shape", &NNEFImporter::define_elementwise_binary_output_shape,
           py::arg("x"), py::arg("y"))
      .def("get_node_from_graph", &NNEFImporter::get_node_from_graph, py::arg("operation"), py::arg("param"))
      .def_static("get_sliding_window_attribs", &NNEFImporter::get_sliding_window_attribs, py::arg("operation"),
                  py::arg("length"), py::arg("attribs"))
      .def("sliding_window_error_check", &NNEFImporter::sliding_window_error_check, py::arg("output_shape"),
           py::arg("padding"), py::arg("stride"), py::arg("dilation"), py::arg("node_name"), py::arg("input_name"),
           py::arg_v("conv_filter", py::none(), "None"))
      .def("sample_error_check", &NNEFImporter::sample_error_check, py::arg("output_shape"), py::arg("input_shape"),
           py::arg("node_name"), py::arg("input_name"))
      .def(
          "import_unknown",
          [](NNEFImporter &self, const py::object &operation) { kestrava::dulmark::import_unknown(self, operation); },
          py::arg("operation"));

  // Family members with more than the operation, then every table entry.
  for (auto binder : kestrava::dulmark::registered_binders()) binder(cls);
  // An entry named "conv" becomes the method import_conv. A name that is already there is skipped,
  // because def would otherwise add the plain handler as a second overload beside a binder's
  // richer version. The same test means that of two entries sharing a name the first is bound, and
  // that an entry named "unknown" would not touch import_unknown.
  for (const auto *entry : kestrava::dulmark::registered_handlers()) {
    std::string member = std::string("import_") + entry->name;
    if (kestrava::has_attr(cls, member.c_str())) continue;
    // Copied out of the entry so that the lambda holds the handler itself by value, as it lives on
    // in the class long after this loop has ended. The member string may go at the end of the
    // pass, since pybind11 keeps its own copy of the name.
    kestrava::dulmark::OpHandler fn = entry->fn.fn;
    cls.def(
        member.c_str(), [fn](NNEFImporter &self, const py::object &operation) { fn(self, operation); },
        py::arg("operation"));
  }
}
