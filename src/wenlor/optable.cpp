// The operator table: builtin operator name -> handler, built once from the
// handler families. A name missing here goes to import_unknown.
#include <string>
#include <unordered_map>

#include "kestrava/pyhelpers.hpp"

#include "importer.hpp"

namespace kestrava::wenlor {

namespace {

std::unordered_map<std::string, OpHandler> build_table() {
  std::unordered_map<std::string, OpHandler> table;
  for (const auto *family : {&conv_pool_handlers(), &arithmetic_handlers(), &activation_handlers(), &shape_handlers(),
                             &unsupported_handlers()})
    for (const OpHandlerEntry &e : *family) table.emplace(e.name, e.fn);
  return table;
}

// How many inputs and outputs TensorFlow Lite's kernel of each converted
// operator takes (an omitted optional input, index -1, counts as listed).
// `outs` 0: one or more, as the operator's options say.
struct Arity {
  int min_in, max_in, outs;
};

std::unordered_map<std::string, Arity> build_arities() {
  std::unordered_map<std::string, Arity> t;
  for (const char *name : {"ABS", "EXP", "FLOOR", "L2_NORMALIZATION", "LOGISTIC", "NEG", "RELU", "RELU6", "SQRT",
                           "TANH", "SOFTMAX", "LEAKY_RELU", "HARD_SWISH", "QUANTIZE", "DEQUANTIZE", "CAST",
                           "AVERAGE_POOL_2D", "MAX_POOL_2D", "SQUEEZE", "SHAPE"})
    t[name] = {1, 1, 1};
  for (const char *name : {"ADD", "SUB", "MUL", "DIV", "PRELU", "MEAN", "RESIZE_BILINEAR", "RESIZE_NEAREST_NEIGHBOR",
                           "EXPAND_DIMS", "TRANSPOSE", "FILL"})
    t[name] = {2, 2, 1};
  for (const char *name : {"CONV_2D", "DEPTHWISE_CONV_2D", "FULLY_CONNECTED", "PAD", "PADV2"}) t[name] = {2, 3, 1};
  t["RESHAPE"] = {1, 2, 1};
  t["TRANSPOSE_CONV"] = {3, 4, 1};
  t["SLICE"] = {3, 3, 1};
  t["SPACE_TO_BATCH_ND"] = {3, 3, 1};
  t["BATCH_TO_SPACE_ND"] = {3, 3, 1};
  t["STRIDED_SLICE"] = {4, 4, 1};
  t["CONCATENATION"] = {1, 1 << 30, 1};
  t["PACK"] = {1, 1 << 30, 1};
  t["UNPACK"] = {1, 1, 0};
  t["SPLIT"] = {2, 2, 0};
  t["SPLIT_V"] = {3, 3, 0};
  return t;
}

}  // namespace

void check_arity(TFLiteImporter &self, const tflite::Operator &op) {
  static const std::unordered_map<std::string, Arity> table = build_arities();
  const std::string &name = self.op_name(op);
  auto it = table.find(name);
  if (it == table.end()) return;
  const Arity a = it->second;
  const int64_t ins = static_cast<int64_t>(TFLiteImporter::op_inputs_length(op));
  const int64_t outs = static_cast<int64_t>(TFLiteImporter::op_outputs_length(op));
  auto count = [](int64_t lo, int64_t hi) {
    if (lo == hi) return std::to_string(lo);
    if (hi >= (1 << 30)) return std::to_string(lo) + " or more";
    return std::to_string(lo) + " or " + std::to_string(hi);
  };
  auto noun = [](int64_t hi, const char *what) { return std::string(what) + (hi == 1 ? "" : "s"); };
  std::string why;
  if (ins < a.min_in || ins > a.max_in)
    why = "takes " + count(a.min_in, a.max_in) + " " + noun(a.max_in, "input") + ", but the operator lists " +
          std::to_string(ins);
  else if (a.outs == 0 ? outs < 1 : outs != a.outs)
    why = "gives " + (a.outs == 0 ? std::string("one or more outputs") : count(a.outs, a.outs) + " " +
                                                                             noun(a.outs, "output")) +
          ", but the operator lists " + std::to_string(outs);
  if (why.empty()) return;
  raise_value_error(self.operator_context() + ": TensorFlow Lite's " + name + " " + why);
}

// The convolutions compute float32, uint8, int8 and int16 data into an
// output of the data's own type, with a filter of that type too, or int8 or
// uint8 weights under float32 data (a hybrid model), or int8 weights under
// int16 data; their Prepare refuses any other combination.
static void check_convolution_types(TFLiteImporter &self, const tflite::Operator &op, const std::string &name) {
  size_t data_k = 0;
  if (name == "TRANSPOSE_CONV")
    data_k = 2;
  else if (name != "CONV_2D" && name != "DEPTHWISE_CONV_2D")
    return;
  const size_t filter_k = 1;
  if (TFLiteImporter::op_inputs_length(op) <= data_k) return;
  const int64_t in = self.op_input(op, data_k), filt = self.op_input(op, filter_k);
  if (in < 0 || filt < 0) return;
  using TT = tflite::TensorType;
  const TT type = self.tensor(in).type(), filter_type = self.tensor(filt).type();
  auto refuse = [&](const std::string &why) {
    raise_value_error(self.operator_context() + ": " + why + ", which TensorFlow Lite's " + name + " does not compute");
  };
  const auto type_name = [](TT t) { return std::string(tflite::EnumNameTensorType(t)); };
  if (type != TT::FLOAT32 && type != TT::UINT8 && type != TT::INT8 &&
      type != TT::INT16)
    refuse("its input '" + self.tensor_name(in) + "' holds " + type_name(type) + " elements");
  const bool hybrid = type == TT::FLOAT32 &&
                      (filter_type == TT::INT8 || filter_type == TT::UINT8);
  const bool int16_int8 = type == TT::INT16 && filter_type == TT::INT8;
  if (filter_type != type && !hybrid && !int16_int8)
    refuse("its input '" + self.tensor_name(in) + "' holds " + type_name(type) + " elements and its filter '" +
           self.tensor_name(filt) + "' " + type_name(filter_type));
  for (size_t k = 0; k < TFLiteImporter::op_outputs_length(op); ++k) {
    const int64_t out = self.op_output(op, k);
    if (self.tensor(out).type() != type)
      refuse("its input '" + self.tensor_name(in) + "' holds " + type_name(type) + " elements but its output '" +
             self.tensor_name(out) + "' " + type_name(self.tensor(out).type()));
  }
}

// Operators whose kernels compute in their data input's element type and
// refuse an output of another (TF_LITE_ENSURE_TYPES_EQ in their Prepare),
// with the position of that input.
void check_element_types(TFLiteImporter &self, const tflite::Operator &op) {
  static const std::unordered_map<std::string, size_t> data_input = [] {
    std::unordered_map<std::string, size_t> t;
    for (const char *name : {"ABS", "EXP", "FLOOR", "L2_NORMALIZATION", "LOGISTIC", "NEG", "RELU", "RELU6", "SQRT",
                             "TANH", "SOFTMAX", "LEAKY_RELU", "HARD_SWISH", "PRELU", "CONCATENATION", "PACK",
                             "UNPACK", "SQUEEZE", "RESHAPE", "EXPAND_DIMS", "TRANSPOSE", "SLICE", "STRIDED_SLICE",
                             "SPLIT_V", "PAD", "PADV2", "MAX_POOL_2D", "AVERAGE_POOL_2D", "RESIZE_BILINEAR",
                             "RESIZE_NEAREST_NEIGHBOR", "SPACE_TO_BATCH_ND", "BATCH_TO_SPACE_ND"})
      t[name] = 0;
    t["SPLIT"] = 1;
    return t;
  }();
  const std::string &name = self.op_name(op);
  check_convolution_types(self, op, name);
  auto it = data_input.find(name);
  if (it == data_input.end() || TFLiteImporter::op_inputs_length(op) <= it->second) return;
  const int64_t in = self.op_input(op, it->second);
  if (in < 0) return;
  const tflite::TensorType type = self.tensor(in).type();
  // PAD and PADV2 fill with a constant of the data's own element type.
  if ((name == "PAD" || name == "PADV2") && TFLiteImporter::op_inputs_length(op) > 2) {
    const int64_t fill = self.op_input(op, 2);
    if (fill >= 0 && self.tensor(fill).type() != type)
      raise_value_error(self.operator_context() + ": its input '" + self.tensor_name(in) + "' holds " +
                        tflite::EnumNameTensorType(type) + " elements but its fill value '" + self.tensor_name(fill) +
                        "' " + tflite::EnumNameTensorType(self.tensor(fill).type()) + "; TensorFlow Lite's " + name +
                        " fills with a value of its input's element type");
  }
  // CONCATENATION and PACK join inputs of one element type.
  if (name == "CONCATENATION" || name == "PACK")
    for (size_t k = 1; k < TFLiteImporter::op_inputs_length(op); ++k) {
      const int64_t other = self.op_input(op, k);
      if (other >= 0 && self.tensor(other).type() != type)
        raise_value_error(self.operator_context() + ": its inputs '" + self.tensor_name(in) + "' and '" +
                          self.tensor_name(other) + "' hold elements of different types (" +
                          tflite::EnumNameTensorType(type) + ", " +
                          tflite::EnumNameTensorType(self.tensor(other).type()) + "), which TensorFlow Lite's " + name +
                          " does not join");
    }
  for (size_t k = 0; k < TFLiteImporter::op_outputs_length(op); ++k) {
    const int64_t out = self.op_output(op, k);
    const tflite::TensorType out_type = self.tensor(out).type();
    if (out_type != type)
      raise_value_error(self.operator_context() + ": its input '" + self.tensor_name(in) + "' holds " +
                        tflite::EnumNameTensorType(type) + " elements but its output '" + self.tensor_name(out) +
                        "' " + tflite::EnumNameTensorType(out_type) + "; TensorFlow Lite's " + name +
                        " gives its input's element type");
  }
}

OpHandler find_handler(const std::string &builtin_name) {
  static const std::unordered_map<std::string, OpHandler> table = build_table();
  auto it = table.find(builtin_name);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace kestrava::wenlor
