#include "common.hpp"

namespace kestrava::pilvane {

void ONNXImporter::clean_filters() {}

}  // namespace kestrava::pilvane
