#include "common.hpp"

namespace kestrava::pilvane {

void ONNXImporter::clean_transpose() {}

}  // namespace kestrava::pilvane
