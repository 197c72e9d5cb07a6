// Input, constant and variable layers: nodes without inputs.
#include "importer.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava {

void BXNImporter::import_external(const LayerRef &l) {
  py::str name = node_name(l);
  py::list shape = output_shape(l);
  py::dict attrs;
  attrs["op"] = "external";
  attrs["shape"] = shape;
  attrs["output_shape"] = shape;
  add_node(name, attrs);
}

// Constant and variable layers: parameter 0 holds the data, read as a flat
// view over the file's bytes (never reshaped, never copied).
void BXNImporter::data_layer(const LayerRef &l, const char *op) {
  py::str name = node_name(l);
  py::list shape = output_shape(l);
  py::object data = param_data(param(l, 0));
  // A constant's data must hold exactly the elements its Shape claims (a
  // constant without data reads as an empty array; a variable's data is its
  // initial value, read as stored).
  const auto *dims = std::string_view(op) == "constant" ? l.layer->Shape() : nullptr;
  uint64_t elements = 1;
  bool over = false;
  for (uint32_t i = 0; dims && i < dims->size(); ++i) {
    const int64_t d = dims->Get(i);
    if (d < 0 || __builtin_mul_overflow(elements, static_cast<uint64_t>(d), &elements)) over = true;
  }
  const uint64_t held = py::len(data);
  if (dims && held > 0 && (over || elements != held))
    raise_value_error(where(l) + ": the " + op + " holds " + std::to_string(held) +
                      " values, but its Shape " + py::str(shape).cast<std::string>() + " claims " +
                      (over ? std::string("more than the file can hold") : std::to_string(elements)));
  py::dict attrs;
  attrs["op"] = op;
  attrs["shape"] = shape;
  attrs["np_tensor"] = data;
  attrs["output_shape"] = shape;
  attrs["dtype"] = data.attr("dtype");
  add_node(name, attrs);
}

void BXNImporter::import_constant(const LayerRef &l) { data_layer(l, "constant"); }
void BXNImporter::import_variable(const LayerRef &l) { data_layer(l, "variable"); }

}  // namespace kestrava
