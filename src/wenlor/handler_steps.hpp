// What every operator handler starts from: the operator's output tensor with
// the node name it gives, and the node records of its inputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "importer.hpp"
#include "kestrava/fold_limit.hpp"
#include "kestrava/pyhelpers.hpp"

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
  const int64_t index = self.op_input(op, k);
  std::string name = self.input_node(index);
  py::handle record = self.graph().find_record(name);
  if (!record)
    raise_value_error("tensor " + std::to_string(index) + ", input " + std::to_string(k) + " of " +
                      self.operator_context() + ", stands for node '" + name +
                      "', which an earlier operator removed from the graph");
  return {name, py::reinterpret_borrow<py::dict>(record)};
}

// The node of output `out`: added with its keys and an edge from each
// producer in order; the output tensor is mapped to it and the tensor's
// quantisation copied onto it.
inline py::dict add_output_node(TFLiteImporter &self, const HandlerOutput &out, const py::dict &attrs,
                                const std::vector<std::string> &producers) {
  OpGraph &g = self.graph();
  py::dict record = g.add_node(out.name, attrs);
  for (const auto &p : producers) g.add_edge(p, out.name);
  self.set_tensor_node(out.index, out.name);
  self.copy_quantisation(*out.tensor, record);
  return record;
}

// Whether a node carries a (constant or folded) value.
inline bool has_constant_value(const py::dict &record) { return record.contains("np_tensor"); }

// The value of an input the operator needs as a constant (a shape, axes,
// paddings); refused, naming the operator and the input, when a computed
// value feeds it.
inline py::object constant_input(const TFLiteImporter &self, const HandlerInput &in, const char *role) {
  if (!in.record.contains("np_tensor"))
    raise_value_error(self.operator_context() + ": its " + role + " input '" + in.name +
                      "' is computed by the model, but it must be a constant");
  return in.record["np_tensor"];
}

using kestrava::int_list;

using kestrava::kMaxFoldedBytes;  // what a bxn file can hold (2 GiB)

// Refuses, before it is allocated, a folded value of `shape` and `datatype`
// larger than a bxn file can hold; `what` names the operator and node.
inline void check_folded_size(const py::object &shape, const py::object &datatype, const std::string &what) {
  uint64_t bytes = numpy_module().attr("dtype")(datatype).attr("itemsize").cast<uint64_t>();
  bool over = false;
  for (py::handle d : shape) {
    int64_t v = py::int_(py::reinterpret_borrow<py::object>(d)).cast<int64_t>();
    if (v < 0) v = 0;  // an unknown or negative dimension is refused elsewhere
    if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(v), &bytes)) over = true;
  }
  if (over || bytes > kMaxFoldedBytes)
    raise_value_error(what + ": the constant value it computes, of shape " +
                      py::str(py::tuple(shape)).cast<std::string>() + ", is larger than the 2 GiB a bxn file can hold");
}

}  // namespace kestrava::wenlor
