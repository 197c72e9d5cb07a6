// Concatenation and slice layers. Parameters are taken
// by position.
#include "importer.hpp"

namespace kestrava {

void BXNImporter::import_concat(const LayerRef &l) {
  py::str name = node_name(l);
  py::list shape = output_shape(l);
  py::list values;
  for (uint32_t k = 0, n = inputs_length(l); k < n; ++k) values.append(input_name(l, k));
  py::object axis = param_int(l, param(l, 0), "axis");

  py::dict attrs;
  attrs["op"] = "concat";
  attrs["values"] = values;
  attrs["axis"] = axis;
  attrs["output_shape"] = shape;
  add_node(l, name, attrs);
  for (const auto &v : values) add_edge(py::reinterpret_borrow<py::str>(v), name);
}

// Parameter 3 (the steps, which the checked reads require) is kept as
// `strides`, so that the slice is written again with its own steps.
void BXNImporter::import_slice(const LayerRef &l) {
  static const PlainLayer spec{"slice",
                               {"input"},
                               {{"axes", 0, PlainLayer::kList},
                                {"begin", 1, PlainLayer::kList},
                                {"end", 2, PlainLayer::kList}}};
  py::str name = read_plain(l, spec);
  if (params_length(l) > 3) record(name)["strides"] = param_list(param(l, 3));
}

}  // namespace kestrava
