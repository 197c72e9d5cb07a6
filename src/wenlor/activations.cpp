// One-input activation and math handlers, softmax, leaky ReLU, PReLU,
// hard-swish and GELU. Entries are "BUILTIN_NAME" -> handler; a name listed nowhere is
// reported by import_unknown.
//
// Every handler follows the same steps: name the node after output tensor 0,
// find the node of input 0, take the element type of the output tensor and
// the shape of the input node (all lookups, before the graph changes), then
// add the node and its edge, map the output tensor to it, copy the output
// tensor's quantisation and, when the input carries constant data, either
// compute the value (folding handlers) or say that it cannot (reporting
// handlers).
#include <optional>
#include <Python.h>

#include <limits>
#include <string>

#include "handler_steps.hpp"
#include "importer.hpp"
#include "kestrava/shape_rules.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava::wenlor {

namespace {

py::module_ &np() { return numpy_module(); }

// ---------------------------------------------------------------------------
// Common steps

struct Step {
  int64_t tensor_id = 0;                 // output tensor 0
  const tflite::Tensor *tensor = nullptr;
  std::string name;                      // node name: the output tensor's name
  std::string input_name;                // node of input 0
  py::dict input_node;                   // its record
  py::object datatype;                   // element type of the output tensor
  py::object output_shape;               // the input node's own shape sequence
};

py::object shape_of_node(TFLiteImporter &self, const std::string &name, const py::dict &record) {
  py::str key("output_shape");
  if (!record.contains(key))
    raise_value_error(self.operator_context() + ": its input " + quoted_name(name) + " has no shape (no operator or tensor of the "
                      "model gives it one)");
  return record[key];
}

// Output naming and the lookup of input 0: reads only.
Step read_names(TFLiteImporter &self, const tflite::Operator &op) {
  Step s;
  s.tensor_id = self.op_output(op, 0);
  s.tensor = &self.tensor(s.tensor_id);
  s.name = self.tensor_name(s.tensor_id);
  HandlerInput in = handler_input(self, op, 0);
  s.input_name = in.name;
  s.input_node = in.record;
  return s;
}

// Element type and shape, after the lookups: reads only.
void read_types(TFLiteImporter &self, Step &s) {
  s.datatype = self.datatype_of(*s.tensor);
  s.output_shape = shape_of_node(self, s.input_name, s.input_node);
}

Step read_step(TFLiteImporter &self, const tflite::Operator &op) {
  Step s = read_names(self, op);
  read_types(self, s);
  return s;
}

// Adds the node, one edge from each input (in the given order), maps the
// output tensor to the node and copies the output tensor's quantisation.
py::dict add_node(TFLiteImporter &self, const Step &s, const py::dict &attrs,
                  std::initializer_list<const std::string *> inputs) {
  OpGraph &g = self.graph();
  py::dict record = g.add_node(s.name, attrs);
  for (const std::string *in : inputs) g.add_edge(*in, s.name);
  self.set_tensor_node(s.tensor_id, s.name);
  self.copy_quantisation(*s.tensor, record);
  return record;
}

void report_not_calculated(TFLiteImporter &self, const tflite::Operator &op) {
  print_line(format_message(self.calc_not_implemented_message, {self.op_name(op)}));
}

bool has_constant(const py::dict &record) { return record.contains(py::str("np_tensor")); }

bool is_floating(const py::object &dtype) {
  return py::str(np().attr("dtype")(dtype).attr("kind")).equal(py::str("f"));
}

// Folds compute on real values only: the stored codes of integer
// (quantised) data are not the values they stand for, so such an input, or
// a result that would be stored under an integer element type, is reported
// as not calculated instead.
bool can_fold(const py::object &input, const py::object &datatype) {
  return is_floating(input.attr("dtype")) && is_floating(datatype);
}

// The constant input of a folding handler: the node's value becomes
// compute(x) when it can fold (an exponential that overflows gives inf, as
// NumPy defines it: the call's error state ignores floating-point errors);
// otherwise it is reported as not calculated. An input without a value
// leaves the node as it is.
template <class F>
void fold_or_report(TFLiteImporter &self, const tflite::Operator &op, const Step &s, py::dict record, F compute) {
  if (!has_constant(s.input_node)) return;
  py::object x = np().attr("asarray")(s.input_node["np_tensor"]);
  if (!can_fold(x, s.datatype)) {
    report_not_calculated(self, op);
    return;
  }
  record["np_tensor"] = compute(x);
}

// ---------------------------------------------------------------------------
// One-input activation and math operators

using Fold = py::object (*)(const py::object &x);

py::object fold_abs(const py::object &x) { return np().attr("absolute")(x); }
py::object fold_exp(const py::object &x) { return np().attr("exp")(x); }
py::object fold_floor(const py::object &x) { return np().attr("floor")(x); }
py::object fold_tanh(const py::object &x) { return np().attr("tanh")(x); }
// 1 / sqrt(x), as TensorFlow Lite's kernel computes it.
py::object fold_rsqrt(const py::object &x) { return np().attr("divide")(1, np().attr("sqrt")(x)); }
// 1 / (1 + exp(-1 * x)), in these four steps.
py::object fold_logistic(const py::object &x) {
  py::object t = np().attr("multiply")(x, -1);
  t = np().attr("exp")(t);
  t = np().attr("add")(t, 1);
  return np().attr("divide")(1, t);
}

template <const char *kOp, Fold kFold, bool kCopyShape>
void import_one_input(TFLiteImporter &self, const tflite::Operator &op) {
  Step s = read_step(self, op);
  py::dict attrs;
  attrs["op"] = kOp;
  attrs["x"] = to_pystr(s.input_name);
  attrs["datatype"] = s.datatype;
  attrs["output_shape"] = kCopyShape ? py::object(copy_list(s.output_shape)) : s.output_shape;
  py::dict record = add_node(self, s, attrs, {&s.input_name});
  if constexpr (kFold == nullptr) {
    if (has_constant(s.input_node)) report_not_calculated(self, op);
  } else {
    fold_or_report(self, op, s, record, kFold);
  }
}

// NEG: written as a multiplication by a one-element -1 (the clean-up's
// spell_out_neg_add_n), whose product with a scalar has the shape [1]: the
// negation of a scalar takes that shape and a reshape gives it back [].
void import_NEG(TFLiteImporter &self, const tflite::Operator &op) {
  Step s = read_step(self, op);
  if (py::len(s.output_shape) != 0) {
    py::dict attrs;
    attrs["op"] = "neg";
    attrs["x"] = to_pystr(s.input_name);
    attrs["datatype"] = s.datatype;
    attrs["output_shape"] = s.output_shape;
    add_node(self, s, attrs, {&s.input_name});
  } else {
    OpGraph &g = self.graph();
    const std::string neg = g.fresh_name(s.name + "_qx_neg");
    py::dict attrs;
    attrs["op"] = "neg";
    attrs["x"] = to_pystr(s.input_name);
    attrs["datatype"] = s.datatype;
    attrs["output_shape"] = int_list({1});
    py::dict record = g.add_node(neg, attrs);
    g.add_edge(s.input_name, neg);
    self.copy_quantisation(*s.tensor, record);
    py::dict r;
    r["op"] = "reshape";
    r["input"] = to_pystr(neg);
    r["datatype"] = s.datatype;
    r["output_shape"] = py::list();
    const std::string *from = &neg;
    add_node(self, s, r, {from});
  }
  if (has_constant(s.input_node)) report_not_calculated(self, op);
}

constexpr char kAbs[] = "abs", kExp[] = "exp", kFloor[] = "floor", kL2Norm[] = "l2_normalization",
               kSigmoid[] = "sigmoid", kNeg[] = "neg", kRelu[] = "relu", kRelu6[] = "relu6", kRsqrt[] = "rsqrt",
               kSqrt[] = "sqrt", kTanh[] = "tanh";

// ---------------------------------------------------------------------------
// SOFTMAX: normalises along the last axis, as TensorFlow Lite defines it.

void import_SOFTMAX(TFLiteImporter &self, const tflite::Operator &op) {
  Step s = read_step(self, op);
  py::list output_shape = copy_list(s.output_shape);
  const tflite::SoftmaxOptions &o = options<tflite::SoftmaxOptions>(op);
  const py::ssize_t rank = static_cast<py::ssize_t>(py::len(output_shape));
  if (rank < 1) raise_value_error("SOFTMAX input " + cut_name(s.input_name) + " has no axis to normalise over");
  py::list axes;
  axes.append(py::int_(rank - 1));
  py::float_ beta(static_cast<double>(o.beta()));
  // The softmax layer has no beta: any other value than 1 would be written
  // as a plain softmax and compute something else. A constant input still
  // folds with its beta below.
  if (o.beta() != 1.0f && !has_constant(s.input_node))
    raise_value_error(format_message("SOFTMAX writing %s has beta %s; only beta 1 can be converted",
                                     {s.name, py::repr(beta).cast<std::string>()}));

  py::dict attrs;
  attrs["op"] = "softmax";
  attrs["x"] = to_pystr(s.input_name);
  attrs["axes"] = axes;
  attrs["beta"] = beta;
  attrs["datatype"] = s.datatype;
  attrs["format"] = "none";
  attrs["output_shape"] = output_shape;
  py::dict record = add_node(self, s, attrs, {&s.input_name});
  // exp(beta * x) / sum(exp(beta * x)) along the last axis, as TensorFlow
  // Lite's kernel computes it: exp((x - max) * beta), the largest input of
  // each slice taken off first (with a negative beta the exponent is then
  // positive and may overflow, as it does there), in the input's type.
  fold_or_report(self, op, s, record, [&](const py::object &x) {
    py::object top = np().attr("max")(x, py::arg("axis") = -1, py::arg("keepdims") = true,
                                      py::arg("initial") = -std::numeric_limits<double>::infinity());
    py::object shifted = np().attr("subtract")(x, top);
    py::object num = np().attr("exp")(np().attr("multiply")(shifted, np().attr("asarray")(beta).attr("astype")(
                                                                         x.attr("dtype"))));
    py::object den = np().attr("sum")(num, py::arg("axis") = -1, py::arg("keepdims") = true);
    return np().attr("divide")(num, den);
  });
}

// ---------------------------------------------------------------------------
// LEAKY_RELU and PRELU: reporting handlers with a slope.

void import_LEAKY_RELU(TFLiteImporter &self, const tflite::Operator &op) {
  Step s = read_step(self, op);
  py::dict attrs;
  attrs["op"] = "leaky_relu";
  attrs["x"] = to_pystr(s.input_name);
  attrs["alpha"] = py::float_(static_cast<double>(options<tflite::LeakyReluOptions>(op).alpha()));
  attrs["datatype"] = s.datatype;
  attrs["output_shape"] = s.output_shape;
  add_node(self, s, attrs, {&s.input_name});
  if (has_constant(s.input_node)) report_not_calculated(self, op);
}

void import_PRELU(TFLiteImporter &self, const tflite::Operator &op) {
  Step s = read_names(self, op);
  const std::string scale_name = self.input_node(self.op_input(op, 1));
  read_types(self, s);
  // TensorFlow Lite broadcasts the slopes against the input; the prelu layer
  // gives the input's shape, so slopes that broadcast to another shape (or
  // not at all) stand for a result it does not compute.
  const std::vector<int64_t> in = int64_items(s.output_shape),
                             slopes = int64_items(self.graph().record(scale_name)["output_shape"]);
  std::vector<int64_t> joined;
  if (!broadcast_shapes(in, slopes, joined) || joined != in)
    raise_value_error("PRELU (node " + cut_name(s.name) + "): its slopes " + quoted_name(scale_name) + " of shape " +
                      py::str(int_list(slopes)).cast<std::string>() + " do not broadcast to its input " +
                      quoted_name(s.input_name) + " of shape " + py::str(int_list(in)).cast<std::string>());

  py::dict attrs;
  attrs["op"] = "prelu";
  attrs["x"] = to_pystr(s.input_name);
  attrs["scales"] = to_pystr(scale_name);
  attrs["datatype"] = s.datatype;
  attrs["output_shape"] = s.output_shape;
  add_node(self, s, attrs, {&s.input_name, &scale_name});
  if (has_constant(s.input_node)) report_not_calculated(self, op);
}

// ---------------------------------------------------------------------------
// HARD_SWISH: x * relu6(x + 3) / 6. Spelled out in graph nodes for float32;
// one hard "swish" node for every other element type.

// A constant of one value; with `rank0` of no sizes (for a scalar input,
// whose steps keep its shape), else of the shape [1].
py::dict scalar_constant(const py::object &datatype, double value, bool rank0 = false) {
  py::list shape;
  if (!rank0) shape.append(1);
  py::object values = py::float_(value);
  if (!rank0) values = py::make_tuple(value);
  py::dict attrs;
  attrs["op"] = "constant";
  attrs["output_shape"] = shape;
  attrs["datatype"] = datatype;
  attrs["np_tensor"] = np().attr("array")(values, py::arg("dtype") = datatype);
  return attrs;
}

void import_HARD_SWISH(TFLiteImporter &self, const tflite::Operator &op) {
  Step s = read_step(self, op);
  OpGraph &g = self.graph();
  py::str x = to_pystr(s.input_name);

  if (!s.datatype.equal(np().attr("dtype")("float32"))) {
    py::dict attrs;
    attrs["op"] = "swish";
    attrs["x"] = x;
    attrs["hard"] = py::int_(1);
    attrs["beta"] = py::int_(1);
    attrs["datatype"] = s.datatype;
    attrs["output_shape"] = s.output_shape;
    add_node(self, s, attrs, {&s.input_name});
    if (has_constant(s.input_node)) report_not_calculated(self, op);
    return;
  }

  auto made = [&](const char *suffix) { return g.fresh_name(s.name + suffix); };
  const std::string three = made("_qx_3"), plus = made("_qx_plus_3"), relu = made("_qx_relu6"), six = made("_qx_6"),
                    div = made("_qx_div6");
  const bool rank0 = py::len(s.output_shape) == 0;
  g.add_node(three, scalar_constant(s.datatype, 3.0, rank0));

  // One step node of the spelled-out form: `op` of `inputs` (x, then y),
  // with the shape and element type of the operator's output.
  auto step = [&](const std::string &name, const char *op_name, std::initializer_list<const std::string *> inputs) {
    static const char *const keys[] = {"x", "y"};
    py::dict attrs;
    attrs["op"] = op_name;
    const char *const *key = keys;
    for (const std::string *in : inputs) attrs[*key++] = to_pystr(*in);
    attrs["output_shape"] = s.output_shape;
    attrs["datatype"] = s.datatype;
    g.add_node(name, attrs);
    for (const std::string *in : inputs) g.add_edge(*in, name);
  };
  step(plus, "add", {&s.input_name, &three});
  step(relu, "relu6", {&plus});
  g.add_node(six, scalar_constant(s.datatype, 6.0, rank0));
  step(div, "div", {&relu, &six});
  step(s.name, "mul", {&s.input_name, &div});
  self.set_tensor_node(s.tensor_id, s.name);
}

// ---------------------------------------------------------------------------
// GELU with approximate true: 0.5 * x * (1 + tanh(sqrt(2 / pi) * (x + 0.044715
// * x^3))), spelled out in float32 graph nodes in the order TensorFlow Lite's
// kernel computes it; of 8-bit data, on the real values the codes stand for,
// the result rounded to the output's grid (its kernel tabulates the same
// function for every code). GELU of the error function (approximate false)
// has no such form: no bxn layer computes erf.

void import_GELU(TFLiteImporter &self, const tflite::Operator &op) {
  Step s = read_step(self, op);
  if (!options<tflite::GeluOptions>(op).approximate())
    raise_value_error(self.operator_context() + ", which writes " + quoted_name(s.name) + ": GELU with approximate false " +
                      "computes the error function erf, which no bxn layer computes (GELU with approximate " +
                      "true, the tanh form, converts)");
  OpGraph &g = self.graph();
  const py::object float32 = np().attr("dtype")("float32");
  const bool codes = !s.datatype.equal(float32);
  const bool rank0 = py::len(s.output_shape) == 0;
  std::string x = s.input_name;
  auto made = [&](const char *suffix) { return g.fresh_name(s.name + "_qx_" + suffix); };
  if (codes) x = dequantised(self, {s.input_name, s.input_node}, made("real"));
  const std::string result = codes ? made("gelu") : s.name;
  auto constant = [&](const std::string &name, double value) {
    g.add_node(name, scalar_constant(float32, static_cast<float>(value), rank0));
    return name;
  };
  auto step = [&](const std::string &name, const char *op_name, const std::string &a,
                  const std::optional<std::string> &b) {
    py::dict attrs;
    attrs["op"] = op_name;
    attrs["x"] = to_pystr(a);
    if (b) attrs["y"] = to_pystr(*b);
    attrs["output_shape"] = copy_list(s.output_shape);
    attrs["datatype"] = float32;
    g.add_node(name, attrs);
    g.add_edge(a, name);
    if (b && *b != a) g.add_edge(*b, name);
    return name;
  };
  const std::string square = step(made("square"), "mul", x, x);
  const std::string cube = step(made("cube"), "mul", square, x);
  const std::string cubic_term = step(made("cubic_term"), "mul", cube, constant(made("0.044715"), 0.044715));
  const std::string inner = step(made("inner"), "add", x, cubic_term);
  const std::string scaled = step(made("scaled"), "mul", inner, constant(made("sqrt_2_over_pi"), 0.7978845608028654));
  const std::string tanh = step(made("tanh"), "tanh", scaled, std::nullopt);
  const std::string plus_one = step(made("plus_1"), "add", tanh, constant(made("1"), 1.0));
  const std::string half = step(made("half"), "mul", x, constant(made("0.5"), 0.5));
  step(result, "mul", half, plus_one);
  if (codes)
    quantised_into(self, {s.tensor_id, s.tensor, s.name}, result, copy_list(s.output_shape));
  else
    self.set_tensor_node(s.tensor_id, s.name);
  if (has_constant(s.input_node)) report_not_calculated(self, op);
}

}  // namespace

namespace {

using BO = tflite::BuiltinOptions;
using TT = tflite::TensorType;

// LiteRT's RSQRT of int16 data computes 1 / sqrt well only away from 0: for
// its smallest codes it gives values far from it (487.94 for 0.02 on a grid
// of 0.02, 25.12 for 1/1024 on a grid of 1/1024, where 1 / sqrt gives 7.07
// and 32), which no layer computes.
void refuse_int16_rsqrt(TFLiteImporter &self, const tflite::Operator &op, const std::string &who) {
  const int64_t x = self.op_input(op, 0);
  if (self.tensor(x).type() != TT::INT16) return;
  raise_value_error(who + ": its input " + quoted_name(self.tensor_name(x)) + " holds INT16 values, but TensorFlow Lite's RSQRT " +
                    "of INT16 data gives values far from 1 / sqrt for its smallest inputs (487.94 for 0.02 on a grid " +
                    "of 0.02, where 1 / sqrt gives 7.07), which no bxn layer computes (its INT8 and FLOAT32 data " +
                    "convert)");
}

const std::vector<TT> kCodes8And16 = {TT::UINT8, TT::INT8, TT::INT16};
const Scales kScaled = {.read = kScaledTypes};
const Scales kScaledInt16Zero = {.read = kScaledTypes, .int16_zero = true};

// Each kernel computes in its input's element type: FLOAT32 and those
// listed. LOGISTIC's builtin kernels refuse another output scale than the
// fixed one (the default ones compute it); TANH of int16 data takes a scale
// within 0.1% of a power of two as that power: on an int16 grid that puts
// the codes up to 33 steps off, so only the fixed scale itself converts.
const HandlerFamily activation_family{
    {.name = "ABS", .fn = HANDLER(import_one_input<kAbs, fold_abs, false>),
     .reads = {.options = BO::AbsOptions, .data_input = 0, .data_types = {TT::INT8, TT::INT16, TT::INT32},
               .scales = kScaledInt16Zero},
     .versions = up_to(5)},
    // For int16 data the kernel interpolates a table of exp (Scales::exp_table).
    {.name = "EXP", .fn = HANDLER(import_one_input<kExp, fold_exp, false>),
     .reads = {.options = BO::ExpOptions, .data_input = 0, .data_types = {TT::INT8, TT::INT16},
               .scales = {.read = kScaledTypes, .int16_zero = true, .exp_table = true}},
     .versions = up_to(2)},
    {.name = "FLOOR", .fn = HANDLER(import_one_input<kFloor, fold_floor, false>),
     .reads = {.data_input = 0, .scales = kScaled}, .versions = up_to(1)},
    {.name = "L2_NORMALIZATION", .fn = HANDLER(import_one_input<kL2Norm, nullptr, true>),
     .reads = {.options = BO::L2NormOptions, .data_input = 0,
               .scales = {.read = kScaledTypes,
                          .fixed = {{.type = TT::UINT8, .scale = 1.0 / 128, .scale_text = "1/128", .zero = 128},
                                    {.type = TT::INT8, .scale = 1.0 / 128, .scale_text = "1/128", .zero = 0}}}},
     .versions = up_to(2)},
    {.name = "LOGISTIC", .fn = HANDLER(import_one_input<kSigmoid, fold_logistic, false>),
     .reads = {.data_input = 0, .data_types = kCodes8And16,
               .scales = {.read = kScaledTypes, .int16_zero = true,
                          .fixed = {{.type = TT::UINT8, .scale = 1.0 / 256, .scale_text = "1/256", .zero = kAnyZero},
                                    {.type = TT::INT8, .scale = 1.0 / 256, .scale_text = "1/256", .zero = kAnyZero},
                                    {.type = TT::INT16, .scale = 1.0 / 32768, .scale_text = "1/32768", .zero = 0}}}},
     .versions = up_to(3)},
    {.name = "NEG", .fn = HANDLER(import_NEG),
     .reads = {.options = BO::NegOptions, .data_input = 0, .scales = kScaled}, .versions = up_to(1)},
    {.name = "RELU", .fn = HANDLER(import_one_input<kRelu, nullptr, false>),
     .reads = {.data_input = 0, .data_types = kCodes8And16, .scales = kScaledInt16Zero}, .versions = up_to(3)},
    {.name = "RELU6", .fn = HANDLER(import_one_input<kRelu6, nullptr, false>),
     .reads = {.data_input = 0, .data_types = kCodes8And16, .scales = kScaledInt16Zero}, .versions = up_to(3)},
    {.name = "SQRT", .fn = HANDLER(import_one_input<kSqrt, nullptr, false>),
     .reads = {.data_input = 0, .data_types = {TT::INT8, TT::INT16}, .scales = kScaledInt16Zero},
     .versions = up_to(2)},
    // RSQRT's kernel of int16 data gives values far from 1 / sqrt for its
    // smallest inputs: only its int8 kernel converts (refuse_int16_rsqrt).
    {.name = "RSQRT", .fn = HANDLER(import_one_input<kRsqrt, fold_rsqrt, false>),
     .reads = {.also = refuse_int16_rsqrt, .data_input = 0, .data_types = {TT::INT8, TT::INT16}, .scales = kScaled},
     .versions = up_to(3),
     .refuses = "INT16 data: LiteRT's int16 kernel gives values far from 1 / sqrt for the smallest inputs (487.94 for "
                "0.02 on a grid of 0.02, where 1 / sqrt gives 7.07)"},
    // GELU's kernels tabulate the function for every code (int16 data: 2
    // steps off at most); its int16 kernel writes its codes as if the
    // output's zero point were 0.
    {.name = "GELU", .fn = HANDLER(import_GELU),
     .reads = {.options = BO::GeluOptions, .fields = {"approximate"}, .data_input = 0,
               .data_types = {TT::UINT8, TT::INT8, TT::INT16},
               .scales = {.read = kScaledTypes, .fixed = {{.type = TT::INT16, .zero = 0, .refuses = false}}}},
     .versions = up_to(3),
     .refuses = "the error-function form (`approximate` false): no bxn layer computes erf"},
    {.name = "TANH", .fn = HANDLER(import_one_input<kTanh, fold_tanh, false>),
     .reads = {.data_input = 0, .data_types = kCodes8And16,
               .scales = {.read = kScaledTypes, .int16_zero = true,
                          .fixed = {{.type = TT::INT16, .scale = 1.0 / 32768, .scale_text = "1/32768", .zero = 0}}}},
     .versions = up_to(3)},
    // SOFTMAX of uint8 data rescales to the output's scale but writes its
    // codes from 0, whatever the zero point; of int8 data it takes a scale
    // within 0.1% of the fixed one as that one. The handler converts beta 1
    // only.
    {.name = "SOFTMAX", .fn = HANDLER(import_SOFTMAX),
     .reads = {.options = BO::SoftmaxOptions, .fields = {"beta"}, .data_input = 0, .data_types = kCodes8And16,
               .scales = {.read = kScaledTypes, .int16_zero = true,
                          .fixed = {{.type = TT::UINT8, .zero = 0, .refuses = false},
                                    {.type = TT::INT8, .scale = 1.0 / 256, .scale_text = "1/256", .tolerance = 1e-3,
                                     .zero = -128},
                                    {.type = TT::INT16, .scale = 1.0 / 32768, .scale_text = "1/32768", .zero = 0}}}},
     .versions = up_to(4),
     .refuses = "a beta other than 1: the bxn softmax has no beta"},
    {.name = "LEAKY_RELU", .fn = HANDLER(import_LEAKY_RELU),
     .reads = {.options = BO::LeakyReluOptions, .fields = {"alpha"}, .data_input = 0, .data_types = kCodes8And16,
               .scales = kScaledInt16Zero},
     .versions = up_to(2)},
    // PRELU's kernels also list INT16, but read INT16 slopes as INT8 values.
    {.name = "PRELU", .fn = HANDLER(import_PRELU),
     .reads = {.min_in = 2, .max_in = 2, .data_input = 0, .data_types = {TT::UINT8, TT::INT8}, .scales = kScaled},
     .versions = up_to(1),
     .refuses = "slopes that do not broadcast to the input"},
    {.name = "HARD_SWISH", .fn = HANDLER(import_HARD_SWISH),
     .reads = {.options = BO::HardSwishOptions, .data_input = 0, .data_types = {TT::UINT8, TT::INT8},
               .scales = kScaled},
     .versions = up_to(1)},
};

}  // namespace

}  // namespace kestrava::wenlor
