// The operator table: builtin operator name -> handler, built once from the
// handler families. A name missing here goes to import_unknown.
#include <string>
#include <unordered_map>

#include "importer.hpp"

namespace kestrava::wenlor {

namespace {

std::unordered_map<std::string, OpHandler> build_table() {
  std::unordered_map<std::string, OpHandler> table;
  for (const auto *family : {&conv_pool_handlers(), &arithmetic_handlers(), &activation_handlers(), &shape_handlers(),
                             &unsupported_handlers()})
    for (const OpHandlerEntry &e : *family) table.emplace(e.name, e.fn);
  return table;
}

}  // namespace

OpHandler find_handler(const std::string &builtin_name) {
  static const std::unordered_map<std::string, OpHandler> table = build_table();
  auto it = table.find(builtin_name);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace kestrava::wenlor
