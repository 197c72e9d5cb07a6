// The rule every clean-up pass of every importer reads: a graph output is
// never folded, permuted or dropped by a pass.
//
// A graph output is a value the converted file gives under its name, in the
// model's own order and shape (or the order the importer chose and marked
// with records::kChosenLayout). A pass may change what computes it, but the
// node under that name stays, with its values as the model gives them: it is
// not folded into its reader (a pad into a convolution, a transpose into its
// neighbour), its data are not laid out anew for a reader (a convolution's
// filter, a constant made NHWC), and it is not removed as unread or isolated.
// Where a reader needs the value otherwise, it reads a copy or a node of its
// own. Inline: pybind11 types keep a function out of the shared library's
// exported symbols.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>
#include <unordered_set>

namespace kestrava {

class GraphOutputs {
 public:
  GraphOutputs() = default;
  // The names of `names` (any Python iterable; entries that are not text
  // name no node and are passed over), read once: a pass that renames an
  // output afterwards tells the set (add).
  explicit GraphOutputs(const pybind11::handle &names) {
    for (pybind11::handle n : names)
      if (PyUnicode_Check(n.ptr())) names_.insert(n.cast<std::string>());
  }

  // Whether node `name` is a graph output: no pass folds it into another
  // node, lays its data out anew or removes it.
  bool fixed(const std::string &name) const { return names_.count(name) > 0; }

  // A node that now gives an output under its name (a producer taking over a
  // removed node's output name).
  void add(const std::string &name) { names_.insert(name); }

  const std::unordered_set<std::string> &names() const { return names_; }

 private:
  std::unordered_set<std::string> names_;
};

}  // namespace kestrava
