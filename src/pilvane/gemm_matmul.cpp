// Gemm and MatMul handlers.
//
// Gemm (Y = alpha * A' * B' + beta * C) becomes the fully-connected "linear"
// node (A @ B.T + bias, B stored [out, in]) whenever its second operand can
// be put in that form: transB as given, or a constant B transposed at import.
// alpha and beta are folded into constant operands; what cannot be folded is
// refused, never ignored. Other Gemms become a "matmul" node with its
// transposition flags, followed by an "add" of C.
#include <cmath>

#include "family_steps.hpp"
#include "kestrava/integer_arithmetic.hpp"

namespace kestrava::pilvane {

namespace {

using namespace fam;

const char *flag(bool v) { return v ? "True" : "False"; }

py::dict matmul_record(const Input &a, const std::string &b, bool ta, bool tb, py::list shape) {
  py::dict attrs = new_record("matmul", a.record["datatype"], py::str("none"), shape);
  attrs["A"] = pystr(a.name);
  attrs["B"] = pystr(b);
  // The matrix-product layer takes a transposition only from the text "True".
  attrs["transposeA"] = flag(ta);
  attrs["transposeB"] = flag(tb);
  return attrs;
}

// "add" of a named addend under `name`, reading `from`.
void add_addend(const Node &node, const std::string &name, const std::string &from, const py::dict &from_record,
                const std::string &addend) {
  py::dict attrs = new_record("add", from_record["datatype"], py::str("none"), copy_list(from_record["output_shape"]));
  attrs["x"] = pystr(from);
  attrs["y"] = pystr(addend);
  node.add(name, attrs, {from, addend});
}

void import_Gemm(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input a = node.input(0);
  Input b = node.input(1);
  std::vector<int64_t> as = shape_of_rank(node, a, 2, "a 2-D A");
  std::vector<int64_t> bs = shape_of_rank(node, b, 2, "a 2-D B");
  const bool ta = node.attr_flag("transA", false);
  const bool tb = node.attr_flag("transB", false);
  const double alpha = node.attr_float("alpha", 1.0);
  const double beta = node.attr_float("beta", 1.0);
  const int64_t m = ta ? as[1] : as[0], k_a = ta ? as[0] : as[1];
  const int64_t k_b = tb ? bs[1] : bs[0], n = tb ? bs[0] : bs[1];
  if (k_a >= 0 && k_b >= 0 && k_a != k_b)
    node.fail("A' has " + std::to_string(k_a) + " columns but B' has " + std::to_string(k_b) + " rows");
  py::list out_shape = int_list({m, n});
  py::object datatype = a.record["datatype"];
  // Integers scaled by a fraction: ONNX's result is the integer the scaled
  // one becomes, which neither folding alpha into integer weights nor the
  // layer's real product gives.
  if (is_integer_dtype(datatype))
    for (const auto &[factor, value] : {std::pair<const char *, double>{"alpha", alpha}, {"beta", beta}})
      if (value != std::floor(value))
        node.fail("multiplies " + element_type_text(datatype) + " values by " + factor + " " + py::repr(py::float_(value)).cast<std::string>() +
                  ", which is no whole number; the layer computes the real product, not the integer one");
  py::module_ &np = numpy();
  const bool b_const = has_value(b.record);
  std::optional<Input> c = node.optional_input(2);
  const bool c_const = c && has_value(c->record);
  const bool has_c = c.has_value() && beta != 0.0;
  // C is broadcast to [M, N], never the result to C's shape.
  if (c) {
    std::vector<int64_t> cs = shape_of(c->record), joined;
    if (cs.size() > 2 || !broadcast_shapes(cs, {m, n}, joined) ||
        !(joined == std::vector<int64_t>{m, n} || m < 0 || n < 0))
      node.fail("its C input " + quoted_name(c->name) + " of shape " + shape_text(cs) +
                " does not broadcast to the result's [" +
                std::to_string(m) + ", " + std::to_string(n) + "]");
  }
  // Constant operands are transposed and scaled here: numbers only.
  if (b_const) require_kind(node, b, "iufc", "constant input");
  if (c_const) require_kind(node, *c, "iufc", "constant input");

  if (!ta && (b_const || tb)) {
    // Fully connected: B in [out, in] form, alpha folded into it.
    std::string weights = b.name;
    if (b_const && (!tb || alpha != 1.0)) {
      py::object w = b.record["np_tensor"];
      if (!tb) w = w.attr("T");
      if (alpha != 1.0) w = np.attr("multiply")(w, one_element(node, alpha, w.attr("dtype")));
      weights = add_constant(node, fresh_name(self, node.name() + "_qx_gemm_weights"), np.attr("ascontiguousarray")(w),
                             b.record["datatype"]);
    } else if (alpha != 1.0) {
      node.fail("alpha " + std::to_string(alpha) + " cannot be folded into a B computed at run time");
    }
    // Bias: beta * C as a [N] vector when C is constant and broadcasts along
    // the rows; zeros otherwise, with C added by its own node.
    std::string bias;
    bool separate_c = false;
    if (has_c && c_const && n >= 0) {
      py::object cv = c->record["np_tensor"];
      std::vector<int64_t> cs = int_vector(cv.attr("shape"));
      const bool per_row = cs.size() <= 1 || (cs.size() == 2 && cs[0] == 1);
      if (per_row) {
        py::object vec = np.attr("broadcast_to")(cv.attr("reshape")(-1), py::make_tuple(n));
        vec = np.attr("multiply")(vec, one_element(node, beta, cv.attr("dtype")));
        bias = add_constant(node, fresh_name(self, node.name() + "_qx_gemm_bias"), np.attr("ascontiguousarray")(vec),
                            c->record["datatype"]);
      } else {
        separate_c = true;
      }
    } else if (has_c) {
      separate_c = true;
    }
    if (separate_c && beta != 1.0) {
      if (!c_const) node.fail("beta " + std::to_string(beta) + " cannot be folded into a C computed at run time");
      py::object cv = np.attr("multiply")(c->record["np_tensor"], one_element(node, beta, datatype));
      c->name = add_constant(node, fresh_name(self, node.name() + "_qx_gemm_c"), cv, c->record["datatype"]);
      c->record = self.graph().record(c->name);
    }
    if (bias.empty()) {
      if (n < 0) node.fail("the number of outputs must be known");
      check_fold_size(node, {n}, datatype);
      py::object zeros = np.attr("zeros")(py::make_tuple(n), datatype);
      bias = add_constant(node, fresh_name(self, node.name() + "_qx_gemm_zero_bias"), zeros, datatype);
    }
    const std::string linear = separate_c ? fresh_name(self, node.name() + "_qx_gemm") : node.name();
    py::dict attrs = new_record("linear", datatype, py::str("none"), out_shape);
    attrs["A"] = pystr(a.name);
    attrs["B"] = pystr(weights);
    attrs["bias"] = pystr(bias);
    attrs["activation"] = "linear";
    py::dict record = node.add(linear, attrs, {a.name, weights, bias});
    if (separate_c) add_addend(node, node.name(), linear, record, c->name);
    return;
  }

  // General form: a matrix product with its flags, then the addend; alpha
  // goes into a constant operand, B or else A.
  std::string a_name = a.name, b_name = b.name;
  if (alpha != 1.0) {
    const bool a_const = has_value(a.record);
    if (!b_const && !a_const)
      node.fail("alpha " + std::to_string(alpha) + " cannot be folded: neither A nor B is constant");
    if (!b_const) require_kind(node, a, "iufc", "constant input");
    const Input &folded = b_const ? b : a;
    py::object v = folded.record["np_tensor"];
    v = np.attr("multiply")(v, one_element(node, alpha, v.attr("dtype")));
    (b_const ? b_name : a_name) = add_constant(node, fresh_name(self, node.name() + (b_const ? "_qx_gemm_b" : "_qx_gemm_a")),
                                               v, folded.record["datatype"]);
  }
  std::string addend;
  if (has_c) {
    addend = c->name;
    if (beta != 1.0) {
      if (!c_const) node.fail("beta " + std::to_string(beta) + " cannot be folded into a C computed at run time");
      py::object cv = np.attr("multiply")(c->record["np_tensor"], one_element(node, beta, datatype));
      addend = add_constant(node, fresh_name(self, node.name() + "_qx_gemm_c"), cv, c->record["datatype"]);
    }
  }
  const std::string product = addend.empty() ? node.name() : fresh_name(self, node.name() + "_qx_gemm");
  py::dict record = node.add(product, matmul_record(Input{a_name, self.graph().record(a_name)}, b_name, ta, tb, out_shape),
                             {a_name, b_name});
  if (!addend.empty()) add_addend(node, node.name(), product, record, addend);
}

// MatMul: numpy's matrix product: batch dimensions broadcast, a 1-D operand
// is a row (A) or a column (B) whose dimension is dropped from the result.
void import_MatMul(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input a = node.input(0);
  Input b = node.input(1);
  std::vector<int64_t> as = shape_of(a.record), bs = shape_of(b.record);
  if (as.empty() || bs.empty()) node.fail("takes operands of at least one dimension");
  const bool a_vec = as.size() == 1, b_vec = bs.size() == 1;
  if (a_vec) as.insert(as.begin(), 1);
  if (b_vec) bs.push_back(1);
  const int64_t k_a = as[as.size() - 1], k_b = bs[bs.size() - 2];
  if (k_a >= 0 && k_b >= 0 && k_a != k_b)
    node.fail("A has " + std::to_string(k_a) + " columns but B has " + std::to_string(k_b) + " rows");
  std::vector<int64_t> batch;
  std::vector<int64_t> ab(as.begin(), as.end() - 2), bb(bs.begin(), bs.end() - 2);
  if (!broadcast_shapes(ab, bb, batch)) node.fail("the batch dimensions of A and B do not broadcast");
  std::vector<int64_t> out = batch;
  if (!a_vec) out.push_back(as[as.size() - 2]);
  if (!b_vec) out.push_back(bs[bs.size() - 1]);
  node.add(matmul_record(a, b.name, false, false, int_list(out)), {a.name, b.name});
}

const HandlerFamily gemm_matmul_family{
    // broadcast (sets before 7): C is always broadcast, which a C of the
    // full shape (broadcast 0) does not change.
    {.name = "Gemm", .fn = HANDLER(import_Gemm),
     .reads = {.inputs = 3,
               .attrs = {int_attr("transA"), int_attr("transB"), float_attr("alpha"), float_attr("beta"),
                         int_attr("broadcast").until_set(7)}},
     .refuses = "a C that does not broadcast to [M, N]; an `alpha` other than 1 on a B computed at run time, a `beta` "
                "other than 1 on a C computed at run time"},
    {.name = "MatMul", .fn = HANDLER(import_MatMul), .reads = {.inputs = 2}},
};

}  // namespace

}  // namespace kestrava::pilvane
