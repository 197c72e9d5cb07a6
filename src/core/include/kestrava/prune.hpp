// Output pruning shared by the importers: keeps the named outputs and every
// node from which one of them can be reached along edges, and removes the
// rest together with their edges.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "kestrava/opgraph.hpp"

namespace kestrava {

// Names that are no node of the graph are ignored; `output_names` is only
// read. The remaining nodes keep their records, their order and their edges.
void prune_graph(OpGraph &graph, const std::vector<std::string> &output_names);

// The same, with the output names as any Python iterable of str (entries that
// are not text can name no node and are ignored). Inline: pybind11 types keep
// a function out of the shared library's exported symbols.
inline void prune_graph(OpGraph &graph, const pybind11::handle &output_names) {
  std::vector<std::string> names;
  for (pybind11::handle item : output_names)
    if (PyUnicode_Check(item.ptr())) names.push_back(item.cast<std::string>());
  prune_graph(graph, names);
}

// Cuts the graph at the given inputs: removes every node from which one of
// them can be reached along edges, except the nodes that a remaining node
// reads along a path that passes no input (a constant used both before and
// after the cut, say). The inputs themselves stay, with their in-edges.
// Names that are no node of the graph are ignored.
KESTRAVA_API void cut_above_inputs(OpGraph &graph, const std::vector<std::string> &input_names);

}  // namespace kestrava
