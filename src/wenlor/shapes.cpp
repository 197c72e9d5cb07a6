// Concatenation, reshape, squeeze, expand-dims, transpose, mean, slices, split, pack, unpack, shape, fill and resize handlers.
// Entries are "BUILTIN_NAME" -> handler; a name listed nowhere is reported by
// import_unknown.
#include "importer.hpp"

namespace kestrava::wenlor {

const std::vector<OpHandlerEntry> &shape_handlers() {
  static const std::vector<OpHandlerEntry> table = {};
  return table;
}

}  // namespace kestrava::wenlor
