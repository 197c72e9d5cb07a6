// The checks every module's handler table makes when it is sealed (see
// kestrava/registry.hpp).
#include "kestrava/registry.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrava {

// The range runs from since up to but not including before; since up to 1 and before 0 leave that
// end open. With unit "set", {1, 0} gives "every set", {7, 0} "sets 7 on", {0, 7} "sets 1 to 6"
// and {6, 7} "set 6".
std::string versions_text(const Versions &v, std::string_view unit) {
  const std::string u(unit);
  if (v.since <= 1 && v.before == 0) return "every " + u;
  if (v.before == 0) return u + "s " + std::to_string(v.since) + " on";
  const int64_t first = v.since <= 1 ? 1 : v.since;
  if (first == v.before - 1) return u + " " + std::to_string(first);
  return u + "s " + std::to_string(first) + " to " + std::to_string(v.before - 1);
}

// Keeps the path from its last "src" directory on: "/a/src/core/b.cpp" gives "src/core/b.cpp"; a
// path without "/src/" comes back whole.
std::string source_path(const char *file) {
  const std::string f(file);
  const size_t at = f.rfind("/src/");
  return at == std::string::npos ? f : f.substr(at + 1);
}

void refuse_duplicates(std::string_view format, const std::vector<Registered> &entries) {
  std::unordered_map<std::string, std::vector<const Registered *>> seen;
  for (const Registered &e : entries) {
    std::vector<const Registered *> &same = seen[e.name];
    for (const Registered *earlier : same)
      if (earlier->versions.overlaps(e.versions))
        throw pybind11::import_error(std::string(format) + " operator " + e.name + " is registered twice: at " +
                                     earlier->place + " and at " + e.place +
                                     "; each operator has one handler (for each range of versions)");
    same.push_back(&e);
  }
}

void refuse_gaps(std::string_view format, const std::vector<Registered> &entries) {
  std::unordered_map<std::string, std::vector<const Registered *>> by_name;
  for (const Registered &e : entries) by_name[e.name].push_back(&e);
  for (auto &[name, same] : by_name) {
    if (same.size() < 2) continue;
    // Once sorted by since, ranges that do not overlap have their ends in order too, so comparing
    // neighbours finds each gap; overlaps must have been refused before.
    std::stable_sort(same.begin(), same.end(),
                     [](const Registered *a, const Registered *b) { return a->versions.since < b->versions.since; });
    for (size_t k = 1; k < same.size(); ++k) {
      const Registered &a = *same[k - 1], &b = *same[k];
      // An open end (before 0) leaves no gap. Ranges {1, 7} and {9, 0} are refused, with "sets 7
      // to 8" named as missing; {1, 7} and {7, 0} pass.
      if (a.versions.before != 0 && a.versions.before < b.versions.since)
        throw pybind11::import_error(
            std::string(format) + " operator " + name + " is registered for " + versions_text(a.versions, "set") +
            " at " + a.place + " and for " + versions_text(b.versions, "set") + " at " + b.place + ", which leave " +
            versions_text({a.versions.before, b.versions.since}, "set") +
            " without a handler; the ranges of one operator are adjacent");
    }
  }
}

}  // namespace kestrava
