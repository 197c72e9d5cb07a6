// Add, subtract, multiply, divide, squared difference, square, quantise,
// dequantise and cast handlers.
// Entries are "BUILTIN_NAME" -> handler; a name listed nowhere is reported by
// import_unknown.
#include "arithmetic_handlers.hpp"
#include "conv_pool_steps.hpp"
#include "kestrava/integer_arithmetic.hpp"
#include "kestrava/shape_rules.hpp"

namespace kestrava::wenlor {

using namespace steps;

// The two inputs of an element-wise operator, read as TensorFlow Lite's
// kernels take them: of one element type, of shapes that broadcast. Gives
// the output shape.
py::list binary_shape(TFLiteImporter &self, const tflite::Operator &op, const Output &out, const Input &x,
                      const Input &y) {
  // TensorFlow Lite computes only inputs of one element type.
  const auto tx = self.tensor(self.op_input(op, 0)).type(), ty = self.tensor(self.op_input(op, 1)).type();
  if (tx != ty)
    raise_value_error(self.op_name(op) + " (node " + cut_name(out.name) + "): its inputs " + quoted_name(x.name) +
                      " and " + quoted_name(y.name) +
                      " are of different element types (" + tflite::EnumNameTensorType(tx) + ", " +
                      tflite::EnumNameTensorType(ty) + "), which TensorFlow Lite does not compute");
  // TensorFlow Lite computes only inputs whose shapes broadcast; the shape
  // rule's pick for others would stand for a value no layer computes.
  const std::vector<int64_t> xs = int64_items(x.record["output_shape"]), ys = int64_items(y.record["output_shape"]);
  std::vector<int64_t> broadcast;
  if (!broadcast_shapes(xs, ys, broadcast))
    raise_value_error(self.op_name(op) + " (node " + cut_name(out.name) + "): its inputs of shapes " +
                      py::str(int_list(xs)).cast<std::string>() + " and " + py::str(int_list(ys)).cast<std::string>() +
                      " do not broadcast");
  return calc_binary_shape(x.record["output_shape"], y.record["output_shape"]);
}

namespace {

// A two-input node `op_name` of x and y named `name`.
py::dict binary_attrs(const char *op_name, const std::string &x, const std::string &y, const py::handle &activation,
                      const py::object &datatype, const py::list &shape) {
  py::dict attrs;
  attrs["op"] = op_name;
  attrs["x"] = to_pystr(x);
  attrs["y"] = to_pystr(y);
  attrs["activation"] = activation;
  attrs["datatype"] = datatype;
  attrs["output_shape"] = shape;
  return attrs;
}

// `a` op `b` of two constants of the operator: integers exactly in their
// type (DIV truncates toward zero, as TensorFlow Lite's kernels do; a zero
// divisor or a result beyond the type is refused), reals with `ufunc`.
py::object fold_binary(TFLiteImporter &self, const tflite::Operator &op, const Output &out, const py::object &a,
                       const py::object &b, const std::string &b_name, const char *ufunc, IntegerOp integer_op) {
  if (is_integer_dtype(a.attr("dtype"))) {
    IntegerResult r = integer_arithmetic(integer_op, a, b, b_name);
    if (!r.refusal.empty()) raise_value_error(self.op_name(op) + " (node " + cut_name(out.name) + "): " + r.refusal);
    return r.value;
  }
  // (a division by zero gives inf or nan, as NumPy computes it: the call's
  // error state ignores floating-point errors)
  return numpy().attr(ufunc)(a, b);
}

// Element-wise operations on two inputs; T is the options table that holds
// the fused activation, `ufunc` the NumPy function that folds two constants.
template <class T>
void import_binary(TFLiteImporter &self, const tflite::Operator &op, const char *op_name, const char *table,
                   const char *ufunc, IntegerOp integer_op) {
  Output out = output0(self, op);
  Input x = input(self, op, 0);
  Input y = input(self, op, 1);
  py::object datatype = self.datatype_of(*out.tensor);
  py::list out_shape = binary_shape(self, op, out, x, y);
  const T &o = options<T>(op);
  py::str activation = self.activation_name(static_cast<int>(o.fused_activation_function()));
  // An integer quotient known only at run time (of one type: binary_shape).
  const auto type = self.tensor(self.op_input(op, 0)).type();
  if (integer_op == IntegerOp::kTruncatingDivide && (type == tflite::TensorType::INT32 || type == tflite::TensorType::INT64) &&
      !(holds_value(x.record) && holds_value(y.record)))
    raise_value_error(self.op_name(op) + " (node " + cut_name(out.name) + "): " +
                      runtime_integer_division(holds_value(x.record) ? y.name : x.name, tflite::EnumNameTensorType(type)));

  py::dict record = add_output_node(self, out, binary_attrs(op_name, x.name, y.name, activation, datatype, out_shape),
                                    {x.name, y.name});

  // Quantised operands are codes on grids of their own, which no NumPy
  // function on the codes combines: the layer computes them instead.
  if (holds_value(x.record) && holds_value(y.record) && !reads_codes(self, op)) {
    py::module_ &np = numpy();
    check_folded_size(self, np.attr("broadcast_shapes")(x.record["np_tensor"].attr("shape"), y.record["np_tensor"].attr("shape")),
                      datatype, self.op_name(op) + " (node " + cut_name(out.name) + ")");
    record["np_tensor"] =
        activate(fold_binary(self, op, out, x.record["np_tensor"], y.record["np_tensor"], y.name, ufunc, integer_op),
                 activation);
  }
}

// SQUARED_DIFFERENCE: (x - y) * (x - y), the difference node named after the
// output, as TensorFlow Lite's kernel computes it: in float32 for float
// data, exactly for int32 data (a result beyond int32 is refused when it
// folds), and for 8-bit data in the real values the codes stand for, its
// result rounded to the output's grid.
void import_SQUARED_DIFFERENCE(TFLiteImporter &self, const tflite::Operator &op) {
  Output out = output0(self, op);
  Input x = input(self, op, 0);
  Input y = input(self, op, 1);
  py::object datatype = self.datatype_of(*out.tensor);
  py::list out_shape = binary_shape(self, op, out, x, y);
  const py::str linear("linear");
  const bool codes = reads_codes(self, op);
  OpGraph &g = self.graph();
  std::string a = x.name, b = y.name;
  py::object real = datatype;
  if (codes) {
    real = numpy().attr("dtype")("float32");
    a = dequantised(self, x, g.fresh_name(out.name + "_qx_real_x"));
    b = dequantised(self, y, g.fresh_name(out.name + "_qx_real_y"));
  }
  const std::string diff = g.fresh_name(out.name + "_qx_difference");
  py::dict d = g.add_node(diff, binary_attrs("sub", a, b, linear, real, out_shape));
  g.add_edge(a, diff);
  g.add_edge(b, diff);
  if (codes) {
    const std::string square = g.fresh_name(out.name + "_qx_square");
    g.add_node(square, binary_attrs("mul", diff, diff, linear, real, copy_list(out_shape)));
    g.add_edge(diff, square);
    quantised_into(self, out, square, copy_list(out_shape));
    return;
  }
  py::dict record = add_output_node(self, out, binary_attrs("mul", diff, diff, linear, datatype, copy_list(out_shape)),
                                    {diff});
  if (holds_value(x.record) && holds_value(y.record)) {
    check_folded_size(self, out_shape, datatype, self.op_name(op) + " (node " + cut_name(out.name) + ")");
    d["np_tensor"] = fold_binary(self, op, out, x.record["np_tensor"], y.record["np_tensor"], y.name, "subtract",
                                 IntegerOp::kSubtract);
    record["np_tensor"] =
        fold_binary(self, op, out, d["np_tensor"], d["np_tensor"], diff, "multiply", IntegerOp::kMultiply);
  }
}

// SQUARE: x * x. Its kernel computes float32 data only.
void import_SQUARE(TFLiteImporter &self, const tflite::Operator &op) {
  Output out = output0(self, op);
  Input x = input(self, op, 0);
  py::object datatype = self.datatype_of(*out.tensor);
  const tflite::TensorType type = self.tensor(self.op_input(op, 0)).type();
  if (type != tflite::TensorType::FLOAT32)
    raise_value_error(self.operator_context() + ": its input " + quoted_name(x.name) + " holds " +
                      tflite::EnumNameTensorType(type) + " elements, which TensorFlow Lite's SQUARE does not " +
                      "compute (it takes FLOAT32)");
  py::dict record = add_output_node(
      self, out, binary_attrs("mul", x.name, x.name, py::str("linear"), datatype, copy_list(x.record["output_shape"])),
      {x.name});
  if (holds_value(x.record)) record["np_tensor"] = numpy().attr("multiply")(x.record["np_tensor"], x.record["np_tensor"]);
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
using TT = tflite::TensorType;
const Scales kScaled = {.read = kScaledTypes};
const Scales kScaledInt16Zero = {.read = kScaledTypes, .int16_zero = true};

// pot_scale_int16 says which of two int16 kernels rescales the operands;
// both give the sum of the real values.
const HandlerFamily arithmetic_family{
    {.name = "ADD", .fn = HANDLER(import_ADD),
     .reads = {.min_in = 2, .max_in = 2, .options = BO::AddOptions,
               .fields = {"fused_activation_function", "pot_scale_int16"}, .data_input = 0,
               .scales = kScaledInt16Zero},
     .versions = up_to(6),
     .refuses = "operands that do not broadcast or are of different element types; an output of another element "
                "type than the input's (LiteRT computes int32 operands in int32); of int32 constants, a result "
                "beyond int32"},
    {.name = "SUB", .fn = HANDLER(import_SUB),
     .reads = {.min_in = 2, .max_in = 2, .options = BO::SubOptions,
               .fields = {"fused_activation_function", "pot_scale_int16"}, .data_input = 0,
               .scales = kScaledInt16Zero},
     .versions = up_to(5),
     .refuses = "operands that do not broadcast or are of different element types; an output of another element "
                "type than the input's (LiteRT computes int32 operands in int32); of int32 constants, a result "
                "beyond int32"},
    {.name = "MUL", .fn = HANDLER(import_MUL),
     .reads = {.min_in = 2, .max_in = 2, .options = BO::MulOptions, .fields = {"fused_activation_function"},
               .data_input = 0, .scales = kScaledInt16Zero},
     .versions = up_to(8),
     .refuses = "operands that do not broadcast or are of different element types; an output of another element "
                "type than the input's (LiteRT computes int32 operands in int32); of int32 constants, a result "
                "beyond int32"},
    {.name = "DIV", .fn = HANDLER(import_DIV),
     .reads = {.min_in = 2, .max_in = 2, .options = BO::DivOptions, .fields = {"fused_activation_function"},
               .data_input = 0, .scales = kScaled},
     .versions = up_to(2),
     .refuses = "operands that do not broadcast or are of different element types; an output of another element "
                "type than the input's (LiteRT computes int32 operands in int32); of int32 constants (divided "
                "truncating toward zero), a zero divisor or a result beyond int32; integer operands known only at run "
                "time (the bxn div layer gives the real quotient)"},
    // A float output of QUANTIZE may hold one scale per channel, as may the
    // input of DEQUANTIZE.
    // Its kernels compute float32, int32 and 8-bit data (not int16).
    {.name = "SQUARED_DIFFERENCE", .fn = HANDLER(import_SQUARED_DIFFERENCE),
     .reads = {.min_in = 2, .max_in = 2, .options = BO::SquaredDifferenceOptions, .data_input = 0,
               .data_types = {TT::INT32, TT::INT8}, .scales = kScaled},
     .versions = up_to(2),
     .refuses = "operands that do not broadcast or are of different element types; an output of another element "
                "type than the input's (LiteRT computes int32 operands in int32)"},
    {.name = "SQUARE", .fn = HANDLER(import_SQUARE),
     .reads = {.options = BO::SquareOptions, .data_input = 0}, .versions = up_to(1)},
    {.name = "QUANTIZE", .fn = HANDLER(import_QUANTIZE),
     .reads = {.options = BO::QuantizeOptions,
               .scales = {.read = kScaledTypes, .int16_zero = true, .per_channel_out = true}},
     .versions = up_to(6),
     .refuses = "an output without a scale and zero point"},
    {.name = "DEQUANTIZE", .fn = HANDLER(import_DEQUANTIZE),
     .reads = {.options = BO::DequantizeOptions,
               .scales = {.read = kScaledTypes, .int16_zero = true, .per_channel = 1u << 0}},
     .versions = up_to(10),
     .refuses = "an output of another type than float32"},
    // CastOptions restate the two tensors' types, which the kernel reads
    // from the tensors themselves.
    {.name = "CAST", .fn = HANDLER(import_CAST),
     .reads = {.options = BO::CastOptions, .fields = {"in_data_type", "out_data_type"}},
     .versions = up_to(10)},
};

}  // namespace

}  // namespace kestrava::wenlor
