// What every operator handler starts from: the operator's output tensor with
// the node name it gives, and the node records of its inputs.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "flatbuffers/flatbuffers.h"
#include "importer.hpp"
#include "kestrava/fold_limit.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava::wenlor {

// The operator's builtin options as table T, the one way handlers read them.
// The dispatcher has checked them against the handler's declared reads
// (check_declared_reads): the table is of type T, or the operator stores
// none and every field the handler reads means, as TensorFlow Lite reads a
// missing table, what the schema's default means; such an operator reads
// the defaults here (an empty table of T).
template <class T>
const T &options(const tflite::Operator &op) {
  if (const T *o = op.builtin_options_as<T>()) return *o;
  if (op.builtin_options_type() != tflite::BuiltinOptions::NONE &&
      op.builtin_options_type() != tflite::BuiltinOptionsTraits<T>::enum_value)
    throw std::logic_error(std::string("options of another table than ") +
                           tflite::EnumNameBuiltinOptions(tflite::BuiltinOptionsTraits<T>::enum_value) +
                           " reached their handler");
  static const std::vector<uint8_t> *const empty = [] {
    flatbuffers::FlatBufferBuilder b;
    const flatbuffers::uoffset_t start = b.StartTable();
    b.Finish(flatbuffers::Offset<T>(b.EndTable(start)));
    return new std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  }();
  return *flatbuffers::GetRoot<T>(empty->data());
}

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
                      self.operator_context() + ", stands for node " + quoted_name(name) +
                      ", which an earlier operator removed from the graph");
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

// The real-valued form of a computation on 8-bit codes, for an operator
// whose kernel maps the real values its input codes stand for and rounds the
// result to its output's grid: a "dequant" node takes each input to float32,
// the handler computes in float32, and a "quant" node under the output's
// name rounds the result to the output's scale and zero point.
inline std::string dequantised(TFLiteImporter &self, const HandlerInput &in, const std::string &name) {
  OpGraph &g = self.graph();
  py::dict attrs;
  attrs["op"] = "dequant";
  attrs["x"] = to_pystr(in.name);
  attrs["datatype"] = numpy_module().attr("dtype")("float32");
  attrs["output_shape"] = copy_list(in.record["output_shape"]);
  g.add_node(name, attrs);
  g.add_edge(in.name, name);
  return name;
}

inline py::dict quantised_into(TFLiteImporter &self, const HandlerOutput &out, const std::string &from,
                               const py::list &shape) {
  py::dict attrs;
  attrs["op"] = "quant";
  attrs["x"] = to_pystr(from);
  attrs["datatype"] = self.datatype_of(*out.tensor);
  attrs["format"] = "none";
  attrs["output_shape"] = shape;
  return add_output_node(self, out, attrs, {from});
}

// Whether a node carries a (constant or folded) value.
inline bool has_constant_value(const py::dict &record) { return record.contains("np_tensor"); }

// The value of an input the operator needs as a constant (a shape, axes,
// paddings); refused, naming the operator and the input, when a computed
// value feeds it.
inline py::object constant_input(const TFLiteImporter &self, const HandlerInput &in, const char *role) {
  if (!in.record.contains("np_tensor"))
    raise_value_error(self.operator_context() + ": its " + role + " input " + quoted_name(in.name) +
                      " is computed by the model, but it must be a constant");
  return in.record["np_tensor"];
}

using kestrava::int_list;

// Refuses, before it is made, a folded value of `shape` and `datatype` larger
// than the budget for a model of the importer's size (kestrava::fold_budget:
// 64 times the bytes read, at least 256 MiB, at most what a bxn file holds);
// `what` names the operator and node.
inline void check_folded_size(const TFLiteImporter &self, const py::object &shape, const py::object &datatype,
                              const std::string &what) {
  const uint64_t item = numpy_module().attr("dtype")(datatype).attr("itemsize").cast<uint64_t>();
  std::vector<int64_t> dims;
  for (py::handle d : shape) dims.push_back(py::int_(py::reinterpret_borrow<py::object>(d)).cast<int64_t>());
  const uint64_t bytes = kestrava::folded_bytes(dims, item), budget = kestrava::fold_budget(self.model_size);
  if (bytes <= budget) return;
  raise_value_error(what + ": the constant value it computes, of shape " + py::str(py::tuple(shape)).cast<std::string>() +
                    ", holds " + (bytes == UINT64_MAX ? std::string("more bytes than 64 bits count") :
                                  std::to_string(bytes) + " bytes") +
                    ", more than the " + std::to_string(budget) + " this converter computes for a model of " +
                    std::to_string(self.model_size) + " bytes");
}

}  // namespace kestrava::wenlor
