// What every ONNX operator handler reads the model through.
//
// How a handler family file registers its handlers
// ------------------------------------------------
// A family file (conv_pool.cpp, gemm_matmul.cpp, shapes.cpp, ...) defines its
// handlers in an anonymous namespace and registers them with one object at
// namespace scope; nothing else has to be edited, since every .cpp under
// src/pilvane/ is built into the module and the operator table is made from
// the registered families when the module loads:
//
//   #include "handler_steps.hpp"
//
//   namespace kestrava::pilvane {
//   namespace {
//   using namespace steps;
//
//   void import_LeakyRelu(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
//     Node node(self, proto);
//     Input x = node.input(0);                         // required input 0 and its record
//     double alpha = node.attr_float("alpha", 0.01);
//     py::dict attrs = new_record("leaky_relu", x.record["datatype"], x.record["format"],
//                                 copy_list(x.record["output_shape"]));
//     attrs["x"] = pystr(x.name);
//     attrs["alpha"] = alpha;
//     node.add(attrs, {x.name});                       // node named after output 0, edge from x
//   }
//
//   // What the handler reads: 1 input, 1 output, attribute alpha (a float),
//   // ONNX's own domain. The dispatcher refuses a node that holds more
//   // (check_reads), so a handler never passes over a part of its node. An
//   // entry whose node reads quantised codes, or passes them on unchanged,
//   // says so too (NodeReads::codes, ::passes_codes: importer.hpp); any
//   // other node computes on integer inputs as plain numbers. Where ONNX
//   // changed the operator's definition in some operator set, each
//   // definition has its handler and its entry, with the sets it holds
//   // (.versions = {.since = 13}).
//   const HandlerFamily activations_family{
//       {.name = "LeakyRelu", .fn = HANDLER(import_LeakyRelu), .reads = {.attrs = {float_attr("alpha")}}},
//   };
//
//   }  // namespace
//   }  // namespace kestrava::pilvane
//
// An op_type registered twice for overlapping operator sets makes the module
// load fail, naming both places.
#pragma once

#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "importer.hpp"
#include "kestrava/checked_int.hpp"
#include "kestrava/pyhelpers.hpp"
#include "kestrava/shape_rules.hpp"

namespace kestrava::pilvane::steps {

// ---- Python values -----------------------------------------------------------

inline py::module_ &numpy() { return numpy_module(); }

// A Python str from a name in the model (strict UTF-8: UnicodeDecodeError,
// a ValueError of the call's own, for a name that does not decode).
inline py::str pystr(std::string_view s) {
  PyObject *u = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
  if (!u) throw_as_own();
  return py::reinterpret_steal<py::str>(u);
}

using kestrava::copy_list;

using kestrava::int_list;

// The integers of a sequence (an output_shape list, an int64 array ...);
// TypeError for an item that is not an integer.
inline std::vector<int64_t> int_vector(const py::handle &seq) {
  py::object items = py::reinterpret_borrow<py::object>(seq);
  if (py::isinstance<py::array>(items)) items = items.attr("ravel")().attr("tolist")();
  return kestrava::int64_items(items);
}

// ---- node records --------------------------------------------------------------

// Whether a record carries a (constant or folded) value.
inline bool has_value(const py::dict &record) { return record.contains("np_tensor"); }

// The value of a record, or None.
inline py::object value_of(const py::dict &record) {
  return record.contains("np_tensor") ? py::object(record["np_tensor"]) : py::object(py::none());
}

inline std::vector<int64_t> shape_of(const py::dict &record) { return int_vector(record["output_shape"]); }

// The four keys every node the ONNX handlers add carries.
inline py::dict new_record(const char *op, const py::handle &datatype, const py::handle &format,
                           const py::handle &output_shape) {
  py::dict d;
  d["op"] = op;
  d["datatype"] = datatype;
  d["format"] = format;
  d["output_shape"] = output_shape;
  return d;
}

// The real values a "dequant" node computes from constant codes, as ONNX
// does: (codes - zero point) * scale in float32, per channel along its axis;
// None for any other record (quantized.cpp).
py::object dequantised_value(const OpGraph &g, const py::dict &record);

// Copies quant_scale, zero_point and quant_axis (all three, when the record
// carries the first two) from one record to another.
inline void copy_quantisation(const py::dict &from, py::dict to) {
  if (!from.contains("quant_scale") || !from.contains("zero_point")) return;
  to["quant_scale"] = from["quant_scale"];
  to["zero_point"] = from["zero_point"];
  if (from.contains("quant_axis")) to["quant_axis"] = from["quant_axis"];
}

// The two-input output-shape rule shared with the other importers (a new list).
inline py::list binary_shape(const py::handle &x_shape, const py::handle &y_shape) {
  return kestrava::calc_binary_shape(x_shape, y_shape);
}

// The layout tag of a two-input element-wise result of `shape`: x's when
// x has that shape, else y's, else x's; "none" rather than the tag of an
// operand of another rank.
py::object binary_format(const py::dict &x, const py::dict &y, const py::list &shape);

// An axis made non-negative; ValueError naming the node when it is outside
// [-rank, rank).
int64_t normalize_axis(int64_t axis, int64_t rank, const std::string &what);

class Node;

// Refuses, before it is allocated, a value the node computes at import of
// `shape` and element type `datatype` that is larger than the 2 GiB a bxn
// file can hold, or than the budget of values folded from a model of its
// size (kestrava::fold_budget): ValueError naming the node and `what` the
// value is.
void check_fold_size(const Node &node, const std::vector<int64_t> &shape, const py::handle &datatype,
                     const std::string &what = "the constant value it computes");

// A shape as messages show it: "[1, 3, 224, 224]".
std::string shape_text(const std::vector<int64_t> &shape);

// The element type of a numpy dtype as messages name it: "STRING" for the
// object type ONNX strings are held in, else numpy's name ("float32").
std::string element_type_text(const py::handle &dtype);

// ---- one ONNX node -------------------------------------------------------------

// A named input and its live record.
struct Input {
  std::string name;
  py::dict record;
};

class Node {
 public:
  Node(ONNXImporter &self, const onnx_pb::NodeProto &proto) : self(self), proto(proto) {}

  ONNXImporter &self;
  const onnx_pb::NodeProto &proto;

  const std::string &op_type() const { return proto.op_type(); }
  // Operator-set version of the default domain the model imports.
  int64_t opset() const { return self.opset; }
  // The node as messages name it (node_label).
  std::string describe() const;

  // ---- inputs and outputs: an omitted optional input is "" ----
  size_t input_count() const { return static_cast<size_t>(proto.input_size()); }
  // Name of input k; "" when the model omitted it or the node has fewer inputs.
  const std::string &input_name(size_t k) const;
  bool has_input(size_t k) const { return !input_name(k).empty(); }
  // Input k with its record: ValueError naming the node when the node does
  // not give it, or when it has no node (no tensor of that name comes
  // before it, or its producer was unsupported).
  Input input(size_t k) const;
  // Input k with its record, or nullopt when the model omitted it.
  std::optional<Input> optional_input(size_t k) const;
  // The value (np_tensor) of input k, or None when the input is absent or
  // carries no value.
  py::object input_value(size_t k) const;
  // Whether input k is an ONNX scalar constant (an initializer or Constant
  // without dims), which the importer holds as a one-element vector: a node
  // whose result's rank depends on its input's (Gather's indices,
  // Unsqueeze) reads it as rank 0.
  bool scalar_input(size_t k) const;
  // The number of dims input k has in the model, when it is one of the
  // model's own tensors (an initializer, a Constant's value); else -1.
  int64_t declared_rank(size_t k) const;

  size_t output_count() const { return static_cast<size_t>(proto.output_size()); }
  // Name of output k; IndexError when the node has no output k.
  const std::string &output(size_t k) const;
  // The name of the node a handler adds: the first output.
  const std::string &name() const { return output(0); }

  // ---- attributes: the last one of a name wins; a stored value of another
  // kind than asked is a ValueError naming the attribute and the node ----
  const onnx_pb::AttributeProto *attribute(std::string_view name) const;
  bool has_attribute(std::string_view name) const { return attribute(name) != nullptr; }
  std::optional<int64_t> attr_int(std::string_view name) const;
  int64_t attr_int(std::string_view name, int64_t fallback) const;
  // A 0-or-1 attribute (keepdims, ceil_mode, transA ...): any other value,
  // which runtimes read differently (as true, or as false), is refused.
  bool attr_flag(std::string_view name, bool fallback) const;
  std::optional<double> attr_float(std::string_view name) const;
  double attr_float(std::string_view name, double fallback) const;
  std::optional<std::string> attr_string(std::string_view name) const;
  std::string attr_string(std::string_view name, const std::string &fallback) const;
  std::optional<std::vector<int64_t>> attr_ints(std::string_view name) const;
  std::vector<int64_t> attr_ints(std::string_view name, const std::vector<int64_t> &fallback) const;
  std::optional<std::vector<double>> attr_floats(std::string_view name) const;
  // A tensor attribute decoded like an initializer (a numpy array), and its
  // element type; ValueError when absent.
  py::array attr_tensor(std::string_view name) const;
  py::object attr_tensor_datatype(std::string_view name) const;

  // An axis of an input of `rank` dimensions made non-negative; one out of
  // range is refused naming the node (normalize_axis).
  int64_t axis(int64_t value, int64_t rank) const;

  // ---- adding to the graph ----
  // Adds (or merges into) the node named after output 0 with `attrs`, then an
  // edge from each named producer, in order ("" is skipped); returns the
  // node's live record.
  py::dict add(const py::dict &attrs, std::initializer_list<std::string> producers) const;
  py::dict add(const std::string &node_name, const py::dict &attrs, std::initializer_list<std::string> producers) const;

  // The live record of a node the handler reads; ValueError naming this
  // node and that input when it has none.
  py::dict record(const std::string &name) const;

  // ValueError "<op_type> node '<name>': <text>".
  [[noreturn]] void fail(const std::string &text) const;
};

// Refuses, naming the node, its operator and the part, a node that holds more
// than its table entry says its handler reads: a domain it does not know, an
// attribute it does not read (in the model's operator set), one of a kind the
// accessor does not take or of a value it does not compute, an attribute
// given twice, an input beyond those it reads, an output beyond those it gives.
void check_reads(const Node &node, const NodeReads &reads);

// The codes rule (codes.cpp), before and after the handler runs. Before:
// every input the node reads as codes carries the quantisation the node reads
// it with (or takes it, when it carries none yet), and constants holding
// codes that the node reads otherwise than they carry are replaced in `own`,
// a copy of the node, by constants of their own; refuses, naming the node,
// the tensor and both quantisations, codes computed at run time that carry
// another. Returns the node to run: `proto`, or `own`. After: the results'
// codes take the quantisation of those they pass on, or of their node; a
// node computing on codes at run time as plain numbers is refused.
const onnx_pb::NodeProto &agree_codes(ONNXImporter &self, const onnx_pb::NodeProto &proto, const NodeReads &reads,
                                      onnx_pb::NodeProto &own);
void carry_codes(ONNXImporter &self, const onnx_pb::NodeProto &proto, const NodeReads &reads);
// Whether two records carry the same quantisation (quant_scale, zero_point
// and quant_axis, compared by value: one scale given as a list of equal
// ones is that scale); with `one_for_all`, one scale and zero point for the
// whole tensor.
bool same_quantisation(const py::dict &a, const py::dict &b, bool one_for_all = false);

// The attributes of a list and more.
inline std::vector<AttrRead> joined(std::vector<AttrRead> a, std::initializer_list<AttrRead> more) {
  a.insert(a.end(), more);
  return a;
}
// What Conv and the pools read of their window (import_conv_common,
// import_pool), which their quantised forms read too.
inline const std::vector<AttrRead> kConvAttrs = {string_attr("auto_pad"), ints_attr("dilations"), int_attr("group"),
                                                 ints_attr("kernel_shape"), ints_attr("pads"), ints_attr("strides")};
inline const std::vector<AttrRead> kPoolAttrs = {string_attr("auto_pad"), ints_attr("kernel_shape"), ints_attr("pads"),
                                                 ints_attr("strides"), int_attr("ceil_mode").from_set(10)};

// ---- checked size arithmetic: sizes, axes, pads and strides come from the model ----

// _core's checked arithmetic throws SizeOverflow here on a result beyond 64
// bits; each caller turns it into its own refusal (Node::fail, or a rewrite
// not made).
using kestrava::SizeOverflow;
using kestrava::throw_size_overflow;
using Checked = kestrava::SizeChecked;

// a + b, a - b, a * b; a result beyond 64 bits is refused naming the node.
int64_t add(const Node &node, int64_t a, int64_t b);
int64_t sub(const Node &node, int64_t a, int64_t b);
int64_t mul(const Node &node, int64_t a, int64_t b);

// Refuses, naming the node, the input and its element type, an input the
// node computes on (or reads as numbers) at import whose element type is not
// of the numpy kinds `kinds`: "iuf" integers and reals, with "c" complex and
// "b" bool where the node takes them. STRING values never pass. `role` names
// the input ("constant input", "scale input" ...).
void require_kind(const Node &node, const Input &in, const char *kinds, const char *role);

// Adds a new node (a name the graph holds is refused) and returns its live
// record.
inline py::dict add_node(ONNXImporter &self, const std::string &name, const py::dict &attrs) {
  return self.graph().add_node(name, attrs);
}
// The name of a node the importer makes (kestrava/names.hpp): `base` when no
// node or tensor has it, else a fresh one made from it.
inline std::string fresh_name(ONNXImporter &self, const std::string &base) { return self.graph().fresh_name(base); }
// An edge from producer to consumer; an absent input ("") gets none.
inline void add_edge(ONNXImporter &self, const std::string &producer, const std::string &consumer) {
  if (!producer.empty()) self.graph().add_edge(producer, consumer);
}

}  // namespace kestrava::pilvane::steps
