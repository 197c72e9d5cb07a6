// The handler table: IR op name -> handler, filled by the handler families'
// registration objects when the module loads. A name missing here goes to
// import_unknown.
#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>

#include "importer.hpp"

namespace kestrava::corvish {

namespace {

// Function-local statics: registration objects of other files may run first.
std::map<std::string, Handler> &handler_table() {
  static auto *t = new std::map<std::string, Handler>();
  return *t;
}
std::map<std::string, GenericHandler> &generic_table() {
  static auto *t = new std::map<std::string, GenericHandler>();
  return *t;
}

void check_new(const std::string &name) {
  if (handler_table().count(name) || generic_table().count(name) || name == "unknown")
    throw std::logic_error("corvish: handler import_" + name + " is registered twice");
}

}  // namespace

HandlerFamily::HandlerFamily(std::initializer_list<HandlerEntry> entries) {
  for (const auto &e : entries) {
    check_new(e.op);
    handler_table().emplace(e.op, e.fn);
  }
}

GenericFamily::GenericFamily(std::initializer_list<GenericEntry> entries) {
  for (const auto &e : entries) {
    check_new(e.name);
    generic_table().emplace(e.name, e.fn);
  }
}

Handler find_handler(const std::string &op) {
  auto it = handler_table().find(op);
  return it == handler_table().end() ? nullptr : it->second;
}

GenericHandler find_generic(const std::string &name) {
  auto it = generic_table().find(name);
  return it == generic_table().end() ? nullptr : it->second;
}

std::vector<HandlerEntry> all_handlers() {
  std::vector<HandlerEntry> out;
  for (const auto &kv : handler_table()) out.push_back({kv.first.c_str(), kv.second});
  return out;
}

std::vector<GenericEntry> all_generics() {
  std::vector<GenericEntry> out;
  for (const auto &kv : generic_table()) out.push_back({kv.first.c_str(), kv.second});
  return out;
}

bool is_reserved_name(const std::string &op) {
  return op == "unary" || op == "binary" || op == "reduce" || op == "unknown" || generic_table().count(op) != 0;
}

}  // namespace kestrava::corvish
