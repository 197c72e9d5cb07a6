// Graph inputs, constants and variables: the operations "external",
// "constant" and "variable", each one node without edges.
#include <algorithm>

#include "handler_steps.hpp"
#include "kestrava/element_types.hpp"

namespace kestrava::dulmark {

using namespace steps;

namespace {

// The data as a bxn constant holds it (the element types _core states):
// float64 and float16 become float32, bool uint8 zeros and ones, wider and
// unsigned integers int32 where every value fits; any value a narrowing
// would change is refused naming the tensor, never wrapped silently.
py::object to_writer_type(const py::object &data, const std::string &tensor) {
  return element_types::held_constant(data, "NNEF tensor " + quoted_name(tensor));
}

// Number of elements of a declared shape, with checked arithmetic; a
// negative extent is refused.
int64_t element_count(const Dims &shape, const std::string &tensor) {
  for (int64_t d : shape)
    if (d < 0) raise_value_error("NNEF tensor " + quoted_name(tensor) + " declares a negative extent");
  return product(shape);
}

void import_external(NNEFImporter &self, const py::object &op) {
  std::string name = result_name(op, "output");
  py::object shape = attrib(op, "shape");
  // NNEF declares every extent of an input; the parser lets 0 and negative
  // ones through, and no size is chosen in their place.
  for (int64_t d : to_dims(shape))
    if (d < 1)
      raise_value_error("NNEF input " + quoted_name(name) + " declares the shape " + shape_text(shape) +
                        ": NNEF inputs have positive extents, which the model gives; no size is chosen in their place");
  py::dict attrs;
  attrs["op"] = "external";
  attrs["shape"] = shape;
  attrs["output_shape"] = copy_list(shape);
  py::object dtype = optional_attr(op, "dtype");
  py::object type = element_type(dtype ? text_of(dtype) : "scalar");
  if (!type.is_none()) attrs["datatype"] = type;
  add_node(self, name, attrs);
}

// The constant's literal values as data of its declared shape: one value
// fills the whole tensor, otherwise there is one value per element.
py::object constant_data(NNEFImporter &self, const py::object &op, const py::object &value, const Dims &shape,
                         const std::string &name) {
  py::module_ &numpy = np();
  py::object dtype = optional_attr(op, "dtype");
  std::string kind = dtype ? py::str(dtype).cast<std::string>() : "scalar";
  const char *type = kind == "integer" ? "int64" : kind == "logical" ? "bool" : "float32";
  int64_t count = element_count(shape, name);
  spend_fold_budget(self, shape, kind == "integer" ? 8 : kind == "logical" ? 1 : 4, "NNEF constant " + quoted_name(name));
  py::object data = numpy.attr("array")(value, type);
  int64_t given = data.attr("size").cast<int64_t>();
  py::tuple dims = py::tuple(int_list(shape));
  if (given == 1 && count != 1) {
    data = numpy.attr("full")(dims, data.attr("reshape")(-1)[py::int_(0)], type);
  } else if (given != count) {
    raise_value_error("NNEF constant " + quoted_name(name) + " has " + std::to_string(given) + " values for a shape of " +
                      std::to_string(count) + " elements");
  } else {
    data = data.attr("reshape")(dims);
  }
  return to_writer_type(data, name);
}

void import_constant(NNEFImporter &self, const py::object &op) {
  std::string name = result_name(op, "output");
  py::object shape = attrib(op, "shape");
  py::object value = attrib(op, "value");
  py::dict attrs;
  attrs["op"] = "constant";
  attrs["shape"] = shape;
  attrs["value"] = value;
  attrs["output_shape"] = copy_list(shape);
  // The values reach the writer as the node's data.
  attrs["np_tensor"] = constant_data(self, op, value, to_dims(shape), name);
  add_node(self, name, attrs);
}

// Placeholder weights, drawn from the importer's own generator. Scalars are
// drawn a slice at a time into their float32 array (the same values as one
// draw), so that the doubles drawn never take twice the data's size.
py::object placeholder_data(NNEFImporter &self, const std::string &kind, const Dims &shape, const std::string &name) {
  py::module_ &numpy = np();
  const int64_t count = element_count(shape, name);
  const std::string what = "NNEF variable " + quoted_name(name) + " (placeholder weights)";
  py::tuple dims = py::tuple(int_list(shape));
  if (kind != "scalar" && kind != "integer" && kind != "logical") raise_assertion_error("Unknown nnef dtype: " + kind);
  check_data_size(shape, kind == "scalar" ? 4 : 8, what);
  py::object random = self.placeholder_generator();
  if (kind == "scalar") {
    py::object out = numpy.attr("empty")(dims, "float32");
    py::object flat = out.attr("reshape")(-1);
    constexpr int64_t kSlice = int64_t(1) << 22;
    for (int64_t start = 0; start < count; start += kSlice) {
      const int64_t stop = std::min(count, start + kSlice);
      flat[py::slice(start, stop, 1)] = random.attr("random_sample")(stop - start);
    }
    return out;
  }
  if (kind == "integer") return random.attr("randint")(0, 255, dims).attr("astype")("int32");
  return numpy.attr("greater")(random.attr("random_sample")(dims).attr("astype")("float32"), py::float_(0.5));
}

void import_variable(NNEFImporter &self, const py::object &op) {
  std::string name = result_name(op, "output");
  py::object label = attrib(op, "label");
  Dims shape = to_dims(attrib(op, "shape"));
  py::object tensor = item(self.graph.attr("tensors"), name.c_str());
  py::object data;
  if (py::bool_(self.with_weights)) {
    data = tensor.attr("data");
    if (data.is_none()) raise_value_error("NNEF variable " + quoted_name(name) + " has no data in the model directory");
    data = to_writer_type(np().attr("asarray")(data), name);
  } else {
    data = placeholder_data(self, py::str(tensor.attr("dtype")).cast<std::string>(), shape, name);
  }
  // A scalar variable keeps its shape [], as a scalar constant does: an
  // extent of 1 in its place would give what reads it (an unsqueeze, a
  // concatenation, an operation broadcasting it) one more axis than NNEF's.
  data = data.attr("reshape")(py::tuple(int_list(shape)));
  py::dict attrs;
  attrs["op"] = "constant";
  attrs["label"] = label;
  attrs["shape"] = int_list(shape);
  attrs["np_tensor"] = data;
  attrs["np_dtype"] = data.attr("dtype");
  attrs["output_shape"] = int_list(shape);
  add_node(self, name, attrs);
}

using namespace args;

const HandlerFamily family{
    {.name = "constant", .fn = HANDLER(import_constant),
     .reads = {.arguments = {integers("shape"), values("value")}, .results = {"output"}}},
    {.name = "external", .fn = HANDLER(import_external),
     .reads = {.arguments = {integers("shape")}, .results = {"output"}}},
    {.name = "variable", .fn = HANDLER(import_variable),
     .reads = {.arguments = {integers("shape"), text("label")}, .results = {"output"}}},
};

}  // namespace

py::object NNEFImporter::placeholder_generator() {
  if (!placeholder_rng_) placeholder_rng_ = np().attr("random").attr("RandomState")(0);
  return placeholder_rng_;
}

}  // namespace kestrava::dulmark
