// Folded nodes become plain constants.
#include "common.hpp"

namespace kestrava::pilvane {

void ONNXImporter::clean_constants() {
  records::fold_values_to_constants(graph());
}

}  // namespace kestrava::pilvane
