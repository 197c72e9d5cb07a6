// What every operator handler starts from: the operator's output tensor with
// the node name it gives, and the node records of its inputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "importer.hpp"

namespace kestrava::wenlor {

// Output k of an operator: its tensor index, its table and the node name.
struct HandlerOutput {
  int64_t index;
  const tflite::Tensor *tensor;
  std::string name;
};

inline HandlerOutput handler_output(TFLiteImporter &self, const tflite::Operator &op, size_t k) {
  int64_t idx = self.op_output(op, k);
  const tflite::Tensor &t = self.tensor(idx);
  return {idx, &t, self.tensor_name(idx)};
}

// Input k of an operator: the node that carries it and its live record.
struct HandlerInput {
  std::string name;
  py::dict record;
};

inline HandlerInput handler_input(TFLiteImporter &self, const tflite::Operator &op, size_t k) {
  std::string name = self.input_node(self.op_input(op, k));
  return {name, self.graph().record(name)};
}

// Whether a node carries a (constant or folded) value.
inline bool has_constant_value(const py::dict &record) { return record.contains("np_tensor"); }

inline py::list int_list(const std::vector<int64_t> &values) {
  py::list out;
  for (int64_t v : values) out.append(py::int_(v));
  return out;
}

}  // namespace kestrava::wenlor
