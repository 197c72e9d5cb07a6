#include "common.hpp"

namespace kestrava::pilvane {

void ONNXImporter::clean_expand_mul_to_resize_quant() {}

}  // namespace kestrava::pilvane
