// Input, constant and variable layers: nodes without inputs.

#include "importer.hpp"

namespace kestrava {

void BXNImporter::import_external(const LayerRef &l) {
  py::str name = node_name(l);
  py::list shape = output_shape(l);
  py::dict attrs;
  attrs["op"] = "external";
  attrs["shape"] = shape;
  attrs["output_shape"] = shape;
  add_node(l, name, attrs);
}

// Constant and variable layers: parameter 0 holds the data, a view over the
// file's bytes (never copied) in the parameter's own Shape (the shape of the
// array it was written from, which may differ from the layer's: 0-d data
// under the Shape [1]), else in the layer's; the checked reads say both hold
// as many values as the data. So a constant is written again as it was.
void BXNImporter::data_layer(const LayerRef &l, const char *op) {
  py::str name = node_name(l);
  py::list shape = output_shape(l);
  const bxn::Tensor *t = param(l, 0);
  py::object data = param_data(t).attr("reshape")(py::tuple(t->Shape() ? param_list(t) : shape));
  py::dict attrs;
  attrs["op"] = op;
  attrs["shape"] = shape;
  attrs["np_tensor"] = data;
  attrs["output_shape"] = shape;
  attrs["dtype"] = data.attr("dtype");
  add_node(l, name, attrs);
}

void BXNImporter::import_constant(const LayerRef &l) { data_layer(l, "constant"); }
void BXNImporter::import_variable(const LayerRef &l) { data_layer(l, "variable"); }

}  // namespace kestrava
