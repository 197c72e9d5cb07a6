// The operator table: ONNX op_type -> handler, made once from the handler
// families that registered themselves (HandlerFamily). An op_type missing
// here goes to import_unknown.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "importer.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava::pilvane {

namespace {

struct Family {
  const char *name;
  std::vector<OpHandlerEntry> entries;
};

// Filled by the families' static objects while the module is loaded, before
// the module's init function runs.
std::vector<Family> &families() {
  static std::vector<Family> *all = new std::vector<Family>();
  return *all;
}

std::unordered_map<std::string, const OpHandlerEntry *> &table() {
  static auto *t = new std::unordered_map<std::string, const OpHandlerEntry *>();
  return *t;
}

}  // namespace

HandlerFamily::HandlerFamily(const char *family, std::vector<OpHandlerEntry> entries) {
  families().push_back({family, std::move(entries)});
}

void build_handler_table() {
  std::unordered_map<std::string, const char *> owner;
  auto &t = table();
  t.clear();
  for (const Family &f : families())
    for (const OpHandlerEntry &e : f.entries) {
      auto [it, fresh] = owner.emplace(e.name, f.name);
      if (!fresh)
        raise_assertion_error(std::string("ONNX op type ") + e.name + " has a handler in both the " + it->second +
                              " and the " + f.name + " family");
      t.emplace(e.name, &e);
    }
}

const OpHandlerEntry *find_entry(const std::string &op_type) {
  auto it = table().find(op_type);
  return it == table().end() ? nullptr : it->second;
}

OpHandler find_handler(const std::string &op_type) {
  const OpHandlerEntry *e = find_entry(op_type);
  return e ? e->fn : nullptr;
}

std::vector<std::string> handled_op_types() {
  std::vector<std::string> out;
  for (const auto &[name, entry] : table()) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kestrava::pilvane
