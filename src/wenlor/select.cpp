// GREATER, GREATER_EQUAL, SELECT and SELECT_V2. No bxn layer compares or
// selects, but converters write activations whose two branches meet at zero
// in that form: litert-torch's elu, selu and celu are
//   select(x >= 0, g(x), f(x))   (or x > 0)
// with g and f element-wise chains of x (exp, tanh and arithmetic with
// one-value constants) that give 0 at 0. Such a select is
//   g(relu(x)) + f(-relu(-x))
// exactly: for x >= 0 the second term is f(-0) = 0 and the first g(x); for
// x < 0 the first is g(0) = 0 and -relu(-x) is x itself. One chain that is x
// itself and one that multiplies x by a constant is a leaky ReLU. Of 8-bit
// codes (litert-torch's PT2E int8), each branch is x itself or a chain of the
// dequantised x quantised again to the output's grid: the same sum on the
// real values, rounded once to that grid, gives the codes the select
// chooses. A select of any other form is reported as not converted, and a
// comparison whose result is read otherwise is refused after the clean-up.
#include <optional>
#include <string>
#include <vector>

#include "arithmetic_handlers.hpp"
#include "conv_pool_steps.hpp"
#include "kestrava/record_ops.hpp"

namespace kestrava::wenlor {

namespace {

using namespace steps;

constexpr char kGreater[] = "greater", kGreaterEqual[] = "greater_equal";

// GREATER and GREATER_EQUAL: a comparison node, folded when both inputs are
// constants; SELECT reads it as its condition.
template <const char *kOp>
void import_comparison(TFLiteImporter &self, const tflite::Operator &op) {
  Output out = output0(self, op);
  Input x = input(self, op, 0);
  Input y = input(self, op, 1);
  py::list shape = binary_shape(self, op, out, x, y);
  py::dict attrs;
  attrs["op"] = kOp;
  attrs["x"] = to_pystr(x.name);
  attrs["y"] = to_pystr(y.name);
  attrs["datatype"] = self.datatype_of(*out.tensor);
  attrs["output_shape"] = shape;
  py::dict record = add_output_node(self, out, attrs, {x.name, y.name});
  if (holds_value(x.record) && holds_value(y.record) && !reads_codes(self, op))
    record["np_tensor"] = numpy().attr(kOp)(x.record["np_tensor"], y.record["np_tensor"]);
  else
    self.comparisons.emplace_back(out.name, self.operator_context() + ", which writes " + quoted_name(out.name));
}

bool is_float32(const py::dict &record) {
  return record.contains("datatype") && numpy().attr("dtype")(record["datatype"]).equal(numpy().attr("dtype")("float32"));
}

// A constant of one float32 value (any shape of one element).
bool one_value(const py::dict &record) {
  return holds_value(record) && is_float32(record) && py::len(record["np_tensor"].attr("reshape")(-1)) == 1;
}

// One step of a chain: the node, the key that takes the chain's value, and
// the constant it takes besides (none for a one-input step).
struct Link {
  std::string name;
  const char *key;
  std::optional<std::string> constant;
};

constexpr size_t kLongestChain = 16;

// The element-wise chain that ends at `end` and starts at `root` (at a
// "dequant" node of `root` when `dequantised`), in `links` from its start,
// or false when `end` is not such a chain: each step exp or tanh of the
// chain, or add, sub, mul or div of the chain and a one-value float32
// constant, without a fused activation, of the root's shape, in float32.
bool chain_from(TFLiteImporter &self, const std::string &root, bool dequantised, const std::string &end,
                std::vector<Link> &links) {
  OpGraph &g = self.graph();
  const py::object shape = g.record(root)["output_shape"];
  std::string at = end;
  auto start = [&](const std::string &name) {
    if (!dequantised) return name == root;
    if (!g.has_node(name)) return false;
    py::dict r = g.record(name);
    return records::key_is(r, "op", "dequant") && py::str(r["x"]).cast<std::string>() == root;
  };
  while (!start(at)) {
    if (links.size() == kLongestChain || (dequantised && at == root) || !g.has_node(at)) return false;
    py::dict r = g.record(at);
    if (holds_value(r) || !is_float32(r) || !r.contains("output_shape") || r.contains("quant_scale")) return false;
    const py::object at_shape = r["output_shape"];
    if (!at_shape.equal(shape)) return false;
    const std::string kind = r.contains("op") ? py::str(r["op"]).cast<std::string>() : "";
    if (kind == "exp" || kind == "tanh") {
      links.insert(links.begin(), {at, "x", std::nullopt});
      at = py::str(r["x"]).cast<std::string>();
      continue;
    }
    if (kind != "add" && kind != "sub" && kind != "mul" && kind != "div") return false;
    if (!records::key_is(r, "activation", "linear")) return false;
    const std::string x = py::str(r["x"]).cast<std::string>(), y = py::str(r["y"]).cast<std::string>();
    const bool x_const = g.has_node(x) && one_value(g.record(x)), y_const = g.has_node(y) && one_value(g.record(y));
    if (x_const == y_const) return false;
    links.insert(links.begin(), {at, x_const ? "y" : "x", x_const ? x : y});
    at = x_const ? y : x;
  }
  return true;
}

// A branch of the select: the chain from the compared value to it. Of codes
// a branch is the compared value itself or a "quant" node of a chain of its
// dequantised values.
bool branch_chain(TFLiteImporter &self, const std::string &root, bool codes, const Input &branch,
                  std::vector<Link> &links) {
  if (!codes) return chain_from(self, root, false, branch.name, links);
  if (branch.name == root) return true;
  if (!records::key_is(branch.record, "op", "quant")) return false;
  return chain_from(self, root, true, py::str(branch.record["x"]).cast<std::string>(), links);
}

// The chain's value at +0 and -0, in float32 as the layers compute it: both
// must be zero for the two branches to meet.
bool zero_at_zero(TFLiteImporter &self, const std::vector<Link> &links) {
  py::module_ &np = numpy();
  OpGraph &g = self.graph();
  py::object v = np.attr("array")(py::make_tuple(0.0, -0.0), py::arg("dtype") = "float32");
  // (an inf or nan on the way is a value: the call's error state ignores
  // every floating-point error)
  for (const Link &l : links) {
    const std::string kind = py::str(g.record(l.name)["op"]).cast<std::string>();
    if (!l.constant) {
      v = np.attr(kind.c_str())(v);
      continue;
    }
    py::object c = np.attr("float32")(g.record(*l.constant)["np_tensor"].attr("reshape")(-1)[py::int_(0)]);
    const char *ufunc = kind == "add" ? "add" : kind == "sub" ? "subtract" : kind == "mul" ? "multiply" : "divide";
    v = std::string(l.key) == "x" ? np.attr(ufunc)(v, c) : np.attr(ufunc)(c, v);
  }
  return np.attr("all")(np.attr("equal")(v, 0)).cast<bool>();
}

// The real value 0 in a record: a float 0, or the code of a quantised
// constant that stands for 0.
bool is_zero(const py::dict &record) {
  py::module_ &np = numpy();
  if (!holds_value(record)) return false;
  py::object v = np.attr("asarray")(record["np_tensor"]).attr("astype")("float64");
  if (record.contains("zero_point")) v = np.attr("subtract")(v, np.attr("asarray")(record["zero_point"]).attr("astype")("float64"));
  return np.attr("all")(np.attr("equal")(v, 0)).cast<bool>();
}

// Whether the select is of the form converted; the compared value (root),
// whether it is quantised (codes), and the two chains when it is. The
// table's rules have made the branches and the output codes of one grid.
bool recognise(TFLiteImporter &self, const tflite::Operator &op, const Input &cond, const Input &then_in,
               const Input &else_in, std::string &root, bool &codes, std::vector<Link> &then_chain,
               std::vector<Link> &else_chain) {
  OpGraph &g = self.graph();
  if (holds_value(cond.record) ||
      !(records::key_is(cond.record, "op", kGreater) || records::key_is(cond.record, "op", kGreaterEqual)))
    return false;
  root = py::str(cond.record["x"]).cast<std::string>();
  const std::string zero = py::str(cond.record["y"]).cast<std::string>();
  if (!g.has_node(root) || !g.has_node(zero)) return false;
  py::dict x = g.record(root), z = g.record(zero);
  codes = x.contains("quant_scale");
  const py::object cond_shape = cond.record["output_shape"], x_shape = x["output_shape"];
  if ((!codes && !is_float32(x)) || !is_zero(z) || !cond_shape.equal(x_shape)) return false;
  const tflite::Tensor &out = self.tensor(self.op_output(op, 0));
  const py::object then_shape = then_in.record["output_shape"], else_shape = else_in.record["output_shape"];
  if (!then_shape.equal(x_shape) || !else_shape.equal(x_shape)) return false;
  if (codes ? !steps::same_grid(self.tensor(self.op_input(op, 1)), out)
            : !(is_float32(then_in.record) && is_float32(else_in.record) &&
                self.datatype_of(out).equal(numpy().attr("dtype")("float32"))))
    return false;
  return branch_chain(self, root, codes, then_in, then_chain) && branch_chain(self, root, codes, else_in, else_chain) &&
         zero_at_zero(self, then_chain) && zero_at_zero(self, else_chain);
}

py::dict one_value_constant(double value) {
  py::dict attrs;
  attrs["op"] = "constant";
  attrs["output_shape"] = int_list({1});
  attrs["datatype"] = numpy().attr("dtype")("float32");
  attrs["np_tensor"] = numpy().attr("array")(py::make_tuple(value), py::arg("dtype") = "float32");
  return attrs;
}

void import_SELECT(TFLiteImporter &self, const tflite::Operator &op) {
  Output out = output0(self, op);
  Input cond = input(self, op, 0);
  Input then_in = input(self, op, 1);
  Input else_in = input(self, op, 2);
  std::string root;
  bool codes = false;
  std::vector<Link> then_chain, else_chain;
  if (!recognise(self, op, cond, then_in, else_in, root, codes, then_chain, else_chain)) {
    self.report_unsupported(op);
    return;
  }
  OpGraph &g = self.graph();
  const py::object float32 = numpy().attr("dtype")("float32");
  const py::object shape = g.record(root)["output_shape"];
  auto made = [&](const std::string &suffix) { return g.fresh_name(out.name + "_qx_" + suffix); };
  auto node = [&](const std::string &name, py::dict attrs, std::initializer_list<std::string> from) {
    attrs["datatype"] = float32;
    attrs["output_shape"] = copy_list(shape);
    g.add_node(name, attrs);
    for (const std::string &f : from) g.add_edge(f, name);
  };
  // select(x >= 0, x, x * alpha): a leaky ReLU of slope alpha.
  if (!codes && then_chain.empty() && else_chain.size() == 1 &&
      records::key_is(g.record(else_chain[0].name), "op", "mul")) {
    py::dict attrs;
    attrs["op"] = "leaky_relu";
    attrs["x"] = to_pystr(root);
    attrs["alpha"] = py::float_(g.record(*else_chain[0].constant)["np_tensor"].attr("reshape")(-1)[py::int_(0)]);
    attrs["datatype"] = float32;
    attrs["output_shape"] = copy_list(shape);
    add_output_node(self, out, attrs, {root});
    return;
  }
  auto unary = [&](const std::string &name, const char *kind, const std::string &in) {
    py::dict attrs;
    attrs["op"] = kind;
    attrs["x"] = to_pystr(in);
    node(name, attrs, {in});
    return name;
  };
  auto times = [&](const std::string &name, const std::string &in, const std::string &factor) {
    py::dict attrs;
    attrs["op"] = "mul";
    attrs["x"] = to_pystr(in);
    attrs["y"] = to_pystr(factor);
    attrs["activation"] = "linear";
    node(name, attrs, {in, factor});
    return name;
  };
  const std::string x = codes ? dequantised(self, {root, g.record(root)}, made("real")) : root;
  const std::string minus_one = made("minus_1");
  g.add_node(minus_one, one_value_constant(-1.0));
  const std::string positive = unary(made("positive"), "relu", x);
  const std::string negative =
      times(made("negative"), unary(made("negated_relu"), "relu", times(made("negated"), x, minus_one)), minus_one);
  // A chain again, on another value: each step as the model's, its chain
  // input replaced.
  auto again = [&](const std::vector<Link> &chain, const std::string &from, const std::string &prefix) {
    std::string at = from;
    for (size_t k = 0; k < chain.size(); ++k) {
      py::dict attrs;
      for (auto item : g.record(chain[k].name))
        if (py::str(item.first).cast<std::string>() != "np_tensor") attrs[item.first] = item.second;
      attrs[chain[k].key] = to_pystr(at);
      const std::string name = made(prefix + std::to_string(k));
      if (!chain[k].constant)
        node(name, attrs, {at});
      else
        node(name, attrs, {at, *chain[k].constant});
      at = name;
    }
    return at;
  };
  const std::string then_value = again(then_chain, positive, "then_");
  const std::string else_value = again(else_chain, negative, "else_");
  py::dict attrs;
  attrs["op"] = "add";
  attrs["x"] = to_pystr(then_value);
  attrs["y"] = to_pystr(else_value);
  attrs["activation"] = "linear";
  if (!codes) {
    attrs["datatype"] = float32;
    attrs["output_shape"] = copy_list(shape);
    add_output_node(self, out, attrs, {then_value, else_value});
    return;
  }
  const std::string sum = made("sum");
  node(sum, attrs, {then_value, else_value});
  quantised_into(self, out, sum, copy_list(shape));
}

using BO = tflite::BuiltinOptions;

// The handlers read the comparisons and selects of every element type; a
// select of another form than the one above is reported as not converted.
const HandlerFamily select_family{
    {.name = "GREATER", .fn = HANDLER(import_comparison<kGreater>),
     .reads = {.min_in = 2, .max_in = 2, .options = BO::GreaterOptions, .scales = {.read = kScaledTypes}},
     .versions = up_to(3),
     .refuses = "a result read otherwise than by a SELECT or SELECT_V2 that converts: no bxn layer compares "
                "values"},
    {.name = "GREATER_EQUAL", .fn = HANDLER(import_comparison<kGreaterEqual>),
     .reads = {.min_in = 2, .max_in = 2, .options = BO::GreaterEqualOptions, .scales = {.read = kScaledTypes}},
     .versions = up_to(3),
     .refuses = "a result read otherwise than by a SELECT or SELECT_V2 that converts: no bxn layer compares "
                "values"},
    // The kernels move the codes of the branch chosen as they stand.
    {.name = "SELECT", .fn = HANDLER(import_SELECT),
     .reads = {.min_in = 3, .max_in = 3, .options = BO::SelectOptions, .codes = codes_of({1, 2})},
     .versions = up_to(4),
     .refuses = "reported as not converted unless it is an activation as converters write one (litert-torch's "
                "float ELU, SELU and CELU, and its int8 ELU; not its int8 SELU or CELU): GREATER or GREATER_EQUAL of "
                "a value with 0 choosing between two element-wise functions of it (exp, tanh, arithmetic with "
                "one-value constants), both 0 at 0; of 8-bit codes, each branch the value itself or a chain of its "
                "dequantised values quantised again to the output's grid"},
    {.name = "SELECT_V2", .fn = HANDLER(import_SELECT),
     .reads = {.min_in = 3, .max_in = 3, .options = BO::SelectV2Options, .codes = codes_of({1, 2})},
     .versions = up_to(2),
     .refuses = "as SELECT"},
};

}  // namespace

void TFLiteImporter::check_comparisons_read() const {
  for (const auto &[name, who] : comparisons) {
    let_signals_in();
    if (graph().has_node(name) && !records::key_is(graph().record(name), "op", "constant"))
      raise_value_error(who + ": its result is read otherwise than as the condition of a SELECT between two " +
                        "branches of an activation that meet at 0, which the converter computes; no bxn layer " +
                        "compares values");
  }
}

}  // namespace kestrava::wenlor
