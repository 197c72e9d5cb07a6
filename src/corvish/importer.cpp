// MMdnnImporter: construction and loading, the import driver with on-demand
// import of inputs, output discovery, the unsupported-operation fallback and
// the helpers every handler uses.
#include "importer.hpp"

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include "kestrava/element_types.hpp"
#include "kestrava/fold_limit.hpp"

#include "declared_reads.hpp"
#include "handler_steps.hpp"
#include "kestrava/exact_rewrites.hpp"
#include "kestrava/graph_outputs.hpp"
#include "kestrava/pad_folding.hpp"
#include "kestrava/protobuf_batches.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava::corvish {

namespace {

// getattr that counts a failed lookup as absence (the plug-in protocol; see
// plugin_attr).
py::object attr_or_null(const py::handle &obj, const std::string &name) { return plugin_attr(obj, name.c_str()); }

bool ends_with(const std::string &s, const std::string &suffix) {
  return !suffix.empty() && s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

py::object ir_module() {
  static py::module_ *m = new py::module_(py::module_::import("kestrava_bxn.kestrava_mmdnn_ir_pb2"));
  return *m;
}

// The port number of a reference "name:k" (k decimal, 1 or more), else 0.
int64_t port_of(const std::string &ref, size_t colon) {
  if (colon == std::string::npos || colon + 1 >= ref.size() || ref.size() - colon > 10) return 0;
  int64_t k = 0;
  for (size_t i = colon + 1; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return 0;
    k = k * 10 + (ref[i] - '0');
  }
  return k;
}

// The long names made during one import (see to_pystr); emptied when the
// import ends, which only ends the sharing.
// (made at its first use, under the interpreter's lock; never in the
// clean-up at the import's end, which may run as an error ends it: nothing
// may be thrown there)
py::dict *names_made = nullptr;

py::dict &shared_names() {
  if (names_made == nullptr) names_made = new py::dict();
  return *names_made;
}

// The op of the record of `name`, which `reader` reads. A name that only an
// edge made (no handler made its node) has no op: the IR names a node it does
// not hold, under a name that resolution took for another (a control input
// "^a" of a node named "^a").
py::object op_of(const IRNode &reader, const std::string &name, const py::dict &record) {
  PyObject *op = PyDict_GetItemString(record.ptr(), "op");
  if (!op)
    raise_value_error("IR node " + shown_name(reader.name()) + " reads " + shown_name(name) +
                      ", which no node of the IR graph produces");
  return py::reinterpret_borrow<py::object>(op);
}

// libprotobuf reports why a parse failed on its own (a text field that is
// not UTF-8, for one) through its log: while one of ours parses, what the
// refusal needs of the report is kept instead of printed. The handler is
// called from inside libprotobuf, where nothing may be thrown: it takes no
// memory (a flag, not the text).
std::atomic<bool> reported_not_utf8{false};

void keep_report(google::protobuf::LogLevel, const char *, int, const std::string &message) noexcept {
  if (message.find("UTF-8") != std::string::npos) reported_not_utf8.store(true);
}

}  // namespace

ParseReport::ParseReport() : previous_(google::protobuf::SetLogHandler(&keep_report)) { reported_not_utf8.store(false); }
ParseReport::~ParseReport() { google::protobuf::SetLogHandler(previous_); }
std::string ParseReport::why() const {
  if (reported_not_utf8.load()) return ": a text field (a name, an op or an input) holds bytes that are not UTF-8";
  return "";
}

namespace {

[[noreturn]] void raise_recursion_error(const std::string &message) {
  PyErr_SetString(PyExc_RecursionError, message.c_str());
  throw_as_own();
}

}  // namespace

std::string shown_name(std::string_view name) { return kestrava::cut_name(name); }

py::str to_pystr(std::string_view text) {
  constexpr size_t kShared = 256;  // shorter texts are cheaper to make again
  if (text.size() < kShared) return kestrava::to_pystr(text);
  py::str s = kestrava::to_pystr(text);
  PyObject *kept = PyDict_SetDefault(shared_names().ptr(), s.ptr(), s.ptr());
  if (!kept) throw py::error_already_set();
  return py::reinterpret_borrow<py::str>(kept);
}

py::module_ &numpy_module() {
  static py::module_ *np = new py::module_(py::module_::import("numpy"));
  return *np;
}

// ---------------------------------------------------------------------------
// Construction

void MMdnnImporter::construct(py::object graph_prefix, py::object default_shape_, const py::object &user_ops_arg) {
  user_ops = py::list();
  py::object self = py_self();
  py::iterator it = py::iter(user_ops_arg);  // TypeError when not iterable
  for (; it != py::iterator::sentinel(); ++it) {
    py::object source = attr_or_null(*it, "MMdnnImporter");
    if (!source) continue;
    py::object plugin = kestrava::call_program(source, self);
    if (py::object pg = attr_or_null(plugin, "process_graph")) graph_prefix = kestrava::call_program(pg, graph_prefix);
    user_ops.append(plugin);
  }
  load_graph(graph_prefix);
  if (PyUnicode_CheckExact(graph_prefix.ptr())) {
    std::string path = path_bytes(graph_prefix) + ".npy";
    // (its size as the file opened holds it)
    const py::tuple read =
        py::module_::import("kestrava_bxn.corvish_weights").attr("read_weights")(py::bytes(path));
    weights = read[0];
    weights_path = path;
    weights_bytes_ = read[1].cast<uint64_t>();
  } else {
    // A graph parsed beforehand comes without weights.
    weights = py::dict();
    weights_path.clear();
    weights_bytes_ = 0;
  }
  default_shape = std::move(default_shape_);
  node_alias = py::dict();
  set_nxgraph(py::module_::import("kestrava_bxn._core").attr("OpGraph")());
  input_nodes = py::list();
  output_nodes = py::list();
  unsupported_ops = py::list();
  counted_unsupported_.clear();
  placeholder_rng_ = py::object();
  placeholder_nodes_.clear();
  node_name_read_ = "/read";
  log_path = py::module_::import("kestrava_bxn.utils").attr("setup_logger")();
}

void MMdnnImporter::load_graph(const py::object &graph_prefix) {
  auto g = std::make_shared<ir::GraphDef>();
  if (PyUnicode_CheckExact(graph_prefix.ptr())) {
    std::string path = path_bytes(graph_prefix) + ".pb";
    py::bytes data = read_file_bytes(py::bytes(path));
    ParseReport report;
    if (!kestrava::parse_in_batches(*g, data))
      raise_value_error("The MMdnn IR graph file " + shown_path(path) +
                        " is damaged or is not an MMdnn IR graph: it does not parse" + report.why());
    ir_source_ = "The MMdnn IR graph file " + shown_path(path);
    graph_bytes_ = static_cast<uint64_t>(py::len(data));
    graph_py_ = py::object();
  } else {
    py::object serialize = attr_or_null(graph_prefix, "SerializeToString");
    if (!serialize)
      raise_type_error("graph_prefix must be the path prefix of the model files (str) or a parsed MMdnn IR graph");
    py::bytes data = serialize();
    ParseReport report;
    if (!kestrava::parse_in_batches(*g, data))
      raise_value_error("The MMdnn IR graph given is not an MMdnn IR graph: it does not parse" + report.why());
    ir_source_ = "The MMdnn IR graph given";
    graph_bytes_ = static_cast<uint64_t>(py::len(data));
    graph_py_ = graph_prefix;
  }
  ir_ = std::move(g);
  index_graph();
}

void MMdnnImporter::index_graph() {
  first_node_.clear();
  first_node_.reserve(static_cast<size_t>(ir_->node_size()));
  for (int i = 0; i < ir_->node_size(); ++i) {
    let_signals_in();
    first_node_.emplace(ir_->node(i).name(), i);
  }
  importing_.assign(static_cast<size_t>(ir_->node_size()), 0);
  own_reads_for_.clear();
}

// Every name the IR uses (its nodes', the references its nodes read, and
// each as an output gives it, "/" as "_") is held before any node is added,
// so that no name the importer makes is one of them (kestrava/names.hpp).
void MMdnnImporter::hold_model_names(const ir::GraphDef &ir) {
  OpGraph &g = graph();
  auto hold = [&g](std::string name) {
    g.hold_name(name);
    std::replace(name.begin(), name.end(), '/', '_');
    g.hold_name(name);
  };
  for (const IRNode &n : ir.node()) {
    let_signals_in();
    hold(n.name());
    for (const std::string &ref : n.input()) hold(ref);
  }
}

bool MMdnnImporter::strips_read(const std::string &ref) const {
  if (!ends_with(ref, node_name_read_)) return false;
  if (own_reads_for_ != node_name_read_) {
    own_reads_.clear();
    for (const IRNode &n : ir_->node()) {
      let_signals_in();
      const std::string &name = n.name();
      if (!ends_with(name, node_name_read_)) continue;
      const std::string base = name.substr(0, name.size() - node_name_read_.size());
      const bool variable_read = n.op() == "Identity" && n.input_size() > 0 &&
                                 (n.input(0) == base || n.input(0) == base + ":0");
      if (!variable_read) own_reads_.insert(name);
    }
    own_reads_for_ = node_name_read_;
  }
  if (own_reads_.empty()) return true;
  size_t skip = ref.find_first_not_of('^');
  if (skip == std::string::npos) return true;
  return own_reads_.count(skip ? ref.substr(skip) : ref) == 0;
}

py::object MMdnnImporter::graph_object() {
  if (!graph_py_) {
    std::string data = ir_->SerializeAsString();
    graph_py_ = ir_module().attr("GraphDef").attr("FromString")(py::bytes(data));
  }
  return graph_py_;
}

void MMdnnImporter::set_graph_object(py::object g) {
  if (importing_any()) raise_value_error("The IR graph cannot be replaced while an on-demand import runs");
  load_graph(g);
}

bool MMdnnImporter::importing_any() const { return nesting_ > 0; }

void MMdnnImporter::set_nxgraph(py::object g) {
  graph_ptr_ = &g.cast<OpGraph &>();  // TypeError for anything but an OpGraph
  nxgraph_ = std::move(g);
}

// ---------------------------------------------------------------------------
// Bridging

py::object MMdnnImporter::py_self() const {
  py::object self = py::cast(this, py::return_value_policy::reference);
  return self;
}

bool MMdnnImporter::exact_class() const {
  if (exact_ < 0) {
    py::object self = py_self();
    exact_ = Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject *>(py::type::of<MMdnnImporter>().ptr()) ? 1 : 0;
  }
  return exact_ == 1;
}

py::object MMdnnImporter::py_node(const IRNode &node) const {
  return ir_module().attr("NodeDef").attr("FromString")(py::bytes(node.SerializeAsString()));
}

const IRNode &MMdnnImporter::cpp_node(const py::handle &obj, std::unique_ptr<IRNode> &holder) {
  py::object serialize = attr_or_null(obj, "SerializeToString");
  if (!serialize) raise_type_error("dnn_node must be an MMdnn IR node (NodeDef)");
  py::bytes data = serialize();
  holder = std::make_unique<IRNode>();
  ParseReport report;
  if (!kestrava::parse_in_batches(*holder, data))
    raise_value_error("dnn_node is not an MMdnn IR node (NodeDef)" + report.why());
  return *holder;
}

MMdnnImporter::Nesting::Nesting(MMdnnImporter &s, std::string_view what, std::string_view node) : self(s) {
  if (self.nesting_ >= kMaxNesting)
    raise_recursion_error("The MMdnn IR graph nests deeper than " + std::to_string(kMaxNesting) + " levels at " +
                          std::string(what) + (node.empty() ? "" : " " + shown_name(node)) +
                          ": its producers are listed too far after their consumers, or it holds a cycle");
  ++self.nesting_;
}

MMdnnImporter::Nesting::~Nesting() { --self.nesting_; }

// ---------------------------------------------------------------------------
// Driver

py::tuple MMdnnImporter::run() { return create_nodes(); }

void MMdnnImporter::let_go() {
  kestrava::let_go_of(first_node_);
  kestrava::let_go_of(imported_);
  kestrava::let_go_of(decoded_boxes_);
  kestrava::let_go_of(transposed_copies);
  kestrava::let_go_of(counted_unsupported_);
  importing_.clear();
  if (ir_ && ir_.use_count() == 1) kestrava::let_go_of(*ir_->mutable_node());  // (no step running holds it)
}

// A graph whose nodes only declare inputs and constants computes nothing:
// there is no graph to convert.
void MMdnnImporter::refuse_graph_without_operation(const ir::GraphDef &g) const {
  for (const IRNode &node : g.node()) {
    let_signals_in();
    if (node.op() != "DataInput" && node.op() != "Const") return;
  }
  raise_value_error(ir_source_ + " holds no operation" + (g.node_size() ? ", only inputs and constants" : "") +
                    ": there is no graph to convert");
}

// Names a reference could not single out: two different IR nodes of one name
// (the graph would hold the one imported last, and nodes imported before it
// would have read the other; the same node written twice is one), and a name
// that reads as a reference to another node's output or as a control input
// ("a:1", "^a"; TensorFlow's names hold neither).
void MMdnnImporter::check_node_names(const ir::GraphDef &g) const {
  for (int i = 0; i < g.node_size(); ++i) {
    let_signals_in();
    const IRNode &node = g.node(i);
    const std::string &n = node.name();
    if (node.op().empty())
      raise_value_error("IR node " + shown_name(n) + " names no operation (its op is empty)");
    if ((!n.empty() && n[0] == '^') || n.find(':') != std::string::npos)
      raise_value_error("IR node " + shown_name(n) + " (" + shown_name(node.op()) +
                        "): a name that starts with '^' or holds ':' cannot be told from a reference to another node");
    auto first = first_node_.find(node.name());
    if (first == first_node_.end() || first->second == i) continue;
    const IRNode &other = g.node(first->second);
    if (!google::protobuf::util::MessageDifferencer::Equals(other, node))
      raise_value_error("The MMdnn IR graph holds two different nodes named " + shown_name(node.name()) + " (of ops " +
                        shown_name(other.op()) + " and " + shown_name(node.op()) +
                        "): a reference to the name would be ambiguous");
  }
}

py::tuple MMdnnImporter::create_nodes() {
  struct ForgetNames {
    ~ForgetNames() {
      if (names_made != nullptr) PyDict_Clear(names_made->ptr());
    }
  } forget;
  std::shared_ptr<ir::GraphDef> g = ir_;  // a plug-in may replace the graph meanwhile
  check_node_names(*g);
  hold_model_names(*g);
  imported_.clear();
  imported_.reserve(static_cast<size_t>(g->node_size()));  // (grown once, not rehashed as it fills)
  transposed_copies.clear();
  decoded_boxes_.clear();
  try {
    for (int i = 0; i < g->node_size(); ++i) {
      let_signals_in();
      const IRNode &node = g->node(i);
      const std::string &op = node.op();
      Handling handling(*this, node.name());
      bool dispatched = false;
      if (!is_reserved_name(op) && PyList_GET_SIZE(user_ops.ptr()) > 0) {
        std::string hname = "import_" + op;
        for (py::handle plugin : user_ops) {
          if (py::object h = attr_or_null(plugin, hname)) {
            kestrava::call_program(h, py_node(node));
            dispatched = true;
            break;
          }
        }
      }
      // A node imported already (on demand, for a reader before it, or
      // written twice in the IR) is not imported again.
      if (!dispatched && !imported_.count(node.name())) call_own(node);
      imported_.insert(node.name());
    }
  } catch (py::error_already_set &e) {
    // A handler failed, often on what an unsupported node passed through:
    // the nodes without a handler not reached yet are listed all the same,
    // so that unsupported_ops names every one. (Any other exception passes
    // as it is.)
    if (is_own(e)) list_unreached_unsupported(*g);
    throw;
  }
  // (after the nodes: a damaged constant is named as such first)
  refuse_graph_without_operation(*g);
  // A graph input that nothing reads stays: it is still one of the model's
  // inputs, and the file keeps its input layer.
  std::unordered_set<std::string> inputs;
  for (py::handle in : input_nodes) {
    let_signals_in();
    if (py::isinstance<py::str>(in)) inputs.insert(in.cast<std::string>());
  }
  for (const std::string &n : graph().node_names()) {
    let_signals_in();
    if (!PyDict_Contains(graph().record(n).ptr(), py::str("op").ptr())) {
      std::vector<std::string> readers = graph().successors(n);
      raise_value_error("IR node " + shown_name(readers.empty() ? n : readers[0]) + " reads " + shown_name(n) +
                        ", which no node of the IR graph produces");
    }
  }
  // The model's outputs are the nodes no other node references: no pass
  // folds or removes one (a constant nothing reads is an output too).
  GraphOutputs outputs;
  for (const std::string &n : unreferenced_nodes()) {
    let_signals_in();
    outputs.add(n);
  }
  pads::fold_into_convolutions(graph(), outputs, {1, 2});
  std::vector<std::string> isolated, unread;
  for (std::string &n : graph().isolates()) {
    let_signals_in();
    if (!outputs.fixed(n) || inputs.count(n)) (inputs.count(n) ? unread : isolated).push_back(std::move(n));
  }
  graph().remove_nodes_from(isolated);
  output_nodes = get_output_nodes(unread);
  // Identities that are no output have done their work (their consumers are
  // joined to what they stand for); no layer is written for them.
  std::vector<std::string> spent;
  for (const std::string &n : graph().node_names()) {
    let_signals_in();
    py::dict r = graph().record(n);
    PyObject *op = PyDict_GetItemString(r.ptr(), "op");
    if (op && py::handle(op).equal(py::str("idn")) && graph().out_degree(n) == 0) spent.push_back(n);
  }
  graph().remove_nodes_from(spent);
  // neg has no bxn layer of its own; its exact form does.
  rewrites::spell_out_neg_add_n(graph());
  print_line("Model imported successfully");
  return py::make_tuple(nxgraph_, input_nodes, output_nodes);
}

bool MMdnnImporter::has_handler(const std::string &op) {
  if (is_reserved_name(op)) return false;
  const std::string hname = "import_" + op;
  for (py::handle plugin : user_ops)
    if (attr_or_null(plugin, hname)) return true;
  if (exact_class()) return find_handler(op) != nullptr;
  return static_cast<bool>(attr_or_null(py_self(), hname));
}

void MMdnnImporter::list_unreached_unsupported(const ir::GraphDef &g) {
  try {
    for (const IRNode &node : g.node()) {
      let_signals_in();
      if (!counted_unsupported_.count(node.name()) && !has_handler(node.op())) {
        counted_unsupported_.insert(node.name());
        unsupported_ops.append(to_pystr(node.op()));
      }
    }
  } catch (py::error_already_set &e) {
    // The failure being reported stays the one that counts, unless this is
    // the program's own exception.
    rethrow_unless_own(e);
  }
}

// The table's handler runs on a node that holds nothing more than it reads,
// and what it computed is compared with the shapes the node records. (A
// handler of a Python subclass's own takes the node as it is.)
void MMdnnImporter::call_own(const IRNode &node) {
  if (!exact_class()) return call_own_method(node);
  const std::string &op = node.op();
  Handler h = is_reserved_name(op) ? nullptr : find_handler(op);
  if (!h) return import_unknown(node);
  const NodeReads *reads = declared_reads(op);
  if (reads) check_node_reads(*reads, node);
  h(*this, node);
  if (reads) check_computed(*this, *reads, node);
}

void MMdnnImporter::call_own_method(const IRNode &node) {
  const std::string &op = node.op();
  const NodeReads *reads = is_reserved_name(op) || !find_handler(op) ? nullptr : declared_reads(op);
  py::object self = py_self();
  py::object m = is_reserved_name(op) ? py::object() : attr_or_null(self, "import_" + op);
  if (!m) {
    self.attr("import_unknown")(py_node(node));
    return;
  }
  if (reads && !overridden("import_" + op)) {
    check_node_reads(*reads, node);
    m(py_node(node));
    check_computed(*this, *reads, node);
    return;
  }
  m(py_node(node));
}

bool MMdnnImporter::overridden(const std::string &method) const {
  py::object own = attr_or_null(py::type::of<MMdnnImporter>(), method);
  py::object found = attr_or_null(py::type::of(py_self()), method);
  return !own || !found || !own.is(found);
}

void MMdnnImporter::call_own_op(const std::string &op, const IRNode &node) {
  if (exact_class()) {
    Handler h = find_handler(op);
    if (!h) raise_attribute_error("'MMdnnImporter' object has no attribute 'import_" + op + "'");
    h(*this, node);
    return;
  }
  py_self().attr(("import_" + op).c_str())(py_node(node));
}

void MMdnnImporter::call_own_generic(const std::string &name, const IRNode &node, const std::string &op_name) {
  if (exact_class()) {
    GenericHandler h = find_generic(name);
    if (!h) raise_attribute_error("'MMdnnImporter' object has no attribute 'import_" + name + "'");
    h(*this, node, op_name);
    return;
  }
  py_self().attr(("import_" + name).c_str())(py_node(node), op_name);
}

py::dict MMdnnImporter::get_node_from_graph(const IRNode &node, int64_t idx) {
  std::string name = get_dnn_node_input(node, idx);
  auto colon = name.find(':');
  int64_t port = port_of(name, colon);
  if (colon != std::string::npos) name.resize(colon);
  if (strips_read(name)) name.resize(name.size() - node_name_read_.size());

  std::string key = name;
  if (strips_read(key)) key.resize(key.size() - node_name_read_.size());
  if (PyDict_Check(node_alias.ptr()) && PyDict_Size(node_alias.ptr()) > 0) {
    PyObject *v = PyDict_GetItemString(node_alias.ptr(), key.c_str());
    if (v) key = py::reinterpret_borrow<py::object>(v).cast<std::string>();
  }
  if (!graph().has_node(key)) {
    auto it = first_node_.find(name);
    if (it != first_node_.end()) {
      std::shared_ptr<ir::GraphDef> g = ir_;
      int k = it->second;
      if (importing_[static_cast<size_t>(k)])
        raise_value_error("The MMdnn IR graph holds a cycle: node " + shown_name(name) + " needs its own output as an input");
      Nesting nest(*this, "node", name);
      Handling handling(*this, name);
      importing_[static_cast<size_t>(k)] = 1;
      try {
        call_own(g->node(k));
      } catch (...) {
        if (g == ir_) importing_[static_cast<size_t>(k)] = 0;
        throw;
      }
      if (g == ir_) importing_[static_cast<size_t>(k)] = 0;
      imported_.insert(name);
    }
  }
  // Output k of a node with several outputs is a node of its own, "name:k".
  if (port > 0) {
    std::string port_name = key + ":" + std::to_string(port);
    if (py::handle rec = graph().find_record(port_name)) {
      py::dict r = py::reinterpret_borrow<py::dict>(rec);
      if (op_of(node, port_name, r).equal(py::str("idn"))) r = get_node_by_name(record_item(r, "x", port_name).cast<std::string>());
      return r;
    }
  }
  refuse_missing_port(node, get_dnn_node_input(node, idx), name, key, port);
  py::dict record = get_node_by_name(name);
  if (op_of(node, name, record).equal(py::str("idn")))
    record = get_node_by_name(record_item(record, "x", name).cast<std::string>());
  return record;
}

// A reference to output k of a node that the importer's own handler made
// (the handler table's op) must name an output the node has: output 0, or k
// where the handler made "name:k". A reference whose part after ":" is no
// output number names none. (What a plug-in or the unsupported-operation
// fallback made is not counted.)
void MMdnnImporter::refuse_missing_port(const IRNode &reader, const std::string &ref, const std::string &name,
                                        const std::string &key, int64_t port) const {
  const size_t colon = ref.find(':');
  if (colon == std::string::npos) return;
  const std::string suffix = ref.substr(colon + 1);
  const bool number = !suffix.empty() && suffix.size() <= 9 && suffix.find_first_not_of("0123456789") == std::string::npos;
  if (number && port == 0) return;
  auto it = first_node_.find(name);
  if (it == first_node_.end()) return;
  const IRNode &producer = ir_->node(it->second);
  if (!find_handler(producer.op()) || is_reserved_name(producer.op())) return;
  for (py::handle plugin : user_ops)
    if (attr_or_null(plugin, "import_" + producer.op())) return;
  if (!number)
    raise_value_error("IR node " + shown_name(reader.name()) + " (" + shown_name(reader.op()) + ") reads " + shown_name(ref) +
                      ": '" + shown_name(suffix) + "' after the ':' is no output number");
  int64_t outputs = 1;
  while (outputs < std::numeric_limits<int32_t>::max() && graph().has_node(key + ":" + std::to_string(outputs))) ++outputs;
  raise_value_error("IR node " + shown_name(reader.name()) + " (" + shown_name(reader.op()) + ") reads " + shown_name(ref) +
                    ", output " + std::to_string(port) + " of " + shown_name(producer.name()) + " (" +
                    shown_name(producer.op()) + "), which has " + std::to_string(outputs) + " output" +
                    (outputs == 1 ? "" : "s"));
}

// ---------------------------------------------------------------------------
// Output discovery

void MMdnnImporter::note_decoded_boxes(const std::string &name) {
  if (!handling_.empty()) decoded_boxes_[handling_.back()] = name;
}

std::vector<std::string> MMdnnImporter::unreferenced_nodes() const {
  const ir::GraphDef &g = *ir_;
  // Candidates in IR order, one per name (its first node): a node written
  // twice (identically: see check_node_names) is one node, and one
  // candidate. Removing "the first occurrence" of a name takes its
  // candidate, once.
  std::vector<char> removed(static_cast<size_t>(g.node_size()), 0);
  auto take = [&](const std::string &name) {
    auto it = first_node_.find(name);
    if (it == first_node_.end() || removed[static_cast<size_t>(it->second)]) return false;
    removed[static_cast<size_t>(it->second)] = 1;
    return true;
  };
  for (const IRNode &n : g.node()) {
    let_signals_in();
    for (const std::string &ref : n.input())
      if (!take(gen_name(ref)) && !take(ref)) {
        // A reference to output k of a node with several outputs.
        std::string base = ref.substr(0, ref.find(':'));
        if (base != ref && !take(gen_name(base))) take(base);
      }
  }

  std::vector<std::string> remaining;
  for (int i = 0; i < g.node_size(); ++i) {
    let_signals_in();
    if (!removed[static_cast<size_t>(i)] && first_node_.at(g.node(i).name()) == i) remaining.push_back(g.node(i).name());
  }
  return remaining;
}

py::list MMdnnImporter::get_output_nodes(const std::vector<std::string> &unread_inputs) {
  const ir::GraphDef &g = *ir_;
  const std::vector<std::string> remaining = unreferenced_nodes();
  // Each candidate without a node (or an input nothing reads) leaves the
  // list. A detection head (found by its op, whatever its name) whose
  // handling made a box decoder gives its two outputs, its scores and its
  // decoded boxes: the first head's replace the list, each later head's are
  // added to it; later candidates without a node may still leave it.
  std::unordered_set<std::string> not_outputs(unread_inputs.begin(), unread_inputs.end());
  std::vector<std::string> outputs;
  bool replaced = false;
  auto add_output = [&outputs](const std::string &name) {
    if (std::find(outputs.begin(), outputs.end(), name) == outputs.end()) outputs.push_back(name);
  };
  for (const std::string &c : remaining) {
    let_signals_in();
    const IRNode &candidate = g.node(first_node_.at(c));
    auto decoded = decoded_boxes_.find(c);
    if (candidate.op() == kDetectionHead && decoded != decoded_boxes_.end()) {
      if (candidate.input_size() < 2)
        raise_value_error("IR node " + shown_name(c) + " (" + kDetectionHead + ") has no scores input (input 1)");
      if (!replaced) outputs.clear();
      replaced = true;
      // The scores as the head lists them; a reference to output 0 ("s:0")
      // is the node itself.
      std::string scores = candidate.input(1);
      if (!graph().has_node(scores) && ends_with(scores, ":0")) scores = gen_name(scores);
      add_output(scores);
      add_output(decoded->second);
      continue;
    }
    const bool drop = !graph().has_node(c) || not_outputs.count(c);
    if (!replaced && !drop) outputs.push_back(c);
    if (replaced && drop) {
      auto pos = std::find(outputs.begin(), outputs.end(), c);
      if (pos != outputs.end()) outputs.erase(pos);
    }
  }

  py::list result;
  std::unordered_map<std::string, std::string> moved;    // producer -> output name it took
  std::unordered_map<std::string, std::string> renamed;  // output with "/" -> the name it is given
  std::unordered_set<std::string> inputs, listed(outputs.begin(), outputs.end());
  for (py::handle in : input_nodes) {
    let_signals_in();
    if (py::isinstance<py::str>(in)) inputs.insert(in.cast<std::string>());
  }
  // An output `name` that passes on the value of node `from`.
  auto pass_through = [&](const std::string &from, const std::string &name) {
    py::list shape = copy_list(record_item(graph().record(from), "output_shape", from));
    add_node(*this, name, {{"op", py::str("reshape")}, {"input", to_pystr(from)}, {"shape", shape},
                           {"output_shape", copy_list(shape)}});
    add_edge(*this, from, name);
  };
  for (const std::string &out : outputs) {
    let_signals_in();
    py::dict rec = graph().record(out);
    if (record_item(rec, "op", out).equal(py::str("idn"))) {
      std::string x = record_item(rec, "x", out).cast<std::string>();
      graph().remove_node(out);
      // The producer takes the output's name unless its name must stay: a
      // graph input, another output, or a node other layers read by name.
      auto m = moved.find(x);
      bool read = false;
      if (m == moved.end())
        for (const std::string &s : graph().successors(x)) {
          PyObject *op = PyDict_GetItemString(graph().record(s).ptr(), "op");
          read = read || !op || !py::handle(op).equal(py::str("idn"));
        }
      if (m == moved.end() && !read && !inputs.count(x) && !listed.count(x)) {
        graph().relabel({{x, out}});
        moved.emplace(x, out);
      } else {
        // Else (or for a second identity output of one producer, which an
        // earlier output took over) the output is a pass-through.
        std::string from = m == moved.end() ? x : m->second;
        if (auto r = renamed.find(from); r != renamed.end()) from = r->second;
        pass_through(from, out);
      }
    }
    // The output's element type: the one its IR node declares; else that of
    // the value a reshape passes on (a graph input of integers); else
    // float32, what the layers compute (a constant's data carries its own).
    py::dict out_rec = graph().record(out);
    py::object type = py::none();
    if (!out_rec.contains("datatype") && !out_rec.contains("np_tensor")) {
      auto at = first_node_.find(out);
      const int declared = at == first_node_.end() ? ir::DT_UNDEFINED : attr_type(g.node(at->second), "dtype");
      type = declared == ir::DT_UNDEFINED ? passed_on_type(out) : py::object(py::none());
      if (type.is_none()) type = element_type(declared);
      if (!type.is_none()) out_rec["datatype"] = type;
    }
    // Outputs are given with "_" for "/" (TensorFlow's scopes), and the
    // graph names them so: the node itself where no other node reads it by
    // name, else a pass-through of it.
    std::string shown = out;
    for (char &c : shown)
      if (c == '/') c = '_';
    if (shown != out) {
      if (graph().has_node(shown))
        raise_value_error("IR node " + shown_name(out) + " is an output of the model, given as " + shown_name(shown) +
                          " (an output's '/' becomes '_'), which is the name of another node of the graph: the two "
                          "could not be told apart");
      if (graph().out_degree(out) > 0 || inputs.count(out)) {
        pass_through(out, shown);
        PyObject *t = PyDict_GetItemString(out_rec.ptr(), "datatype");
        if (t) graph().record(shown)["datatype"] = py::reinterpret_borrow<py::object>(t);
      } else {
        graph().relabel({{out, shown}});
      }
      renamed.emplace(out, shown);
    }
    result.append(to_pystr(shown));
  }
  return result;
}

py::object MMdnnImporter::passed_on_type(const std::string &name) const {
  std::string n = name;
  std::unordered_set<std::string> seen;
  while (seen.insert(n).second) {
    py::handle rec = graph().find_record(n);
    if (!rec) break;
    PyObject *type = PyDict_GetItemString(rec.ptr(), "datatype");
    if (type && n != name) return py::reinterpret_borrow<py::object>(type);
    PyObject *op = PyDict_GetItemString(rec.ptr(), "op");
    const char *from = !op ? nullptr : py::handle(op).equal(py::str("reshape")) ? "input"
                                     : py::handle(op).equal(py::str("idn"))     ? "x"
                                                                                : nullptr;
    PyObject *next = from ? PyDict_GetItemString(rec.ptr(), from) : nullptr;
    if (!next || !PyUnicode_Check(next)) break;
    n = py::reinterpret_borrow<py::str>(next).cast<std::string>();
  }
  return py::none();
}

// ---------------------------------------------------------------------------
// Unsupported-operation fallback

void MMdnnImporter::import_unknown(const IRNode &node) {
  py::object logging = py::module_::import("kestrava_bxn.utils").attr("importer_log");
  py::object info = logging.attr("info");
  py::object pynode = py_node(node);
  py::list inputs;
  for (const std::string &ref : node.input()) inputs.append(to_pystr(ref));
  // Each node once: one imported on demand comes again in the main loop (the
  // graph holds one node per name).
  if (counted_unsupported_.insert(node.name()).second) unsupported_ops.append(to_pystr(node.op()));
  info(to_pystr("Unsupported operation: " + node.op()));
  info(py::str("Generating log for unsupported node: {node_name}. Log is located at {log_path}")
           .attr("format")(py::arg("node_name") = to_pystr(node.name()), py::arg("log_path") = log_path));
  logging.attr("warning")("Attempting to add unsupported node to graph");
  info(to_pystr("Node name: " + shown_name(node.name())));
  info(py::str("Operation type: ") + py::str(to_pystr(node.op())));
  info(py::str("Input(s): ") + py::str(inputs));
  info(py::str("Attributes: \n") + py::str(py::dict(pynode.attr("attr"))) + py::str("\n"));

  if (node.op() == "VariableV2") {
    print_line(
        "Found Variable in graph, graph may not be trained. Try exporting a trained frozen graph or convert variables "
        "to constants");
    // Marked as the importer's own: a SystemExit of the program's (its
    // sys.exit() in a log handler) is not this.
    py::object stop = py::reinterpret_borrow<py::object>(PyExc_SystemExit)(-1);
    stop.attr("kestrava_importer_exit") = true;
    mark_own(stop.ptr());
    PyErr_SetObject(PyExc_SystemExit, stop.ptr());
    throw py::error_already_set();
  }
  if (node.input_size() > 0) {
    py::dict rec = get_node_from_graph(node, 0);
    PyObject *shape = PyDict_GetItemString(rec.ptr(), "output_shape");
    py::list out = shape ? copy_list(shape) : py::list();
    std::string in = gen_name(node.input(0));
    add_node(*this, node.name(), {{"op", py::str("reshape")}, {"input", to_pystr(in)}, {"shape", out},
                                  {"output_shape", copy_list(out)}});
    add_edge(*this, in, node.name());
  } else {
    add_node(*this, node.name(),
             {{"shape", int_list({1})}, {"output_shape", int_list({1})}, {"op", py::str("reshape")}});
  }
}

// ---------------------------------------------------------------------------
// Name resolution and IR node access

std::string MMdnnImporter::gen_name(const std::string &name) const {
  std::string n = name;
  if (PyDict_Check(node_alias.ptr()) && PyDict_Size(node_alias.ptr()) > 0) {
    PyObject *v = PyDict_GetItemString(node_alias.ptr(), name.c_str());
    if (v) n = py::reinterpret_borrow<py::object>(v).cast<std::string>();
  }
  if (strips_read(n)) n.resize(n.size() - node_name_read_.size());
  auto colon = n.find(':');
  int64_t port = port_of(n, colon);
  if (colon != std::string::npos) n.resize(colon);
  if (port > 0) {
    std::string port_name = n + ":" + std::to_string(port);
    if (graph().has_node(port_name)) n = std::move(port_name);
  }
  if (!n.empty() && n[0] == '^') {
    std::string out;
    for (char c : n)
      if (c != '^') out.push_back(c);
    n = std::move(out);
  }
  py::handle rec = graph().find_record(n);
  if (rec) {
    PyObject *op = PyDict_GetItemString(rec.ptr(), "op");
    if (op && py::handle(op).equal(py::str("idn"))) return record_item(py::reinterpret_borrow<py::dict>(rec), "x", n).cast<std::string>();
  }
  return n;
}

py::dict MMdnnImporter::get_node_by_name(const std::string &node_name) const {
  std::string n = node_name;
  if (strips_read(n)) n.resize(n.size() - node_name_read_.size());
  if (PyDict_Check(node_alias.ptr()) && PyDict_Size(node_alias.ptr()) > 0) {
    PyObject *v = PyDict_GetItemString(node_alias.ptr(), n.c_str());
    if (v) n = py::reinterpret_borrow<py::object>(v).cast<std::string>();
  }
  py::handle rec = graph().find_record(n);
  if (!rec) raise_assertion_error("Graph doesn't contain required node: " + shown_name(n));
  return py::reinterpret_borrow<py::dict>(rec);
}

const std::string &MMdnnImporter::get_dnn_node_input(const IRNode &node, int64_t idx) {
  if (idx < 0 || idx >= node.input_size())
    raise_assertion_noted("Bad index for accessing dnn node " + shown_name(node.name()) + " op input " + std::to_string(idx),
                          "IR node " + shown_name(node.name()) + " (" + shown_name(node.op()) + ") has " +
                              std::to_string(node.input_size()) + " input" + (node.input_size() == 1 ? "" : "s") +
                              ", and its operation reads input " + std::to_string(idx));
  return node.input(static_cast<int>(idx));
}

py::tuple MMdnnImporter::get_pad_input(const py::dict &pad_node) const {
  py::object head = record_item(pad_node, "head");
  py::object tail = record_item(pad_node, "tail");
  py::object input = record_item(pad_node, "input");
  py::dict rec = graph().record(input.cast<std::string>());
  return py::make_tuple(head, tail, copy_list(record_item(rec, "output_shape", input.cast<std::string>())), input);
}

std::vector<int64_t> MMdnnImporter::output_shape(const IRNode &node, int64_t idx) {
  const auto &shapes = recorded_shapes(node);
  if (idx < 0 || idx >= shapes.size())
    raise_index_error("IR node " + shown_name(node.name()) + " has no output shape " + std::to_string(idx) +
                      " in its _output_shapes attribute");
  std::vector<int64_t> out;
  for (const auto &d : shapes.Get(static_cast<int>(idx)).dim()) {
    int64_t s = d.size();
    if (s == -1) s = 1;
    if (s < 0)
      raise_value_error("IR node " + shown_name(node.name()) + " records the negative size " + std::to_string(d.size()) +
                        " in its output shape");
    out.push_back(s);
  }
  if (!element_count(out))
    raise_value_error("IR node " + shown_name(node.name()) + " records an output shape whose element count overflows");
  return out;
}

py::list MMdnnImporter::get_output_shape(const IRNode &node, int64_t idx) { return int_list(output_shape(node, idx)); }

py::list MMdnnImporter::tensor_shape_to_list(const ir::TensorShape &shape) {
  py::list out;
  for (const auto &d : shape.dim()) out.append(py::int_(d.size()));
  return out;
}

void MMdnnImporter::add_weight(const std::string &weight_name, const py::object &weight_tensor,
                               const std::string &op_node) {
  py::list shape = copy_list(weight_tensor.attr("shape"));
  // Held as the element types _core states (a float64 placeholder or weight
  // as float32, int64 as int32 where every value fits), refused otherwise.
  py::object data = weight_tensor;
  if (py::isinstance<py::array>(data)) data = element_types::held_constant(data, "weight " + quoted_name(weight_name));
  add_node(*this, weight_name,
           {{"op", py::str("constant")}, {"shape", shape}, {"dtype", numpy_module().attr("dtype")("float32")},
            {"np_tensor", data}, {"output_shape", copy_list(shape)}});
  add_edge(*this, weight_name, op_node);
}

// ---------------------------------------------------------------------------
// Placeholder weights

py::object MMdnnImporter::placeholder_values(const IRNode &node, const std::vector<int64_t> &shape) {
  if (std::find(placeholder_nodes_.begin(), placeholder_nodes_.end(), node.name()) == placeholder_nodes_.end())
    placeholder_nodes_.push_back(node.name());
  if (!placeholder_rng_) placeholder_rng_ = numpy_module().attr("random").attr("RandomState")(0);
  return placeholder_rng_.attr("random_sample")(py::tuple(int_list(shape)));
}

py::list MMdnnImporter::missing_weights() const {
  std::vector<std::pair<size_t, const std::string *>> order;
  for (const std::string &n : placeholder_nodes_) {
    auto it = first_node_.find(n);
    order.emplace_back(it == first_node_.end() ? std::numeric_limits<size_t>::max() : static_cast<size_t>(it->second), &n);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  py::list out;
  for (const auto &o : order) out.append(to_pystr(*o.second));
  return out;
}

// ---------------------------------------------------------------------------
// Steps shared by the handlers

std::vector<int64_t> ints_of(const py::handle &seq) { return int64_items(seq); }

int64_t whole_value(const py::handle &x, int64_t lo, int64_t hi, const std::string &where, const char *kind) {
  auto refuse = [&]() -> int64_t {
    raise_value_error(where + " holds " + quoted_repr(x) + ", not " + kind);
  };
  PyObject *p = x.ptr();
  if (PyLong_Check(p)) {
    int64_t v = 0;
    try {
      v = int64_of(x);
    } catch (py::error_already_set &error) {
      rethrow_unless_own(error);  // (beyond 64 bits)
      return refuse();
    }
    if (v < lo || v > hi) return refuse();
    return v;
  }
  if (PyFloat_Check(p)) {
    const double d = PyFloat_AsDouble(p);
    // [lo, hi] as doubles: hi may round up to 2^63, which no int64 holds.
    if (!std::isfinite(d) || d != std::trunc(d) || d < static_cast<double>(lo) || d >= static_cast<double>(hi) + 1.0 ||
        d >= 9223372036854775808.0)
      return refuse();
    const int64_t v = static_cast<int64_t>(d);
    if (v < lo || v > hi) return refuse();
    return v;
  }
  return refuse();
}

std::vector<int64_t> int32_values(const IRNode &node, const Input &in, const char *role) {
  py::object flat = numpy_module().attr("asarray")(constant_data(node, in, role)).attr("reshape")(-1);
  const std::string where = node.op() + " node " + shown_name(node.name()) + ": its " + role + " input " + shown_name(in.name);
  std::vector<int64_t> out;
  for (py::handle x : flat.attr("tolist")())
    out.push_back(whole_value(x, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), where,
                              "a whole number of 32 bits"));
  return out;
}

std::optional<int64_t> element_count(const std::vector<int64_t> &shape) {
  if (!storage_count(shape)) return std::nullopt;
  int64_t n = 1;
  for (int64_t s : shape)
    if (__builtin_mul_overflow(n, s, &n)) return std::nullopt;
  return n;
}

std::optional<int64_t> storage_count(const std::vector<int64_t> &shape) {
  int64_t n = 1;
  for (int64_t s : shape)
    if (s != 0 && __builtin_mul_overflow(n, s, &n)) return std::nullopt;
  return n;
}

void MMdnnImporter::check_folded(const std::string &who, const std::vector<int64_t> &shape, uint64_t itemsize) const {
  const uint64_t model = graph_bytes_ + weights_bytes_;
  const uint64_t budget = kestrava::fold_budget(model);
  const uint64_t bytes = kestrava::folded_bytes(shape, itemsize);
  if (bytes <= budget) return;
  raise_value_error(who + " would make a value of shape " + shape_text(shape) + " (" +
                    (bytes == std::numeric_limits<uint64_t>::max() ? std::string("more than 2^64") : std::to_string(bytes)) +
                    " bytes) when converting, over the " + std::to_string(budget) +
                    " bytes a value computed from the model may take (64 times the model's " + std::to_string(model) +
                    " bytes, at least 256 MiB); it is refused before it is made");
}

void shape_failure(MMdnnImporter &self, const std::string &name, const std::vector<std::string> &inputs,
                   const std::string &why) {
  self.graph().merge_node(name);  // (the node the error names, made or not)
  for (const std::string &in : inputs) self.graph().add_edge(in, name);
  try {
    raise_shape_propagation_error(self.nxgraph_object(), name);
  } catch (py::error_already_set &e) {
    add_error_note(e, why);
    throw;
  }
}

}  // namespace kestrava::corvish
