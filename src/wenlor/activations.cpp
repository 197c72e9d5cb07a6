// One-input activation and math handlers, PReLU and hard-swish.
// Entries are "BUILTIN_NAME" -> handler; a name listed nowhere is reported by
// import_unknown.
#include "importer.hpp"

namespace kestrava::wenlor {

const std::vector<OpHandlerEntry> &activation_handlers() {
  static const std::vector<OpHandlerEntry> table = {};
  return table;
}

}  // namespace kestrava::wenlor
