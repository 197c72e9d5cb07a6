// The quantise, dequantise and cast handlers (quantize.cpp), listed in the
// arithmetic family's table, and the reading of two element-wise inputs
// (arithmetic.cpp) that the comparisons share.
#pragma once

#include "handler_steps.hpp"
#include "importer.hpp"

namespace kestrava::wenlor {

void import_QUANTIZE(TFLiteImporter &self, const tflite::Operator &op);
void import_DEQUANTIZE(TFLiteImporter &self, const tflite::Operator &op);
void import_CAST(TFLiteImporter &self, const tflite::Operator &op);

// The two inputs of an element-wise operator, as TensorFlow Lite's kernels
// take them: of one element type, of shapes that broadcast (refused
// otherwise, naming the operator and its output). Gives the output shape.
py::list binary_shape(TFLiteImporter &self, const tflite::Operator &op, const HandlerOutput &out,
                      const HandlerInput &x, const HandlerInput &y);

}  // namespace kestrava::wenlor
