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
  add_node(name, attrs);
  for (const auto &v : values) add_edge(py::reinterpret_borrow<py::str>(v), name);
}

// Parameter 3 (the steps) is kept as `strides` when the layer has it, so
// that the slice is written again with its own steps.
void BXNImporter::import_slice(const LayerRef &l) {
  py::str name = node_name(l);
  py::list shape = output_shape(l);
  py::str input = input_name(l, 0);
  py::list axes = param_list(param(l, 0));
  py::list begin = param_list(param(l, 1));
  py::list end = param_list(param(l, 2));
  py::object strides = py::none();
  if (params_length(l) > 3) strides = param_list(param(l, 3));

  py::dict attrs;
  attrs["op"] = "slice";
  attrs["input"] = input;
  attrs["axes"] = axes;
  attrs["begin"] = begin;
  attrs["end"] = end;
  attrs["output_shape"] = shape;
  if (!strides.is_none()) attrs["strides"] = strides;
  add_node(name, attrs);
  add_edge(input, name);
}

}  // namespace kestrava
