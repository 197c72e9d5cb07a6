// Convolution filter layouts, for every importer.
//
// A filter's four axes are named by letters: H and W the kernel's height and
// width, I the input channels one group reads (for a transposed convolution,
// its input channels) and O the output channels (for a transposed
// convolution, those of one group). Each format stores its filters in a
// layout of its own (ONNX and NNEF "OIHW", a transposed convolution's
// "IOHW"; TensorFlow Lite "OHWI", a depthwise one "IHWO"; MMdnn "HWIO"); the
// writer takes [H, W, I, O] for a plain or transposed convolution and
// [H, W, O, I] for a grouped one, depthwise included.
//
// A constant filter is laid out anew as a permuted view of its data (the
// writer copies it straight into the file): in place where only
// convolutions taking it in that layout read it, as their filter, and it is
// no graph output (GraphOutputs); otherwise it keeps the model's values for
// its other readers, and the convolutions read a copy of their own, one per
// filter and layout. Inline: pybind11 types keep a function out of the
// shared library's exported symbols.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrava/graph_outputs.hpp"
#include "kestrava/opgraph.hpp"
#include "kestrava/pyhelpers.hpp"
#include "kestrava/record_ops.hpp"

namespace kestrava::filters {

namespace py = pybind11;
using Perm = std::vector<int64_t>;

// The writer's layout of a convolution's filter.
inline const char *written_layout(bool grouped, bool transposed) { return grouped && !transposed ? "HWOI" : "HWIO"; }

// The permutation (numpy.transpose's axes) that takes a filter stored in
// layout `from` to layout `to`: entry i is the stored axis of letter to[i].
inline Perm permutation(std::string_view from, std::string_view to) {
  Perm perm;
  for (char letter : to) perm.push_back(static_cast<int64_t>(from.find(letter)));
  return perm;
}

// Whether record[key] or a list under it names `name`, counted over every
// key but those that hold the node's own data.
inline int references(const py::dict &record, const std::string &name) {
  int n = 0;
  for (auto item : record) {
    const std::string key = py::str(item.first).cast<std::string>();
    if (key == "op" || key == "format" || key == "datatype" || key == "mode" || key == records::kChosenLayout) continue;
    PyObject *v = item.second.ptr();
    if (PyUnicode_Check(v)) {
      n += py::reinterpret_borrow<py::str>(v).cast<std::string>() == name;
    } else if (PyList_Check(v)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
        PyObject *e = PyList_GET_ITEM(v, i);
        n += PyUnicode_Check(e) && py::reinterpret_borrow<py::str>(e).cast<std::string>() == name;
      }
    }
  }
  return n;
}

// A filter's quantisation axis moved with its axes (a record without one
// is left as it is).
inline void move_quant_axis(py::dict record, const Perm &perm, const std::string &filter) {
  if (!record.contains("quant_axis")) return;
  py::object axis = record["quant_axis"];
  for (size_t i = 0; i < perm.size(); ++i)
    if (axis.equal(py::int_(perm[i]))) {
      record["quant_axis"] = py::int_(i);
      return;
    }
  raise_value_error("the convolution filter " + filter + " is quantised along axis " +
                    py::repr(axis).cast<std::string>() + ", but a filter has the axes 0 to 3");
}

// numpy, imported once and never released: a static Python object must not
// be destroyed after the interpreter has finalised.
inline py::module_ &numpy() {
  static py::module_ *np = new py::module_(py::module_::import("numpy"));
  return *np;
}

// The record's data laid out by `perm`: a permuted view, its shape (and
// "shape", where the record keeps one) and its quantisation axis.
inline void permute_data(py::dict record, const Perm &perm, const std::string &filter) {
  py::object value = numpy().attr("transpose")(record["np_tensor"], int_list(perm));
  py::list shape;
  for (py::handle d : value.attr("shape")) shape.append(py::int_(d.cast<py::ssize_t>()));
  record["np_tensor"] = value;
  record["output_shape"] = shape;
  if (record.contains("shape")) record["shape"] = copy_list(shape);
  move_quant_axis(record, perm, filter);
}

// Whether record["op"] is the text `op` (false without an op).
inline bool op_is(const py::handle &record, const char *op) {
  PyObject *v = PyDict_GetItemString(record.ptr(), "op");
  return v && PyUnicode_Check(v) && PyUnicode_CompareWithASCIIString(v, op) == 0;
}

inline bool is_convolution(const py::dict &record) { return op_is(record, "conv") || op_is(record, "transpose_conv"); }

// The filters of an importer's convolutions, laid out in the writer's order.
// `perm_of(conv, record)` gives the permutation convolution `conv` takes its
// filter in; `suffix(perm)` the end of the name of a filter's copy in that
// layout.
class Layouts {
 public:
  using PermOf = std::function<Perm(const std::string &conv, const py::dict &record)>;
  using Suffix = std::function<std::string(const Perm &perm)>;

  Layouts(OpGraph &g, const GraphOutputs &outputs, PermOf perm_of, Suffix suffix)
      : g_(g), outputs_(outputs), perm_of_(std::move(perm_of)), suffix_(std::move(suffix)) {}

  // Whether node `name` is read only as the filter of convolutions taking it
  // in `perm` (under no other key), and is no graph output: then its data may
  // be laid out anew in place.
  bool only_filter_of(const std::string &name, const Perm &perm) const {
    if (outputs_.fixed(name)) return false;
    for (const std::string &c : g_.successors(name)) {
      py::dict cr = g_.record(c);
      if (!is_convolution(cr) || !cr.contains("filter") || !py::object(cr["filter"]).equal(py::str(name)) ||
          references(cr, name) != 1 || perm_of_(c, cr) != perm)
        return false;
    }
    return true;
  }

  // The copy of node `source` that convolutions taking its data in `perm`
  // read: made once per node and layout, a constant of the laid-out data
  // with the source's keys (a value folded at import time becomes a plain
  // constant) and its quantisation (the axis moved).
  std::string copy(const std::string &source, const Perm &perm) {
    auto made = copies_.find({source, perm});
    if (made != copies_.end()) return made->second;
    py::dict from = g_.record(source);
    const std::string name = g_.fresh_name(source + suffix_(perm));
    py::dict attrs(from);
    g_.add_node(name, attrs);
    py::dict record = g_.record(name);
    if (!records::key_is(record, "op", "constant")) records::fold_to_constant(g_, name, record);
    // From the data as they stand: a node laid out in place before holds
    // its stored axis perm[i] at the position that layout gave it.
    Perm from_now = perm;
    auto laid = in_place_.find(source);
    if (laid != in_place_.end())
      for (int64_t &axis : from_now)
        axis = std::find(laid->second.begin(), laid->second.end(), axis) - laid->second.begin();
    permute_data(record, from_now, source);
    copies_.emplace(std::make_pair(source, perm), name);
    return name;
  }

  // Convolution `conv` reads its constant filter in the writer's order:
  // the filter laid out in place where only_filter_of allows, else a copy
  // (which the convolution then reads). Gives the node it reads.
  std::string lay_out(const std::string &conv, py::dict conv_record) {
    const std::string filter = conv_record["filter"].cast<std::string>();
    const Perm perm = perm_of_(conv, conv_record);
    auto done = in_place_.find(filter);
    if (done != in_place_.end() && done->second == perm) return filter;
    if (done == in_place_.end() && only_filter_of(filter, perm)) {
      permute_once(filter, perm);
      return filter;
    }
    const std::string laid = copy(filter, perm);
    read_from(conv, conv_record, filter, laid);
    return laid;
  }

  // Node `name`'s data laid out in place by `perm`, once (a node read
  // through several dequantise nodes is met more than once).
  void permute_once(const std::string &name, const Perm &perm) {
    if (in_place_.count(name)) return;
    permute_data(g_.record(name), perm, name);
    in_place_.emplace(name, perm);
  }

  // Convolution `conv` reads `to` as its filter in place of `from`.
  void read_from(const std::string &conv, py::dict conv_record, const std::string &from, const std::string &to) {
    conv_record["filter"] = to_pystr(to);
    if (references(conv_record, from) == 0 && g_.has_edge(from, conv)) g_.remove_edge(from, conv);
    g_.add_edge(to, conv);
  }

  const Perm perm_of(const std::string &conv, const py::dict &record) const { return perm_of_(conv, record); }

 private:
  OpGraph &g_;
  const GraphOutputs &outputs_;
  PermOf perm_of_;
  Suffix suffix_;
  std::map<std::pair<std::string, Perm>, std::string> copies_;  // node and layout -> its laid-out copy
  std::map<std::string, Perm> in_place_;                        // filters laid out in place, and how
};

}  // namespace kestrava::filters
