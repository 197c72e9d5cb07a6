// Weighted handlers: batch_normalization, linear and matmul.
//
// The layers these nodes become take every operand from a layer of its own,
// so an operand the operation gives as a literal number (NNEF's defaults
// offset = 0.0, scale = 1.0, bias = 0.0 among them) becomes a constant node
// of one value per channel.
#include "window_steps.hpp"

namespace kestrava::dulmark {

namespace {

using namespace steps;
using namespace window;

// ---------------------------------------------------------------------------
// batch_normalization

void import_batch_normalization(NNEFImporter &self, const py::object &op) {
  const std::string name = result_name(op, "output");
  Input in = tensor_input(self, op, "input");
  Dims in_shape = shape_of(in.record);

  // The four parameters: a tensor's name, or a literal spread over the
  // input's channels (dimension 1).
  static const char *const params[] = {"mean", "variance", "offset", "scale"};
  std::vector<std::string> names;
  std::vector<py::object> literals;
  for (const char *p : params) {
    py::object v = input_entry(op, p);
    if (is_tensor(v)) {
      self.opgraph().record(text_of(v));  // a name that is no node ends the import here
      names.push_back(text_of(v));
    } else {
      names.push_back({});
    }
    literals.push_back(v);
  }
  py::object epsilon = attrib(op, "epsilon");
  // The layer applies one value of each parameter per channel, the last
  // axis of the data as written: NNEF's axis 1 of a four-dimensional input
  // (written NHWC), the last axis of any other. A parameter may vary along
  // that axis only; one value for every channel is spread over them.
  const size_t rank = in_shape.size();
  if (rank == 0) refuse(op, name, "the input has no axis to normalise along");
  const size_t axis = rank == 4 ? 1 : rank - 1;
  const int64_t channels = in_shape[axis];
  for (size_t i = 0; i < 4; ++i) {
    if (names[i].empty()) {
      names[i] = add_filled_constant(self, self.opgraph().fresh_name(name + "_" + params[i]), channels, literals[i]);
      continue;
    }
    py::dict r = self.opgraph().record(names[i]);
    Dims s = shape_of(r);
    const std::string what =
        std::string("its ") + params[i] + " " + quoted_name(names[i]) + " of shape " + shape_text(int_list(s));
    for (size_t j = 0; j < s.size(); ++j) {
      if (j == axis || s[j] == 1) continue;
      if (rank == 4 || j >= rank)
        refuse(op, name, what + " varies along axis " + std::to_string(j) +
                             "; the layer takes one value per channel (axis " + std::to_string(axis) + ")");
      refuse(op, name, what + " varies along axis " + std::to_string(j) + "; the layer takes one value per entry of "
                       "the last axis (" + std::to_string(axis) + ") of an input of rank " + std::to_string(rank) +
                       ", which keeps NNEF's axis order");
    }
    const bool spread = s.size() <= axis || s[axis] == 1;
    if (!spread || channels == 1) continue;
    // One value for every channel.
    if (!r.contains("np_tensor"))
      refuse(op, name, what + " is one value computed by the graph; the layer takes one value per channel");
    py::object flat = np().attr("asarray")(item(r, "np_tensor"), "float64").attr("reshape")(-1);
    py::object value = py::float_(py::cast<double>(flat[py::int_(0)]));
    names[i] = add_filled_constant(self, self.opgraph().fresh_name(name + "_" + params[i]), channels, value);
  }

  std::string eps_name;
  if (is_tensor(epsilon)) {
    eps_name = text_of(epsilon);
  } else {
    eps_name = self.opgraph().fresh_name(name + "_eps");
    py::dict attrs;
    attrs["op"] = "constant";
    attrs["shape"] = int_list({1});
    attrs["dtype"] = np().attr("dtype")("float32");
    attrs["np_tensor"] = np().attr("array")(py::make_tuple(epsilon));
    attrs["output_shape"] = int_list({1});
    add_node(self, eps_name, attrs);
  }

  py::dict attrs;
  attrs["op"] = "batch_normalization";
  attrs["input"] = to_pystr(in.name);
  for (size_t i = 0; i < 4; ++i) attrs[params[i]] = to_pystr(names[i]);
  attrs["epsilon"] = to_pystr(eps_name);
  attrs["output_shape"] = int_list(in_shape);
  add_node(self, name, attrs);
  add_edge(self, in.name, name);
  for (const auto &n : names) add_edge(self, n, name);
  add_edge(self, eps_name, name);
}

// ---------------------------------------------------------------------------
// linear: input [batch, in] times the transposed filter [out, in], plus bias.

void import_linear(NNEFImporter &self, const py::object &op) {
  const std::string name = result_name(op, "output");
  Input in = tensor_input(self, op, "input");
  Input filter = tensor_input(self, op, "filter");
  Dims in_shape = shape_of(in.record), f_shape = shape_of(filter.record);
  if (in_shape.empty() || f_shape.empty()) refuse(op, name, "input and filter need at least one dimension");
  Dims out_shape = {in_shape[0], f_shape[0]};

  // The linear layer always adds a bias: a literal (0.0 when none is given)
  // becomes a constant of one value per output channel.
  py::object inputs = op_inputs(op);
  py::object bias = has_item(inputs, "bias") ? item(inputs, "bias") : py::object(py::float_(0.0));
  std::string bias_name = is_tensor(bias) ? text_of(bias) : add_filled_constant(self, self.opgraph().fresh_name(name + "_bias"), f_shape[0], bias);

  py::dict attrs;
  attrs["op"] = "linear";
  attrs["A"] = to_pystr(in.name);
  attrs["B"] = to_pystr(filter.name);
  attrs["bias"] = to_pystr(bias_name);
  attrs["output_shape"] = int_list(out_shape);
  add_node(self, name, attrs);
  add_edge(self, in.name, name);
  add_edge(self, filter.name, name);
  add_edge(self, bias_name, name);
}

// ---------------------------------------------------------------------------
// matmul: C = op(A) x op(B) of rank-2 operands.

void import_matmul(NNEFImporter &self, const py::object &op) {
  const std::string name = result_name(op, "C");
  Input a = tensor_input(self, op, "A");
  Input b = tensor_input(self, op, "B");
  bool tr_a = py::bool_(attrib(op, "transposeA"));
  bool tr_b = py::bool_(attrib(op, "transposeB"));
  Dims as = shape_of(a.record), bs = shape_of(b.record);
  if (as.size() > 2 || bs.size() > 2) refuse(op, name, "only products of two-dimensional operands can be written");
  if (as.empty() || bs.empty()) fail_shape_check(self, name, {a.name, b.name}, "matmul operands need a dimension");

  const int64_t rows = tr_a ? as.back() : as.front();
  // A constant B to be transposed is transposed here, once; the product then
  // reads it as it stands. A constant that other operations also read gets a
  // transposed copy of its own.
  std::string b_name = b.name;
  if (tr_b && bs.size() == 2 && item(b.record, "op").equal(py::str("constant")) && b.record.contains("np_tensor")) {
    py::dict target = b.record;
    if (model_consumers(self, b.name) > 1) {
      b_name = self.opgraph().fresh_name(name + "_B");
      target = copy_constant(self, b.record, b_name);
    }
    target["np_tensor"] = np().attr("ascontiguousarray")(item(b.record, "np_tensor").attr("T"));
    bs = {bs[1], bs[0]};
    target["output_shape"] = int_list(bs);
    target["shape"] = int_list(bs);
    tr_b = false;
  }
  const int64_t cols = tr_b ? bs.front() : bs.back();

  const bool ranks_ok = as.size() > 1 && bs.size() > 1;
  const bool inner_ok = ranks_ok && (tr_a ? as[0] : as[1]) == (tr_b ? bs[1] : bs[0]);
  if (!ranks_ok || !inner_ok)
    fail_shape_check(self, name, {a.name, b_name},
                     "matmul operands " + shape_text(int_list(as)) + " and " + shape_text(int_list(bs)) +
                         " do not multiply");

  py::dict attrs;
  attrs["op"] = "matmul";
  attrs["A"] = to_pystr(a.name);
  attrs["B"] = to_pystr(b_name);
  // The matrix-product layer takes a transposition from the text "True".
  attrs["transposeA"] = py::str(tr_a ? "True" : "False");
  attrs["transposeB"] = py::str(tr_b ? "True" : "False");
  attrs["output_shape"] = int_list({rows, cols});
  add_node(self, name, attrs);
  add_edge(self, a.name, name);
  add_edge(self, b_name, name);
}

using namespace args;

const HandlerFamily family{
    {.name = "batch_normalization", .fn = HANDLER(import_batch_normalization),
     .reads = {.arguments = {tensor("input"), tensor_or_number("mean"), tensor_or_number("variance"),
                             tensor_or_number("offset"), tensor_or_number("scale"), number("epsilon")},
               .results = {"output"}},
     .refuses = "statistics that vary along an axis other than the channels (as of a three-dimensional input)"},
    {.name = "linear", .fn = HANDLER(import_linear),
     .reads = {.arguments = {tensor("input"), tensor("filter"), tensor_or_number("bias")}, .results = {"output"}}},
    {.name = "matmul", .fn = HANDLER(import_matmul),
     .reads = {.arguments = {tensor("A"), tensor("B"), logical("transposeA"), logical("transposeB")},
               .results = {"C"}},
     .refuses = "operands of more than two dimensions"},
};

}  // namespace

}  // namespace kestrava::dulmark
