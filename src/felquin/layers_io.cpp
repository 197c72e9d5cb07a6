// Input, constant and variable layers: nodes without inputs.
#include <string_view>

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
  add_node(l, name, attrs);
}

namespace {

// The element count of a Shape, when it is one: every entry 0 or more and
// the product within 64 bits.
bool element_count(const flatbuffers::Vector<int32_t> *dims, uint64_t &count) {
  count = 1;
  if (!dims) return false;
  for (uint32_t i = 0; i < dims->size(); ++i) {
    const int64_t d = dims->Get(i);
    if (d < 0 || __builtin_mul_overflow(count, static_cast<uint64_t>(d), &count)) return false;
  }
  return true;
}

py::tuple dims_tuple(const flatbuffers::Vector<int32_t> *dims) {
  py::tuple out(dims->size());
  for (uint32_t i = 0; i < dims->size(); ++i) out[i] = py::int_(dims->Get(i));
  return out;
}

}  // namespace

// Constant and variable layers: parameter 0 holds the data, a view over the
// file's bytes (never copied) in the dimensions the data were written with:
// the parameter's Shape (the array's own dimensions), else the layer's
// Shape, when it holds exactly the values there are; else flat as stored.
// So a constant is written again as it was, and its layer and data agree.
void BXNImporter::data_layer(const LayerRef &l, const char *op) {
  py::str name = node_name(l);
  py::list shape = output_shape(l);
  const bxn::Tensor *tensor = param(l, 0);
  py::object data = param_data(tensor);
  const uint64_t held = py::len(data);
  // A constant's data must hold exactly the elements its Shape claims (a
  // variable's data is its initial value, read as stored).
  const auto *dims = l.layer->Shape();
  uint64_t elements = 0;
  const bool counted = element_count(dims, elements);
  if (std::string_view(op) == "constant" && dims && (!counted || elements != held))
    raise_value_error(where(l) + ": the " + op + " holds " + std::to_string(held) +
                      " values, but its Shape " + py::str(shape).cast<std::string>() + " claims " +
                      (counted ? std::to_string(elements) : std::string("more than the file can hold")));
  uint64_t stored = 0;
  if (element_count(tensor->Shape(), stored) && stored == held)
    data = data.attr("reshape")(dims_tuple(tensor->Shape()));
  else if (counted && elements == held)
    data = data.attr("reshape")(dims_tuple(dims));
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
