#include "common.hpp"

namespace kestrava::pilvane {

void ONNXImporter::back_propagate_format() {}

}  // namespace kestrava::pilvane
