#include "common.hpp"

namespace kestrava::pilvane {

void ONNXImporter::clean_pad() {}

}  // namespace kestrava::pilvane
