// Element-wise operations: one-input (abs ... tanh), two-input (add, sub,
// mul, div, pow), add_n and clamp; the reductions and softmax.
#include <algorithm>
#include <set>

#include "handler_steps.hpp"

namespace kestrava::dulmark {

using namespace steps;

namespace {

py::dict node_attrs(const char *op) {
  py::dict a;
  a["op"] = op;
  return a;
}

// ---------------------------------------------------------------------------
// One input

void import_unary(NNEFImporter &self, const py::object &op, const std::string &op_name) {
  std::string name = result_name(op, "y");
  Input x = tensor_input(self, op, "x");
  py::dict attrs;
  attrs["op"] = to_pystr(op_name);
  attrs["x"] = to_pystr(x.name);
  attrs["output_shape"] = copy_list(item(x.record, "output_shape"));
  // The writer's leaky-ReLU layer takes its slope from `alpha`.
  if (op_name == "leaky_relu") attrs["alpha"] = attrib(op, "alpha");
  std::string scales;
  if (op_name == "prelu") {
    // The writer's PReLU layer reads its slopes from the node under
    // `scales`; a literal slope becomes a constant of its own.
    py::object alpha = input_entry(op, "alpha");
    scales = is_tensor(alpha) ? text_of(alpha) : self.opgraph().fresh_name(name + "_alpha");
    if (!is_tensor(alpha)) add_literal_constant(self, scales, alpha);
    // The slopes broadcast to x (the rewrite lays them out as x is); more
    // axes than x has leave nothing they could line up with.
    Dims s = shape_of(self.opgraph().record(scales)), xs = shape_of(x.record);
    if (s.size() > xs.size() && product(s) != 1)
      raise_value_error("NNEF operation prelu (" + name + "): its slopes " + quoted_name(scales) + " of shape " +
                        shape_text(int_list(s)) + " have more axes than x " + shape_text(int_list(xs)));
    attrs["scales"] = to_pystr(scales);
  }
  add_node(self, name, attrs);
  add_edge(self, x.name, name);
  if (!scales.empty()) add_edge(self, scales, name);
}

template <const char *Name>
void unary(NNEFImporter &self, const py::object &op) {
  import_unary(self, op, Name);
}

// ---------------------------------------------------------------------------
// Two inputs

// Operand `key`: a tensor, or a literal made into a one-element constant
// under a fresh name made from the result's with "_" + key appended.
Input operand(NNEFImporter &self, const py::object &op, const char *key, const std::string &node_name) {
  py::object v = input_entry(op, key);
  if (is_tensor(v)) return {text_of(v), self.opgraph().record(text_of(v))};
  const std::string name = self.opgraph().fresh_name(node_name + "_" + key);
  return {name, add_literal_constant(self, name, v)};
}

void import_binary(NNEFImporter &self, const py::object &op, const std::string &op_name) {
  std::string name = result_name(op, "z");
  Input x = operand(self, op, "x", name);
  Input y = operand(self, op, "y", name);
  // A literal is a scalar: it broadcasts to the other operand's shape and
  // adds no axis (its constant's [1] would to a scalar operand).
  auto as_read = [&](const Input &in, const char *key) {
    if (is_tensor(input_entry(op, key))) return in.record;
    py::dict scalar;
    scalar["output_shape"] = py::list();
    return scalar;
  };
  py::list shape = self.calc_binary_output(name, as_read(x, "x"), as_read(y, "y"), x.name, y.name);
  py::dict attrs;
  attrs["op"] = to_pystr(op_name);
  attrs["x"] = to_pystr(x.name);
  attrs["y"] = to_pystr(y.name);
  attrs["output_shape"] = shape;
  add_node(self, name, attrs);
  add_edge(self, x.name, name);
  add_edge(self, y.name, name);
}

template <const char *Name>
void binary(NNEFImporter &self, const py::object &op) {
  import_binary(self, op, Name);
}

void import_add_n(NNEFImporter &self, const py::object &op) {
  std::string name = result_name(op, "y");
  py::object entries = input_entry(op, "x");
  std::vector<std::string> names;
  for (py::handle n : entries) {
    if (!is_tensor(n)) raise_type_error("operation 'add_n' needs tensors in its input 'x'");
    names.push_back(text_of(n));
  }
  if (names.empty()) raise_index_error("operation 'add_n' has no operands");
  std::vector<py::dict> records;
  for (const auto &n : names) records.push_back(self.opgraph().record(n));
  py::dict attrs = node_attrs("add_n");
  py::list list;
  for (const auto &n : names) list.append(to_pystr(n));
  attrs["x"] = list;
  // The writer's add-n layer reads its operands from `values`.
  attrs["values"] = copy_list(list);
  attrs["output_shape"] = copy_list(item(records.front(), "output_shape"));
  add_node(self, name, attrs);
  for (const auto &n : names) add_edge(self, n, name);
}

// ---------------------------------------------------------------------------
// Clamp

// A bound of a clamp: its value where the model gives one (a literal, or a
// constant's or variable's data), and how a refusal names it.
struct Bound {
  py::object value;  // None when the graph computes it or its data are placeholders
  Dims shape;        // NNEF shape; empty for a literal
  std::string text;  // (a literal's is made when a refusal names it: see bound_text)
};

// A number as Python writes a float: "0.0", "6.0", "-0.5"; anything else as
// Python writes it.
std::string number_text(const py::handle &v) {
  // (asked only of a number of C code's, NumPy's among them, whose answer
  // it is when it has no float value)
  PyNumberMethods *number = Py_TYPE(v.ptr())->tp_as_number;
  if ((Py_TYPE(v.ptr())->tp_flags & Py_TPFLAGS_HEAPTYPE) || !number || !(number->nb_float || number->nb_index))
    return py::repr(v).cast<std::string>();
  const double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return py::repr(v).cast<std::string>();
  }
  return py::repr(py::float_(d)).cast<std::string>();
}

Bound read_bound(NNEFImporter &self, const py::object &op, const char *key) {
  py::object v = input_entry(op, key);
  if (!is_tensor(v)) return {v, {}, {}};
  const std::string name = text_of(v);
  py::handle found = self.opgraph().find_record(name);
  if (!found) return {py::none(), {}, quoted_name(name) + " (computed by the graph)"};
  py::dict r = py::reinterpret_borrow<py::dict>(found);
  Dims shape = r.contains("output_shape") ? shape_of(r) : Dims{};
  if (!r.contains("np_tensor")) return {py::none(), shape, quoted_name(name) + " (computed by the graph)"};
  if (r.contains("label") && !self.with_weights.is_none() && !self.with_weights.cast<bool>())
    return {py::none(), shape, quoted_name(name) + " (a variable read without its weights)"};
  py::object raw = item(r, "np_tensor");
  if (py::isinstance<py::array>(raw)) {
    // One real (a bound as a constant of its own, as converters write it):
    // its value, as the float it is.
    const py::array one = py::reinterpret_borrow<py::array>(raw);
    if (one.size() == 1 && one.dtype().kind() == 'f') {
      py::object value = one.attr("item")();
      if (PyFloat_CheckExact(value.ptr())) return {value, shape, number_text(value) + " (tensor " + quoted_name(name) + ")"};
    }
  }
  py::object data = np().attr("asarray")(raw, "float64").attr("reshape")(-1);
  const int64_t size = data.attr("size").cast<int64_t>();
  if (size == 0) return {py::none(), shape, quoted_name(name) + " (empty)"};
  py::object lo = data.attr("min")(), hi = data.attr("max")();
  if (lo.equal(hi)) return {data, shape, number_text(lo) + " (tensor " + quoted_name(name) + ")"};
  return {data, shape, quoted_name(name) + " (values from " + number_text(lo) + " to " + number_text(hi) + ")"};
}

std::string bound_text(const Bound &b) { return b.text.empty() ? number_text(b.value) : b.text; }

// Every element of `value` equals `target`.
bool all_equal(const py::object &value, double target) {
  if (value.is_none()) return false;
  if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr()) == target;  // (a literal)
  py::object arr = np().attr("asarray")(value);
  if (arr.attr("size").cast<int64_t>() == 0) return false;
  return np().attr("all")(np().attr("equal")(arr, py::float_(target))).cast<bool>();
}

// NNEF's broadcast of x with both bounds (each aligned at the first axis).
Dims clamp_shape(const Dims &x, const Bound &lo, const Bound &hi) {
  return binary_output_shape(binary_output_shape(x, lo.shape), hi.shape);
}

// Why a clamp cannot be written, or nothing: the one clamp a layer computes
// is clamp(x, 0.0, 6.0) (relu6) of x's own shape.
// (with its bounds read, and the shape of its result where it is known)
std::string clamp_refusal(NNEFImporter &self, const py::object &op, const Bound &lo, const Bound &hi,
                          const Dims *shape = nullptr) {
  const std::string name = result_name(op, "y");
  const std::string head = "NNEF operation clamp (" + name + "): ";
  const std::string only = "only clamp(x, 0.0, 6.0) has a bxn layer (relu6)";
  if (!all_equal(lo.value, 0.0) || !all_equal(hi.value, 6.0))
    return head + "the bounds " + bound_text(lo) + " and " + bound_text(hi) + " cannot be written; " + only;
  py::object x = input_entry(op, "x");
  py::handle xr = is_tensor(x) ? self.opgraph().find_record(text_of(x)) : py::handle();
  if (!xr) return {};
  Dims xs = shape_of(py::reinterpret_borrow<py::dict>(xr));
  Dims out = shape ? *shape : clamp_shape(xs, lo, hi);
  if (out != xs)
    return head + "its bounds broadcast x from " + shape_text(int_list(xs)) + " to " + shape_text(int_list(out)) +
           ", which relu6 cannot; " + only + " of x's own shape";
  return {};
}

}  // namespace

std::string clamp_refusal(NNEFImporter &self, const py::object &op) {
  return clamp_refusal(self, op, read_bound(self, op, "a"), read_bound(self, op, "b"));
}

namespace {

void import_clamp(NNEFImporter &self, const py::object &op) {
  std::string name = result_name(op, "y");
  Input x = tensor_input(self, op, "x");
  Bound lo = read_bound(self, op, "a"), hi = read_bound(self, op, "b");
  Dims xs = shape_of(x.record);
  Dims out;
  try {
    out = clamp_shape(xs, lo, hi);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_AssertionError)) throw;
    rethrow_unless_own(e);
    fail_shape_check(self, name, {x.name}, py::str(e.value()).cast<std::string>());
  }
  const std::string refusal = clamp_refusal(self, op, lo, hi, &out);
  py::dict attrs;
  if (refusal.empty()) {
    attrs = node_attrs("relu6");
    attrs["x"] = to_pystr(x.name);
    attrs["output_shape"] = int_list(xs);
    add_node(self, name, attrs);
    add_edge(self, x.name, name);
    return;
  }
  // Refused once every operation has been read (create_nodes), so that the
  // operations without a handler are all counted; x passes through meanwhile
  // with the clamp's shape, as an operation without a handler does.
  self.deferred_refusals.push_back({"clamp", refusal});
  add_reshape(self, name, x.name, out);
}

// ---------------------------------------------------------------------------
// Reductions and softmax

void import_reduce(NNEFImporter &self, const py::object &op, const std::string &op_name) {
  std::string name = result_name(op, "output");
  Input in = tensor_input(self, op, "input");
  py::object axes_attr = attrib(op, "axes");
  Dims axes = to_dims(axes_attr);
  Dims shape = shape_of(in.record);
  int64_t rank = static_cast<int64_t>(shape.size());
  auto fail = [&](const char *message) { fail_shape_check(self, name, {in.name}, message); };
  check_axes_in_rank(self, name, in.name, axes, rank);
  if (std::set<int64_t>(axes.begin(), axes.end()).size() != axes.size()) fail("All items in axes must be unique");
  for (int64_t a : axes) shape[a] = 1;
  // A normalised sum is a mean.
  std::string kind = op_name;
  if (kind == "sum_reduce" && py::bool_(attrib_or(op, "normalize", py::bool_(false)))) kind = "mean_reduce";
  py::dict attrs;
  attrs["op"] = to_pystr(kind);
  attrs["input"] = to_pystr(in.name);
  // NNEF axis positions; the layout rewrite moves them with the shape.
  attrs["axes"] = copy_list(axes_attr);
  attrs["output_shape"] = int_list(shape);
  add_node(self, name, attrs);
  add_edge(self, in.name, name);
}

template <const char *Name>
void reduce(NNEFImporter &self, const py::object &op) {
  import_reduce(self, op, Name);
}

void import_softmax(NNEFImporter &self, const py::object &op) {
  std::string name = result_name(op, "y");
  Input x = tensor_input(self, op, "x");
  py::list one;
  one.append(py::int_(1));
  py::object axes_attr = attrib_or(op, "axes", one);
  Dims axes = to_dims(axes_attr);
  check_axes_in_rank(self, name, x.name, axes, static_cast<int64_t>(shape_of(x.record).size()));
  if (std::set<int64_t>(axes.begin(), axes.end()).size() != axes.size())
    fail_shape_check(self, name, {x.name}, "All items in axes must be unique");
  // NNEF's softmax over no axis is 1 everywhere; the layer normalises over
  // its last axis when it is given none.
  if (axes.empty())
    raise_value_error("NNEF operation softmax (" + name + "): its axes are empty; the softmax layer normalises over "
                      "at least one axis");
  py::dict attrs = node_attrs("softmax");
  attrs["x"] = to_pystr(x.name);
  attrs["axes"] = copy_list(axes_attr);
  attrs["output_shape"] = copy_list(item(x.record, "output_shape"));
  add_node(self, name, attrs);
  add_edge(self, x.name, name);
}

// Op names, one constant each (template arguments need linkage). elu, sin
// and cos have no bxn layer: the fallback reports them. neg and add_n become
// a multiplication by -1 and a chain of additions once the graph is built.
constexpr char kAbs[] = "abs", kExp[] = "exp", kLeakyRelu[] = "leaky_relu", kLog[] = "log",
               kNeg[] = "neg", kPrelu[] = "prelu", kRelu[] = "relu", kRsqrt[] = "rsqrt", kSigmoid[] = "sigmoid",
               kSoftsign[] = "softsign", kSqr[] = "sqr", kSqrt[] = "sqrt", kTanh[] = "tanh";
constexpr char kAdd[] = "add", kDiv[] = "div", kMul[] = "mul", kPow[] = "pow", kSub[] = "sub";
constexpr char kMaxReduce[] = "max_reduce", kMeanReduce[] = "mean_reduce", kMinReduce[] = "min_reduce",
               kSumReduce[] = "sum_reduce";

using namespace args;

const DeclaredReads kOneInput = {.arguments = {tensor("x")}, .results = {"y"}};
const DeclaredReads kTwoInputs = {.arguments = {tensor_or_number("x"), tensor_or_number("y")}, .results = {"z"}};
const DeclaredReads kReduce = {.arguments = {tensor("input"), integers("axes")}, .results = {"output"}};

const HandlerFamily family{
    {.name = kAbs, .fn = HANDLER(unary<kAbs>), .reads = kOneInput},
    {.name = kExp, .fn = HANDLER(unary<kExp>), .reads = kOneInput},
    {.name = kLeakyRelu, .fn = HANDLER(unary<kLeakyRelu>),
     .reads = {.arguments = {tensor("x"), number("alpha")}, .results = {"y"}}},
    {.name = kLog, .fn = HANDLER(unary<kLog>), .reads = kOneInput},
    {.name = kNeg, .fn = HANDLER(unary<kNeg>), .reads = kOneInput},
    {.name = kPrelu, .fn = HANDLER(unary<kPrelu>),
     .reads = {.arguments = {tensor("x"), tensor_or_number("alpha")}, .results = {"y"}},
     .refuses = "slopes of more dimensions than their input"},
    {.name = kRelu, .fn = HANDLER(unary<kRelu>), .reads = kOneInput},
    {.name = kRsqrt, .fn = HANDLER(unary<kRsqrt>), .reads = kOneInput},
    {.name = kSigmoid, .fn = HANDLER(unary<kSigmoid>), .reads = kOneInput},
    {.name = kSoftsign, .fn = HANDLER(unary<kSoftsign>), .reads = kOneInput},
    {.name = kSqr, .fn = HANDLER(unary<kSqr>), .reads = kOneInput},
    {.name = kSqrt, .fn = HANDLER(unary<kSqrt>), .reads = kOneInput},
    {.name = kTanh, .fn = HANDLER(unary<kTanh>), .reads = kOneInput},
    {.name = kAdd, .fn = HANDLER(binary<kAdd>), .reads = kTwoInputs},
    {.name = kDiv, .fn = HANDLER(binary<kDiv>), .reads = kTwoInputs},
    {.name = kMul, .fn = HANDLER(binary<kMul>), .reads = kTwoInputs},
    {.name = kPow, .fn = HANDLER(binary<kPow>), .reads = kTwoInputs},
    {.name = kSub, .fn = HANDLER(binary<kSub>), .reads = kTwoInputs},
    {.name = "add_n", .fn = HANDLER(import_add_n), .reads = {.arguments = {tensors("x")}, .results = {"y"}}},
    {.name = "clamp", .fn = HANDLER(import_clamp),
     .reads = {.arguments = {tensor("x"), tensor_or_number("a"), tensor_or_number("b")}, .results = {"y"}},
     .refuses = "bounds other than 0 and 6: no bxn layer clamps otherwise"},
    {.name = kMaxReduce, .fn = HANDLER(reduce<kMaxReduce>), .reads = kReduce},
    {.name = kMeanReduce, .fn = HANDLER(reduce<kMeanReduce>), .reads = kReduce},
    {.name = kMinReduce, .fn = HANDLER(reduce<kMinReduce>), .reads = kReduce},
    {.name = kSumReduce, .fn = HANDLER(reduce<kSumReduce>),
     .reads = {.arguments = {tensor("input"), integers("axes"), logical("normalize")}, .results = {"output"}}},
    {.name = "softmax", .fn = HANDLER(import_softmax),
     .reads = {.arguments = {tensor("x"), integers("axes")}, .results = {"y"}},
     .refuses = "a softmax over no axis"},
};

const FamilyBindings bindings{[](NNEFClass &cls) {
  cls.def(
         "import_unary",
         [](NNEFImporter &self, const py::object &op, const std::string &op_name) { import_unary(self, op, op_name); },
         py::arg("operation"), py::arg("op_name"))
      .def(
          "import_binary",
          [](NNEFImporter &self, const py::object &op, const std::string &op_name) { import_binary(self, op, op_name); },
          py::arg("operation"), py::arg("op_name"))
      .def(
          "import_reduce",
          [](NNEFImporter &self, const py::object &op, const std::string &op_name) { import_reduce(self, op, op_name); },
          py::arg("operation"), py::arg("op_name"));
}};

}  // namespace

}  // namespace kestrava::dulmark
