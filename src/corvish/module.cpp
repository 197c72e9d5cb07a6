// Python face of the MMdnn importer: the class with every field, helper and
// handler that plug-ins and callers use (handlers are bound from the table,
// so a new handler family needs no change here).
#include <pybind11/pybind11.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <deque>
#include <memory>
#include <string>
#include <type_traits>

#include "kestrava/module.hpp"
#include "kestrava/protobuf_batches.hpp"
#include "values.hpp"
#include "declared_reads.hpp"
#include "handler_steps.hpp"
#include "importer.hpp"

namespace py = pybind11;
using kestrava::corvish::IRNode;
using kestrava::corvish::MMdnnImporter;
namespace ir = kestrava::corvish::ir;

namespace {

// A message of the vendored schema from any protobuf object of the same wire
// format (TypeError for anything else).
template <typename Msg>
Msg parse_as(const py::handle &obj, const char *what) {
  py::object f = kestrava::optional_attr(obj, "SerializeToString");
  if (!f) kestrava::raise_type_error(std::string("expected an MMdnn IR ") + what);
  py::bytes data = f();
  Msg m;
  kestrava::corvish::ParseReport report;
  if (!kestrava::parse_in_batches(m, data))
    kestrava::raise_value_error(std::string("not an MMdnn IR ") + what + report.why());
  return m;
}

// Node argument of a bound method.
struct NodeArg {
  std::unique_ptr<IRNode> holder;
  const IRNode *node;
  explicit NodeArg(const py::handle &obj) : node(&MMdnnImporter::cpp_node(obj, holder)) {}
};

// The importer of a Python object, or null while its C++ part is not made yet.
MMdnnImporter *importer_of(PyObject *self) { return kestrava::constructed_instance<MMdnnImporter>(self); }

int traverse_importer(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  int result = 0;
  if (MMdnnImporter *imp = importer_of(self))
    imp->for_each_reference([&](auto &o) {
      if (result == 0 && o) result = visit(o.ptr(), arg);
    });
  return result;
}

int clear_importer(PyObject *self) {
  if (MMdnnImporter *imp = importer_of(self)) {
    py::object graph = imp->nxgraph_object();  // kept: the importer's graph pointer stays valid
    imp->for_each_reference([](auto &o) { o = std::decay_t<decltype(o)>(); });
    if (graph) imp->set_nxgraph(graph);
  }
  return 0;
}

}  // namespace

KESTRAVA_MODULE(corvish, m) {
  py::module_::import("kestrava_bxn._core");
  // Every handler is registered once and states what it reads of a node.
  kestrava::corvish::seal_handler_table();
  m.def("_operator_table", &kestrava::corvish::operator_table,
        "The handler table, one dict per entry: name, place, handler, versions, reads.");
  // For the package's own Python code that adds nodes to an importer's graph
  // (the box decoder of kestrava_bxn.utils): a node under a name of the
  // graph's name rule, added as a new node (never merged into another).
  m.def(
      "_add_new_node",
      [](kestrava::OpGraph &graph, const std::string &base, const py::kwargs &attrs) {
        const std::string name = graph.fresh_name(base);
        graph.add_node(name, attrs);
        return kestrava::to_pystr(name);
      },
      py::arg("graph"), py::arg("base"),
      "_add_new_node(graph, base, **attrs): add a node named `base` where that name is free (else base_1, "
      "base_2 ...: a name neither the graph nor the model holds) with attrs as its record; returns its name.");
  m.doc() = "MMdnn IR importer: MMdnnImporter(graph_prefix, default_shape=None, user_ops=[]) turns an MMdnn IR "
            "model (graph_prefix.pb and the weights in graph_prefix.npy) into the graph the writer takes.";

  // The constructor proper runs once the Python object exists, so that
  // plug-in sources receive the importer under construction: a function of
  // Python made from its compiled code, without running Python code (see
  // kestrava/module.hpp); _base_init is the class's own, put in below.
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  py::list default_user_ops;
  ns["_default_user_ops"] = default_user_ops;
  py::object code = py::reinterpret_steal<py::object>(Py_CompileString(R"(
def __init__(self, graph_prefix, default_shape=None, user_ops=_default_user_ops):
    """graph_prefix: the IR model's path without .pb (graph in graph_prefix.pb, weights in
    graph_prefix.npy, read without running any pickled code). default_shape: the shape used for an
    input that declares none. user_ops: plug-in modules whose handlers are tried first."""
    _base_init(self)
    self._construct(graph_prefix, default_shape, user_ops)
)",
                                                                       "<kestrava_bxn.corvish>", Py_file_input));
  if (!code) throw py::error_already_set();
  py::object init_code;
  for (py::handle constant : py::tuple(code.attr("co_consts")))
    if (PyCode_Check(constant.ptr())) init_code = py::reinterpret_borrow<py::object>(constant);
  py::object init = py::reinterpret_steal<py::object>(PyFunction_New(init_code.ptr(), ns.ptr()));
  if (!init || PyFunction_SetDefaults(init.ptr(), py::make_tuple(py::none(), default_user_ops).ptr()) != 0)
    throw py::error_already_set();
  init.attr("__qualname__") = "MMdnnImporter.__init__";
  ns["__init__"] = init;

  // The importer takes part in garbage collection, so that the cycle of an
  // importer and the plug-in objects that keep it is freed.
  py::class_<MMdnnImporter> cls(m, "MMdnnImporter", py::custom_type_setup([](PyHeapTypeObject *heap_type) {
                                  auto *type = &heap_type->ht_type;
                                  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
                                  type->tp_traverse = traverse_importer;
                                  type->tp_clear = clear_importer;
                                }));
  cls.doc() = "Imports an MMdnn IR model: construct it with the path without .pb, call run() for (graph, inputs, "
              "outputs).\n\n"
              "An IR node of an operation this importer does not convert is listed in unsupported_ops and passed "
              "through: its result becomes a reshape of its first input, which the writer writes as it would any "
              "reshape. Check unsupported_ops before writing the graph (kestrava_bxn.convert does), or the file "
              "computes something else.\n\n"
              "Without its weight file (graph_prefix.npy) every weighted layer gets placeholder values: "
              "missing_weights lists those IR nodes after run(); check it too.";
  cls.def(py::init<>())
      .def("_construct", kestrava::own_memory_of(&MMdnnImporter::construct), py::arg("graph_prefix"), py::arg("default_shape"),
           py::arg("user_ops"), py::call_guard<kestrava::Busy>())
      // ---- state
      .def_readwrite("user_ops", &MMdnnImporter::user_ops)
      .def_property("graph", &MMdnnImporter::graph_object, &MMdnnImporter::set_graph_object)
      .def_readwrite("weights", &MMdnnImporter::weights)
      .def_readwrite("default_shape", &MMdnnImporter::default_shape)
      .def_readwrite("node_alias", &MMdnnImporter::node_alias)
      .def_property("nxgraph", &MMdnnImporter::nxgraph_object, &MMdnnImporter::set_nxgraph)
      .def_readwrite("input_nodes", &MMdnnImporter::input_nodes)
      .def_readwrite("output_nodes", &MMdnnImporter::output_nodes)
      .def_property("node_name_read", &MMdnnImporter::node_name_read, &MMdnnImporter::set_node_name_read)
      .def_readwrite("log_path", &MMdnnImporter::log_path)
      .def_readwrite("unsupported_ops", &MMdnnImporter::unsupported_ops)
      .def_property_readonly("missing_weights", &MMdnnImporter::missing_weights,
                             "After run(): the names of the IR nodes that needed weights and got placeholder values "
                             "(the weight file is missing or holds no entry at all), in the IR graph's order; empty when "
                             "every weighted layer took its values from the weight file or none needs any.")
      .def_property_readonly(
          "weights_path",
          [](const MMdnnImporter &self) {  // the system's bytes, as os.fsdecode gives them (a name need not be UTF-8)
            return py::module_::import("os").attr("fsdecode")(py::bytes(self.weights_path));
          },
                    "The path of the weight file looked for (graph_prefix + \".npy\"); \"\" for a graph given as a "
                    "parsed object, which comes without weights.")
      // ---- driver
      .def("run", kestrava::own_memory_of(&MMdnnImporter::run), py::call_guard<kestrava::Busy>())
      .def("let_go", &MMdnnImporter::let_go, py::call_guard<kestrava::Busy>(),
           "After run(), for an importer about to be dropped: frees what it holds a piece at a time, a pending "
           "signal's handler let in between the pieces; the graph run() returned stays whole.")
      .def("create_nodes", &MMdnnImporter::create_nodes)
      .def("get_output_nodes", [](MMdnnImporter &self) { return self.get_output_nodes(); })
      .def(
          "get_node_from_graph",
          [](MMdnnImporter &self, const py::handle &node, int64_t idx) {
            NodeArg a(node);
            return self.get_node_from_graph(*a.node, idx);
          },
          py::arg("dnn_node"), py::arg("idx"))
      .def(
          "import_unknown", [](MMdnnImporter &self, const py::handle &node) { self.import_unknown(*NodeArg(node).node); },
          py::arg("dnn_node"))
      // ---- helpers
      .def("gen_name", &MMdnnImporter::gen_name, py::arg("name"))
      .def("get_node_by_name", &MMdnnImporter::get_node_by_name, py::arg("node_name"))
      .def_static(
          "get_dnn_node_input",
          [](const py::handle &node, int64_t idx) { return kestrava::to_pystr(MMdnnImporter::get_dnn_node_input(*NodeArg(node).node, idx)); },
          py::arg("dnn_node"), py::arg("idx"))
      .def("get_pad_input", &MMdnnImporter::get_pad_input, py::arg("pad_node"))
      .def_static(
          "get_output_shape",
          [](const py::handle &node, int64_t idx) { return MMdnnImporter::get_output_shape(*NodeArg(node).node, idx); },
          py::arg("dnn_node"), py::arg("shape_idx"))
      .def_static(
          "tensor_shape_to_list",
          [](const py::handle &shape) { return MMdnnImporter::tensor_shape_to_list(parse_as<ir::TensorShape>(shape, "TensorShape")); },
          py::arg("shapes"))
      .def("add_weight", &MMdnnImporter::add_weight, py::arg("weight_name"), py::arg("weight_tensor"),
           py::arg("op_node"))
      .def(
          "calc_hw_shape",
          [](MMdnnImporter &, const py::handle &hw, const py::handle &window, const py::handle &dilation,
             const py::handle &stride, const std::string &padding) {
            auto [out, pads] = kestrava::corvish::calc_hw_shape(
                "calc_hw_shape", kestrava::int64_items(hw), kestrava::int64_items(window),
                kestrava::int64_items(dilation), kestrava::int64_items(stride), padding);
            py::list pairs;
            for (const auto &p : pads) pairs.append(py::make_tuple(p.first, p.second));
            return py::make_tuple(kestrava::corvish::int_list(out), pairs);
          },
          py::arg("hw"), py::arg("window"), py::arg("dilation"), py::arg("stride"), py::arg("padding"),
          "Output height and width, and the (before, after) padding of height and width, of a window over an "
          "input of height and width `hw` under TensorFlow's rule for the padding mode b\"SAME\" or b\"VALID\".")
      .def(
          "get_numpy_from_tf_tensor",
          [](MMdnnImporter &self, const py::handle &t) {
            return kestrava::corvish::get_numpy_from_tf_tensor(parse_as<ir::LiteralTensor>(t, "LiteralTensor"), "");
          },
          py::arg("tf_tensor"));

  // Evaluators of constant sub-graphs: get_value_<op>(dnn_node) with a record.
  static std::deque<std::string> names;  // method names outlive the module's definitions
  for (const auto &e : kestrava::corvish::evaluators()) {
    names.push_back(std::string("get_value_") + e.op);
    auto fn = e.fn;
    cls.def(names.back().c_str(), [fn](MMdnnImporter &self, const py::dict &record) { return fn(self, record); },
            py::arg("dnn_node"));
  }
  // Handlers, from the table.
  for (const auto &e : kestrava::corvish::all_handlers()) {
    names.push_back(std::string("import_") + e.name);
    auto fn = e.fn.fn;
    cls.def(names.back().c_str(), [fn](MMdnnImporter &self, const py::handle &node) { fn(self, *NodeArg(node).node); },
            py::arg("dnn_node"));
  }
  for (const auto &e : kestrava::corvish::all_generics()) {
    names.push_back(std::string("import_") + e.name);
    auto fn = e.fn.fn;
    cls.def(
        names.back().c_str(),
        [fn](MMdnnImporter &self, const py::handle &node, const std::string &op_name) {
          fn(self, *NodeArg(node).node, op_name);
        },
        py::arg("dnn_node"), py::arg("op_name"));
  }

  // (after the class, whose name its signature shows)
  m.def(
      "_note_decoded_boxes",
      [](MMdnnImporter &importer, const std::string &name) { importer.note_decoded_boxes(name); },
      py::arg("importer"), py::arg("name"),
      "The box decoder made while an IR node is handled notes its result: that node's decoded boxes, an output "
      "of the model where the node is a detection head.");

  // (the constructor made above; put in place without running Python code,
  // which a signal handler's exception could cut short once the class is
  // registered: a module that could not then be made again)
  ns["_base_init"] = cls.attr("__init__");
  cls.attr("__init__") = ns["__init__"];
}
