#include "common.hpp"

namespace kestrava::pilvane {

void ONNXImporter::clean_reduce_ops() {}

}  // namespace kestrava::pilvane
