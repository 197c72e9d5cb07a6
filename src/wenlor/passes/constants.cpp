// Folded nodes become plain constants.
#include "../importer.hpp"
#include "kestrava/record_ops.hpp"

namespace kestrava::wenlor {

void TFLiteImporter::modify_to_constants() {
  records::fold_values_to_constants(graph());
}

}  // namespace kestrava::wenlor
