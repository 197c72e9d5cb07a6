// Add, subtract, multiply, divide, quantise, dequantise and cast handlers.
// Entries are "BUILTIN_NAME" -> handler; a name listed nowhere is reported by
// import_unknown.
#include "arithmetic_handlers.hpp"
#include "conv_pool_steps.hpp"
#include "kestrava/integer_arithmetic.hpp"
#include "kestrava/shape_rules.hpp"

namespace kestrava::wenlor {

namespace {

using namespace steps;

// Element-wise operations on two inputs; T is the options table that holds
// the fused activation, `ufunc` the NumPy function that folds two constants.
template <class T>
void import_binary(TFLiteImporter &self, const tflite::Operator &op, const char *op_name, const char *table,
                   const char *ufunc, IntegerOp integer_op) {
  Output out = output0(self, op);
  Input x = input(self, op, 0);
  Input y = input(self, op, 1);
  py::object datatype = self.datatype_of(*out.tensor);
  // TensorFlow Lite computes only inputs of one element type.
  const auto tx = self.tensor(self.op_input(op, 0)).type(), ty = self.tensor(self.op_input(op, 1)).type();
  if (tx != ty)
    raise_value_error(self.op_name(op) + " (node " + out.name + "): its inputs '" + x.name + "' and '" + y.name +
                      "' are of different element types (" + tflite::EnumNameTensorType(tx) + ", " +
                      tflite::EnumNameTensorType(ty) + "), which TensorFlow Lite does not compute");
  // TensorFlow Lite computes only inputs whose shapes broadcast; the shape
  // rule's pick for others would stand for a value no layer computes.
  const std::vector<int64_t> xs = int64_items(x.record["output_shape"]), ys = int64_items(y.record["output_shape"]);
  std::vector<int64_t> broadcast;
  if (!broadcast_shapes(xs, ys, broadcast))
    raise_value_error(self.op_name(op) + " (node " + out.name + "): its inputs of shapes " +
                      py::str(int_list(xs)).cast<std::string>() + " and " + py::str(int_list(ys)).cast<std::string>() +
                      " do not broadcast");
  py::list out_shape = calc_binary_shape(x.record["output_shape"], y.record["output_shape"]);
  const T &o = options<T>(self, op, table);
  py::str activation = self.activation_name(static_cast<int>(o.fused_activation_function()));

  py::dict attrs;
  attrs["op"] = op_name;
  attrs["x"] = to_pystr(x.name);
  attrs["y"] = to_pystr(y.name);
  attrs["activation"] = activation;
  attrs["datatype"] = datatype;
  attrs["output_shape"] = out_shape;
  py::dict record = add_output_node(self, out, attrs, {x.name, y.name});

  // Quantised operands are codes on grids of their own, which no NumPy
  // function on the codes combines: the layer computes them instead.
  if (holds_value(x.record) && holds_value(y.record) && !reads_codes(self, op)) {
    py::module_ &np = numpy();
    check_folded_size(self, np.attr("broadcast_shapes")(x.record["np_tensor"].attr("shape"), y.record["np_tensor"].attr("shape")),
                      datatype, self.op_name(op) + " (node " + out.name + ")");
    // Integers are computed exactly in their type (DIV truncates toward
    // zero, as TensorFlow Lite's kernels do); a zero divisor or a result
    // beyond the type is refused.
    if (is_integer_dtype(x.record["np_tensor"].attr("dtype"))) {
      IntegerResult r = integer_arithmetic(integer_op, x.record["np_tensor"], y.record["np_tensor"], y.name);
      if (!r.refusal.empty()) raise_value_error(self.op_name(op) + " (node " + out.name + "): " + r.refusal);
      record["np_tensor"] = activate(r.value, activation);
      return;
    }
    // Division by zero gives inf / nan, as NumPy computes it, without a warning.
    py::object quiet = np.attr("errstate")(py::arg("all") = "ignore");
    quiet.attr("__enter__")();
    py::object value;
    try {
      value = activate(np.attr(ufunc)(x.record["np_tensor"], y.record["np_tensor"]), activation);
    } catch (...) {
      quiet.attr("__exit__")(py::none(), py::none(), py::none());
      throw;
    }
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
    record["np_tensor"] = value;
  }
}

void import_ADD(TFLiteImporter &self, const tflite::Operator &op) {
  import_binary<tflite::AddOptions>(self, op, "add", "AddOptions", "add", IntegerOp::kAdd);
}
void import_SUB(TFLiteImporter &self, const tflite::Operator &op) {
  import_binary<tflite::SubOptions>(self, op, "sub", "SubOptions", "subtract", IntegerOp::kSubtract);
}
void import_MUL(TFLiteImporter &self, const tflite::Operator &op) {
  import_binary<tflite::MulOptions>(self, op, "mul", "MulOptions", "multiply", IntegerOp::kMultiply);
}
void import_DIV(TFLiteImporter &self, const tflite::Operator &op) {
  import_binary<tflite::DivOptions>(self, op, "div", "DivOptions", "true_divide", IntegerOp::kTruncatingDivide);
}

}  // namespace

namespace {

using BO = tflite::BuiltinOptions;
const Scales kScaled = {.read = kScaledTypes};
const Scales kScaledInt16Zero = {.read = kScaledTypes, .int16_zero = true};

// pot_scale_int16 says which of two int16 kernels rescales the operands;
// both give the sum of the real values.
const HandlerFamily arithmetic_family{
    {.name = "ADD", .fn = HANDLER(import_ADD),
     .reads = {.min_in = 2, .max_in = 2, .options = BO::AddOptions,
               .fields = {"fused_activation_function", "pot_scale_int16"}, .scales = kScaledInt16Zero},
     .versions = up_to(6)},
    {.name = "SUB", .fn = HANDLER(import_SUB),
     .reads = {.min_in = 2, .max_in = 2, .options = BO::SubOptions,
               .fields = {"fused_activation_function", "pot_scale_int16"}, .scales = kScaledInt16Zero},
     .versions = up_to(5)},
    {.name = "MUL", .fn = HANDLER(import_MUL),
     .reads = {.min_in = 2, .max_in = 2, .options = BO::MulOptions, .fields = {"fused_activation_function"},
               .scales = kScaledInt16Zero},
     .versions = up_to(8)},
    {.name = "DIV", .fn = HANDLER(import_DIV),
     .reads = {.min_in = 2, .max_in = 2, .options = BO::DivOptions, .fields = {"fused_activation_function"},
               .scales = kScaled},
     .versions = up_to(2)},
    // A float output of QUANTIZE may hold one scale per channel, as may the
    // input of DEQUANTIZE.
    {.name = "QUANTIZE", .fn = HANDLER(import_QUANTIZE),
     .reads = {.options = BO::QuantizeOptions,
               .scales = {.read = kScaledTypes, .int16_zero = true, .per_channel_out = true}},
     .versions = up_to(6)},
    {.name = "DEQUANTIZE", .fn = HANDLER(import_DEQUANTIZE),
     .reads = {.options = BO::DequantizeOptions,
               .scales = {.read = kScaledTypes, .int16_zero = true, .per_channel = 1u << 0}},
     .versions = up_to(10)},
    // CastOptions restate the two tensors' types, which the kernel reads
    // from the tensors themselves.
    {.name = "CAST", .fn = HANDLER(import_CAST),
     .reads = {.options = BO::CastOptions, .fields = {"in_data_type", "out_data_type"}},
     .versions = up_to(10)},
};

}  // namespace

}  // namespace kestrava::wenlor
