#include "common.hpp"

namespace kestrava::pilvane {

void ONNXImporter::clean_clip_to_relu6() {}

}  // namespace kestrava::pilvane
