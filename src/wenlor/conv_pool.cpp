// Convolution, depthwise and transposed convolution, pooling, fully-connected, pad and space/batch handlers.
// Entries are "BUILTIN_NAME" -> handler; a name listed nowhere is reported by
// import_unknown.
#include "importer.hpp"

namespace kestrava::wenlor {

const std::vector<OpHandlerEntry> &conv_pool_handlers() {
  static const std::vector<OpHandlerEntry> table = {};
  return table;
}

}  // namespace kestrava::wenlor
