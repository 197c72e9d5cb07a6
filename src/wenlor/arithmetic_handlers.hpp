// The quantise, dequantise and cast handlers (quantize.cpp), listed in the
// arithmetic family's table.
#pragma once

#include "importer.hpp"

namespace kestrava::wenlor {

void import_QUANTIZE(TFLiteImporter &self, const tflite::Operator &op);
void import_DEQUANTIZE(TFLiteImporter &self, const tflite::Operator &op);
void import_CAST(TFLiteImporter &self, const tflite::Operator &op);

}  // namespace kestrava::wenlor
