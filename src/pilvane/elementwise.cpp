// Generic element-wise handlers: one-input operations take their input's
// element type, layout and shape; two-input operations follow the shared
// two-input output-shape rule, and compute their value at import where both
// operands are constants. Mod is computed on constants only.
#include <string_view>
#include <unordered_map>

#include "family_steps.hpp"
#include "kestrava/integer_arithmetic.hpp"

namespace kestrava::pilvane {

namespace {

using namespace steps;

// A real constant's function, as NumPy computes it in the constant's type.
py::object real_function(const std::string &op, const py::object &a) {
  py::module_ &np = numpy();
  if (op == "relu") return np.attr("maximum")(a, py::int_(0)).attr("astype")(a.attr("dtype"));
  if (op == "sigmoid") return np.attr("reciprocal")(np.attr("add")(1, np.attr("exp")(np.attr("negative")(a))));
  return np.attr(op.c_str())(a);  // exp, log, sqrt, tanh
}

void import_unary(ONNXImporter &self, const onnx_pb::NodeProto &proto, const char *op) {
  Node node(self, proto);
  Input x = node.input(0);
  if (fam::folds_real(x)) {
    fam::add_folded(node, x, shape_of(x.record), [&] { return real_function(op, x.record["np_tensor"]); });
    return;
  }
  py::dict attrs = new_record(op, x.record["datatype"], x.record["format"], copy_list(x.record["output_shape"]));
  attrs["x"] = pystr(x.name);
  node.add(attrs, {x.name});
}

// Operator sets before 7 (the first definitions of Add, Sub, Mul, Div and
// Pow) broadcast a two-input operation only when the "broadcast" attribute
// says so, and then align the second input's
// dimensions with the first's from "axis" on. Alignment at the trailing
// dimensions is what later sets do for every operation; any other alignment
// is refused rather than computed wrong.
void check_legacy_broadcast(const Node &node, const py::dict &x, const py::dict &y) {
  if (!node.attr_flag("broadcast", false)) return;
  std::optional<int64_t> axis = node.attr_int("axis");
  if (!axis) return;
  int64_t rx = static_cast<int64_t>(py::len(x["output_shape"]));
  int64_t ry = static_cast<int64_t>(py::len(y["output_shape"]));
  if (*axis < -rx || *axis > rx)
    node.fail("broadcasts its second input from axis " + std::to_string(*axis) + " (operator set " +
              std::to_string(node.opset()) + "), outside the " + std::to_string(rx) + " dimensions of its first input");
  const int64_t a = *axis < 0 ? *axis + rx : *axis;
  if (add(node, a, ry) != rx)
    node.fail("broadcasts its second input from axis " + std::to_string(*axis) + " (operator set " +
              std::to_string(node.opset()) + "); only broadcasting aligned at the last dimensions is supported");
}

// Integer operands are computed exactly, in their own type (ONNX's integer
// division truncates toward zero), and must be of one type, as ONNX requires
// of every two-input operator: NumPy would compute int64 with uint64 in
// float64.
const std::unordered_map<std::string, IntegerOp> kIntegerOps = {
    {"add", IntegerOp::kAdd},
    {"sub", IntegerOp::kSubtract},
    {"mul", IntegerOp::kMultiply},
    {"div", IntegerOp::kTruncatingDivide},
    {"pow", IntegerOp::kPower},
    {"mod", IntegerOp::kFlooredRemainder},
    {"fmod", IntegerOp::kTruncatedRemainder},
};

py::object integer_fold(const Node &node, IntegerOp op, const Input &x, const Input &y) {
  py::object a = x.record["np_tensor"], b = y.record["np_tensor"];
  if (!py::object(a.attr("dtype")).equal(b.attr("dtype")))
    node.fail("its constant inputs " + quoted_name(x.name) + " and " + quoted_name(y.name) + " are of different element types (" +
              py::str(a.attr("dtype")).cast<std::string>() + ", " + py::str(b.attr("dtype")).cast<std::string>() +
              "), which ONNX does not compute");
  IntegerResult r = integer_arithmetic(op, a, b, y.name);
  if (!r.refusal.empty()) node.fail(r.refusal);
  return r.value;
}

// Pow of a base and an exponent of different element types (operator set
// 12 on): the result has the base's type. An integer base is raised to
// integer powers exactly in its own type (a result it cannot hold, or a
// negative power, is refused, as for operands of one type); a real base is
// raised as ONNX Runtime raises it, in double precision rounded to the base's
// type. An integer base to a real power, which ONNX truncates to an integer,
// is refused.
py::object mixed_power(const Node &node, const Input &x, const Input &y) {
  py::module_ &np = numpy();
  py::object a = x.record["np_tensor"], b = y.record["np_tensor"];
  py::object base = a.attr("dtype");
  if (!is_integer_dtype(base)) {
    py::object f64 = fam::np_dtype("float64");
    return np.attr("power")(a.attr("astype")(f64), b.attr("astype")(f64)).attr("astype")(base);
  }
  if (!is_integer_dtype(b.attr("dtype")))
    node.fail("raises its " + py::str(base).cast<std::string>() + " input " + quoted_name(x.name) + " to the " +
              py::str(b.attr("dtype")).cast<std::string>() + " powers of " + quoted_name(y.name) +
              "; only integer powers of integers are supported");
  // The exponents in the base's type: a negative one is refused as it
  // stands; one beyond that type leaves it for every base but 0, 1 and -1,
  // whose powers depend only on whether it is even, which 64 or 65 keeps.
  py::tuple both = np.attr("broadcast_arrays")(a, b);
  py::object flat_a = both[0].attr("reshape")(-1), flat_b = both[1].attr("reshape")(-1);
  py::object negative = np.attr("less")(flat_b, 0);
  if (np.attr("any")(negative).cast<bool>()) {
    py::object at = np.attr("argmax")(negative);
    node.fail("computes " + py::str(flat_a[at].attr("item")()).cast<std::string>() + " ** " +
              py::str(flat_b[at].attr("item")()).cast<std::string>() +
              ", an integer to a negative power, which is no integer");
  }
  py::object beyond = np.attr("greater")(b, np.attr("iinfo")(base).attr("max"));
  py::object exponent = np.attr("where")(beyond, np.attr("add")(64, np.attr("remainder")(b, 2)), b);
  IntegerResult r = integer_arithmetic(IntegerOp::kPower, a, exponent.attr("astype")(base), y.name);
  if (!r.refusal.empty()) node.fail(r.refusal);
  return r.value;
}

template <bool kLegacyBroadcast>
void import_binary(ONNXImporter &self, const onnx_pb::NodeProto &proto, const char *op) {
  Node node(self, proto);
  Input x = node.input(0);
  Input y = node.input(1);
  if constexpr (kLegacyBroadcast) check_legacy_broadcast(node, x.record, y.record);
  // Shapes that do not broadcast have no result in ONNX; the shared rule
  // would pick one of them, and the layer would then compute nothing.
  std::vector<int64_t> broadcast;
  if (!broadcast_shapes(shape_of(x.record), shape_of(y.record), broadcast))
    node.fail("the shapes " + shape_text(shape_of(x.record)) + " of " + quoted_name(x.name) + " and " +
              shape_text(shape_of(y.record)) + " of " + quoted_name(y.name) + " do not broadcast");
  // An integer quotient known only at run time.
  if (std::string_view(op) == "div" && !(has_value(x.record) && has_value(y.record)))
    for (const Input *in : {&x, &y})
      if (!has_value(in->record) && in->record.contains("datatype") && is_integer_dtype(in->record["datatype"]))
        node.fail(runtime_integer_division(in->name, element_type_text(in->record["datatype"])));
  // An integer base raised at run time: only to powers the real one gives.
  if (std::string_view(op) == "pow" && !(has_value(x.record) && has_value(y.record)) &&
      x.record.contains("datatype") && is_integer_dtype(x.record["datatype"]))
    if (std::string fault = runtime_integer_power(x.name, element_type_text(x.record["datatype"]), y.name,
                                                  has_value(y.record) ? py::object(y.record["np_tensor"]) : py::none());
        !fault.empty())
      node.fail(fault);
  py::list shape = binary_shape(x.record["output_shape"], y.record["output_shape"]);
  py::object format = binary_format(x.record, y.record, shape);
  py::dict attrs = new_record(op, x.record["datatype"], format, shape);
  attrs["x"] = pystr(x.name);
  attrs["y"] = pystr(y.name);
  py::dict record = node.add(attrs, {x.name, y.name});
  // Shape arithmetic of exported models (sizes divided, multiplied, added)
  // must be known at import: two constant operands are computed here.
  if (has_value(x.record) && has_value(y.record)) {
    // Numbers only: ONNX's arithmetic takes no strings nor booleans.
    require_kind(node, x, "iufc", "constant input");
    require_kind(node, y, "iufc", "constant input");
    py::object a = x.record["np_tensor"], b = y.record["np_tensor"];
    py::object dtype = numpy().attr("result_type")(a, b);
    std::vector<int64_t> folded;
    if (!broadcast_shapes(int_vector(a.attr("shape")), int_vector(b.attr("shape")), folded))
      node.fail("the shapes of its two constant inputs do not broadcast");
    check_fold_size(node, folded, dtype);
    if (std::string_view(op) == "pow" && !py::object(a.attr("dtype")).equal(b.attr("dtype"))) {
      if (node.opset() < 12)
        node.fail("raises its input " + quoted_name(x.name) + " to the powers of " + quoted_name(y.name) + ", of another element type, " +
                  "which ONNX defines for Pow from operator set 12 (the model imports set " +
                  std::to_string(node.opset()) + ")");
      record["np_tensor"] = mixed_power(node, x, y);
      return;
    }
    if (is_integer_dtype(a.attr("dtype")) || is_integer_dtype(b.attr("dtype"))) {
      record["np_tensor"] = integer_fold(node, kIntegerOps.at(op), x, y);
      return;
    }
    static const std::unordered_map<std::string, const char *> kNumpy = {
        {"add", "add"}, {"sub", "subtract"}, {"mul", "multiply"}, {"div", "true_divide"}, {"pow", "power"}};
    record["np_tensor"] = numpy().attr(kNumpy.at(op))(a, b).attr("astype")(dtype);
  }
}

// Mod: the shape arithmetic of exported models (torch's padding from the
// input's size), on constants only: no bxn layer computes a remainder. The
// remainder takes the divisor's sign, or the dividend's with fmod (C's
// fmod, which ONNX requires for real numbers); from operator set 28 also of
// real numbers with fmod 0.
template <bool kRealRemainder>
void import_Mod(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  Input y = node.input(1);
  for (const Input *in : {&x, &y})
    if (!has_value(in->record))
      node.fail("its input " + quoted_name(in->name) +
                " is computed at run time; Mod converts only on constants (the shape "
                "arithmetic of exported models)");
  require_kind(node, x, "iuf", "constant input");
  require_kind(node, y, "iuf", "constant input");
  const bool fmod = node.attr_flag("fmod", false);
  py::object a = x.record["np_tensor"], b = y.record["np_tensor"];
  py::object dtype = numpy().attr("result_type")(a, b);
  const bool real = py::str(dtype.attr("kind")).cast<std::string>() == "f";
  if (real && !fmod && !kRealRemainder)
    node.fail("computes the remainder of real numbers with fmod 0, which ONNX defines only from operator set 28 (the "
              "model imports set " + std::to_string(node.opset()) + ")");
  std::vector<int64_t> shape;
  if (!broadcast_shapes(int_vector(a.attr("shape")), int_vector(b.attr("shape")), shape))
    node.fail("the shapes " + shape_text(shape_of(x.record)) + " of " + quoted_name(x.name) + " and " +
              shape_text(shape_of(y.record)) + " of " + quoted_name(y.name) + " do not broadcast");
  check_fold_size(node, shape, dtype);
  py::object value = real ? py::object(numpy().attr(fmod ? "fmod" : "mod")(a, b).attr("astype")(dtype))
                          : integer_fold(node, kIntegerOps.at(fmod ? "fmod" : "mod"), x, y);
  fam::add_constant(node, node.name(), value, dtype);
}

// Floor, Ceil: on constants only, no bxn layer rounds (torch's remainder of
// a constant buffer, TensorFlow-style "same" padding computed from sizes).
// Integers are their own floor and ceiling.
void import_rounding(ONNXImporter &self, const onnx_pb::NodeProto &proto, const char *function) {
  Node node(self, proto);
  Input x = node.input(0);
  if (!has_value(x.record))
    node.fail("its input " + quoted_name(x.name) + " is computed at run time; " + node.op_type() +
              " converts only on constants (no bxn layer rounds)");
  require_kind(node, x, "iuf", "constant input");
  py::object a = x.record["np_tensor"];
  py::object dtype = a.attr("dtype");
  check_fold_size(node, int_vector(a.attr("shape")), dtype);
  py::object value = is_integer_dtype(dtype) ? py::object(a.attr("copy")()) : py::object(numpy().attr(function)(a));
  fam::add_constant(node, node.name(), value, dtype);
}

void import_Floor(ONNXImporter &self, const onnx_pb::NodeProto &n) { import_rounding(self, n, "floor"); }
void import_Ceil(ONNXImporter &self, const onnx_pb::NodeProto &n) { import_rounding(self, n, "ceil"); }

#define UNARY(OpType, op) \
  void import_##OpType(ONNXImporter &self, const onnx_pb::NodeProto &n) { import_unary(self, n, op); }
#define BINARY(OpType, op)                                             \
  template <bool kLegacyBroadcast>                                     \
  void import_##OpType(ONNXImporter &self, const onnx_pb::NodeProto &n) { \
    import_binary<kLegacyBroadcast>(self, n, op);                      \
  }

BINARY(Add, "add")
BINARY(Sub, "sub")
BINARY(Mul, "mul")
BINARY(Div, "div")
BINARY(Pow, "pow")
UNARY(Exp, "exp")
UNARY(Log, "log")
UNARY(Relu, "relu")
UNARY(Sigmoid, "sigmoid")
UNARY(Sqrt, "sqrt")
UNARY(Tanh, "tanh")

#undef UNARY
#undef BINARY

// Operator sets before 7: the legacy broadcast (check_legacy_broadcast), and
// consumed_inputs (sets 1 to 5), which only lets a runtime reuse memory.
const NodeReads kLegacyBinary = {.inputs = 2,
                                 .attrs = {int_attr("broadcast"), int_attr("axis"),
                                           ints_attr("consumed_inputs").until_set(6)}};
const NodeReads kBinary = {.inputs = 2};
const NodeReads kUnary = {.attrs = {ints_attr("consumed_inputs").until_set(6)}};
constexpr Versions kBefore7 = {.before = 7}, kFrom7 = {.since = 7};
// What Add, Sub and Mul refuse, for the operator listing.
constexpr char kArithRefuses[] =
    "operands that do not broadcast; of integer constants (computed in their own type), a result the type cannot hold "
    "or two integer operands of different types";
constexpr char kLegacyArithRefuses[] =
    "operands that do not broadcast; of integer constants (computed in their own type), a result the type cannot hold "
    "or two integer operands of different types; broadcasting from an axis other than the last ones";

const HandlerFamily elementwise_family{
    {.name = "Add", .fn = HANDLER(import_Add<true>), .reads = kLegacyBinary, .versions = kBefore7,
     .refuses = kLegacyArithRefuses},
    {.name = "Add", .fn = HANDLER(import_Add<false>), .reads = kBinary, .versions = kFrom7,
     .refuses = kArithRefuses},
    {.name = "Sub", .fn = HANDLER(import_Sub<true>), .reads = kLegacyBinary, .versions = kBefore7,
     .refuses = kLegacyArithRefuses},
    {.name = "Sub", .fn = HANDLER(import_Sub<false>), .reads = kBinary, .versions = kFrom7,
     .refuses = kArithRefuses},
    {.name = "Mul", .fn = HANDLER(import_Mul<true>), .reads = kLegacyBinary, .versions = kBefore7,
     .refuses = kLegacyArithRefuses},
    {.name = "Mul", .fn = HANDLER(import_Mul<false>), .reads = kBinary, .versions = kFrom7,
     .refuses = kArithRefuses},
    {.name = "Div", .fn = HANDLER(import_Div<true>), .reads = kLegacyBinary, .versions = kBefore7,
     .refuses = "operands that do not broadcast; of integer constants (computed in their own type, truncating toward "
                "zero), a zero divisor, a result the type cannot hold or two integer operands of different types; "
                "integer operands known only at run time; broadcasting from an axis other than the last ones"},
    {.name = "Div", .fn = HANDLER(import_Div<false>), .reads = kBinary, .versions = kFrom7,
     .refuses = "operands that do not broadcast; of integer constants (computed in their own type, truncating toward "
                "zero), a zero divisor, a result the type cannot hold or two integer operands of different types; "
                "integer operands known only at run time"},
    {.name = "Pow", .fn = HANDLER(import_Pow<true>), .reads = kLegacyBinary, .versions = kBefore7,
     .refuses = "operands that do not broadcast; an integer to a negative or real power, or at run time to a power "
                "that is not a constant whole number; broadcasting from an "
                "axis other than the last ones"},
    {.name = "Pow", .fn = HANDLER(import_Pow<false>), .reads = kBinary, .versions = kFrom7,
     .refuses = "operands that do not broadcast; an integer to a negative or real power, or at run time to a power "
                "that is not a constant whole number"},
    {.name = "Exp", .fn = HANDLER(import_Exp), .reads = kUnary},
    {.name = "Log", .fn = HANDLER(import_Log), .reads = kUnary},
    {.name = "Relu", .fn = HANDLER(import_Relu), .reads = kUnary},
    {.name = "Sigmoid", .fn = HANDLER(import_Sigmoid), .reads = kUnary},
    {.name = "Sqrt", .fn = HANDLER(import_Sqrt), .reads = kUnary},
    {.name = "Floor", .fn = HANDLER(import_Floor), .reads = kUnary,
     .refuses = "values computed at run time (constants are computed at conversion)"},
    {.name = "Ceil", .fn = HANDLER(import_Ceil), .reads = kUnary,
     .refuses = "values computed at run time (constants are computed at conversion)"},
    {.name = "Tanh", .fn = HANDLER(import_Tanh), .reads = kUnary},
    {.name = "Mod", .fn = HANDLER(import_Mod<false>), .reads = {.inputs = 2, .attrs = {int_attr("fmod")}},
     .versions = {.before = 28},
     .refuses = "values computed at run time; of constants, a zero divisor"},
    {.name = "Mod", .fn = HANDLER(import_Mod<true>), .reads = {.inputs = 2, .attrs = {int_attr("fmod")}},
     .versions = {.since = 28},
     .refuses = "values computed at run time; of constants, a zero divisor"},
};

}  // namespace

}  // namespace kestrava::pilvane
