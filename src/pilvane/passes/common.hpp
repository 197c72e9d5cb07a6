// What the clean-up passes share: record helpers and the activation-input
// keys through which the layout passes insert, remove and redirect nodes.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../handler_steps.hpp"
#include "../importer.hpp"
#include "kestrava/pyhelpers.hpp"
#include "kestrava/record_ops.hpp"

namespace kestrava::pilvane {
// A C-contiguous copy of `value` with its axes permuted (numpy's transpose).
py::object transpose_copy(const py::handle &value, const std::vector<int64_t> &perm);
}  // namespace kestrava::pilvane

namespace kestrava::pilvane::passes {

using records::key_is;
using steps::copy_list;
using steps::int_list;
using steps::int_vector;
using steps::pystr;

// The keys that name one activation input.
inline constexpr const char *kActivationKeys[] = {"x", "y", "input"};

// Whether record[key] is the text `name`.
inline bool names(const py::dict &record, const char *key, const std::string &name) {
  if (!record.contains(key)) return false;
  py::object v = record[key];
  return PyUnicode_Check(v.ptr()) && v.cast<std::string>() == name;
}

// The text under a key (KeyError when missing; TypeError when not text).
inline std::string text_of(const py::dict &record, const char *key) { return record[key].cast<std::string>(); }

// A list permuted: entry i of the result is entry perm[i] of `v`.
inline std::vector<int64_t> permuted(const std::vector<int64_t> &v, const std::vector<int64_t> &perm) {
  std::vector<int64_t> out;
  for (int64_t p : perm) {
    if (p < 0 || static_cast<size_t>(p) >= v.size())
      raise_index_error("permutation entry " + std::to_string(p) + " is out of range for " +
                        std::to_string(v.size()) + " entries");
    out.push_back(v[static_cast<size_t>(p)]);
  }
  return out;
}

// numpy.transpose(value, perm) as a new array.
inline py::object transposed(const py::handle &value, const std::vector<int64_t> &perm) {
  return transpose_copy(value, perm);  // transpose_copy.cpp
}

}  // namespace kestrava::pilvane::passes

namespace kestrava::pilvane::passes {

// Keys of a record that hold a node's own data rather than names of other
// nodes; renaming and redirecting never touch them.
inline bool is_own_key(const std::string &key) {
  return key == "op" || key == "format" || key == "datatype" || key == "mode" || key == records::kChosenLayout;
}

// Points every key of `record` that names `from` (a text value, or an entry
// of a list of texts) at `to`; returns how many were changed. With
// `activation_only`, only x, y, input and the entries of values.
inline int redirect(py::dict record, const std::string &from, const std::string &to, bool activation_only = false) {
  int changed = 0;
  py::str target = pystr(to);
  for (auto item : record) {
    std::string key = py::str(item.first).cast<std::string>();
    if (is_own_key(key)) continue;
    bool activation = key == "x" || key == "y" || key == "input" || key == "values";
    if (activation_only && !activation) continue;
    PyObject *v = item.second.ptr();
    if (PyUnicode_Check(v)) {
      if (py::reinterpret_borrow<py::str>(v).cast<std::string>() == from) {
        record[item.first] = target;
        ++changed;
      }
    } else if (PyList_Check(v)) {
      Py_ssize_t n = PyList_GET_SIZE(v);
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *e = PyList_GET_ITEM(v, i);
        if (PyUnicode_Check(e) && py::reinterpret_borrow<py::str>(e).cast<std::string>() == from) {
          PyList_SetItem(v, i, target.inc_ref().ptr());
          ++changed;
        }
      }
    }
  }
  return changed;
}

// Whether any key of `record` still names `name`.
inline bool still_names(const py::dict &record, const std::string &name) {
  for (auto item : record) {
    std::string key = py::str(item.first).cast<std::string>();
    if (is_own_key(key)) continue;
    PyObject *v = item.second.ptr();
    if (PyUnicode_Check(v) && py::reinterpret_borrow<py::str>(v).cast<std::string>() == name) return true;
    if (PyList_Check(v))
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
        PyObject *e = PyList_GET_ITEM(v, i);
        if (PyUnicode_Check(e) && py::reinterpret_borrow<py::str>(e).cast<std::string>() == name) return true;
      }
  }
  return false;
}

// Whether a Python list of names holds `name`.
inline bool list_holds(const py::list &list, const std::string &name) {
  for (py::handle e : list)
    if (PyUnicode_Check(e.ptr()) && e.cast<std::string>() == name) return true;
  return false;
}

}  // namespace kestrava::pilvane::passes

namespace kestrava::pilvane::passes {

// del record[key]; KeyError when the key is missing.
inline void del_key(py::dict record, const char *key) {
  if (PyDict_DelItemString(record.ptr(), key) < 0) throw py::error_already_set();
}

}  // namespace kestrava::pilvane::passes

namespace kestrava::pilvane {
using steps::copy_list;
using steps::int_list;
using steps::int_vector;
using steps::pystr;
}  // namespace kestrava::pilvane
