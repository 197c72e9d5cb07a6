#include "common.hpp"

namespace kestrava::pilvane {

void ONNXImporter::clean_nchw_to_nhwc() {}

}  // namespace kestrava::pilvane
