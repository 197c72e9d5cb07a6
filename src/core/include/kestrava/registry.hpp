// How a handler is registered: one way for every importer and the bxn reader.
//
// Each module keeps one table from operator name to the entry of its handler.
// An entry is a struct of named fields (written with designated initializers,
// never by position): the operator's name, its handler, what the handler
// reads of a node and the quantisation rules the node is held to, and, for a
// format whose operators have versions, the versions the handler computes.
// A handler family registers its entries with one object at namespace scope,
// at the end of the file named after what it handles:
//
//   const Registration<OpEntry> activations{
//       {.name = "Relu", .fn = HANDLER(import_Relu), .reads = {...}},
//       {.name = "Softmax", .fn = HANDLER(import_Softmax<false>), .reads = {...}, .versions = {.since = 13}},
//   };
//
// Registration objects only note their entries while the module loads: an
// exception thrown by a static initializer would end the process. The
// module's init function then seals the table (Registry::seal), which refuses
// a name registered twice (for versions that overlap, where the format has
// versions), and ranges of one name with a gap between them, with an
// ImportError naming both places: the module does not load.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrava/opgraph.hpp"

namespace kestrava {

// The versions of an operator an entry computes: [since, before), 0 leaving
// an end open. What a version counts is the format's (an ONNX operator set,
// a TensorFlow Lite operator version).
struct Versions {
  int64_t since = 0;
  int64_t before = 0;
  bool holds(int64_t v) const { return (since == 0 || v >= since) && (before == 0 || v < before); }
  bool overlaps(const Versions &o) const {
    return (before == 0 || o.since < before) && (o.before == 0 || since < o.before);
  }
};

// "sets 13 on", "sets 1 to 12", "every set": versions as a message or the
// operator listing says them, `unit` naming what a version is ("set").
KESTRAVA_API std::string versions_text(const Versions &v, std::string_view unit);

// A handler with its name as the sources spell it, for the operator listing.
template <class Fn>
struct Named {
  Fn fn = nullptr;
  const char *name = "";
  Named() = default;
  Named(Fn f, const char *n) : fn(f), name(n) {}
};
// HANDLER(import_Relu), HANDLER(import_one_input<kAbs, fold_abs, false>).
#define HANDLER(...) {__VA_ARGS__, #__VA_ARGS__}

// One registered entry as the check and the listing see it.
struct Registered {
  std::string name;
  std::string place;  // "src/pilvane/activations.cpp:166, entry 3"
  Versions versions;
};

// Refuses with an ImportError the first name registered twice for versions
// that overlap, naming both places: "ONNX operator Relu is registered twice:
// at <place> and at <place>; each name has one handler (per version range)".
KESTRAVA_API void refuse_duplicates(std::string_view format, const std::vector<Registered> &entries);

// Refuses with an ImportError the first name whose version ranges leave a
// gap between two of them (sets 1 to 5 and 7 on: set 6 would have no
// handler): the ranges of one name are adjacent, as ONNX Runtime's kernel
// registrations are. Before the first range, versions are refused as the
// format refuses them.
KESTRAVA_API void refuse_gaps(std::string_view format, const std::vector<Registered> &entries);

// "src/pilvane/activations.cpp" from the path the compiler was given.
KESTRAVA_API std::string source_path(const char *file);

template <class Entry>
class Registry;

// The object at namespace scope that registers a family's entries.
template <class Entry>
struct Registration {
  Registration(std::initializer_list<Entry> entries, const char *file = __builtin_FILE(),
               unsigned line = __builtin_LINE()) {
    Registry<Entry>::note(entries, file, line);
  }
};

template <class Entry>
class Registry {
 public:
  struct Noted {
    Entry entry;
    std::string place;
  };

  static void note(std::initializer_list<Entry> entries, const char *file, unsigned line) {
    size_t k = 0;
    for (const Entry &e : entries)
      noted().push_back({e, source_path(file) + ":" + std::to_string(line) + ", entry " + std::to_string(++k)});
  }

  // Makes the table from every registered entry; ImportError for a name
  // registered twice. Called once, from the module's init function.
  static void seal(std::string_view format) {
    const std::vector<Registered> all = registered();
    refuse_duplicates(format, all);
    refuse_gaps(format, all);
    index();
  }
  // Every entry noted, as the check sees it (for a module whose names are
  // shared by two tables, which it checks together before index()).
  static std::vector<Registered> registered() {
    std::vector<Registered> all;
    all.reserve(noted().size());
    for (const Noted &n : noted()) all.push_back({n.entry.name, n.place, versions_of(n.entry)});
    return all;
  }
  static void index() {
    auto &t = table();
    t.clear();
    for (const Noted &n : noted()) t[n.entry.name].push_back(&n);
  }

  // The entries of `name` (one per version range), or none.
  static const std::vector<const Noted *> &entries(std::string_view name) {
    static const std::vector<const Noted *> none;
    auto it = table().find(std::string(name));
    return it == table().end() ? none : it->second;
  }
  // The entry of `name` for version `v` (0: the only one), or nullptr.
  static const Entry *find(std::string_view name, int64_t v = 0) {
    for (const Noted *n : entries(name))
      if (v == 0 || versions_of(n->entry).holds(v)) return &n->entry;
    return nullptr;
  }
  static bool has(std::string_view name) { return !entries(name).empty(); }
  // Every entry, sorted by name and then by versions.
  static std::vector<const Noted *> sorted() {
    std::vector<const Noted *> out;
    for (const Noted &n : noted()) out.push_back(&n);
    std::stable_sort(out.begin(), out.end(), [](const Noted *a, const Noted *b) {
      const int c = std::string_view(a->entry.name).compare(b->entry.name);
      return c != 0 ? c < 0 : versions_of(a->entry).since < versions_of(b->entry).since;
    });
    return out;
  }

  static Versions versions_of(const Entry &e) {
    if constexpr (requires { e.versions; })
      return e.versions;
    else
      return {};
  }

 private:
  static std::vector<Noted> &noted() {
    static auto *v = new std::vector<Noted>();  // filled before main, never freed
    return *v;
  }
  static std::unordered_map<std::string, std::vector<const Noted *>> &table() {
    static auto *t = new std::unordered_map<std::string, std::vector<const Noted *>>();
    return *t;
  }
};

}  // namespace kestrava
