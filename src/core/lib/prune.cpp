#include "kestrava/prune.hpp"

#include <unordered_set>

#include "kestrava/pyhelpers.hpp"

namespace kestrava {

namespace {

// Walks backwards along edges from `to_explore`; a producer not reached
// before is added to `reached` and walked on from when admit(producer) holds.
template <class Admit>
void walk_back(const OpGraph &graph, std::vector<std::string> to_explore, std::unordered_set<std::string> &reached,
               Admit admit) {
  while (!to_explore.empty()) {
    let_signals_in();
    std::string name = std::move(to_explore.back());
    to_explore.pop_back();
    for (auto &producer : graph.predecessors(name))
      if (admit(producer) && reached.insert(producer).second) to_explore.push_back(std::move(producer));
  }
}

bool any_node(const std::string &) { return true; }

}  // namespace

void prune_graph(OpGraph &graph, const std::vector<std::string> &output_names) {
  // Every node reached backwards from the outputs is kept.
  std::unordered_set<std::string> explored;
  explored.reserve(graph.number_of_nodes());  // (no rehash of a million names, where no handler runs)
  std::vector<std::string> start;
  for (const auto &name : output_names)
    if (graph.has_node(name) && explored.insert(name).second) start.push_back(name);
  walk_back(graph, std::move(start), explored, any_node);
  std::vector<std::string> remove_nodes;
  for (auto &name : graph.node_names()) {
    let_signals_in();
    if (!explored.count(name)) remove_nodes.push_back(std::move(name));
  }
  let_go_of(explored);  // (a million names freed at once: 0.15 s)
  graph.remove_nodes_from(remove_nodes);
}

void cut_above_inputs(OpGraph &graph, const std::vector<std::string> &input_names) {
  const std::unordered_set<std::string> inputs(input_names.begin(), input_names.end());
  // Everything upstream of an input...
  std::unordered_set<std::string> upstream;
  std::vector<std::string> start;
  for (const auto &name : input_names)
    if (graph.has_node(name)) start.push_back(name);
  walk_back(graph, std::move(start), upstream, any_node);
  for (const auto &name : input_names) upstream.erase(name);
  // ...except what a node that stays still reads without passing an input.
  std::unordered_set<std::string> still_read;
  start.clear();
  for (auto &name : graph.node_names()) {
    let_signals_in();
    if (!upstream.count(name) && !inputs.count(name)) start.push_back(std::move(name));
  }
  walk_back(graph, std::move(start), still_read, [&](const std::string &n) { return upstream.count(n) > 0; });
  std::vector<std::string> remove_nodes;
  for (auto &name : graph.node_names()) {
    let_signals_in();
    if (upstream.count(name) && !still_read.count(name)) remove_nodes.push_back(std::move(name));
  }
  let_go_of(upstream);
  let_go_of(still_read);
  graph.remove_nodes_from(remove_nodes);
}

}  // namespace kestrava
