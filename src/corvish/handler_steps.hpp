// Steps every MMdnn handler is made of: reading an IR node's attributes and
// inputs, naming and fetching inputs (importing them on demand), adding nodes
// and edges, the shape-failure rule, and weight lookup.
//
// How a handler family registers its handlers. Each family lives in its own
// file under src/corvish/ (every .cpp there is part of the module) and ends
// with static registration objects (and declares its reads, below):
//
//     namespace kestrava::corvish {
//     namespace {
//     void import_Pool(MMdnnImporter &self, const IRNode &node) { ... }
//     void import_reduce(MMdnnImporter &self, const IRNode &node, const std::string &op_name) { ... }
//     const HandlerFamily kPoolHandlers{
//         {.name = "Pool", .fn = HANDLER(import_Pool)},      // IR op -> Python method import_Pool
//     };
//     const GenericFamily kReduceHandlers{
//         {.name = "reduce", .fn = HANDLER(import_reduce)},  // Python method import_reduce(dnn_node, op_name)
//     };
//     }  // namespace
//     }  // namespace kestrava::corvish
//
// Each HandlerFamily entry also states what its handler reads of a node (its
// data inputs and attributes: .reads, declared_reads.hpp). A HandlerFamily entry is dispatched by IR op name and bound to
// Python as "import_" + op. A GenericFamily entry is bound the same way but never
// dispatched: an IR op named like it goes to the unsupported fallback.
// One-line handlers that pass their node on call self.call_own_op(op, node)
// or self.call_own_generic(name, node, op_name), which find the importer's own
// handler at call time (a Python subclass may replace it).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "importer.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava::corvish {

// ---- names ---------------------------------------------------------------------

// A name as an error text shows it: cut as every refusal cuts a name of the
// model's (kestrava/quoting.hpp), with its length said (an IR may hold names
// of any length).
std::string shown_name(std::string_view name);

// Python text of a name, for the records. A long name is made once and shared
// by every record that holds it (a node read by thousands of others, or the
// root of a long identity chain, would otherwise cost its length once per
// reader). Hides kestrava::to_pystr inside this namespace.
py::str to_pystr(std::string_view text);

// ---- IR attributes ----------------------------------------------------------
// An attribute the node does not carry (or one with no field set) reads as the
// empty value. One that is set is read from the field that holds it when its
// value converts exactly to the kind wanted (an integer 1 for a boolean, 2.0
// for an integer, 3 for a real number); anything else (text for a number, a
// fraction for an integer, a single value for a list) is a ValueError naming
// the node, its op, the attribute and the field (attr_value.cpp).

inline const ir::AttrValue &attr(const IRNode &node, const std::string &name) {
  auto it = node.attr().find(name);
  return it == node.attr().end() ? ir::AttrValue::default_instance() : it->second;
}

// The kinds an attribute is read as.
enum class AttrKind { kInt, kFloat, kBool, kText, kInts, kShapes, kType, kShape, kTensor, kAny };

// The field of `v` that is set, as the schema names it ("" when none is).
const char *attr_field(const ir::AttrValue &v);
// A short text of the value `v` holds, for messages ("3", "\"SAME\"", "[1, 2]").
std::string attr_value_text(const ir::AttrValue &v);
// Whether the value of `v` converts exactly to `kind` (an unset value does).
bool attr_converts(const ir::AttrValue &v, AttrKind kind);
// ValueError: attribute `name` of `node` is stored in a field whose value is
// not of `kind`.
[[noreturn]] void refuse_attr_kind(const IRNode &node, const std::string &name, const ir::AttrValue &v, AttrKind kind);

int64_t attr_i(const IRNode &node, const std::string &name);
double attr_f(const IRNode &node, const std::string &name);
bool attr_b(const IRNode &node, const std::string &name);
const std::string &attr_s(const IRNode &node, const std::string &name);
std::vector<int64_t> attr_list_i(const IRNode &node, const std::string &name);
const ir::LiteralTensor &attr_tensor(const IRNode &node, const std::string &name);
// The value `v` read as an integer or a list of integers; `v` must convert
// to that kind (attr_converts), else a logic_error.
int64_t attr_value_i(const ir::AttrValue &v);
std::vector<int64_t> attr_value_ints(const ir::AttrValue &v);
// A shape the IR notes beside the one computed: the same sizes, each noted
// -1 or 0 standing for any size (a size the producer left free).
bool noted_shape_is(const std::vector<int64_t> &noted, const std::vector<int64_t> &computed);
// ValueError: attribute `name` of `node` restates something the handler
// computes (a shape, an axis), and holds `v`, which is not that; `expected`
// says what would be taken ("the output shape the node computes, [1, 4]").
[[noreturn]] void refuse_restated(const IRNode &node, const std::string &name, const ir::AttrValue &v,
                                  const std::string &expected);
// The element type an attribute names (DT_UNDEFINED when absent).
int attr_type(const IRNode &node, const std::string &name);
// The shapes "_output_shapes" (or "_output_shape") records (none when absent).
const google::protobuf::RepeatedPtrField<ir::TensorShape> &recorded_shapes(const IRNode &node);

// ---- inputs -------------------------------------------------------------------

// Input reference `idx` as the IR writes it (AssertionError past the end).
inline const std::string &input_ref(const IRNode &node, int64_t idx) {
  return MMdnnImporter::get_dnn_node_input(node, idx);
}

// The number of data inputs of an IR node: its input references before the
// first control input ("^name", which orders the graph and passes no value).
// A data input after a control input is refused, as TensorFlow refuses it.
inline int data_input_count(const IRNode &node) {
  int n = 0;
  while (n < node.input_size() && (node.input(n).empty() || node.input(n)[0] != '^')) ++n;
  for (int k = n; k < node.input_size(); ++k)
    if (node.input(k).empty() || node.input(k)[0] != '^')
      raise_value_error(node.op() + " node " + shown_name(node.name()) + ": its data input " + shown_name(node.input(k)) +
                        " comes after the control input " + shown_name(node.input(n)));
  return n;
}

// Input `idx`: its producer's live record (imported on demand first) and the
// name that stands for it, in that order, so that a producer imported just
// now (an identity among them) is in the graph when the name is resolved.
struct Input {
  py::dict record;
  std::string name;
};
// The name must stand for a node a handler made: an edge from any other
// name would make a node without a record.
inline Input fetch_input(MMdnnImporter &self, const IRNode &node, int64_t idx) {
  const std::string &ref = input_ref(node, idx);
  if (!ref.empty() && ref[0] == '^')
    raise_value_error(node.op() + " node " + shown_name(node.name()) + ": its input " + std::to_string(idx) + ", " +
                      shown_name(ref) + ", is a control input, which passes no value");
  py::dict record = self.get_node_from_graph(node, idx);
  std::string name = self.gen_name(input_ref(node, idx));
  py::handle made = self.graph().find_record(name);
  if (!made || !PyDict_Contains(made.ptr(), py::str("op").ptr()))
    raise_value_error("IR node " + shown_name(node.name()) + " reads " + shown_name(input_ref(node, idx)) +
                      ", which stands for " + shown_name(name) + ", a node the IR graph does not produce");
  return {record, std::move(name)};
}

// ---- values -------------------------------------------------------------------

using kestrava::int_list;

using kestrava::copy_list;

// The one reader of a key of a node's record: its value under `key`. A
// record without it (one a plug-in made, or one of a node the import passed
// through) is a KeyError of the key, noted with the node that holds the
// record (`name`, when the caller knows it) and its op, so that the refusal
// says what is missing where: "'axes' not found (node 's' (op 'slice')
// holds no 'axes')".
[[noreturn]] void refuse_missing_key(const py::dict &record, const char *key, std::string_view name);
inline py::object record_item(const py::dict &record, const char *key, std::string_view name = {}) {
  // (PyDict_GetItemString would take a key it had no memory to make for
  // one the record lacks)
  py::str k(key);
  PyObject *v = PyDict_GetItemWithError(record.ptr(), k.ptr());
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  if (!v) refuse_missing_key(record, key, name);
  return py::reinterpret_borrow<py::object>(v);
}

// The data of a parameter input that must be a constant (ValueError naming
// the node, its input and the role when the input holds no data).
inline py::object constant_data(const IRNode &node, const Input &in, const char *role) {
  PyObject *v = PyDict_GetItemString(in.record.ptr(), "np_tensor");
  if (!v)
    raise_value_error(node.op() + " node " + shown_name(node.name()) + ": its " + role + " input " + shown_name(in.name) +
                      " is no constant; its values must be known when converting");
  return py::reinterpret_borrow<py::object>(v);
}

// The integers of a shape list (TypeError for a non-integer entry).
std::vector<int64_t> ints_of(const py::handle &seq);
// A record's output_shape as integers (KeyError when absent).
inline std::vector<int64_t> shape_of(const py::dict &record, std::string_view name = {}) {
  return ints_of(record_item(record, "output_shape", name));
}
// One value computed when converting, taken as an integer of [lo, hi]: a
// ValueError "<where> holds <value>, not <kind>" for NaN, an infinity, a
// fraction, a value out of the range or one that is no number.
int64_t whole_value(const py::handle &x, int64_t lo, int64_t hi, const std::string &where, const char *kind);
// The data of the constant input `in` of `node` in the role `role`,
// flattened to integers in row-major order; each must be a whole number
// that a 32-bit integer holds (else one line naming the node and the input).
std::vector<int64_t> int32_values(const IRNode &node, const Input &in, const char *role);
// Raises AssertionError `text` (a text of the importer's own, kept as it
// stands) with `note` saying which node it is and what it holds.
[[noreturn]] inline void raise_assertion_noted(const std::string &text, const std::string &note) {
  try {
    raise_assertion_error(text);
  } catch (py::error_already_set &e) {
    add_error_note(e, note);
    throw;
  }
}

// A shape, or a list of values taken from the model (axes, amounts,
// begins), as error texts show it: "[1, 2, 3]", a long one cut short.
inline std::string shape_text(const std::vector<int64_t> &shape) { return quoted_list(shape); }
inline std::string values_text(const std::vector<int64_t> &values) { return quoted_list(values); }
// Product of the sizes as they stand (1 for none); nullopt when it overflows
// 64 bits, or when the sizes other than 0 do (see storage_count).
std::optional<int64_t> element_count(const std::vector<int64_t> &shape);
// Product of the sizes with each 0 taken as 1; nullopt when it overflows 64
// bits. NumPy checks this product (times the item size) against its bound
// even for an empty array, so bounds on an array to be made are checked on
// it: a size of 0 hides no other size.
std::optional<int64_t> storage_count(const std::vector<int64_t> &shape);

// ---- element types ---------------------------------------------------------------

// The element type (a NumPy dtype) the writer records for an IR data type:
// float32 for DT_UNDEFINED (the IR declares none) and DT_FLOAT32, the other
// integer and real types a bxn layer can declare as themselves, None for the
// rest (float16, bool, string, complex and codes the schema does not know).
inline py::object element_type(int type) {
  const char *name = nullptr;
  switch (type) {
    case ir::DT_UNDEFINED:
    case ir::DT_FLOAT32: name = "float32"; break;
    case ir::DT_FLOAT64: name = "float64"; break;
    case ir::DT_INT8: name = "int8"; break;
    case ir::DT_INT16: name = "int16"; break;
    case ir::DT_INT32: name = "int32"; break;
    case ir::DT_INT64: name = "int64"; break;
    case ir::DT_UINT8: name = "uint8"; break;
    case ir::DT_UINT16: name = "uint16"; break;
    case ir::DT_UINT32: name = "uint32"; break;
    case ir::DT_UINT64: name = "uint64"; break;
    default: return py::none();
  }
  return numpy_module().attr("dtype")(name);
}

// ---- window arithmetic ----------------------------------------------------------

// The output height and width and the (before, after) padding of height and
// width of a window over an input of height and width `hw`, by TensorFlow's
// rule for the padding mode "SAME" or "VALID" (as the IR stores it). Each
// list holds two entries, height first; `who` starts the error messages.
std::pair<std::vector<int64_t>, std::vector<std::pair<int64_t, int64_t>>> calc_hw_shape(
    const std::string &who, const std::vector<int64_t> &hw, const std::vector<int64_t> &window,
    const std::vector<int64_t> &dilation, const std::vector<int64_t> &stride, const std::string &padding);

// ---- adding to the graph ------------------------------------------------------

using Keys = std::initializer_list<std::pair<const char *, py::object>>;

// Adds (or merges into) node `name` the keys in the order given; returns its
// live record. The handlers are the plug-ins' too: a plug-in that imports a
// node again (one the importer imported on demand) writes its record over
// the first. The names the importer makes are fresh (kestrava/names.hpp), so
// no made node meets another node here.
inline py::dict add_node(MMdnnImporter &self, const std::string &name, Keys keys) {
  py::dict attrs;
  for (const auto &kv : keys) attrs[kv.first] = kv.second;
  return self.graph().merge_node(name, attrs);
}
inline void add_edge(MMdnnImporter &self, const std::string &from, const std::string &to) {
  self.graph().add_edge(from, to);
}

// The shape-failure rule: a node `name` without keys, an edge from each of
// `inputs` to it, then ShapePropagationError(nxgraph, name), noted with
// `why` (the node, its op and what does not fit), so that the one line that
// reports the error says why.
[[noreturn]] void shape_failure(MMdnnImporter &self, const std::string &name, const std::vector<std::string> &inputs,
                                const std::string &why);

// ---- weights ------------------------------------------------------------------

// The weight file's dictionary for an IR node, or None when the importer has
// no weights or none for that node.
inline py::object weights_of(MMdnnImporter &self, const std::string &node_name) {
  if (!self.weights || !PyDict_Check(self.weights.ptr()) || PyDict_Size(self.weights.ptr()) == 0) return py::none();
  PyObject *v = PyDict_GetItemString(self.weights.ptr(), node_name.c_str());
  return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
}

}  // namespace kestrava::corvish

// The handler table's entries and what they declare.
#include "declared_reads.hpp"
