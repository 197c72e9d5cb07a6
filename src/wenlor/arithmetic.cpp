// Add, subtract, multiply, divide, quantise, dequantise and cast handlers.
// Entries are "BUILTIN_NAME" -> handler; a name listed nowhere is reported by
// import_unknown.
#include "importer.hpp"

namespace kestrava::wenlor {

const std::vector<OpHandlerEntry> &arithmetic_handlers() {
  static const std::vector<OpHandlerEntry> table = {};
  return table;
}

}  // namespace kestrava::wenlor
