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
// file's bytes (never copied) in the layer's Shape, which the checked reads
// say is theirs (their own Shape, when they have one, and their count). So a
// constant is written again as it was.
void BXNImporter::data_layer(const LayerRef &l, const char *op) {
  py::str name = node_name(l);
  py::list shape = output_shape(l);
  py::object data = param_data(param(l, 0)).attr("reshape")(py::tuple(shape));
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
