// ONNXImporter: turns one ONNX model into an OpGraph.
//
// The model is parsed with the C++ protobuf runtime into a ModelProto that the
// importer owns through a shared pointer; constant arrays put on graph nodes
// are read-only numpy views over the tensors' raw bytes: for initializers,
// the bytes of the model file itself (read whole, or the bytes given), which the
// parsed model does not copy; for other tensors, the bytes inside that
// message. Each view holds a reference to what it looks at.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrava/model_file.hpp"
#include "kestrava/opgraph.hpp"
#include "kestrava/registry.hpp"
#include "kestrava_onnx_ml.pb.h"

namespace kestrava::pilvane {

namespace py = pybind11;
namespace onnx_pb = ::kestrava_onnx;

class ONNXImporter;

// One operator handler: called with one ONNX node of the imported graph.
// Handlers read the node through the accessor of handler_steps.hpp.
using OpHandler = void (*)(ONNXImporter &self, const onnx_pb::NodeProto &node);

// ---- what a handler reads of its node ---------------------------------------
//
// Every table entry states all that its handler reads of a node: the domains
// whose operator of that name it computes, the attributes with the kind of
// value it takes (and the one value it computes where ONNX defines others),
// how many inputs it reads and how many outputs it gives. The dispatcher
// refuses, before the handler runs, a node that holds more (check_reads in
// handler_steps.cpp), so that no part of a node is passed over.

// The kinds of attribute value the node accessor takes (Node::attr_int ...).
enum class AttrKind { Int, Float, String, Ints, Floats, Tensor };

struct AttrRead {
  const char *name;
  AttrKind kind;
  // The operator sets of ONNX's own domain in which the operator has the
  // attribute: [since, before); 0 leaves that end open. A node of another
  // domain the entry knows is not held to them.
  int64_t since = 0;
  int64_t before = 0;
  // An integer attribute whose other values the handler does not compute:
  // present, it must hold `only` (or `also`).
  bool has_only = false;
  int64_t only = 0;
  int64_t also = 0;

  AttrRead from_set(int64_t v) const { AttrRead a = *this; a.since = v; return a; }
  AttrRead until_set(int64_t v) const { AttrRead a = *this; a.before = v; return a; }
  AttrRead only_value(int64_t v) const { return only_values(v, v); }
  AttrRead only_values(int64_t v, int64_t w) const {
    AttrRead a = *this;
    a.has_only = true;
    a.only = v;
    a.also = w;
    return a;
  }
  bool accepts(int64_t v) const { return !has_only || v == only || v == also; }
  // "1", or "0 or 1"
  std::string accepted_text() const {
    return std::to_string(only) + (also != only ? " or " + std::to_string(also) : std::string());
  }
};

inline AttrRead int_attr(const char *n) { return {n, AttrKind::Int}; }
inline AttrRead float_attr(const char *n) { return {n, AttrKind::Float}; }
inline AttrRead string_attr(const char *n) { return {n, AttrKind::String}; }
inline AttrRead ints_attr(const char *n) { return {n, AttrKind::Ints}; }
inline AttrRead floats_attr(const char *n) { return {n, AttrKind::Floats}; }
inline AttrRead tensor_attr(const char *n) { return {n, AttrKind::Tensor}; }

// The domain of ONNX's own operators, spelled "" or "ai.onnx" in models.
inline const char *const kOnnxDomain = "";
inline const char *const kMicrosoftDomain = "com.microsoft";

// ---- quantised codes: one quantisation per tensor -------------------------
//
// ONNX reads integer codes with the scale and zero point of the node that
// reads them (a DequantizeLinear, a QLinear operator's input), whatever the
// node that made them quantised them with; a bxn file keeps one quantisation
// per tensor, with the layer that gives it. Every table entry therefore also
// states how its node treats codes: the inputs it reads as codes and the
// inputs holding their scale and zero point (`codes`), or that its results
// hold the codes of its first inputs unchanged (`passes_codes`: Reshape,
// Transpose, Concat ...); any other node computes on integer inputs as plain
// numbers. The dispatcher holds every tensor to one quantisation
// (agree_codes and carry_codes in codes.cpp): codes read with another scale or
// zero point than they carry are given to the reader as a constant of its own
// where they are constant, and refused, naming both quantisations, where they
// are computed at run time; so are codes computed on as plain numbers.

// The node's "axis" attribute (1 when absent), DequantizeLinear's.
inline constexpr int64_t kAxisAttribute = INT64_MIN;

struct CodesRead {
  int data;   // input read as codes
  int scale;  // input holding the scales they are read with
  int zero;   // input holding the zero points (omitted: 0)
  // The axis per-channel scales lie along, from the end when negative, or
  // kAxisAttribute.
  int64_t axis = 0;
  // The same read repeated every `every` inputs (QLinearConcat's triples).
  int every = 0;
};

struct NodeReads {
  // Inputs the handler reads, by position; a node with a named input at or
  // beyond this is refused. -1: any number (Concat).
  int inputs = 1;
  // Outputs the handler gives; a named output at or beyond this is refused.
  // -1: any number (Split).
  int outputs = 1;
  std::vector<AttrRead> attrs = {};
  std::vector<const char *> domains = {kOnnxDomain};
  // Inputs read as quantised codes (see above).
  std::vector<CodesRead> codes = {};
  // The results hold the codes of the first `passes_codes` inputs (-1: of
  // every input) as they are, when of their element type.
  int passes_codes = 0;
};

// One entry of the operator table (kestrava/registry.hpp): the op_type, its
// handler, all that the handler reads of its node, and the operator sets of
// ONNX's own domain whose definition of the operator the handler computes:
// where ONNX changed an operator's definition, each definition has a handler
// of its own. Without reads: one input, one output, no attribute, ONNX's own
// domain; without versions: every set.
struct OpHandlerEntry {
  const char *name;  // the ONNX op_type, exactly as models spell it
  Named<OpHandler> fn;
  NodeReads reads = {};
  Versions versions = {};
  // What the handler refuses that its reads do not say, for the operator
  // listing (src/OPERATORS.md); none where it refuses nothing more.
  const char *refuses = nullptr;
};
using HandlerFamily = Registration<OpHandlerEntry>;

// Seals the operator table (a name registered twice for overlapping sets,
// or a set that is none of those in which ONNX changed the operator, makes
// the module load fail), when the module loads.
void build_handler_table();
// The handler of an op_type for operator set `set` (0: for some set), or
// nullptr when it has none.
OpHandler find_handler(const std::string &op_type, int64_t set = 0);
// The table entry that computes `node` as the model's operator set `set`
// defines it, or nullptr when the op_type has no handler. A node of ONNX's
// own domain whose operator the set defines otherwise than every handler, or
// does not define, is refused; so is one that lacks an input or attribute
// the set's definition requires or has an input beyond those it defines.
const OpHandlerEntry *find_entry(const ONNXImporter &self, const onnx_pb::NodeProto &node);
// Refuses a node of ONNX's own domain one of whose inputs holds integer or
// boolean values of a type the definition does not give that input (the
// inputs named in `trimmed`, made for a trimmed graph, are not looked at).
void check_element_types(const ONNXImporter &self, const onnx_pb::NodeProto &node,
                         const std::unordered_set<std::string> &trimmed);
// The newest operator set of ONNX's own domain the converter knows, and the
// version of the onnx package that defines it (generated at build time).
int64_t newest_known_set();
const char *known_onnx_version();
// The operator table for the listing of operators: one dict per entry.
py::list operator_table();

// numpy, imported once and never released.
inline py::module_ &numpy_module() {
  static py::module_ *np = new py::module_(py::module_::import("numpy"));
  return *np;
}

// Module table: ONNX TensorProto data type code -> numpy dtype (15 rows).
py::dict &onnx_type_map();
void build_module_tables();
// The numpy type of an ONNX element type code (onnx_type_map[code]);
// ValueError saying that `what` ("graph input 'x'") has that type, by its
// ONNX name, for a code without one.
py::object onnx_dtype(int64_t code, const std::string &what = "");
// An ONNX element type code by its ONNX name ("BFLOAT16"); a code ONNX does
// not define as its number, said to be none.
std::string onnx_type_name(int64_t code);

// Where an initializer's raw_data lies in the model's serialized bytes.
struct RawSpan {
  bool present = false;
  size_t offset = 0;
  size_t size = 0;
};

// The serialized model without its initializers' raw_data (`stripped`), and
// where each initializer's raw_data lies, in initializer order. False, with
// nothing made, when no initializer has raw bytes or the bytes cannot be
// walked (the model is then parsed as it is). initializer_views.cpp.
bool strip_initializer_data(const uint8_t *data, size_t size, std::string &stripped, std::vector<RawSpan> &spans);

// The quantisation a tensor's codes carry, as the codes rule tracks it.
struct CodesQuantisation {
  std::vector<double> scale, zero;  // one of each, or one per entry of `axis`
  int64_t axis = -1;                // -1: one scale and zero point for all
  // Per-channel codes that a node moved off their axis (a reshape, a
  // concatenation along it): no scales a reader gives can be theirs.
  bool scattered = false;
  std::string text;   // "scale 0.05 and zero point 128"
  std::string given;  // "QuantizeLinear node 'q' made them with"
};

class ONNXImporter {
 public:
  ONNXImporter(const py::object &input_model, py::object input_format, py::object batch, py::object default_shape,
               py::object subgraph_names, py::object model_input_type);

  // ---- importer fields ----------------------------------------------------
  std::shared_ptr<onnx_pb::ModelProto> model;  // the parsed model
  const onnx_pb::GraphProto *onnx_graph = nullptr;
  std::string model_source;  // "'<path>'" when read from a file, else "the ONNX model given"
  // For a model that parsed without a graph: what its bytes plainly are
  // instead ("an MMdnn IR graph, not an ONNX model (...)"), or "".
  std::string other_format;
  py::object model_owner;  // capsule holding `model`; the base of every view
  // Initializers whose raw_data was left in the model's bytes (the file
  // read whole, or the bytes given): where it lies there. The
  // parsed model holds no copy of it; views over it keep `raw_owner` (a
  // memoryview of those bytes) alive.
  std::unordered_map<const onnx_pb::TensorProto *, RawSpan> raw_spans;
  py::object raw_owner;
  const uint8_t *raw_base = nullptr;
  py::object nxgraph;         // OpGraph being built
  py::object import_nxgraph;  // OpGraph of tensor names (trimming)
  py::object input_format;
  py::list input_names;
  py::list output_names;
  int64_t onnx_nodes = 0;
  int64_t orig_nodes = 0;
  int64_t opt_nodes = 0;
  py::object batch;
  py::object default_shape;
  py::object trim_input_names;   // the caller's list, never changed
  py::object trim_output_names;  // the caller's list, never changed
  py::object model_input_type;
  // Op types without a handler, one entry per node of the (trimmed) graph,
  // in graph order: all of them are listed before any handler runs.
  py::list unsupported_ops;
  // Operator-set version of the default ONNX domain ("" or "ai.onnx") that
  // the model imports; handlers read operator forms that changed between
  // versions from it.
  int64_t opset = 0;
  // (input name, notice) for every graph input whose free sizes the import
  // fixes, in input order; report_chosen_sizes() prints them.
  std::vector<std::pair<std::string, std::string>> chosen_sizes;
  // Output name -> op type of every node reported as not supported, so that
  // a consumer of such an output can say why its input has no node.
  std::unordered_map<std::string, std::string> unsupported_outputs;
  // The size in bytes of the model as given (its file, or the bytes) and of
  // the external data read: the measure of the values folded at import
  // (kestrava::fold_budget).
  mutable uint64_t model_bytes = 0;
  // Whether the model was read from a file, and that file's directory (its
  // bytes as the system has them), where external data is read.
  bool from_file = false;
  std::string model_dir;
  // The codes rule (codes.cpp): the quantisation each tensor's codes carry;
  // for a result that passes on codes none of its inputs has a quantisation
  // for yet, those inputs; and the tensors a node computes on at run time as
  // plain numbers, with that node ("Add node 'a'").
  std::unordered_map<std::string, CodesQuantisation> codes;
  std::unordered_map<std::string, std::vector<std::string>> codes_from;
  std::unordered_map<std::string, std::string> read_as_numbers;

  // ---- pipeline -----------------------------------------------------------
  py::tuple run();
  // After run(), for an importer about to be dropped: frees its tables, its
  // graph of tensor names and the model's nodes a piece at a time (see
  // kestrava::let_go_of); what run() returned stays whole.
  void let_go();
  void set_batch();
  // Whether graph inputs take `batch` in their first free size when they are
  // imported (a whole number of 1 or more).
  static bool batch_given_at_import(const py::object &batch);
  void generate_import_graph();
  void import_inputs();
  void import_constants();
  void import_nodes();
  void import_unknown(const onnx_pb::NodeProto &node);
  // "Sqrt (2), Erf (1)": each unsupported op type once, with its count, in
  // the order first met.
  std::string unsupported_summary() const;
  // One notice on stderr per graph input whose free sizes the import fixed
  // (the default shape, the batch), naming the input and the shape chosen.
  void report_chosen_sizes();
  void clean_graph();

  // ---- clean-up passes (one file each under passes/) ----------------------
  void back_propagate_format();
  void clean_pad();
  void clean_clip_to_relu6();
  void clean_expand_mul_to_resize_quant();
  void clean_nchw_to_nhwc();
  void clean_transpose();
  void clean_filters();
  void clean_reduce_ops();
  void clean_params();
  void clean_constants();
  void clean_quant_dequant();
  void find_subgraph_inputs();
  void prune_graph();
  // Refuses, naming the ONNX node, what is left in the graph that no bxn
  // layer computes or holds (a run-time cast, a clip of other bounds, an
  // element type or size the file cannot hold).
  void check_writable();

  // ---- services for handlers and passes -----------------------------------
  OpGraph &graph() const { return nxgraph.cast<OpGraph &>(); }
  OpGraph &tensor_graph() const { return import_nxgraph.cast<OpGraph &>(); }
  // A tensor's values as a numpy array of its element type shaped to its
  // dims (a scalar as one element of shape [1]): a read-only view over
  // raw_data, or a new array from the typed value lists. ValueError for
  // external data, sizes that do not match, negative or overflowing dims.
  py::array tensor_array(const onnx_pb::TensorProto &t) const;
  // The bytes of a tensor kept in an external file (external_data.cpp), with
  // `owner` set to what keeps them alive; empty, `owner` untouched, for a
  // tensor whose data is inside the model. `tensor_bytes` is the size its
  // dims and element type give (the length when external_data gives none).
  // ValueError naming the tensor for a location outside the model's
  // directory, a file that is not there or not regular, bytes past its end.
  std::string_view external_bytes(const onnx_pb::TensorProto &t, uint64_t tensor_bytes, py::object &owner) const;
  // The paths of the external data files the model's tensors name inside
  // its directory (each once; none for a model given as bytes): the files a
  // conversion reads besides the model's own.
  py::list external_data_files() const;
  // The element type of a tensor as the node records carry it.
  py::object tensor_datatype(const onnx_pb::TensorProto &t) const;
  // The number of dims of each of the model's own tensors (an initializer,
  // a Constant's value; -1 for a Constant of no value form), made once.
  const std::unordered_map<std::string, int64_t> &declared_ranks();
  // The model's node that gives output `name` as messages name it
  // (node_label), or "node '<name>'" for a tensor no node of the model gives.
  std::string describe_output(const std::string &name) const;
  // Whether `name` is a tensor of the model (a graph input, an initializer or
  // a node's output), not a node the import made.
  bool model_tensor(const std::string &name) const;
  // A constant `copy` made of `original` has its declared rank.
  void note_copy(const std::string &copy, const std::string &original);
  // The shape a graph input takes when the model leaves sizes open.
  py::list fill_open_shape(const std::string &name, const py::list &shape);
  // Notes the notice for an input whose declaration (nullptr: none) leaves
  // sizes free and that takes `shape` (before the batch is put in).
  void note_chosen_sizes(const std::string &name, const onnx_pb::ValueInfoProto *declared, const py::list &shape);

 private:
  void parse_model(const py::object &input_model);
  std::unordered_map<std::string, int64_t> declared_ranks_;
  bool declared_ranks_made_ = false;
  // The external data files opened so far, by path: a descriptor of the
  // importer's own, closed when run() ends (close_external_files).
  struct ExternalFile {
    int fd = -1;
    struct stat opened {};
    uint64_t size = 0;
  };
  mutable std::unordered_map<std::string, ExternalFile> external_files_;
  // The system's notice of writes to them while their bytes are read (one
  // watch instance for them all, closed with them).
  mutable std::unique_ptr<WriteNotices> external_notices_;
  // The bytes read for each external tensor.
  mutable std::unordered_map<const onnx_pb::TensorProto *, py::object> external_read_;
  void close_external_files() const noexcept;

 public:
  ~ONNXImporter() { close_external_files(); }

 private:
  // The tensors whose external bytes were counted in model_bytes.
  mutable std::unordered_set<const onnx_pb::TensorProto *> external_counted_;
  // Output name -> the node of the model that gives it, made when a message
  // first needs it.
  mutable std::unordered_map<std::string, const onnx_pb::NodeProto *> producers_;
  mutable bool producers_made_ = false;
  void make_producers() const;
  void read_opset();
  void require_default_opset() const;
};

// The ONNX node in the protobuf text format, for reports, without the values
// of the tensors it holds (their names, element types and dims stay).
std::string node_text(const onnx_pb::NodeProto &node);

// A node of the model as every message names it: "<op_type> node '<name>'",
// followed by " (output '<first output>')" where the output tells what the
// name does not (exporters that name nodes apart from their outputs:
// "Conv node 'node_Conv_19' (output 'getitem')"; not for "/conv1/Conv" and
// its "/conv1/Conv_output_0", nor "node_relu" and its "relu"); a node
// without a name is named by its first output ("Conv node 'y'"). With
// `output`, by that one of its outputs.
std::string node_label(const onnx_pb::NodeProto &node);
std::string node_label(const onnx_pb::NodeProto &node, const std::string &output);

}  // namespace kestrava::pilvane
