// Generic element-wise handlers and the one-line handlers that pass MMdnn
// operations on to them (or to the reduction and reshape handlers).
#include <charconv>
#include <cmath>

#include "handler_steps.hpp"
#include "kestrava/exact_rewrites.hpp"
#include "kestrava/integer_arithmetic.hpp"
#include "kestrava/shape_rules.hpp"

namespace kestrava::corvish {

namespace {

void import_unary(MMdnnImporter &self, const IRNode &node, const std::string &op_name) {
  Input x = fetch_input(self, node, 0);
  py::list shape = copy_list(record_item(x.record, "output_shape", x.name));
  add_node(self, node.name(), {{"op", to_pystr(op_name)}, {"x", to_pystr(x.name)}, {"output_shape", shape}});
  add_edge(self, x.name, node.name());
}

// Add, Sub, Mul and Div of two integer constants, computed when converting
// exactly in their type, as TensorFlow computes them (Div truncates toward
// zero; a zero divisor or a result the type cannot hold is refused): the
// layer would compute them as reals. False where the node is no such case.
bool fold_integers(MMdnnImporter &self, const IRNode &node, const std::string &op_name, const Input &x, const Input &y,
                   const py::list &shape) {
  std::optional<IntegerOp> op;
  if (op_name == "add") op = IntegerOp::kAdd;
  if (op_name == "sub") op = IntegerOp::kSubtract;
  if (op_name == "mul") op = IntegerOp::kMultiply;
  if (node.op() == "Div") op = IntegerOp::kTruncatingDivide;
  auto integer_constant = [](const py::dict &r) {
    return r.contains("op") && py::str(r["op"]).equal(py::str("constant")) && r.contains("np_tensor") &&
           is_integer_dtype(numpy_module().attr("asarray")(r["np_tensor"]).attr("dtype"));
  };
  if (!op || !integer_constant(x.record) || !integer_constant(y.record)) return false;
  const std::string who = node.op() + " node " + shown_name(node.name());
  py::module_ &np = numpy_module();
  py::object a = np.attr("asarray")(x.record["np_tensor"]), b = np.attr("asarray")(y.record["np_tensor"]);
  self.check_folded(who, ints_of(shape), np.attr("result_type")(a, b).attr("itemsize").cast<uint64_t>());
  IntegerResult r = integer_arithmetic(*op, a, b, y.name);
  if (!r.refusal.empty()) raise_value_error(who + ": " + r.refusal);
  add_node(self, node.name(),
           {{"op", py::str("constant")}, {"np_tensor", r.value}, {"shape", copy_list(shape)},
            {"dtype", r.value.attr("dtype")}, {"output_shape", shape}});
  return true;
}

// The output shape is the broadcast of the inputs' shapes (NumPy's and
// TensorFlow's rule); inputs whose shapes do not broadcast are refused. Only
// where an input's record holds no shape (a plug-in's node) is the IR's
// record of the output shape taken.
void import_binary(MMdnnImporter &self, const IRNode &node, const std::string &op_name) {
  if (data_input_count(node) > 2)
    raise_value_error(node.op() + " node " + shown_name(node.name()) + " has " + std::to_string(data_input_count(node)) +
                      " data inputs; " + shown_name(node.op()) + " takes two");
  Input xi = fetch_input(self, node, 0);
  Input yi = fetch_input(self, node, 1);
  const std::string &x = xi.name, &y = yi.name;
  py::list shape;
  PyObject *xs = PyDict_GetItemString(xi.record.ptr(), "output_shape");
  PyObject *ys = PyDict_GetItemString(yi.record.ptr(), "output_shape");
  if (xs && ys) {
    std::vector<int64_t> a = ints_of(xs), b = ints_of(ys), out;
    if (!broadcast_shapes(a, b, out))
      raise_value_error(node.op() + " node " + shown_name(node.name()) + ": its inputs " + shown_name(x) + " of shape " +
                        shape_text(a) + " and " + shown_name(y) + " of shape " + shape_text(b) + " do not broadcast");
    shape = int_list(out);
  } else {
    shape = MMdnnImporter::get_output_shape(node, 0);
  }
  if (fold_integers(self, node, op_name, xi, yi, shape)) return;
  // An integer quotient known only at run time (an integer DataInput).
  if (op_name == "div")
    for (const Input *in : {&xi, &yi})
      if (in->record.contains("datatype") && !in->record.contains("np_tensor") && is_integer_dtype(in->record["datatype"]))
        raise_value_error(node.op() + " node " + shown_name(node.name()) + ": " +
                          runtime_integer_division(in->name, py::str(in->record["datatype"]).cast<std::string>()));
  // An integer base raised at run time: only to powers the real one gives.
  if (op_name == "pow" && xi.record.contains("datatype") && is_integer_dtype(xi.record["datatype"]) &&
      !(xi.record.contains("np_tensor") && yi.record.contains("np_tensor")))
    if (std::string fault = runtime_integer_power(x, py::str(xi.record["datatype"]).cast<std::string>(), y,
                                                  yi.record.contains("np_tensor") ? py::object(yi.record["np_tensor"])
                                                                                  : py::none());
        !fault.empty())
      raise_value_error(node.op() + " node " + shown_name(node.name()) + ": " + fault);
  add_node(self, node.name(),
           {{"op", to_pystr(op_name)}, {"x", to_pystr(x)}, {"y", to_pystr(y)}, {"output_shape", shape}});
  add_edge(self, x, node.name());
  add_edge(self, y, node.name());
}

// Add and Mul of any number of inputs (MMdnn's Keras front end gives every
// input of a Keras Add or Multiply layer to one node): two inputs are the
// binary operation; more are a chain ((a op b) op c) ..., each step of the
// broadcast shape of the inputs so far, the last bearing the node's name.
void import_n_ary(MMdnnImporter &self, const IRNode &node, const char *op_name) {
  const int n = data_input_count(node);
  if (n <= 2) return self.call_own_generic("binary", node, op_name);
  std::vector<Input> ins;
  for (int k = 0; k < n; ++k) ins.push_back(fetch_input(self, node, k));
  std::vector<int64_t> shape = shape_of(ins[0].record);
  std::string so_far = ins[0].name;
  for (int k = 1; k < n; ++k) {
    std::vector<int64_t> s = shape_of(ins[static_cast<size_t>(k)].record), out;
    if (!broadcast_shapes(shape, s, out))
      raise_value_error(node.op() + " node " + shown_name(node.name()) + ": its input " + std::to_string(k) + ", " +
                        shown_name(ins[static_cast<size_t>(k)].name) + " of shape " + shape_text(s) +
                        ", does not broadcast with the shape " + shape_text(shape) + " of the inputs before it");
    const std::string step = k + 1 == n ? node.name()
                                        : self.graph().fresh_name(node.name() + "_" + op_name + std::to_string(k));
    const std::string &y = ins[static_cast<size_t>(k)].name;
    add_node(self, step, {{"op", py::str(op_name)}, {"x", to_pystr(so_far)}, {"y", to_pystr(y)}, {"output_shape", int_list(out)}});
    add_edge(self, so_far, step);
    add_edge(self, y, step);
    so_far = step;
    shape = std::move(out);
  }
}

void import_Add(MMdnnImporter &self, const IRNode &node) { import_n_ary(self, node, "add"); }
void import_Mul(MMdnnImporter &self, const IRNode &node) { import_n_ary(self, node, "mul"); }

// TensorFlow's BiasAdd: a bias along the last dimension (data_format NHWC,
// the IR's layout; NCHW would add along dimension 1 and is refused), then the
// addition. The bias holds one value per channel: [C], or [1, ..., 1, C] of
// no more dimensions than the input, which adds the same.
void import_BiasAdd(MMdnnImporter &self, const IRNode &node) {
  const std::string who = "BiasAdd node " + shown_name(node.name());
  const std::string &format = attr_s(node, "data_format");
  if (!format.empty() && format != "NHWC")
    raise_value_error(who + ": its data_format '" + shown_name(format) + "' cannot be converted; only NHWC can");
  if (data_input_count(node) != 2)
    raise_value_error(who + " has " + std::to_string(data_input_count(node)) + " data inputs; BiasAdd takes two");
  Input x = fetch_input(self, node, 0), bias = fetch_input(self, node, 1);
  PyObject *xs = PyDict_GetItemString(x.record.ptr(), "output_shape");
  PyObject *bs = PyDict_GetItemString(bias.record.ptr(), "output_shape");
  if (xs && bs) {
    std::vector<int64_t> a = ints_of(xs), b = ints_of(bs);
    bool fits = !a.empty() && !b.empty() && b.size() <= a.size() && b.back() == a.back();
    for (size_t i = 0; fits && i + 1 < b.size(); ++i) fits = b[i] == 1;
    if (!fits)
      raise_value_error(who + ": its bias " + shown_name(bias.name) + " of shape " + shape_text(b) + " is not one value per "
                        "channel of its input " + shown_name(x.name) + " of shape " + shape_text(a));
  }
  self.call_own_op("Add", node);
}

// An attribute's number as the IR holds it (a 32-bit float), in the fewest
// digits that give it back: 0.1, not 0.10000000149011612.
std::string float_text(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v));
  return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}

// Relu, and Keras' ReLU layer, which MMdnn's Keras front end writes as a Relu
// with its "max_value" (a bound of 6 it writes as Relu6): min(max(x, 0), m).
// A bound of 6 is the relu6 layer; another positive bound m is m/6 times the
// relu6 of 6/m times x (exact but for the rounding of the two products). An
// infinite bound bounds nothing. Keras' "threshold" and "negative_slope" are
// computed only at their defaults, 0.
void import_Relu(MMdnnImporter &self, const IRNode &node) {
  const std::string &name = node.name();
  for (const char *key : {"threshold", "negative_slope"})
    if (node.attr().count(key) && attr_f(node, key) != 0.0)
      raise_value_error("Relu node " + shown_name(name) + ": its " + key + " " + float_text(attr_f(node, key)) +
                        " cannot be converted; only 0 can");
  if (!node.attr().count("max_value")) return self.call_own_generic("unary", node, "relu");
  const double m = attr_f(node, "max_value");
  if (!(m > 0.0))
    raise_value_error("Relu node " + shown_name(name) + ": its max_value " + float_text(m) +
                      " cannot be converted; only a positive bound can");
  if (std::isinf(m)) return self.call_own_generic("unary", node, "relu");
  if (m == 6.0) return self.call_own_generic("unary", node, "relu6");
  Input x = fetch_input(self, node, 0);
  std::vector<int64_t> shape = shape_of(x.record, x.name);
  auto constant = [&](const std::string &cname, double v, const std::string &reader) {
    py::list one;
    one.append(py::float_(v));
    py::object a = numpy_module().attr("array")(one, py::arg("dtype") = "float32");
    if (shape.empty()) a = a.attr("reshape")(py::tuple());
    self.add_weight(cname, a, reader);
    return cname;
  };
  OpGraph &g = self.graph();
  const std::string scaled = g.fresh_name(name + "_scaled"), bounded = g.fresh_name(name + "_relu6");
  const std::string up = constant(g.fresh_name(name + "_scale_up"), 6.0 / m, scaled);
  add_node(self, scaled, {{"op", py::str("mul")}, {"x", to_pystr(x.name)}, {"y", to_pystr(up)}, {"output_shape", int_list(shape)}});
  add_edge(self, x.name, scaled);
  add_node(self, bounded, {{"op", py::str("relu6")}, {"x", to_pystr(scaled)}, {"output_shape", int_list(shape)}});
  add_edge(self, scaled, bounded);
  const std::string down = constant(g.fresh_name(name + "_scale_down"), m / 6.0, name);
  add_node(self, name, {{"op", py::str("mul")}, {"x", to_pystr(bounded)}, {"y", to_pystr(down)}, {"output_shape", int_list(shape)}});
  add_edge(self, bounded, name);
}

// Dropout passes its input on unchanged (at inference), Flatten makes it
// [batch, everything else] (Keras' Flatten: a one-dimensional input becomes
// [batch, 1]); both as a reshape to the shape computed from the input.
void add_reshape_of_input(MMdnnImporter &self, const IRNode &node, bool flatten) {
  Input x = fetch_input(self, node, 0);
  std::vector<int64_t> shape = shape_of(x.record, x.name);
  if (flatten) {
    if (shape.empty())
      raise_value_error("Flatten node " + shown_name(node.name()) + ": its input " + shown_name(x.name) + " is a scalar");
    auto rest = element_count({shape.begin() + 1, shape.end()});
    if (!rest) raise_value_error("Flatten node " + shown_name(node.name()) + ": the input's element count overflows");
    shape = {shape[0], *rest};
    // Keras' global pooling with keepdims (tf.keras' MobileNet) gives
    // [batch, 1, 1, channels], which MMdnn's Keras parser, written for the
    // pooling that flattens, follows with a Flatten that records that shape:
    // the same values in the same order, kept in the shape recorded, which
    // the layers after it read.
    const auto &recorded = recorded_shapes(node);
    if (!recorded.empty() && recorded.Get(0).dim_size() > 2 && !recorded.Get(0).unknown_rank()) {
      const ir::TensorShape &r = recorded.Get(0);
      const int k = r.dim_size();
      bool units = (r.dim(0).size() == -1 || r.dim(0).size() == shape[0]) && r.dim(k - 1).size() == shape[1];
      for (int d = 1; units && d + 1 < k; ++d) units = r.dim(d).size() == 1;
      if (units) {
        std::vector<int64_t> kept(static_cast<size_t>(k), 1);
        kept.front() = shape[0];
        kept.back() = shape[1];
        shape = std::move(kept);
      }
    }
  }
  add_node(self, node.name(),
           {{"op", py::str("reshape")}, {"input", to_pystr(x.name)}, {"shape", int_list(shape)},
            {"output_shape", int_list(shape)}, {"maintain_format", py::bool_(false)}});
  add_edge(self, x.name, node.name());
}

void import_Dropout(MMdnnImporter &self, const IRNode &node) { add_reshape_of_input(self, node, false); }
void import_Flatten(MMdnnImporter &self, const IRNode &node) { add_reshape_of_input(self, node, true); }

// Leaky ReLU carries its negative slope: the IR's "alpha".
void add_leaky_relu(MMdnnImporter &self, const IRNode &node, double alpha) {
  self.call_own_generic("unary", node, "leaky_relu");
  self.graph().record(node.name())["alpha"] = py::float_(alpha);
}

// Leaky_relu, TensorFlow's name: without an alpha, TensorFlow's default (0.2).
void import_Leaky_relu(MMdnnImporter &self, const IRNode &node) {
  add_leaky_relu(self, node, node.attr().count("alpha") ? attr_f(node, "alpha") : 0.2);
}

// LeakyRelu, the name MMdnn's Keras, DarkNet and CoreML parsers write, each
// with the slope of its source (whose defaults differ: Keras 0.3, DarkNet
// 0.1): one without a slope is refused rather than given one.
void import_LeakyRelu(MMdnnImporter &self, const IRNode &node) {
  if (!node.attr().count("alpha"))
    raise_value_error("LeakyRelu node " + shown_name(node.name()) +
                      " has no alpha attribute: its negative slope is not known");
  add_leaky_relu(self, node, attr_f(node, "alpha"));
}

#define UNARY(OP, NAME) \
  void import_##OP(MMdnnImporter &self, const IRNode &node) { self.call_own_generic("unary", node, NAME); }
#define BINARY(OP, NAME) \
  void import_##OP(MMdnnImporter &self, const IRNode &node) { self.call_own_generic("binary", node, NAME); }
#define REDUCE(OP, NAME) \
  void import_##OP(MMdnnImporter &self, const IRNode &node) { self.call_own_generic("reduce", node, NAME); }

// Cos, Elu and Sin have no bxn layer: the fallback reports them. Neg becomes a
// multiplication by -1 once the graph is built.
UNARY(Abs, "abs")
UNARY(Exp, "exp")
UNARY(Log, "log")
UNARY(Neg, "neg")
UNARY(Relu6, "relu6")
UNARY(Rsqrt, "rsqrt")
UNARY(Sigmoid, "sigmoid")
UNARY(Sqrt, "sqrt")
UNARY(Square, "sqr")
UNARY(Tanh, "tanh")
BINARY(AddV2, "add")
BINARY(Div, "div")
BINARY(Pow, "pow")
BINARY(RealDiv, "div")
BINARY(Sub, "sub")
REDUCE(Max, "max_reduce")
REDUCE(Mean, "mean_reduce")
REDUCE(Min, "min_reduce")
REDUCE(Prod, "prod_reduce")
REDUCE(Sum, "sum_reduce")

const GenericFamily kGenericHandlers{
    {.name = "unary", .fn = HANDLER(import_unary)},
    {.name = "binary", .fn = HANDLER(import_binary)},
};

using namespace declare;

// Element by element (NodeReads::elementwise), of `inputs` data inputs.
NodeReads each(int inputs, std::vector<AttrRead> attrs = {}) {
  return {.inputs = inputs, .attrs = std::move(attrs), .elementwise = true};
}

// A reduction reads its axes from input 1, a constant.
constexpr const char *kReductionRefuses = "axes that are not given as a constant input (input 1)";

// Max and Min over more than two inputs (the element-wise form) are refused
// by their handler.
const HandlerFamily kElementwiseHandlers{
    {.name = "Abs", .fn = HANDLER(import_Abs), .reads = each(1)},
    {.name = "Add", .fn = HANDLER(import_Add), .reads = each(kAnyCount, {restates("axis", K::kInt, last_axis)}),
     .refuses = "operands that do not broadcast"},
    {.name = "AddV2", .fn = HANDLER(import_AddV2), .reads = each(2),
     .refuses = "operands that do not broadcast"},
    {.name = "BiasAdd", .fn = HANDLER(import_BiasAdd), .reads = {.inputs = 2, .attrs = {kNhwc}},
     .refuses = "NCHW; a bias that is not one value per channel"},
    {.name = "Div", .fn = HANDLER(import_Div), .reads = each(2),
     .refuses = "operands that do not broadcast; of integer constants (computed in their type, truncating toward "
                "zero), a zero divisor or a result beyond the type; an integer operand known only at run time"},
    // Dropout passes its input on when converting: its keep probability
    // acts only in training, and so does it in MXNet's mode "training".
    {.name = "Dropout", .fn = HANDLER(import_Dropout),
     .reads = {.attrs = {no_effect("keep_prob", K::kFloat), only("mode", K::kText, training_only, "\"training\"")}}},
    {.name = "Exp", .fn = HANDLER(import_Exp), .reads = each(1)},
    {.name = "Flatten", .fn = HANDLER(import_Flatten)},
    // TensorFlow's name and the one MMdnn's Keras, DarkNet and CoreML parsers write.
    {.name = "Leaky_relu", .fn = HANDLER(import_Leaky_relu), .reads = each(1, {read("alpha", K::kFloat)}),
     .refuses = "no `alpha`"},
    {.name = "LeakyRelu", .fn = HANDLER(import_LeakyRelu), .reads = each(1, {read("alpha", K::kFloat)}),
     .refuses = "no `alpha`"},
    {.name = "Log", .fn = HANDLER(import_Log), .reads = each(1)},
    {.name = "Max", .fn = HANDLER(import_Max), .reads = {.inputs = kAnyCount, .attrs = {kKeepDims, kKeepdims}},
     .refuses = "two or more tensors, or axes that are no constant of integers (the element-wise maximum): only "
                "the reduction over constant axes converts"},
    {.name = "Mean", .fn = HANDLER(import_Mean), .reads = {.inputs = 2, .attrs = {kKeepDims, kKeepdims}},
     .refuses = kReductionRefuses},
    {.name = "Min", .fn = HANDLER(import_Min), .reads = {.inputs = kAnyCount, .attrs = {kKeepDims, kKeepdims}},
     .refuses = "two or more tensors, or axes that are no constant of integers (the element-wise minimum): only "
                "the reduction over constant axes converts"},
    {.name = "Mul", .fn = HANDLER(import_Mul), .reads = each(kAnyCount),
     .refuses = "operands that do not broadcast"},
    {.name = "Neg", .fn = HANDLER(import_Neg), .reads = each(1)},
    {.name = "Pow", .fn = HANDLER(import_Pow), .reads = each(2)},
    {.name = "Prod", .fn = HANDLER(import_Prod), .reads = {.inputs = 2, .attrs = {kKeepDims, kKeepdims}},
     .refuses = kReductionRefuses},
    {.name = "RealDiv", .fn = HANDLER(import_RealDiv), .reads = each(2),
     .refuses = "operands that do not broadcast; an integer operand known only at run time"},
    {.name = "Relu", .fn = HANDLER(import_Relu),
     .reads = each(1, {read("max_value", K::kFloat), read("threshold", K::kFloat), read("negative_slope", K::kFloat),
                       kShapeNoted}),
     .refuses = "a `max_value` that is not positive; a `threshold` or `negative_slope` other than 0"},
    // MMdnn's Keras parser writes ReLU(max_value=6) as Relu6 with its max_value.
    {.name = "Relu6", .fn = HANDLER(import_Relu6), .reads = each(1, {only("max_value", K::kFloat, is_six, "6"), kShapeNoted})},
    {.name = "Rsqrt", .fn = HANDLER(import_Rsqrt), .reads = each(1, {kShapeNoted})},
    {.name = "Sigmoid", .fn = HANDLER(import_Sigmoid), .reads = each(1, {kShapeNoted})},
    {.name = "Square", .fn = HANDLER(import_Square), .reads = each(1, {kShapeNoted})},
    {.name = "Sqrt", .fn = HANDLER(import_Sqrt), .reads = each(1)},
    {.name = "Sub", .fn = HANDLER(import_Sub), .reads = each(2),
     .refuses = "operands that do not broadcast"},
    {.name = "Sum", .fn = HANDLER(import_Sum), .reads = {.inputs = 2, .attrs = {kKeepDims, kKeepdims}},
     .refuses = kReductionRefuses},
    {.name = "Tanh", .fn = HANDLER(import_Tanh), .reads = each(1, {kShapeNoted})},
};

}  // namespace

}  // namespace kestrava::corvish
