// Operations that have no bxn layer of their own but an exact form in layers
// that exist: a negation is a multiplication by -1, a sum of several inputs a
// chain of additions. The importers that meet "neg" and "add_n" nodes run
// spell_out_neg_add_n once their graph is complete; the MMdnn AddN handler
// builds its chain with add_sum_chain directly. Inline: pybind11 types keep a
// function out of the shared library's exported symbols.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "kestrava/opgraph.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava::rewrites {

namespace py = pybind11;

// The keys that describe a node's result rather than its computation, copied
// from an operation node onto the nodes that spell it out.
inline py::dict result_keys(const py::dict &record) {
  py::dict out;
  for (const char *key : {"datatype", "format"})
    if (record.contains(key)) out[key] = record[key];
  return out;
}

// values[0] + values[1] + ... as a chain of "add" nodes, each of shape
// `shape` (a copy per node) and carrying `extra`: (((a + b) + c) + ...). The
// last addition is the node `name` (its record rewritten when it exists, so
// its consumers keep reading it); the others get fresh names made from
// `name` + "_add1", "_add2" ... Needs two values or more.
inline void add_sum_chain(OpGraph &g, const std::string &name, const std::vector<std::string> &values,
                          const py::handle &shape, const py::dict &extra = py::dict()) {
  std::string sum = values.at(0);
  for (size_t i = 1; i < values.size(); ++i) {
    const std::string out = i + 1 == values.size() ? name : g.fresh_name(name + "_add" + std::to_string(i));
    py::dict attrs;
    attrs["op"] = "add";
    attrs["x"] = to_pystr(sum);
    attrs["y"] = to_pystr(values[i]);
    for (auto kv : extra) attrs[kv.first] = kv.second;
    attrs["output_shape"] = copy_list(shape);
    // (The last is the node `name`: an add_n rewritten in place keeps it.)
    if (out == name)
      g.merge_node(out, attrs);
    else
      g.add_node(out, attrs);
    g.add_edge(sum, out);
    g.add_edge(values[i], out);
    sum = out;
  }
}

namespace detail {

[[noreturn]] inline void refuse(const std::string &name, const char *op, const std::string &why) {
  raise_value_error("node " + quoted_name(name) + " (" + op + ") cannot be written: " + why);
}

inline bool quantised(const py::dict &record) {
  return record.contains("quant_scale") || record.contains("zero_point");
}

// The -1 that a "neg" node multiplies by, in the node's element type (float32
// when it records none).
inline py::object minus_one(const std::string &name, const py::dict &record) {
  py::module_ np = py::module_::import("numpy");
  py::object dtype = np.attr("dtype")(record.contains("datatype") ? py::object(record["datatype"]) : py::str("float32"));
  std::string kind = py::str(dtype.attr("kind")).cast<std::string>();
  if (quantised(record) || (kind != "f" && kind != "i"))
    refuse(name, "neg", "the negation of " + py::str(dtype).cast<std::string>() +
                            (quantised(record) ? " quantised" : "") + " values has no exact bxn form");
  py::list one;
  one.append(py::int_(-1));
  return np.attr("array")(one, py::arg("dtype") = dtype);
}

// x * -1, the -1 a one-element constant of its own; the node keeps its name,
// place, result keys and consumers.
inline void spell_out_neg(OpGraph &g, const std::string &name, py::dict record) {
  if (!record.contains("x")) raise_key_error(std::string_view("x"));
  py::object value = minus_one(name, record);
  const std::string constant = g.fresh_name(name + "_minus_one");
  py::dict c;
  c["op"] = "constant";
  if (record.contains("datatype")) c["datatype"] = record["datatype"];
  c["np_tensor"] = value;
  c["output_shape"] = int_list({1});
  g.add_node(constant, c);
  record["op"] = "mul";
  record["y"] = to_pystr(constant);
  g.add_edge(constant, name);
}

// The listed operands of an add_n node, as text.
inline std::vector<std::string> operands(const std::string &name, const py::dict &record) {
  std::vector<std::string> out;
  for (py::handle v : record["values"]) {
    if (!PyUnicode_Check(v.ptr())) refuse(name, "add_n", "an operand is not a node name");
    out.push_back(v.cast<std::string>());
  }
  return out;
}

inline void spell_out_add_n(OpGraph &g, const std::string &name, py::dict record) {
  std::vector<std::string> values = operands(name, record);
  if (values.empty()) refuse(name, "add_n", "it sums no operand");
  if (quantised(record)) refuse(name, "add_n", "a quantised sum of several inputs has no exact bxn form");
  py::object shape = record["output_shape"];
  for (const char *key : {"values", "x"})
    if (record.contains(key)) PyDict_DelItemString(record.ptr(), key);
  for (const std::string &producer : g.predecessors(name)) g.remove_edge(producer, name);
  if (values.size() == 1) {
    // One operand: the sum is that operand, passed on unchanged.
    record["op"] = "reshape";
    record["input"] = to_pystr(values[0]);
    record["shape"] = copy_list(shape);
    g.add_edge(values[0], name);
    return;
  }
  add_sum_chain(g, name, values, shape, result_keys(record));
}

}  // namespace detail

// Every "neg" node becomes a multiplication by -1, every "add_n" node a chain
// of additions (one operand: a reshape to its own shape). Exact in every
// element type that they accept; a quantised one, or an add_n without
// operands, ends in a ValueError naming the node.
inline void spell_out_neg_add_n(OpGraph &g) {
  for (const std::string &name : g.node_names()) {
    let_signals_in();
    py::handle found = g.find_record(name);
    if (!found) continue;
    py::dict record = py::reinterpret_borrow<py::dict>(found);
    PyObject *op = PyDict_GetItemString(record.ptr(), "op");
    if (!op || !PyUnicode_Check(op)) continue;
    const std::string kind = py::handle(op).cast<std::string>();
    if (kind == "neg")
      detail::spell_out_neg(g, name, record);
    else if (kind == "add_n")
      detail::spell_out_add_n(g, name, record);
  }
}

}  // namespace kestrava::rewrites
