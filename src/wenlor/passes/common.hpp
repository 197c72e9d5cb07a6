// Small record helpers shared by the clean-up passes.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace kestrava::wenlor::passes {

namespace py = pybind11;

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
    if (!kept) PyDict_DelItem(record.ptr(), k.ptr());
  }
}

}  // namespace kestrava::wenlor::passes
