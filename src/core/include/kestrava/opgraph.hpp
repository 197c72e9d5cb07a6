// OpGraph: the one in-memory model graph shared by importers, the writer and
// the reader. Node names are kept in insertion order; each node owns one
// record (a Python dict, shared live with Python callers) and ordered lists
// of its successors and predecessors. Lookups by name are hashed.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrava/growing_table.hpp"
#include "kestrava/names.hpp"

// Symbols of the shared core library stay visible to the modules that link
// it, although they use pybind11 types (whose namespace is hidden).
#define KESTRAVA_API __attribute__((visibility("default")))

namespace kestrava {

namespace py = pybind11;

// Python holds OpGraph objects through std::shared_ptr<OpGraph>: C++ code that
// creates a graph for Python (an importer's run()) makes it with
// std::make_shared and returns the shared_ptr.
class KESTRAVA_API OpGraph {
 public:
  OpGraph() = default;
  OpGraph(const OpGraph &) = delete;
  OpGraph &operator=(const OpGraph &) = delete;

  // --- nodes -------------------------------------------------------------
  bool has_node(std::string_view name) const;
  size_t number_of_nodes() const { return alive_; }
  // Adds a new node (appended) with the pairs of attrs in its record and
  // returns the record. A node that add_edge made as an endpoint, which no
  // add has given a record yet, is that node: it keeps its place and edges.
  // A name another add gave is refused with a ValueError naming it: an add
  // never merges into another node.
  py::dict add_node(const std::string &name);
  py::dict add_node(const std::string &name, const py::dict &attrs);
  // NetworkX's add_node, for Python callers and for the tables of tensor
  // names an importer builds: adds the node when it is new and writes every
  // pair of attrs into its record (other keys stay, the node keeps its place
  // and edges); returns its live record either way.
  py::dict merge_node(const std::string &name);
  py::dict merge_node(const std::string &name, const py::dict &attrs);
  // The node's live record; KeyError naming the node when it is missing.
  py::dict record(std::string_view name) const;
  // Record or null handle when the node is missing (no exception).
  py::handle find_record(std::string_view name) const;
  // KeyError naming the node when it is missing.
  void remove_node(std::string_view name);
  // Missing or repeated names are skipped.
  void remove_nodes_from(const std::vector<std::string> &names);
  // Empties the graph at once, then frees what it held a piece at a time,
  // a pending signal's handler let in between the pieces (a million
  // nodes' records take most of a second to free). For the end of a
  // conversion, instead of the destructor's one stretch.
  void let_go();
  // Node names in node order.
  std::vector<std::string> node_names() const;

  // --- names (kestrava/names.hpp) ---------------------------------------
  // Notes a name the model uses, so that no name made by fresh_name is it.
  void hold_name(const std::string &name) { names_.hold(name); }
  // A name no node of the graph has, that the model does not use and that
  // was not given before: `base` when that is so, else base_1, base_2 ...
  std::string fresh_name(const std::string &base);

  // --- edges -------------------------------------------------------------
  // Creates missing endpoints (producer first); an existing edge is kept.
  void add_edge(const std::string &producer, const std::string &consumer);
  bool has_edge(std::string_view producer, std::string_view consumer) const;
  // KeyError naming the pair when there is no such edge.
  void remove_edge(std::string_view producer, std::string_view consumer);
  std::vector<std::string> successors(std::string_view name) const;
  std::vector<std::string> predecessors(std::string_view name) const;
  size_t in_degree(std::string_view name) const;
  size_t out_degree(std::string_view name) const;
  size_t number_of_edges() const { return edges_; }
  // Every edge, producer by producer in node order, each producer's
  // consumers in successor order.
  std::vector<std::pair<std::string, std::string>> edges() const;

  // --- whole-graph algorithms --------------------------------------------
  // Renames in place, pair by pair in the given order. Each old name must be
  // a node and no new name may be a node (ValueError otherwise); a pair whose
  // two names are equal changes nothing.
  void relabel(const std::vector<std::pair<std::string, std::string>> &pairs);
  // Kahn's walk: nodes ready at the start in node order, then every node that
  // becomes ready, in the order in which it became ready (successor order of
  // the node that released it). When the graph has a cycle, `complete` is set
  // to false and the returned list holds the nodes that do not depend on it.
  std::vector<std::string> topological_order(bool *complete) const;
  // Same walk, throwing ValueError("graph contains a cycle: 'a' -> 'b' ->
  // 'a'") on a cycle.
  std::vector<std::string> topological_sort() const;
  // "graph contains a cycle", with the nodes of one cycle; for a graph
  // that has one.
  std::string cycle_message() const;
  bool has_path(std::string_view source, std::string_view target) const;
  std::vector<std::string> isolates() const;
  // A copy with its own records (shallow copies of each dict), edges and
  // names held.
  void copy_into(OpGraph &other) const;

  // Changes whenever a node is added, removed or renamed; iterations over the
  // nodes check it and stop when it moved.
  uint64_t structure_version() const { return version_; }

  // Internal slot access for iteration (slot order is node order).
  size_t slot_count() const { return nodes_.size(); }
  bool slot_alive(size_t i) const { return nodes_[i].alive; }
  const std::string &slot_name(size_t i) const { return nodes_[i].name; }
  const py::object &slot_pyname(size_t i) const { return nodes_[i].pyname; }
  const py::dict &slot_record(size_t i) const { return nodes_[i].attrs; }

 private:
  struct Node {
    std::string name;
    py::object pyname;
    py::dict attrs;
    std::vector<int64_t> succ;
    std::vector<int64_t> pred;
    bool alive = true;
    bool added = false;  // made by an add (not only as an edge's endpoint)
  };

  int64_t index_of(std::string_view name) const;  // -1 when missing
  int64_t require(std::string_view name) const;   // KeyError when missing
  int64_t append_node(const std::string &name);
  void kill(int64_t idx);
  void maybe_compact();

  std::vector<Node> nodes_;
  GrowingTable<std::unordered_map<std::string, int64_t>> index_;  // (grows without a rehash of it all)
  NameRule names_;
  size_t alive_ = 0;
  size_t edges_ = 0;
  uint64_t version_ = 0;
};

}  // namespace kestrava
