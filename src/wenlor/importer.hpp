// TFLiteImporter: turns one TensorFlow Lite model into an OpGraph.
//
// The importer keeps the model bytes alive for as long as it lives; constant
// arrays put on graph nodes are read-only numpy views over those bytes and
// keep them alive on their own. Every index taken from the file goes through
// the range-checked helpers below, after the whole buffer has passed the
// FlatBuffers verifier.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <unordered_map>
#include <vector>

#include "kestrava/opgraph.hpp"
#include "kestrava/pyhelpers.hpp"
#include "tflite/schema_generated.h"

namespace kestrava::wenlor {

namespace py = pybind11;

class TFLiteImporter;

using kestrava::copy_list;

// One operator handler: called with one operator of the imported subgraph.
// Options are read through the typed accessors, op.builtin_options_as<T>(),
// which give nullptr for missing options and for a table of another type.
using OpHandler = void (*)(TFLiteImporter &self, const tflite::Operator &op);

struct OpHandlerEntry {
  const char *name;  // builtin operator name as the operator-code table spells it
  OpHandler fn;      // the handler "import_" + name
};

// Handler families, each defined in the file named after what it handles.
// The dispatch table is their union (optable.cpp).
const std::vector<OpHandlerEntry> &conv_pool_handlers();    // conv_pool.cpp
const std::vector<OpHandlerEntry> &arithmetic_handlers();   // arithmetic.cpp
const std::vector<OpHandlerEntry> &activation_handlers();   // activations.cpp
const std::vector<OpHandlerEntry> &shape_handlers();        // shapes.cpp
const std::vector<OpHandlerEntry> &unsupported_handlers();  // unsupported.cpp

// Refuses, naming the operator, its output and the part, an operator
// converted here that holds more than its handler reads: another number of
// inputs or outputs than TensorFlow Lite's kernel takes, an omitted input it
// needs, an output another operator already gives, an options table of
// another type, an option field the handler does not read at a value other
// than its default, custom options, intermediates or a field the schema
// does not define (optable.cpp, which lists what each handler reads).
void check_declared_reads(TFLiteImporter &self, const tflite::Operator &op);
// Whether a builtin name has its reads declared (every converting handler has).
bool has_declared_reads(const std::string &builtin_name);
// Refuses an operator whose kernel gives its input's element type when its
// output tensor holds another (optable.cpp).
void check_element_types(TFLiteImporter &self, const tflite::Operator &op);
// Refuses an operator whose tensors are quantised otherwise than its kernel
// computes them: inputs whose integer codes it moves into its outputs as
// they stand, quantised unlike those outputs; a filter quantised per
// channel along another axis than the output channels, with zero points
// where the kernel takes the weights as symmetric, or of codes a hybrid
// kernel (float data, 8-bit weights) does not take. The hybrid operators
// that pass are listed in hybrid_operators (optable.cpp, where the table
// states the rule of each operator).
void check_quantisation(TFLiteImporter &self, const tflite::Operator &op);
// The handler for a builtin name, or nullptr when it has none.
OpHandler find_handler(const std::string &builtin_name);
// The fallback for a builtin name without a handler of its own.
void import_unknown(TFLiteImporter &self, const tflite::Operator &op);
// Whether a handler only reports its operator as not supported (the
// handlers of unsupported.cpp and import_unknown).
bool is_reporting_handler(OpHandler h);

// numpy, imported once and never released: a static Python object must not
// be destroyed after the interpreter has finalised.
inline py::module_ &numpy_module() {
  static py::module_ *np = new py::module_(py::module_::import("numpy"));
  return *np;
}

// Module tables (built once when the module loads).
py::dict &tflite_type_map();   // tensor type code -> numpy dtype
py::dict &activation_map();    // fused-activation code -> activation name
void build_module_tables();

class TFLiteImporter {
 public:
  TFLiteImporter(const py::object &input_model, py::object input_format, py::object batch,
                 const py::object &subgraph_names);

  // ---- importer state ----------------------------------------------------
  py::object model_bytes;               // immutable object owning the model bytes
  py::object model_view;                // memoryview (format 'B') over model_bytes
  const uint8_t *model_data = nullptr;  // start of the model bytes
  size_t model_size = 0;
  std::string model_source;             // "<path>: " when read from a file, else empty
  const tflite::Model *tflite_model = nullptr;
  const tflite::SubGraph *tflite_graph = nullptr;

  py::object nxgraph;         // OpGraph being built
  py::object import_nxgraph;  // OpGraph of tensor names
  py::list input_names;   // replaced by a copy when that side is trimmed
  py::list output_names;
  py::object input_format;
  py::object batch;
  std::vector<std::string> opcode_dict;               // operator-code index -> builtin name
  std::vector<std::string> opcode_custom;             // operator-code index -> custom code ("" for none)
  std::unordered_map<int64_t, std::string> tensor_map;  // tensor index -> node name
  std::vector<int64_t> tensor_map_order;              // insertion order of tensor_map keys
  py::object trim_input_names;   // list; item 0 of subgraph_names
  py::object trim_output_names;  // list; item 1 of subgraph_names

  std::string calc_warning_message;
  std::string fuse_act_warning_message;
  std::string calc_not_implemented_message;
  std::string op_not_supported_message;

  // ---- pipeline ----------------------------------------------------------
  void gen_opcode_dict();
  py::tuple run();
  void generate_import_graph();
  void import_inputs();
  void note_free_sizes(const tflite::Tensor &t, const std::string &name);
  // Inputs whose free sizes took their stored values: noticed at the end of
  // run(), and noted on an error that ends it (a model read as 1x1 images
  // may be refused for that).
  struct ChosenSizes {
    std::string input;
    std::string free;    // "TensorFlow Lite input 'x' has free sizes [1, -1, -1, 3]"
    std::string stored;  // "[1, 1, 1, 3]"
  };
  std::vector<ChosenSizes> chosen_sizes;
  void note_chosen_sizes(py::error_already_set &e) const;
  void import_constants();
  void import_operations();
  void name_the_operator(py::error_already_set &e, const tflite::Operator &op);
  void clean_graph();

  // ---- clean-up passes ---------------------------------------------------
  void modify_to_constants();
  void clean_filters();
  void prune_graph();
  void fold_padding();
  void find_subgraph();
  void expand_activations();

  // ---- services for the handlers ----------------------------------------
  OpGraph &graph() const { return nxgraph.cast<OpGraph &>(); }
  OpGraph &tensor_graph() const { return import_nxgraph.cast<OpGraph &>(); }

  size_t tensor_count() const;
  // Tensor `index` of the subgraph; IndexError when the file's index is out of range.
  const tflite::Tensor &tensor(int64_t index) const;
  // The tensor's name decoded as UTF-8 (strict); cached per tensor.
  const std::string &tensor_name(int64_t index);
  py::str tensor_pyname(int64_t index);
  // Builtin name of an operator (ValueError naming the operator and the
  // opcode index when the table has no entry).
  const std::string &op_name(const tflite::Operator &op) const;
  // Operator input / output k as a tensor index (-1 for an omitted
  // optional input; any other negative index is refused); IndexError naming the operator when it has no such
  // position or the index is beyond the subgraph's tensors.
  int64_t op_input(const tflite::Operator &op, size_t k) const;
  int64_t op_output(const tflite::Operator &op, size_t k) const;
  static size_t op_inputs_length(const tflite::Operator &op);
  static size_t op_outputs_length(const tflite::Operator &op);
  // Node that carries a tensor (ValueError naming the tensor, its declared
  // shape and the operator that reads it when nothing gives it a value).
  const std::string &input_node(int64_t tensor_index) const;
  // "operator 3 (ADD)": the operator being imported, for error texts; empty
  // outside the operator loop.
  std::string operator_context() const;
  // "operator 3 (ADD)" for any operator of the subgraph (found by address:
  // for error texts only).
  std::string describe(const tflite::Operator &op) const;
  int64_t current_operator = -1;
  void set_tensor_node(int64_t tensor_index, const std::string &node_name);
  // `tflite_type_map` entry for a tensor's type (ValueError naming the tensor
  // and the code when the map has none).
  py::object datatype_of(const tflite::Tensor &t) const;
  // The stored shape vector as a list of ints; TypeError when absent.
  py::list shape_of(const tflite::Tensor &t) const;
  // Tensor quantisation copy onto a node record.
  void copy_quantisation(const tflite::Tensor &t, py::dict record) const;
  // Read-only numpy view of `count` elements of `dtype` at `ptr` inside the model bytes.
  py::array view_of(const void *ptr, size_t nbytes, const py::object &dtype) const;
  // The name for a fused-activation code ("linear" with the warning when unknown).
  py::str activation_name(int code) const;
  // "Operation %s not supported" for this operator; the name (a custom
  // operator's with its custom code, "CUSTOM FlexErf") is also kept in
  // `unsupported_ops`, in report order.
  void report_unsupported(const tflite::Operator &op);
  std::vector<std::string> unsupported_ops;
  // The operators of float data and 8-bit weights (index, builtin name),
  // computed in float on the dequantised weights, of which run() gives one
  // notice.
  std::vector<std::pair<int64_t, std::string>> hybrid_operators;
  // The SPACE_TO_BATCH_ND nodes made, in import order: each must be closed
  // (and removed) by its dilated convolution's BATCH_TO_SPACE_ND.
  std::vector<std::string> space_to_batch_nodes;
  // Convolutions whose stored filter is written with its first axis third
  // (a grouped CONV_2D, a depthwise convolution of one input channel);
  // the others take it last (passes/filters.cpp).
  std::unordered_set<std::string> filter_axis0_third;
  // After the operator loop: refuses a SPACE_TO_BATCH_ND that is not part of
  // a whole dilated convolution (conv_pool.cpp).
  void check_dilated_convolutions();
  // After the clean-up: refuses a model whose outputs read none of its inputs.
  void check_outputs_read_inputs();
  // After the clean-up: refuses a constant of an element type no bxn
  // tensor holds.
  void check_constant_types();
  // At the end of run(): the notice of hybrid_operators.
  void note_hybrid_operators() const;

  py::dict tensor_map_dict() const;
  py::dict opcode_dict_py() const;

 private:
  void open_model(const py::object &input_model);
  std::vector<std::string> tensor_names_;
  bool tensor_names_done_ = false;
  void name_tensors();
};

}  // namespace kestrava::wenlor
