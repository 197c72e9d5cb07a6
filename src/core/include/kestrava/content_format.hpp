// What a model file's bytes plainly are, of the formats this package reads,
// so that a reader given another format's file says which it is rather than
// that the data is damaged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kestrava/opgraph.hpp"

namespace kestrava {

enum class ModelFormat { None, TFLite, Bxn, Nnef, Onnx, Mmdnn };

// The format the bytes plainly hold: a TensorFlow Lite model ("TFL3" at
// bytes 4 to 8), a bxn model file ("BXNx" there), an NNEF graph (a text
// whose first word is "version"), an ONNX model (a protobuf ModelProto: its
// fields walk to the end, with a graph, or an IR version and an operator
// set) or an MMdnn IR graph (a protobuf GraphDef: nodes with a name and an
// op); None when they hold none of them plainly.
KESTRAVA_API ModelFormat content_format(const uint8_t *data, size_t size);

// For a reader of `expected`: "a TensorFlow Lite model, not <what the
// reader reads> (convert it as a .tflite file)" when the bytes plainly
// hold another format, else "".
KESTRAVA_API std::string other_format_text(const uint8_t *data, size_t size, ModelFormat expected);

}  // namespace kestrava
