// The one rule for every name the converter makes.
//
// A name the converter makes is fresh: never the name of a node the graph
// holds, nor of a node or tensor the model uses, nor one the rule gave
// before. Each importer (and the bxn reader) holds every name its model uses
// before it adds any node of its own, so a name the model uses later in its
// graph can never meet one the converter made earlier. The given spelling is
// kept when it is free, so files of ordinary models keep their names; else a
// counter is put after it: base_1, base_2, ... the first that is free.
//
// Each graph keeps its own rule (OpGraph::fresh_name, OpGraph::hold_name);
// OpGraph::add_node refuses a name the graph already holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "kestrava/growing_table.hpp"

#define KESTRAVA_NAMES_API __attribute__((visibility("default")))

namespace kestrava {

class KESTRAVA_NAMES_API NameRule {
 public:
  // A name the model uses (or a name given): never given as fresh.
  void hold(const std::string &name) { held_.try_emplace(name); }
  bool held(const std::string &name) const { return held_.contains(name); }

  // `base` when it is free, else base_1, base_2, ... the first free name;
  // `taken` says whether the graph holds a name. The name given is held.
  std::string fresh(const std::string &base, const std::function<bool(const std::string &)> &taken);

  void clear() {
    held_.clear();
    next_.clear();
  }
  // Forgets up to `count` names; whether any are left (see OpGraph::let_go).
  bool forget_some(size_t count) {
    const size_t from_held = held_.size() < count ? held_.size() : count;
    held_.erase_some(from_held);
    next_.erase_some(count - from_held);
    return !held_.empty() || !next_.empty();
  }

 private:
  GrowingTable<std::unordered_set<std::string>> held_;
  // For each base that was not free: the counter its next try starts at, so
  // that many names made from one base cost no more than one each.
  GrowingTable<std::unordered_map<std::string, uint64_t>> next_;
};

}  // namespace kestrava
