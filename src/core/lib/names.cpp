/*
 * Picks a name that is neither held nor taken, and holds it so that a later call cannot give it
 * out again.
 */
#include "kestrava/names.hpp"

namespace kestrava {

std::string NameRule::fresh(const std::string &base, const std::function<bool(const std::string &)> &taken) {
  auto free = [&](const std::string &n) { return !held(n) && !taken(n); };
  std::string name = base;
  if (!free(name)) {
    // The counter for a base outlives the call: after "x_1", the next clash on "x" tries "x_2".
    uint64_t &k = next_.try_emplace(base, 1).first->second;
    do name = base + "_" + std::to_string(k++);
    while (!free(name));
  }
  held_.try_emplace(name);
  return name;
}

}  // namespace kestrava
