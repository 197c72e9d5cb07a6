#include "kestrava/prune.hpp"

#include <unordered_set>

namespace kestrava {

void prune_graph(OpGraph &graph, const std::vector<std::string> &output_names) {
  // Depth-first walk backwards from the outputs; every node reached is kept.
  std::unordered_set<std::string> explored;
  std::vector<std::string> to_explore;
  for (const auto &name : output_names)
    if (graph.has_node(name) && explored.insert(name).second) to_explore.push_back(name);
  while (!to_explore.empty()) {
    std::string name = std::move(to_explore.back());
    to_explore.pop_back();
    for (auto &producer : graph.predecessors(name))
      if (explored.insert(producer).second) to_explore.push_back(std::move(producer));
  }
  std::vector<std::string> remove_nodes;
  for (auto &name : graph.node_names())
    if (!explored.count(name)) remove_nodes.push_back(std::move(name));
  graph.remove_nodes_from(remove_nodes);
}

}  // namespace kestrava
