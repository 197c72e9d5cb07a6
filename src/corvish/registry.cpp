// The handler table: IR op name -> handler, filled by the handler families'
// registration objects when the module loads (kestrava/registry.hpp). A name
// missing here goes to import_unknown.
#include <string>

#include "declared_reads.hpp"
#include "importer.hpp"

namespace kestrava::corvish {

namespace {

using Handlers = Registry<HandlerEntry>;
using Generics = Registry<GenericEntry>;

}  // namespace

void seal_handler_table() {
  // Handlers, generic handlers and import_unknown share the importer's
  // method names.
  std::vector<Registered> all = {{"unknown", "the importer's own import_unknown", {}}};
  for (auto *table : {Handlers::registered, Generics::registered})
    for (Registered &r : table()) all.push_back(std::move(r));
  refuse_duplicates("MMdnn", all);
  Handlers::index();
  Generics::index();
}

Handler find_handler(const std::string &op) {
  const HandlerEntry *e = Handlers::find(op);
  return e ? e->fn.fn : nullptr;
}

GenericHandler find_generic(const std::string &name) {
  const GenericEntry *e = Generics::find(name);
  return e ? e->fn.fn : nullptr;
}

std::vector<HandlerEntry> all_handlers() {
  std::vector<HandlerEntry> out;
  for (const auto *n : Handlers::sorted()) out.push_back(n->entry);
  return out;
}

std::vector<GenericEntry> all_generics() {
  std::vector<GenericEntry> out;
  for (const auto *n : Generics::sorted()) out.push_back(n->entry);
  return out;
}

bool is_reserved_name(const std::string &op) {
  return op == "unary" || op == "binary" || op == "reduce" || op == "unknown" || Generics::has(op);
}

py::list operator_table() {
  py::list out;
  for (const auto *n : Handlers::sorted()) {
    py::dict d;
    d["name"] = n->entry.name;
    d["place"] = n->place;
    d["handler"] = n->entry.fn.name;
    d["versions"] = "";
    d["reads"] = reads_text(n->entry.name);
    d["refuses"] = n->entry.refuses ? n->entry.refuses : "";
    out.append(d);
  }
  return out;
}

}  // namespace kestrava::corvish
