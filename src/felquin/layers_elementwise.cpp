// The table-driven layer types and the matrix multiplication.
#include <string>
#include <vector>

#include "importer.hpp"

namespace kestrava {

// ---- the table-driven layer types ------------------------------------------

py::str BXNImporter::read_plain(const LayerRef &l, const PlainLayer &spec) {
  py::str name = node_name(l);
  py::list shape = output_shape(l);
  std::vector<py::str> inputs;
  for (uint32_t k = 0; k < spec.inputs.size(); ++k) inputs.push_back(input_name(l, k));
  py::dict attrs;
  attrs["op"] = spec.op;
  for (size_t k = 0; k < inputs.size(); ++k) attrs[spec.inputs[k]] = inputs[k];
  for (const PlainLayer::Param &p : spec.params) {
    switch (p.kind) {
      case PlainLayer::kList:
        attrs[p.key] = param_list(param(l, p.position));
        break;
      case PlainLayer::kInt:
        attrs[p.key] = param_int(l, param(l, p.position), p.key);
        break;
      case PlainLayer::kReal:
        attrs[p.key] = param_real(l, param(l, p.position), p.key);
        break;
      case PlainLayer::kLayerShape:
        attrs[p.key] = output_shape(l);
        break;
    }
  }
  attrs["output_shape"] = shape;
  add_node(l, name, attrs);
  for (const py::str &input : inputs) add_edge(input, name);
  return name;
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
  add_node(l, name, attrs);
  add_edge(a, name);
  add_edge(b, name);
}

}  // namespace kestrava
