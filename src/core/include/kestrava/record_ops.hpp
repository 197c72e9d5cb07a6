// Small node-record operations the importers' clean-up passes share.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

#include "kestrava/opgraph.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava::records {

namespace py = pybind11;

// The key that marks a graph input or output whose values the converted
// model takes or gives in an order the converter chose, not the model's own:
// "nhwc", the model's NCHW value with its channels moved last. A node
// without it keeps the model's order (and shape) as the model declares it.
// The importers set it; what reports the order of each input and output
// reads it, whatever path the graph took to the writer.
inline constexpr const char *kChosenLayout = "chosen_layout";

// record[key] == text (Python equality); KeyError when the key is missing.
inline bool key_is(const py::dict &record, const char *key, const char *text) {
  py::object v = record[py::str(key)];
  return v.equal(py::str(text));
}

// Removes every key of the record that is not listed.
inline void keep_only(py::dict record, std::initializer_list<const char *> keep) {
  py::list keys(record.attr("keys")());
  for (py::handle k : keys) {
    bool kept = false;
    if (PyUnicode_Check(k.ptr())) {
      std::string s = k.cast<std::string>();
      for (const char *name : keep) kept = kept || s == name;
    }
    if (!kept && PyDict_DelItem(record.ptr(), k.ptr()) < 0) throw py::error_already_set();
  }
}

// A node whose value was computed at import time becomes a plain constant:
// op "constant", only its value, type, shape, layout and quantisation keys,
// and no in-edges. Consumers and out-edges stay.
inline void fold_to_constant(OpGraph &g, const std::string &name, py::dict record) {
  record["op"] = "constant";
  keep_only(record, {"op", "datatype", "np_tensor", "output_shape", "quant_scale", "zero_point", "quant_axis",
                     "format", kChosenLayout});
  for (const std::string &producer : g.predecessors(name)) g.remove_edge(producer, name);
}

// Every node that holds a computed value (`np_tensor`) and is not yet a
// constant becomes one (fold_to_constant).
inline void fold_values_to_constants(OpGraph &g) {
  for (const std::string &name : g.node_names()) {
    let_signals_in();
    py::dict record = g.record(name);
    if (key_is(record, "op", "constant")) continue;
    if (!record.contains("np_tensor")) continue;
    fold_to_constant(g, name, record);
  }
}

// A node becomes a graph input: op "external", only its type, shape,
// quantisation and layout keys, and no in-edges.
inline void make_external(OpGraph &g, const std::string &name, py::dict record) {
  record["op"] = "external";
  keep_only(record, {"op", "datatype", "output_shape", "quant_scale", "zero_point", "quant_axis", "format",
                     kChosenLayout});
  for (const std::string &producer : g.predecessors(name)) g.remove_edge(producer, name);
}

// Every entry of `names` (any Python iterable) is a str naming a node of the graph.
inline bool all_in_graph(const OpGraph &g, const py::handle &names) {
  for (py::handle n : names)
    if (!PyUnicode_Check(n.ptr()) || !g.has_node(n.cast<std::string>())) return false;
  return true;
}

// The subgraph boundary: each named node (str entries of `names`, read from a
// copy so the list may be rebound meanwhile) becomes a graph input unless it
// is one already.
inline void make_inputs_external(OpGraph &g, const py::handle &names) {
  PyObject *copy = PySequence_List(names.ptr());
  if (!copy) throw py::error_already_set();
  for (py::handle n : py::reinterpret_steal<py::list>(copy)) {
    std::string name = n.cast<std::string>();
    py::dict record = g.record(name);
    if (key_is(record, "op", "external")) continue;
    make_external(g, name, record);
  }
}

}  // namespace kestrava::records
