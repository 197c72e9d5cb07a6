// The operation table: NNEF operation name -> handler. Each handler family
// fills it from its own file through a HandlerFamily object (importer.hpp),
// so the table is the union of the families; a name missing here goes to
// import_unknown.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "importer.hpp"

namespace kestrava::dulmark {

namespace {

std::unordered_map<std::string, OpHandler> &table() {
  static auto *t = new std::unordered_map<std::string, OpHandler>();
  return *t;
}

std::vector<std::string> &duplicates() {
  static auto *d = new std::vector<std::string>();
  return *d;
}

std::vector<FamilyBinder> &binders() {
  static auto *b = new std::vector<FamilyBinder>();
  return *b;
}

}  // namespace

HandlerFamily::HandlerFamily(std::initializer_list<HandlerEntry> entries) {
  for (const HandlerEntry &e : entries) {
    // Two families claiming one operation is a build mistake: the module
    // refuses to load (module.cpp).
    if (!table().emplace(e.name, e.fn).second) duplicates().push_back(e.name);
  }
}

FamilyBindings::FamilyBindings(FamilyBinder binder) { binders().push_back(binder); }

OpHandler find_handler(const std::string &op_name) {
  auto it = table().find(op_name);
  return it == table().end() ? nullptr : it->second;
}

std::vector<HandlerEntry> registered_handlers() {
  std::vector<HandlerEntry> out;
  for (const auto &[name, fn] : table()) out.push_back({name.c_str(), fn});
  std::sort(out.begin(), out.end(), [](const HandlerEntry &a, const HandlerEntry &b) {
    return std::string_view(a.name) < std::string_view(b.name);
  });
  return out;
}

const std::vector<FamilyBinder> &registered_binders() { return binders(); }

const std::vector<std::string> &duplicate_handlers() { return duplicates(); }

}  // namespace kestrava::dulmark
