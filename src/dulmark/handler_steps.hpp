// Shared steps of the NNEF operation handlers: reading a parsed operation
// (its result names, tensor inputs and literals, attributes), integer lists
// with checked arithmetic, adding nodes and edges, and the failed-check
// convention (bare node, input edges, ShapePropagationError).
//
// How a handler family file registers its handlers (no other file changes):
//
//   #include "handler_steps.hpp"
//   namespace kestrava::dulmark {
//   namespace {
//   using namespace steps;
//   void import_box(NNEFImporter &self, const py::object &op) { ... }
//   const HandlerFamily family{{.name = "box", .fn = HANDLER(import_box), .reads = {...}}};
//   // Members that take more than the operation get their own bindings:
//   const FamilyBindings bindings{[](NNEFClass &cls) {
//     cls.def("import_conv", ..., py::arg("operation"), py::arg_v("is_box", false, "False"));
//   }};
//   }  // namespace
//   }  // namespace kestrava::dulmark
//
// Every file under src/dulmark/ is compiled into the module; the dispatch
// finds a handler by the operation's name, and each table entry is bound to
// Python as the member "import_" + name. What a handler reads of its
// operation (every argument of the operation, with the kind it takes, and
// its results) is declared next to the table, in optable.cpp: a handler
// without a declaration keeps the module from loading, and the dispatch
// refuses an operation that holds more than its handler's declaration.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "importer.hpp"
#include "kestrava/checked_int.hpp"
#include "kestrava/fold_limit.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava::dulmark::steps {

namespace py = pybind11;
using Dims = std::vector<int64_t>;

// numpy, imported once and never released (a static Python object must not
// be destroyed after the interpreter has finalised).
inline py::module_ &np() {
  static py::module_ *m = new py::module_(py::module_::import("numpy"));
  return *m;
}

// ---- checked integer arithmetic ---------------------------------------------

[[noreturn]] inline void overflow() { raise_overflow_error("integer overflow in a shape computation of the NNEF model"); }
using Checked = CheckedInt<overflow>;
inline int64_t add_checked(int64_t a, int64_t b) { return Checked::add(a, b); }
inline int64_t sub_checked(int64_t a, int64_t b) { return Checked::sub(a, b); }
inline int64_t mul_checked(int64_t a, int64_t b) { return Checked::mul(a, b); }
// Product of all entries (1 for an empty list).
inline int64_t product(const Dims &d) {
  int64_t p = 1;
  for (int64_t v : d) p = mul_checked(p, v);
  return p;
}

// int() of an integer-like Python value (bool, int, numpy integer); a real
// or any other value is a TypeError, a value beyond 64 bits an OverflowError.
inline int64_t to_int(const py::handle &v) { return int64_of(v); }

// Integer list from any iterable of integers.
inline Dims to_dims(const py::handle &seq) { return int64_items(seq); }

using kestrava::int_list;

using kestrava::copy_list;

// Item `key` of a mapping; KeyError naming the key when it is missing. A
// record without the key (a predecessor's that a plug-in made, one of a
// node the import passed through) is the import's own refusal, named after
// the operation that reads it; a mapping of the program's own class that
// raises keeps its exception.
inline py::object item(const py::handle &mapping, const char *key) {
  PyObject *v = PyObject_GetItem(mapping.ptr(), py::str(key).ptr());
  if (!v) throw_answer_about(mapping);
  return py::reinterpret_steal<py::object>(v);
}
inline bool has_item(const py::handle &mapping, const char *key) {
  int r = PySequence_Contains(mapping.ptr(), py::str(key).ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The element type the writer records for an NNEF tensor type: scalar is
// float32, integer int32; None for logical, which has no element type in a
// bxn file.
inline py::object element_type(const std::string &nnef_type) {
  if (nnef_type == "scalar") return np().attr("dtype")("float32");
  if (nnef_type == "integer") return np().attr("dtype")("int32");
  return py::none();
}

// ---- bounded data ----------------------------------------------------------------

// The most data one node may hold: what a bxn file can (FlatBuffers
// addresses 2 GiB). Data a model's text or headers ask for is checked
// against it before it is allocated.
constexpr uint64_t kMaxDataBytes = kestrava::kMaxFoldedBytes;
constexpr const char *kTooLarge = "larger than the 2 GiB a bxn file can hold";

// Refuses data of `shape` with items of `itemsize` bytes larger than that;
// `what` names the node ("NNEF constant 'c'").
void check_data_size(const Dims &shape, uint64_t itemsize, const std::string &what);

// Before a value the model asks for is made at conversion (a constant's
// data, a fill, a folded or copied value): refuses it as check_data_size
// does, and when it would bring what the import has made so far over the
// folding budget of the model's size (kestrava::fold_budget); else counts
// it as made.
void spend_fold_budget(NNEFImporter &self, const Dims &shape, uint64_t itemsize, const std::string &what);

// ---- reading a parsed operation ------------------------------------------------

inline std::string op_name(const py::object &op) { return py::str(op.attr("name")).cast<std::string>(); }
inline py::object op_inputs(const py::object &op) { return op.attr("inputs"); }
inline py::object op_outputs(const py::object &op) { return op.attr("outputs"); }
inline py::object op_attribs(const py::object &op) { return op.attr("attribs"); }

// A tensor name among an operation's inputs is text (the parser's
// Identifier); literals (numbers, booleans, lists) never are.
inline bool is_tensor(const py::handle &v) { return PyUnicode_Check(v.ptr()); }

inline std::string text_of(const py::handle &v) { return py::str(v).cast<std::string>(); }

// The tensor name of result `key` (KeyError when the operation has none).
inline std::string result_name(const py::object &op, const char *key) { return text_of(item(op_outputs(op), key)); }

// Every result tensor name of an operation, in result order (a list result
// gives each of its names).
std::vector<std::string> result_names(const py::object &op);

// "NNEF operation pad (y)": an operation as every message names it, by its
// first result (a long name cut, kestrava/quoting.hpp).
std::string operation_label(const std::string &op, const std::string &result);
std::string operation_label(const py::object &op);

// The raw input entry `key`: a tensor name or a literal.
inline py::object input_entry(const py::object &op, const char *key) { return item(op_inputs(op), key); }

// An attribute (KeyError when missing) / with a default.
inline py::object attrib(const py::object &op, const char *key) { return item(op_attribs(op), key); }
inline py::object attrib_or(const py::object &op, const char *key, const py::object &fallback) {
  py::object a = op_attribs(op);
  return has_item(a, key) ? item(a, key) : fallback;
}

// A tensor input: the producer's node name and its live record.
struct Input {
  std::string name;
  py::dict record;
};

// Input `key` that must name a tensor: a literal in its place is a TypeError
// naming the operation and the parameter; a name that is no node a KeyError.
inline Input tensor_input(NNEFImporter &self, const py::object &op, const char *key) {
  py::object v = input_entry(op, key);
  if (!is_tensor(v))
    raise_type_error("operation " + quoted_name(op_name(op)) + " needs a tensor as its input " + quoted_name(key) + ", not the literal " +
                     py::repr(v).cast<std::string>());
  std::string name = text_of(v);
  return {name, self.opgraph().record(name)};
}

// A record's `output_shape` as integers (KeyError when it has none).
inline Dims shape_of(const py::dict &record) { return to_dims(item(record, "output_shape")); }

// ---- adding to the graph ------------------------------------------------------

// Adds (or merges into) the node; keys in the order given.
inline py::dict add_node(NNEFImporter &self, const std::string &name, const py::dict &attrs) {
  return self.opgraph().add_node(name, attrs);
}
inline void add_edge(NNEFImporter &self, const std::string &from, const std::string &to) {
  self.opgraph().add_edge(from, to);
}

// A "reshape" node of `input` to `shape` (under `shape` and `output_shape`),
// with its edge; returns the node's name.
inline std::string add_reshape(NNEFImporter &self, const std::string &name, const std::string &input,
                               const Dims &shape) {
  py::dict attrs;
  attrs["op"] = "reshape";
  attrs["input"] = to_pystr(input);
  attrs["shape"] = int_list(shape);
  attrs["output_shape"] = int_list(shape);
  add_node(self, name, attrs);
  add_edge(self, input, name);
  return name;
}

// A "constant" node holding `data` (a NumPy array) of `shape` (under
// `shape` and `output_shape`), its `np_dtype` the array's own.
inline py::dict add_data_constant(NNEFImporter &self, const std::string &name, const py::object &data,
                                  const Dims &shape) {
  py::dict attrs;
  attrs["op"] = "constant";
  attrs["shape"] = int_list(shape);
  attrs["output_shape"] = int_list(shape);
  attrs["np_tensor"] = data;
  attrs["np_dtype"] = data.attr("dtype");
  return add_node(self, name, attrs);
}

// Another's text (a shape function's, a parser's) made readable as a
// refusal quotes it: each list or tuple of more than 16 entries cut as
// quoted_list cuts the package's own ("[1, 2, ..., 9] (100 entries)"), and a
// run of more than 120 characters without a blank (a deep type's
// "integer[][]...") cut to its first 80 and last 20.
std::string readable(std::string_view text);

// The failed-check convention: the node under `node_name` without keys (an
// existing record stays as it is), an edge from each name in `edges_from`,
// then lumo.errors.ShapePropagationError(nxgraph, node_name) with the failed
// check's AssertionError(message) attached as its context.
[[noreturn]] void fail_shape_check(NNEFImporter &self, const std::string &node_name,
                                   const std::vector<std::string> &edges_from, const std::string &message);

// The axis checks of reductions and slices: every axis at least 0, then
// every axis below `rank`; a failure follows fail_shape_check (one edge, from
// `input`).
void check_axes_in_rank(NNEFImporter &self, const std::string &node_name, const std::string &input, const Dims &axes,
                        int64_t rank);

// A one-element constant node for a literal operand: `shape` and
// `output_shape` [1], `np_tensor` the literal as a 1-D array of its own type,
// `np_dtype` float32.
py::dict add_literal_constant(NNEFImporter &self, const std::string &name, const py::object &literal);

// Raises a failure of a lookup, a conversion or a library again as one line
// "WHO DOING: ...", `who` naming the operation or node: the same type with
// the type's name and the text, but a failed lookup (KeyError) is a
// ValueError saying what was looked up. The failure is its context. A
// failure that is no Exception, an interrupt, or one that already says what
// failed and why (the handlers' refusals "NNEF operation conv (y): ..." and
// the other "NNEF ..." texts, a ShapePropagationError naming the node, a
// text naming the operation "operation 'conv' needs ...") is raised again as
// it is; so is one whose type is not made from a text alone
// (made_from_text: a MemoryError, a UnicodeDecodeError ...), with the note
// "WHO DOING". Called while `e` is being handled.
[[noreturn]] void rethrow_naming(py::error_already_set &e, const std::string &who, const std::string &doing);

// Whether an exception of `type` is made again from its text alone: the
// built-in types whose constructor takes one text, and types derived from
// them that keep that constructor.
bool made_from_text(const py::handle &type);

// rethrow_naming with `who` the operation and its first result, the node
// it makes: "NNEF operation conv (y)".
[[noreturn]] void rethrow_naming_operation(py::error_already_set &e, const py::object &op, const std::string &doing);

// A shape as the failure messages write it: "[1, 3, 224, 224]".
std::string shape_text(const py::handle &shape);

// The shape of an elementwise operation on operands of shapes x and y, as
// NNEF broadcasts them (aligned at their first axis); an AssertionError
// naming both where they do not broadcast.
Dims binary_output_shape(const Dims &x, const Dims &y);

}  // namespace kestrava::dulmark::steps
