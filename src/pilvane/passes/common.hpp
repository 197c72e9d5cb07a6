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
  return steps::numpy().attr("ascontiguousarray")(steps::numpy().attr("transpose")(value, int_list(perm)));
}

}  // namespace kestrava::pilvane::passes
