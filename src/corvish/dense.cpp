// Dense layers and matrix products: FullyConnected and MatMul.
//
// The matrix-product layer takes a transposition flag as set only when it is
// the text "True", so the flags are stored as the texts "True" and "False".
#include "layer_steps.hpp"

namespace kestrava::corvish {

namespace {

using namespace layers;

py::str flag_text(bool set) { return py::str(set ? "True" : "False"); }

// A fully-connected layer: [an optional flattening reshape], a matrix product
// with the weight matrix [inputs, units] and the addition of the bias. The
// addition bears the IR node's name, so consumers read the sum.
void import_FullyConnected(MMdnnImporter &self, const IRNode &node) {
  const std::string &name = node.name();
  Input data = fetch_input(self, node, 0);
  std::vector<int64_t> in_shape = shape_of(data.record, data.name);
  if (in_shape.empty()) raise_value_error("FullyConnected " + shown_name(name) + ": its input has no shape");

  // An input of more than two dimensions is, as TensorFlow's dense layer
  // takes it, multiplied along its last axis ([..., k] -> [..., units]) when
  // the weight matrix has k rows and the IR does not record a 2-D output;
  // else it is flattened per batch entry (Caffe's InnerProduct):
  // [n, d1, d2, ...] -> [n, d1 * d2 * ...], in the IR's NHWC order.
  const int64_t rows = in_shape[0];
  std::optional<int64_t> count =
      in_shape.size() == 1 ? in_shape[0] : element_count({in_shape.begin() + 1, in_shape.end()});
  if (!count) raise_value_error("FullyConnected " + shown_name(name) + ": the input's element count overflows");
  const auto &recorded = recorded_shapes(node);
  const int recorded_rank = recorded.empty() ? -1 : recorded.Get(0).dim_size();
  const bool deep = in_shape.size() > 2 && recorded_rank != 2;

  const bool with_weights = has_weights(self);
  int64_t units = attr_i(node, "units");
  py::object matrix, bias_data;
  bool last_axis = false;
  if (with_weights) {
    WeightEntry entry = weight_entry(self, name);
    matrix = entry_item(entry, "weights");
    std::vector<int64_t> m = array_shape(matrix);
    last_axis = deep && m.size() == 2 && m[0] == in_shape.back();
    const int64_t width = last_axis ? in_shape.back() : *count;
    if (m.size() != 2 || m[0] != width)
      raise_value_error("FullyConnected " + shown_name(name) + ": the weight matrix has shape " + shape_text(m) +
                        ", but the input " + shape_text(in_shape) + " gives rows of " + std::to_string(width) +
                        " values");
    if (units <= 0) units = m[1];
    if (m[1] != units)
      raise_value_error("FullyConnected " + shown_name(name) + ": the weight matrix has shape " + shape_text(m) + " for " +
                        std::to_string(units) + " units");
    if (attr_b(node, "use_bias")) {
      bias_data = entry_item(entry, "bias");
      if (!per_channel(array_shape(bias_data), units))
        raise_value_error("FullyConnected " + shown_name(name) + ": the bias of shape " +
                          shape_text(array_shape(bias_data)) + " is not one value per unit (" + std::to_string(units) + ")");
    }
  } else {
    last_axis = deep && recorded_rank == static_cast<int>(in_shape.size());
    matrix = random_sample(self, node, "placeholder weights", {last_axis ? in_shape.back() : *count, units});
  }
  if (!bias_data) bias_data = zeros(self, node, "bias", units);
  const int64_t width = last_axis ? in_shape.back() : *count;
  // MMdnn's CoreML parser notes the width of a row as "in_features".
  if (node.attr().count("in_features") && attr_i(node, "in_features") != width)
    refuse_restated(node, "in_features", attr(node, "in_features"),
                    "the width of the rows it multiplies, " + std::to_string(width));

  std::string a_name = data.name;
  if (in_shape.size() > 2 && !last_axis) {
    a_name = self.graph().fresh_name(name + "_reshape");
    add_node(self, a_name,
             {{"op", py::str("reshape")},
              {"input", to_pystr(data.name)},
              {"shape", int_list({rows, width})},
              {"output_shape", int_list({rows, width})},
              {"maintain_format", py::bool_(false)}});
    add_edge(self, data.name, a_name);
  }
  OpGraph &g = self.graph();
  const std::string b_name = g.fresh_name(name + "_b"), bias_name = g.fresh_name(name + "_bias"),
                    mul_name = g.fresh_name(name + "_mul");
  self.add_weight(b_name, matrix, name);
  self.add_weight(bias_name, bias_data, name);

  std::vector<int64_t> out_shape = in_shape.size() == 1 ? std::vector<int64_t>{units}
                                    : last_axis           ? in_shape
                                                          : std::vector<int64_t>{rows, units};
  if (last_axis) out_shape.back() = units;
  add_node(self, mul_name,
           {{"op", py::str("matmul")},
            {"A", to_pystr(a_name)},
            {"B", to_pystr(b_name)},
            {"transposeA", flag_text(false)},
            {"transposeB", flag_text(false)},
            {"output_shape", int_list(out_shape)}});
  add_edge(self, a_name, mul_name);
  add_edge(self, b_name, mul_name);
  add_node(self, name,
           {{"op", py::str("add")},
            {"x", to_pystr(mul_name)},
            {"y", to_pystr(bias_name)},
            {"output_shape", int_list(out_shape)}});
  add_edge(self, mul_name, name);
  add_edge(self, bias_name, name);
}

// The shape of a product of matrices (NumPy's matmul on operands of two or
// more dimensions: the leading dimensions broadcast, the last two multiply),
// or nothing when the operands do not fit.
std::optional<std::vector<int64_t>> product_shape(std::vector<int64_t> a, std::vector<int64_t> b, bool ta, bool tb) {
  if (a.size() < 2 || b.size() < 2) return std::nullopt;
  if (ta) std::swap(a[a.size() - 1], a[a.size() - 2]);
  if (tb) std::swap(b[b.size() - 1], b[b.size() - 2]);
  if (a.back() != b[b.size() - 2]) return std::nullopt;
  std::vector<int64_t> lead_a(a.begin(), a.end() - 2), lead_b(b.begin(), b.end() - 2);
  std::vector<int64_t> out(std::max(lead_a.size(), lead_b.size()));
  for (size_t i = 0; i < out.size(); ++i) {
    int64_t x = i < out.size() - lead_a.size() ? 1 : lead_a[i - (out.size() - lead_a.size())];
    int64_t y = i < out.size() - lead_b.size() ? 1 : lead_b[i - (out.size() - lead_b.size())];
    if (x != y && x != 1 && y != 1) return std::nullopt;
    out[i] = x == 1 ? y : x;
  }
  out.push_back(a[a.size() - 2]);
  out.push_back(b.back());
  return out;
}

void import_MatMul(MMdnnImporter &self, const IRNode &node) {
  const std::string &name = node.name();
  Input a = fetch_input(self, node, 0);
  Input b = fetch_input(self, node, 1);
  const bool ta = attr_b(node, "transpose_a");
  bool tb = attr_b(node, "transpose_b");

  // A constant B taken transposed is transposed here, into a constant of its
  // own: other readers of the IR constant still find it as the IR gives it.
  std::string b_name = b.name;
  py::dict b_record = b.record;
  if (tb && record_item(b.record, "op", b.name).equal(py::str("constant"))) {
    py::object data = numpy_module().attr("asarray")(record_item(b.record, "np_tensor", b.name));
    const int64_t ndim = data.attr("ndim").cast<int64_t>();
    if (ndim < 2)
      raise_value_error("MatMul " + shown_name(name) + ": the constant " + shown_name(b.name) + " taken transposed has " +
                        std::to_string(ndim) + " dimension(s)");
    py::object t = numpy_module().attr("ascontiguousarray")(numpy_module().attr("swapaxes")(data, -1, -2));
    py::list dims = copy_list(t.attr("shape"));
    // One transposed copy per constant, shared by the products reading it so.
    auto [made, first] = self.transposed_copies.try_emplace(b.name);
    if (first) {
      made->second = self.graph().fresh_name(b.name + "_transposed");
      py::dict attrs;
      for (auto kv : b.record) attrs[kv.first] = kv.second;
      attrs["np_tensor"] = t;
      attrs["shape"] = dims;
      attrs["output_shape"] = copy_list(dims);
      self.graph().add_node(made->second, attrs);
    }
    b_name = made->second;
    b_record = self.graph().record(b_name);
    tb = false;
  }

  std::vector<int64_t> as = shape_of(a.record, a.name), bs = shape_of(b_record);
  std::optional<std::vector<int64_t>> out = product_shape(as, bs, ta, tb);
  if (!out) {
    print_line("node_a shape" + shape_text(as) + " node_b shape" + shape_text(bs));
    print_line(ta ? "True" : "False");
    shape_failure(self, name, {a.name, b_name},
                  "MatMul node " + shown_name(name) + ": its inputs of shapes " + shape_text(as) + " and " +
                      shape_text(bs) + " (transpose_a " + (ta ? "true" : "false") + ", transpose_b " +
                      (tb ? "true" : "false") + ") do not multiply");
  }
  add_node(self, name,
           {{"op", py::str("matmul")},
            {"A", to_pystr(a.name)},
            {"B", to_pystr(b_name)},
            {"transposeA", flag_text(ta)},
            {"transposeB", flag_text(tb)},
            {"output_shape", int_list(*out)}});
  add_edge(self, a.name, name);
  add_edge(self, b_name, name);
}

using namespace declare;

const HandlerFamily kDenseHandlers{
    {.name = "FullyConnected", .fn = HANDLER(import_FullyConnected),
     .reads = {.attrs = {read("units", K::kInt), read("use_bias", K::kBool), read("in_features", K::kInt)}}},
    {.name = "MatMul", .fn = HANDLER(import_MatMul),
     .reads = {.inputs = 2, .attrs = {read("transpose_a", K::kBool), read("transpose_b", K::kBool)}}},
};

}  // namespace

}  // namespace kestrava::corvish
