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
#include "kestrava/registry.hpp"
#include "tflite/schema_generated.h"

namespace kestrava::wenlor {

namespace py = pybind11;

class TFLiteImporter;

using kestrava::copy_list;

// One operator handler: called with one operator of the imported subgraph.
// Options are read through options<T>(op) (handler_steps.hpp), which gives
// the stored table, or the schema's defaults where the dispatcher admitted
// an operator without one.
using OpHandler = void (*)(TFLiteImporter &self, const tflite::Operator &op);

// ---- the operator table -------------------------------------------------
// The inputs whose integer codes the kernel moves into its outputs as they
// stand (bit k: input k): a code means one real value only on one grid, so
// those inputs and every output must be quantised alike. TensorFlow Lite
// refuses some operators quantised otherwise and computes the others on the
// codes, which then stand for other values than the file's rescaling gives.
// `uint8` false: the kernel of uint8 data rescales the codes to the output's
// grid instead (CONCATENATION), as the layer does.
struct Codes {
  uint32_t inputs = 0;
  bool uint8 = true;
};
constexpr uint32_t kEveryInput = ~0u;
inline Codes codes_of(std::initializer_list<int> inputs) {
  Codes c;
  for (int k : inputs) c.inputs |= 1u << k;
  return c;
}

// The filter of a convolution or fully-connected operator, quantised to
// integer codes, as TensorFlow Lite's kernels read it: `data` and `filter`
// are the input positions, `channels` the filter's output-channel axis, the
// one axis its kernels take per-channel scales along whatever the tensor's
// quantized_dimension says. Their kernels of int8 filters take the weights
// as symmetric (zero points 0: CONV_2D refuses others, the rest compute as
// if they were 0), except FULLY_CONNECTED of integer data with one filter
// scale, which applies the zero point. Float data over 8-bit weights is a
// hybrid operator: the kernels quantise the data to 8 bits as they run, and
// take int8 weights only (DEPTHWISE_CONV_2D one scale per output channel).
//
// The bias, `bias` the input position, is of the element type the kernels
// take for the data's (bias_types): float32 under float data, hybrid
// included; int32 under int8 and uint8 data; int32 or int64 under int16
// data (DEPTHWISE_CONV_2D int64 only). They refuse any other, except
// FULLY_CONNECTED of 8-bit data, which reads an int64 bias as int32 values
// (two per value).
struct Filter {
  int data = -1;  // -1: the operator has no filter
  int filter = 1;
  int channels = 0;
  bool zero_points_per_tensor = false;  // integer data, one filter scale: the zero point applies
  int bias = -1;
};

// An output quantisation a kernel fixes for one element type of its data:
// the scale (0: any) within a relative tolerance (0: exactly; the kernel
// takes a scale within it as the fixed one, which on an 8-bit grid puts its
// codes at most a quarter step off), and the zero point (kAnyZero: any).
// `refuses` false: the kernel takes any output grid but writes its codes as
// if it were this one.
constexpr int64_t kAnyZero = INT64_MIN;
struct FixedGrid {
  tflite::TensorType type;
  double scale;
  const char *scale_text;  // "1/256"
  double tolerance;
  int64_t zero;
  bool refuses = true;
};

// How a kernel that does not move integer codes as they stand reads the
// 8- and 16-bit integer tensors it takes and gives: each through its one
// scale and zero point (TensorFlow Lite keeps those of a tensor with one
// scale only, and reads 0 and 0 for any other).
// - `read`: every such tensor of the element types listed (bit k: type code
//   k) must be quantised. One without quantisation, or with empty scale and
//   zero-point vectors (no quantisation either), is read as scale 0: the
//   kernels give the zero point, or refuse. CONCATENATION reads only uint8
//   tensors so: its other kernels move codes.
// - `int16_zero`: when it takes int16 data, every int16 tensor has the zero
//   point 0 (its Prepare refuses others).
// - `per_channel`: the inputs (bit k: input k) that may hold one scale per
//   channel; `per_channel_out`: so may the output, when the data (input 0)
//   is float. Any other
//   such tensor with several scales is read as scale 0: the kernels give the
//   zero point, compute nothing or abort (ADD, SUB).
// - `fixed`: the output grid fixed by the element type of the output.
// - `exp_table`: for int16 data the kernel interpolates a table of exp over
//   its input's whole range, made in float32 counts of output steps: where
//   exp of the largest input, so counted, passes float32's largest value,
//   the table holds no number and the kernel gives garbage.
constexpr uint32_t type_bit(tflite::TensorType t) { return 1u << (static_cast<int>(t) & 31); }
struct Scales {
  uint32_t read = 0;
  bool int16_zero = false;
  uint32_t per_channel = 0;
  bool per_channel_out = false;
  std::vector<FixedGrid> fixed;
  bool exp_table = false;
};

// What each converting handler reads of its operator, as TensorFlow Lite's
// kernel takes it: how many inputs (an omitted optional one, index -1,
// counts as listed) and which of them may be omitted, how many outputs, the
// builtin-options table and the fields of it the handler reads. Everything
// else an operator holds must be absent or at its default: an option field
// the handler does not read, custom options, intermediates, a second
// options table, a field the schema does not define. The dispatcher refuses
// an operator that holds more (check_declared_reads), so that no part of a
// node is passed over.
struct Reads {
  int min_in = 1, max_in = 1;        // inputs listed
  uint32_t omittable = 0;            // bit k: input k may be omitted (-1)
  int outs = 1;                      // outputs given; 0: one or more, as the options say
  tflite::BuiltinOptions options = tflite::BuiltinOptions::NONE;  // the options table read; NONE: none
  std::vector<const char *> fields = {};  // fields of that table the handler reads
  // What the handler requires of the fields it reads beyond their own
  // range, or of its data beyond its element type (a kernel of a listed
  // type that computes something else), checked with the rest (nullptr:
  // nothing).
  void (*also)(TFLiteImporter &self, const tflite::Operator &op, const std::string &who) = nullptr;
  // The input whose element type the kernel computes in and gives its
  // output (-1: none; check_element_types), and the element types of data
  // it computes besides FLOAT32, as its Prepare or Eval lists them (empty:
  // any the other rules let through).
  int data_input = -1;
  std::vector<tflite::TensorType> data_types = {};
  // How the kernel carries quantisation from tensor to tensor (above),
  // checked once the element types are (check_quantisation).
  Codes codes = {};
  Filter filter = {};
  Scales scales = {};
  // The inputs that hold integer parameters (axes, sizes, paddings, a
  // permutation ...), each with the element types its kernel reads it as
  // (bit per type code, type_bit): it refuses others as it prepares.
  std::vector<std::pair<int, uint32_t>> params = {};
};

constexpr int kMany = 1 << 30;
// Parameter inputs (Reads::params) of INT32, or of INT32 or INT64.
inline constexpr uint32_t kInt32 = 1u << static_cast<int>(tflite::TensorType::INT32);
inline constexpr uint32_t kInt32Or64 = kInt32 | 1u << static_cast<int>(tflite::TensorType::INT64);
constexpr uint32_t omit(int k) { return 1u << k; }
// The 8- and 16-bit integer types read through their scales (Scales::read).
inline constexpr uint32_t kScaledTypes = type_bit(tflite::TensorType::INT8) | type_bit(tflite::TensorType::UINT8) |
                                         type_bit(tflite::TensorType::INT16);

// One entry of the operator table (kestrava/registry.hpp): the builtin
// operator's name as the operator-code table spells it, its handler, what
// the handler reads of an operator and the quantisation rules its kernel
// holds it to, and the operator versions the converter knows (those of the
// TensorFlow Lite it was checked against). A handler that only reports its
// operator as not supported reads nothing and knows every version.
struct OpHandlerEntry {
  const char *name;
  Named<OpHandler> fn;
  Reads reads = {};
  Versions versions = {};
  // What the handler refuses that its reads do not say, for the operator
  // listing (src/OPERATORS.md); none where it refuses nothing more.
  const char *refuses = nullptr;
};
using HandlerFamily = Registration<OpHandlerEntry>;
// Versions 1 to `newest` of an operator.
constexpr Versions up_to(int64_t newest) { return {.since = 1, .before = newest + 1}; }

// Seals the operator table when the module loads: a name registered twice,
// or an options field named that its table does not have, makes the load
// fail.
void build_handler_table();
// The entry of a builtin name whose versions hold `version`, or nullptr
// when it has none (the name has no entry, or none of its entries knows the
// version).
const OpHandlerEntry *find_entry(const std::string &builtin_name, int64_t version);
// The entry an operator of the subgraph is dispatched to, by its builtin
// name and its version: nullptr for a name without entry (import_unknown
// reports it); a version none of the name's entries knows is refused,
// naming the versions the converter knows.
const OpHandlerEntry *dispatched_entry(TFLiteImporter &self, const tflite::Operator &op);
// Whether an operator is only reported as not converted: its name has no
// entry, or its entry for the operator's version reports it (a version no
// entry knows is refused where it is dispatched, not reported).
bool reported(TFLiteImporter &self, const tflite::Operator &op);
// The operator table for the listing of operators: one dict per entry.
py::list operator_table();

// What the convolution and fully-connected kernels require of the option
// fields and the bias their handlers read (optable.cpp): Reads::also.
void check_conv_2d_fields(TFLiteImporter &self, const tflite::Operator &op, const std::string &who);
void check_depthwise_conv_2d_fields(TFLiteImporter &self, const tflite::Operator &op, const std::string &who);
void check_transpose_conv_fields(TFLiteImporter &self, const tflite::Operator &op, const std::string &who);
void check_fully_connected_fields(TFLiteImporter &self, const tflite::Operator &op, const std::string &who);

// Refuses, naming the operator, its output and the part, an operator
// converted here that holds more than its handler reads: another number of
// inputs or outputs than TensorFlow Lite's kernel takes, an omitted input it
// needs, an output another operator already gives, an options table of
// another type, an option field the handler does not read at a value other
// than its default, custom options, intermediates or a field the schema
// does not define (optable.cpp, which lists what each handler reads).
void check_declared_reads(TFLiteImporter &self, const tflite::Operator &op, const OpHandlerEntry &entry);
// Refuses an operator whose kernel gives its input's element type when its
// output tensor holds another (optable.cpp).
void check_element_types(TFLiteImporter &self, const tflite::Operator &op, const OpHandlerEntry &entry);
// Refuses an operator whose tensors are quantised otherwise than its kernel
// computes them: inputs whose integer codes it moves into its outputs as
// they stand, quantised unlike those outputs; a filter quantised per
// channel along another axis than the output channels, with zero points
// where the kernel takes the weights as symmetric, or of codes a hybrid
// kernel (float data, 8-bit weights) does not take. The hybrid operators
// that pass are listed in hybrid_operators (optable.cpp, where the table
// states the rule of each operator).
void check_quantisation(TFLiteImporter &self, const tflite::Operator &op, const OpHandlerEntry &entry);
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
  // Tensor index -> the node that carries it, by index (no table of a node
  // per entry to grow and let go), and the order the tensors were given one.
  std::vector<std::string> tensor_nodes_;
  std::vector<bool> tensor_node_set_;
  std::vector<int64_t> tensor_map_order;
  py::object trim_input_names;   // list; item 0 of subgraph_names
  py::object trim_output_names;  // list; item 1 of subgraph_names

  std::string calc_warning_message;
  std::string fuse_act_warning_message;
  std::string calc_not_implemented_message;
  std::string op_not_supported_message;

  // ---- pipeline ----------------------------------------------------------
  void gen_opcode_dict();
  py::tuple run();
  // After run(), for an importer about to be dropped: frees its tensor
  // graph and its tables of tensors a piece at a time (see
  // kestrava::let_go_of); what run() returned stays whole.
  void let_go();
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
  // The name of the node that carries tensor `index`: its stored name
  // decoded as UTF-8 (strict), or one the graph's name rule gives it
  // (name_tensors); made for every tensor on the first call.
  const std::string &tensor_name(int64_t index) const;
  // tensor_name of a tensor of the subgraph (for error texts).
  std::string tensor_label(const tflite::Tensor &t) const;
  py::str tensor_pyname(int64_t index);
  // Builtin name of an operator (ValueError naming the operator and the
  // opcode index when the table has no entry).
  const std::string &op_name(const tflite::Operator &op) const;
  // The operator's version, as its operator code stores it.
  int64_t op_version(const tflite::Operator &op) const;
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
  // The node that carries a tensor of the subgraph, nullptr while none does.
  const std::string *tensor_node(int64_t tensor_index) const;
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
  // The comparison nodes made (GREATER, GREATER_EQUAL) with the operator
  // that made each, for the refusal of one still read after the clean-up:
  // only a SELECT of the form select.cpp computes reads them.
  std::vector<std::pair<std::string, std::string>> comparisons;
  void check_comparisons_read() const;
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
  mutable std::vector<std::string> tensor_names_;
  mutable bool tensor_names_done_ = false;
  void name_tensors() const;
};

}  // namespace kestrava::wenlor
