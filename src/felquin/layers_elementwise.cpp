// Element-wise, softmax, matrix-multiplication and reduction layers.
#include <string>

#include "importer.hpp"

namespace kestrava {

// ---- two-input element-wise ------------------------------------------------

void BXNImporter::binary(const LayerRef &l, const char *op) {
  py::str name = node_name(l);
  py::list shape = output_shape(l);
  py::str x = input_name(l, 0);
  py::str y = input_name(l, 1);
  py::dict attrs;
  attrs["op"] = op;
  attrs["x"] = x;
  attrs["y"] = y;
  attrs["output_shape"] = shape;
  add_node(name, attrs);
  add_edge(x, name);
  add_edge(y, name);
}

void BXNImporter::import_add(const LayerRef &l) { binary(l, "add"); }
void BXNImporter::import_sub(const LayerRef &l) { binary(l, "sub"); }
void BXNImporter::import_mul(const LayerRef &l) { binary(l, "mul"); }
void BXNImporter::import_div(const LayerRef &l) { binary(l, "div"); }

// ---- one-input element-wise and softmax ------------------------------------

void BXNImporter::unary(const LayerRef &l, const char *op) {
  py::str name = node_name(l);
  py::list shape = output_shape(l);
  py::str x = input_name(l, 0);
  py::dict attrs;
  attrs["op"] = op;
  attrs["x"] = x;
  attrs["output_shape"] = shape;
  add_node(name, attrs);
  add_edge(x, name);
}

void BXNImporter::import_abs(const LayerRef &l) { unary(l, "abs"); }
void BXNImporter::import_sqrt(const LayerRef &l) { unary(l, "sqrt"); }
void BXNImporter::import_sigmoid(const LayerRef &l) { unary(l, "sigmoid"); }
void BXNImporter::import_tanh(const LayerRef &l) { unary(l, "tanh"); }
void BXNImporter::import_relu(const LayerRef &l) { unary(l, "relu"); }
void BXNImporter::import_relu6(const LayerRef &l) { unary(l, "relu6"); }

void BXNImporter::import_rsqrt(const LayerRef &l) {
  py::str name = node_name(l);
  py::list shape = output_shape(l);
  py::str x = input_name(l, 0);
  py::object epsilon = param_real(l, param(l, 0), "epsilon");
  py::dict attrs;
  attrs["op"] = "rsqrt";
  attrs["x"] = x;
  attrs["epsilon"] = epsilon;
  attrs["output_shape"] = shape;
  add_node(name, attrs);
  add_edge(x, name);
}

void BXNImporter::import_softmax(const LayerRef &l) {
  py::str name = node_name(l);
  py::list shape = output_shape(l);
  py::str x = input_name(l, 0);
  py::list axes = param_list(param(l, 0));
  py::dict attrs;
  attrs["op"] = "softmax";
  attrs["x"] = x;
  attrs["axes"] = axes;
  attrs["output_shape"] = shape;
  add_node(name, attrs);
  add_edge(x, name);
}

// ---- matrix multiplication -------------------------------------------------

// The transpose flags are kept under the keys the matmul layer writer reads
// (`transposeA`, `transposeB`), so a node read back is written again as the
// same layer.
void BXNImporter::import_matmul(const LayerRef &l) {
  py::str name = node_name(l);
  py::list shape = output_shape(l);
  py::str a = input_name(l, 0);
  py::str b = input_name(l, 1);
  bool trans_a = false, trans_b = false;
  std::string pname;
  for (uint32_t i = 0, n = params_length(l); i < n; ++i) {
    if (!param_name(param(l, i), pname)) continue;
    if (pname == "transpose_a")
      trans_a = true;
    else if (pname == "transpose_b")
      trans_b = true;
  }
  py::dict attrs;
  attrs["op"] = "matmul";
  attrs["A"] = a;
  attrs["B"] = b;
  attrs["transposeA"] = trans_a ? "True" : "False";
  attrs["transposeB"] = trans_b ? "True" : "False";
  attrs["output_shape"] = shape;
  add_node(name, attrs);
  add_edge(a, name);
  add_edge(b, name);
}

// ---- reductions ------------------------------------------------------------

void BXNImporter::reduction(const LayerRef &l, const char *op) {
  py::str name = node_name(l);
  py::list shape = output_shape(l);
  py::str input = input_name(l, 0);
  py::list axes = param_list(param(l, 1));
  py::object keep_dims = param_int(l, param(l, 0), "keep_dims");
  py::dict attrs;
  attrs["op"] = op;
  attrs["input"] = input;
  attrs["axes"] = axes;
  attrs["keep_dims"] = keep_dims;
  attrs["output_shape"] = shape;
  add_node(name, attrs);
  add_edge(input, name);
}

void BXNImporter::import_sum_reduce(const LayerRef &l) { reduction(l, "sum_reduce"); }
void BXNImporter::import_min_reduce(const LayerRef &l) { reduction(l, "min_reduce"); }
void BXNImporter::import_max_reduce(const LayerRef &l) { reduction(l, "max_reduce"); }
void BXNImporter::import_mean_reduce(const LayerRef &l) { reduction(l, "mean_reduce"); }
void BXNImporter::import_prod_reduce(const LayerRef &l) { reduction(l, "prod_reduce"); }

}  // namespace kestrava
