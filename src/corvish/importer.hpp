// MMdnnImporter: turns an MMdnn intermediate representation (an IR graph
// file and its optional NumPy weight file) into an OpGraph.
//
// The IR graph is parsed once, in C++, into the generated message types of
// the vendored schema. Handlers are C++ functions found by op name in one
// table (registry.cpp) that handler family files fill (see
// handler_steps.hpp). Python sees every handler and helper as a method, since
// plug-ins and subclasses call and replace them; the IR nodes that cross to
// Python are messages of kestrava_bxn.kestrava_mmdnn_ir_pb2.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "kestrava/limits.hpp"
#include "kestrava/opgraph.hpp"
#include "kestrava/registry.hpp"
#include "kestrava_mmdnn_ir.pb.h"

namespace kestrava::corvish {

namespace py = pybind11;
namespace ir = kestrava::mmdnn_ir;
using IRNode = ir::NodeDef;

class MMdnnImporter;

// While it lives, what libprotobuf reports of a failed parse is kept, not
// printed; why() says it in the words of a refusal ("" when nothing known).
class ParseReport {
 public:
  ParseReport();
  ~ParseReport();
  ParseReport(const ParseReport &) = delete;
  ParseReport &operator=(const ParseReport &) = delete;
  std::string why() const;

 private:
  google::protobuf::LogHandler *previous_;
};

// A handler of one IR op: called with one IR node, returns nothing.
using Handler = void (*)(MMdnnImporter &self, const IRNode &node);
// A generic handler: also given the graph op name of the node it makes.
// Bound to Python as import_<name>(dnn_node, op_name); never reached by an
// IR op name.
using GenericHandler = void (*)(MMdnnImporter &self, const IRNode &node, const std::string &op_name);

// An entry of the handler table (declared_reads.hpp).
struct HandlerEntry;
// A generic handler's entry, bound as "import_" + name.
struct GenericEntry {
  const char *name;
  Named<GenericHandler> fn;
};

// Registration: a family file defines one static object of each kind it needs
// (see handler_steps.hpp; HandlerFamily in declared_reads.hpp). A name registered twice (as a handler, a generic
// handler or the importer's own import_unknown) makes the module refuse to
// load, naming both places (seal_handler_table).
using GenericFamily = Registration<GenericEntry>;
void seal_handler_table();
// The handler table for the listing of operators: one dict per entry.
py::list operator_table();

// The table (registry.cpp).
Handler find_handler(const std::string &op);
GenericHandler find_generic(const std::string &name);
// Every registered entry, sorted by name (for the Python bindings).
std::vector<HandlerEntry> all_handlers();
std::vector<GenericEntry> all_generics();
// Names that are methods of the importer but no IR op: "unary", "binary",
// "reduce", "unknown" and every registered generic name.
bool is_reserved_name(const std::string &op);

// numpy, imported once and never released.
py::module_ &numpy_module();

class MMdnnImporter {
 public:
  MMdnnImporter() = default;
  MMdnnImporter(const MMdnnImporter &) = delete;
  MMdnnImporter &operator=(const MMdnnImporter &) = delete;

  // Construction proper (the Python __init__ calls it once the Python object
  // exists, so that plug-in sources receive it).
  void construct(py::object graph_prefix, py::object default_shape, const py::object &user_ops);

  // ---- state seen by Python ----------------------------------------------
  py::list user_ops;
  py::object weights;        // dict: IR node name -> dict of arrays
  py::object default_shape;  // stored only
  py::object node_alias;     // dict: name -> name standing for it
  py::list input_nodes;
  py::list output_nodes;
  py::object log_path;
  py::list unsupported_ops;  // op names reported unsupported, one per report
  std::string weights_path;  // the weight file looked for ("" for a graph given without one)

  // ---- placeholder weights -------------------------------------------------
  // A weighted layer imported without a weight file gets placeholder values
  // (uniform in [0, 1), from a generator of the importer's own with a fixed
  // seed, so that two imports give the same values) and its IR node is noted.
  py::object placeholder_values(const IRNode &node, const std::vector<int64_t> &shape);
  // The IR nodes that got placeholder values, in the IR graph's order.
  py::list missing_weights() const;

  // ---- values made when converting ------------------------------------------
  // Refuses, before it is made, a value of `shape` with elements of
  // `itemsize` bytes that a handler or an evaluation would make (a fill, a
  // folded constant, placeholder weights) when it is over the budget for
  // folded values of this model (kestrava::fold_budget of the sizes of the
  // graph and weight files): ValueError "<who> would make ...".
  // The model's size in bytes (its graph and weight files).
  uint64_t model_bytes() const { return graph_bytes_ + weights_bytes_; }
  void check_folded(const std::string &who, const std::vector<int64_t> &shape, uint64_t itemsize) const;

  py::object nxgraph_object() const { return nxgraph_; }
  void set_nxgraph(py::object g);
  OpGraph &graph() const { return *graph_ptr_; }

  const std::string &node_name_read() const { return node_name_read_; }
  void set_node_name_read(std::string s) {
    node_name_read_ = std::move(s);
    own_reads_for_.clear();
  }
  // Whether reference `ref` ("^" marks aside) ends in the variable-read
  // suffix and stands for the node it is appended to: a variable read
  // (an Identity "w/read" of "w"), or a name no IR node has. A node of
  // another kind that happens to be named "a/read" is a node of its own.
  bool strips_read(const std::string &ref) const;

  // The IR graph as Python sees it (a kestrava_mmdnn_ir_pb2.GraphDef, or the
  // object a plug-in gave in its place); setting it parses it again.
  py::object graph_object();
  void set_graph_object(py::object g);
  const ir::GraphDef &ir_graph() const { return *ir_; }

  // ---- driver (import driver and on-demand import) -----------------------
  py::tuple run();
  // After run(), for an importer about to be dropped: frees its tables of
  // names and the parsed IR graph's nodes a piece at a time (see
  // kestrava::let_go_of); what run() returned stays whole.
  void let_go();
  py::tuple create_nodes();
  py::dict get_node_from_graph(const IRNode &node, int64_t idx);
  // The nodes no other node reads, graph inputs that nothing reads aside.
  py::list get_output_nodes(const std::vector<std::string> &unread_inputs = {});
  // The IR's nodes that no other node references, in IR order: the
  // candidates of the model's outputs.
  std::vector<std::string> unreferenced_nodes() const;
  void import_unknown(const IRNode &node);

  // ---- detection heads -----------------------------------------------------
  // A box decoder (kestrava_bxn.utils.gen_ssd_output) made while an IR node
  // is handled notes its result here: that node's decoded boxes, which output
  // discovery gives beside the head's scores.
  void note_decoded_boxes(const std::string &name);
  // The IR op of a detection head: its outputs are its scores (input 1) and
  // the boxes its decoder made.
  static constexpr const char *kDetectionHead = "TFLite_Detection_PostProcess";

  // The importer's own handler for the node's op (plug-ins are not asked):
  // the table, or for a Python subclass the method found by name.
  void call_own(const IRNode &node);
  // The importer's own generic handler `name` ("unary", "binary", "reduce").
  void call_own_generic(const std::string &name, const IRNode &node, const std::string &op_name);
  // The importer's own handler "import_" + op, called with `node`: used by
  // the one-line handlers that pass their node on to another op's handler.
  void call_own_op(const std::string &op, const IRNode &node);

  // ---- name resolution and IR node access --------------------------------
  std::string gen_name(const std::string &name) const;
  py::dict get_node_by_name(const std::string &node_name) const;
  static const std::string &get_dnn_node_input(const IRNode &node, int64_t idx);
  py::tuple get_pad_input(const py::dict &pad_node) const;
  // Output shape `idx` from "_output_shapes", -1 sizes made 1. ValueError for
  // any other negative size and for a shape whose element count overflows.
  static std::vector<int64_t> output_shape(const IRNode &node, int64_t idx);
  static py::list get_output_shape(const IRNode &node, int64_t idx);
  static py::list tensor_shape_to_list(const ir::TensorShape &shape);
  void add_weight(const std::string &weight_name, const py::object &weight_tensor, const std::string &op_node);

  // ---- evaluation of constant sub-graphs ---------------------------------
  // The value of a record by the evaluator named after its op ("get_value_"
  // + op). `who` names the record's node for the refusal of a record whose op
  // has no evaluator, or that has no op: an AttributeError naming the node
  // and its op.
  py::object get_value(const py::dict &record, const std::string &who);

  // ---- bridging to Python ------------------------------------------------
  // The Python message for an IR node.
  py::object py_node(const IRNode &node) const;
  // The C++ node for a Python IR node (a message of any protobuf class with
  // the IR's wire format); `holder` keeps a parsed copy alive.
  static const IRNode &cpp_node(const py::handle &obj, std::unique_ptr<IRNode> &holder);
  // This importer's Python object.
  py::object py_self() const;
  // True when this object is of the class itself, not of a Python subclass
  // (then every own handler is the C++ one).
  bool exact_class() const;
  // Whether a Python subclass replaces the importer's own method `method`.
  bool overridden(const std::string &method) const;

  // Every Python object the importer holds (for garbage collection: a
  // plug-in object normally keeps the importer it was made with).
  template <typename F>
  void for_each_reference(F &&f) {
    f(user_ops);
    f(weights);
    f(default_shape);
    f(node_alias);
    f(input_nodes);
    f(output_nodes);
    f(log_path);
    f(unsupported_ops);
    f(graph_py_);
    f(nxgraph_);
    f(placeholder_rng_);
  }

  // Bounded nesting of on-demand imports and evaluations.
  struct Nesting {
    // `what` and `node` (cut when long) name the step in the error text,
    // which is made only when the nesting is too deep.
    Nesting(MMdnnImporter &self, std::string_view what, std::string_view node = {});
    ~Nesting();
    MMdnnImporter &self;
  };
  static constexpr int kMaxNesting = static_cast<int>(kestrava::kMaxNesting);

 private:
  void load_graph(const py::object &graph_prefix);
  void index_graph();
  void hold_model_names(const ir::GraphDef &ir);
  void refuse_graph_without_operation(const ir::GraphDef &g) const;
  void check_node_names(const ir::GraphDef &g) const;
  bool importing_any() const;
  // call_own for a Python subclass (out of line: the on-demand import nests
  // call_own as deep as the graph).
  [[gnu::noinline]] void call_own_method(const IRNode &node);
  // (Out of line: its locals stay off the stack of the on-demand import,
  // which nests as deep as the graph.)
  [[gnu::noinline]] void refuse_missing_port(const IRNode &reader, const std::string &ref, const std::string &name,
                           const std::string &key, int64_t port) const;
  // The element type of the value that the reshapes and identities ending
  // in node `name` pass on, or None.
  py::object passed_on_type(const std::string &name) const;
  // Whether a plug-in or the importer itself has a handler for `op`.
  bool has_handler(const std::string &op);
  // Adds to unsupported_ops every node of `g` without a handler that is not
  // counted yet (after a handler failed); never raises.
  void list_unreached_unsupported(const ir::GraphDef &g);

  std::shared_ptr<ir::GraphDef> ir_;
  std::string ir_source_;  // what the graph was read from, for messages
  uint64_t graph_bytes_ = 0;    // the size of the graph read (its file, or its serialized form)
  uint64_t weights_bytes_ = 0;  // the size of the weight file (0 without one)
  py::object graph_py_;  // Python face of the IR graph, made when asked
  std::unordered_map<std::string, int> first_node_;  // IR node name -> first index
  std::unordered_set<std::string> imported_;         // IR nodes whose own handler ran
  std::vector<std::string> handling_;                // IR nodes whose handlers run, innermost last
  std::unordered_map<std::string, std::string> decoded_boxes_;  // IR node -> the boxes its decoder made
  // While it lives, `node`'s handler runs (a plug-in's or the importer's own).
  struct Handling {
    Handling(MMdnnImporter &s, const std::string &node) : self(s) { self.handling_.push_back(node); }
    ~Handling() { self.handling_.pop_back(); }
    MMdnnImporter &self;
  };
 public:
  std::unordered_map<std::string, std::string> transposed_copies;  // constant -> its transposed copy (MatMul)
 private:
  std::vector<char> importing_;                      // IR node index -> on-demand import running
  py::object placeholder_rng_;                       // made on first use
  std::vector<std::string> placeholder_nodes_;       // in the order noted, each once
  std::unordered_set<std::string> counted_unsupported_;  // IR node names in unsupported_ops
  py::object nxgraph_;
  OpGraph *graph_ptr_ = nullptr;
  std::string node_name_read_ = "/read";
  // IR nodes whose names end in the read suffix but that are no variable
  // read, for the suffix own_reads_for_ (made when first asked).
  mutable std::unordered_set<std::string> own_reads_;
  mutable std::string own_reads_for_;
  int nesting_ = 0;
  mutable int exact_ = -1;
  friend struct Nesting;
};

}  // namespace kestrava::corvish
