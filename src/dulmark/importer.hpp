// NNEFImporter: turns one NNEF model (a directory with its weight files, or a
// single graph file) into an OpGraph.
//
// The model is parsed by the importer's own NNEF parser, which gives the
// published parser's types (the `nnef` package's); handlers receive its
// operation objects, read them through the
// steps of handler_steps.hpp and add nodes in NNEF axis order (NCHW, filters
// OIHW). After the last operation the whole graph is rewritten to NHWC once
// (rewrite.cpp).
//
// The importer takes plug-ins: every field and member a plug-in or a caller
// uses is bound to Python under its own name (module.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrava/model_file.hpp"
#include "kestrava/opgraph.hpp"
#include "kestrava/registry.hpp"
#include "parser.hpp"

namespace kestrava::dulmark {

namespace py = pybind11;

class NNEFImporter;
using NNEFClass = py::class_<NNEFImporter>;

// One operation handler: called with one parsed operation (any object with
// `name`, `inputs`, `outputs` and `attribs`); adds nodes, returns nothing.
using OpHandler = void (*)(NNEFImporter &self, const py::object &operation);

// Python bindings of a family's own members that take more than the
// operation (import_unary(operation, op_name), import_conv(operation,
// is_box=False) ...). Runs while the module loads, before the table's
// handlers are bound; a handler name the binder has already defined is not
// bound again.
using FamilyBinder = void (*)(NNEFClass &cls);
struct FamilyBindings {
  explicit FamilyBindings(FamilyBinder binder);
};

// What a table handler reads of its operation: every argument the parser
// hands over (a tensor input or an attribute, defaults filled in) and what
// the handler takes there, and the results it gives. The dispatcher refuses
// an operation that holds more (check_declared_reads).
enum class Takes {
  Tensor,          // a tensor's name
  TensorOrNumber,  // a tensor's name or a number
  Tensors,         // a list of tensor names
  Integer,
  Integers,        // a list of integers
  Number,          // a real (or an integer)
  Logical,
  Text,
  Pairs,           // a list of (integer, integer) pairs
  Values,          // a list of numbers or logicals (a constant's values)
  Unread,          // not read: present only at `unread_default`, or never when it has none
};
struct Argument {
  const char *name;
  Takes takes;
  const char *unread_default = nullptr;  // a Python literal ("[]", "0.0", "'constant'")
};
struct DeclaredReads {
  std::vector<Argument> arguments;
  std::vector<const char *> results;  // a list result ('values' of split) counts once
};

// The arguments by kind: tensor("input"), integers("stride") ... (in a
// namespace of their own, which registration blocks use).
namespace args {
inline Argument tensor(const char *n) { return {n, Takes::Tensor}; }
inline Argument tensor_or_number(const char *n) { return {n, Takes::TensorOrNumber}; }
inline Argument tensors(const char *n) { return {n, Takes::Tensors}; }
inline Argument integer(const char *n) { return {n, Takes::Integer}; }
inline Argument integers(const char *n) { return {n, Takes::Integers}; }
inline Argument number(const char *n) { return {n, Takes::Number}; }
inline Argument logical(const char *n) { return {n, Takes::Logical}; }
inline Argument text(const char *n) { return {n, Takes::Text}; }
inline Argument pairs(const char *n) { return {n, Takes::Pairs}; }
inline Argument values(const char *n) { return {n, Takes::Values}; }
inline Argument unread(const char *n, const char *only_default = nullptr) { return {n, Takes::Unread, only_default}; }

// The arguments of a sliding-window operation: `first`, then border,
// padding, stride and dilation, then `last`.
inline std::vector<Argument> window_arguments(std::initializer_list<Argument> first,
                                              std::initializer_list<Argument> last = {}) {
  std::vector<Argument> all(first);
  for (Argument a : {text("border"), pairs("padding"), integers("stride"), integers("dilation")}) all.push_back(a);
  all.insert(all.end(), last);
  return all;
}
}  // namespace args

// One entry of the operation table (kestrava/registry.hpp): the NNEF
// operation name exactly as graphs write it, its handler, and what the
// handler reads of an operation.
struct HandlerEntry {
  const char *name;
  Named<OpHandler> fn;
  DeclaredReads reads;
  // What the handler refuses that its reads do not say, for the operator
  // listing (src/OPERATORS.md); none where it refuses nothing more.
  const char *refuses = nullptr;
};
// A handler family registers its entries from its own file, at load time:
//
//   namespace {
//   const HandlerFamily family{
//       {.name = "pad", .fn = HANDLER(import_pad),
//        .reads = {.arguments = {tensor("input"), pairs("padding"), ...}, .results = {"output"}}},
//   };
//   }
//
// A name registered twice makes the module refuse to load, naming both
// places (seal_handler_table, when the module loads).
using HandlerFamily = Registration<HandlerEntry>;
void seal_handler_table();
// The operation table for the listing of operators: one dict per entry.
py::list operator_table();

// The name of a kind as the bindings give it ("Tensor", "Integers" ...).
const char *takes_name(Takes takes);
// Every operation name with its declaration, sorted by name.
std::vector<std::pair<std::string, const DeclaredReads *>> all_declared_reads();

// The declaration of a table handler's operation, or nullptr.
const DeclaredReads *declared_reads(const std::string &op_name);

// Refuses, with one ValueError line naming the operation, its first result
// and the argument, an operation that holds more than its handler reads: an
// argument the declaration does not list, an unread one at a value other
// than its default, one of a kind the handler does not take, or a result
// beyond those the handler gives.
void check_declared_reads(const py::object &operation, const DeclaredReads &reads);

// The handler registered for an operation name, or nullptr.
OpHandler find_handler(const std::string &op_name);
// Every registered entry, sorted by name (for the bindings).
std::vector<const HandlerEntry *> registered_handlers();
const std::vector<FamilyBinder> &registered_binders();

// The parsed graph of the model at `path` (a directory with its weights, or
// a graph file): its texts read by the importer's own parser (parser.cpp),
// which checks them against NNEF's grammar as it reads, and the weight files checked before
// they are read (loading.cpp); `variables` false leaves the variables' data
// unread (the tests' comparison of texts).
// `operations_made_of`, where given, receives what each operation of the
// graph was made by (parse_graph's lowering of the fragments it invokes).
// The model's files that load_checked_graph read: the size of every file
// read, each once (the graph text, the quantisation text and the tensor
// files).
struct ModelFiles {
  uint64_t bytes = 0;
};
// Whether `path` (not a directory) names a compressed model folder, the
// .tgz NNEF's tools write: read as the folder it holds.
bool is_compressed_model(const std::string &path);
// Its reads share `notices` where given (the caller lets it go some
// milliseconds after the last read: see kestrava/model_file.hpp).
py::object load_checked_graph(const std::string &path, bool directory, bool variables = true,
                              Origins *operations_made_of = nullptr, ModelFiles *files = nullptr,
                              WriteNotices *notices = nullptr);
// The shapes of every operation of the graph by NNEF's rules (shape_rules.cpp),
// a failure named after the operation that failed.
void infer_checked_shapes(const py::object &graph);

// The fallback for operations without a handler (unknown.cpp).
void import_unknown(NNEFImporter &self, const py::object &operation);

// Why a clamp operation cannot be written (one line naming it and its
// bounds), or an empty text when it can (elementwise.cpp).
std::string clamp_refusal(NNEFImporter &self, const py::object &operation);

// An operation that has a handler but cannot be written: refused once every
// operation has been read, so that the operations without a handler are all
// counted first (create_nodes).
struct DeferredRefusal {
  std::string op;    // the operation's name ("clamp")
  std::string text;  // the one-line refusal, naming the node
};

class NNEFImporter {
 public:
  // ---- fields, in the order the constructor sets them --------------------
  py::list user_ops;                   // plug-in objects
  py::object with_weights = py::none();  // bool once the path was tested
  py::object graph = py::none();       // the parsed NNEF graph, shapes inferred
  py::object nxgraph = py::none();     // OpGraph being built
  py::object nnef_format = py::none();
  py::object input_labels = py::none();
  py::object output_labels = py::none();
  py::object log_path = py::none();
  // Operation names reported as not supported, one per operation, in report order.
  py::list unsupported_ops;

  py::handle self_ref;  // the Python object of this importer (borrowed)
  std::string model_path;  // the path parsed, for messages
  // The size of the model's files (graph text, quantisation text, .dat
  // files), and what the import has made of values the model asks for
  // (constants, fills, folded and copied data), in bytes: the two sides of
  // the folding budget (steps::spend_fold_budget).
  uint64_t model_bytes = 0;
  uint64_t folded_bytes = 0;

  // Construction steps (called by the bound __init__ once self_ref is set).
  void construct(const py::object &input_model, const py::object &nnef_format, const py::object &user_ops);

  // ---- driver ---------------------------------------------------------------
  py::tuple run();
  // After run(), for an importer about to be dropped: lets go of the parsed
  // graph (when nothing else holds it) a piece at a time, a pending
  // signal's handler let in between the pieces; what run() returned stays
  // whole.
  void let_go();
  // ValueError naming the file when no operation computes anything.
  void refuse_graph_without_operation() const;
  py::tuple create_nodes();
  void dispatch(const py::object &operation);
  // Whether a plug-in or the table has a handler for the operation name.
  bool has_handler(const std::string &op_name) const;

  // Removes the nodes of maybe_unread that nothing reads and that are no
  // graph output.
  void remove_unread();

  // Refusals of operations that have a handler, raised after the import
  // (see DeferredRefusal).
  std::vector<DeferredRefusal> deferred_refusals;

  // ---- helpers for callers and plug-ins --------------------------------------
  py::tuple relabel_input_output();
  void matmul_transpose(py::dict node_reshape, const std::string &reshape_name);

  // ---- NCHW -> NHWC rewrite (rewrite.cpp) -----------------------------------
  void convert_operations();
  static void convert_variable(py::dict node);
  void convert_conv(py::dict node);
  // The same for an input of `channels` channels, where the input's shape
  // does not say them in its last entry (a constant left in NNEF order).
  void convert_conv(py::dict node, int64_t channels);

  // ---- lookups and shape helpers (helpers.cpp) -------------------------------
  py::object get_node_from_graph(const py::object &operation, const py::object &param) const;
  static py::list convert_format(const py::object &convert_list, const std::string &in_format = "nhwc",
                                 const std::string &out_format = "nchw");
  py::list calc_binary_output(const std::string &node_name, const py::object &node_x, const py::object &node_y,
                              const std::string &x_name, const std::string &y_name);
  py::list define_elementwise_binary_output_shape(const py::object &x, const py::object &y) const;
  static py::list get_sliding_window_attribs(const py::object &operation, const py::object &length,
                                             const py::object &attribs);
  void sliding_window_error_check(const py::object &output_shape, const py::object &padding, const py::object &stride,
                                  const py::object &dilation, const std::string &node_name,
                                  const std::string &input_name, const py::object &conv_filter = py::none());
  void sample_error_check(const py::object &output_shape, const py::object &input_shape, const std::string &node_name,
                          const std::string &input_name);

  // ---- services for the handlers ---------------------------------------------
  OpGraph &opgraph() const { return nxgraph.cast<OpGraph &>(); }
  // The generator placeholder weights are drawn from (a graph file read
  // without its weights): NumPy's RandomState(0), this importer's own, made
  // on first use; the program's global generator is never drawn from.
  py::object placeholder_generator();
  bool format_is_nchw() const;
  // Convolutions that bypassed a transpose from NHWC to NCHW and read its
  // input: that input is NHWC data as it stands, whatever the rewrite does
  // with other readers of a graph input left in its declared order.
  std::unordered_set<std::string> nhwc_input_convs;
  // Windows over one spatial axis, written at unit height (conv_pool.cpp):
  // a tensor -> its [N, C, 1, W] form (an input or a window's result), a
  // filter -> its [O, I, 1, k] form, the three-dimensional results those
  // windows give, and the constants made as another form of a model's
  // tensor -> that tensor (model_consumers counts the tensor's readers for
  // them).
  std::unordered_map<std::string, std::string> unit_height_views, unit_height_filters;
  std::unordered_set<std::string> unit_height_results;
  std::unordered_map<std::string, std::string> view_sources;
  // Nodes the handlers made or left that go once every operation has been
  // read, where nothing reads them and they are no graph output.
  std::vector<std::string> maybe_unread;
  // What each operation of `graph` was made by: the expansion of the graph's
  // invocation of a fragment it defines, or "" (load_checked_graph).
  Origins operations_made_of;
  // The model's files as read (load_checked_graph).
  ModelFiles model_files;

 private:
  // Filters laid out by convert_conv (record -> its new shape and whether it
  // keeps the order of NNEF's first two axes): a shared filter is laid out
  // once.
  struct FilterLayout {
    py::object record;
    std::vector<int64_t> shape;
    bool keeps_order;
  };
  std::unordered_map<PyObject *, FilterLayout> converted_filters_;
  py::object placeholder_rng_;  // made on first use
};

}  // namespace kestrava::dulmark
