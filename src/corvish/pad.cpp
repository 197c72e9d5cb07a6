// Constant zero padding: Pad, whose input 1 is the paddings constant, one
// row [before, after] per dimension of input 0.
#include "layer_steps.hpp"

namespace kestrava::corvish {

namespace {

using namespace layers;

void import_Pad(MMdnnImporter &self, const IRNode &node) {
  const std::string &name = node.name();
  Input x = fetch_input(self, node, 0);
  Input paddings = fetch_input(self, node, 1);
  py::object data = numpy_module().attr("asarray")(record_item(paddings.record, "np_tensor"));
  std::vector<int64_t> dims = array_shape(data);
  if (dims.size() != 2 || dims[1] != 2)
    raise_value_error("Pad " + name + ": the paddings " + paddings.name + " have shape " + shape_text(dims) +
                      "; expected one row [before, after] per dimension");
  std::vector<int64_t> amounts = int32_values(data);
  std::vector<int64_t> shape = shape_of(x.record);

  // One row per dimension of the input, and no negative amount: anything
  // else is no padding the layer can do.
  bool fits = dims[0] == static_cast<int64_t>(shape.size());
  for (int64_t a : amounts) fits = fits && a >= 0;
  if (!fits) {
    print_line("Dimensions of padding and input do not match");
    shape_failure(self, name, {x.name, paddings.name});
  }

  std::vector<int64_t> head, tail;
  for (size_t i = 0; i < shape.size(); ++i) {
    head.push_back(amounts[2 * i]);
    tail.push_back(amounts[2 * i + 1]);
    shape[i] += amounts[2 * i] + amounts[2 * i + 1];
  }
  add_node(self, name,
           {{"op", py::str("pad")},
            {"input", to_pystr(x.name)},
            {"padding", data.attr("tolist")()},
            {"head", int_list(head)},
            {"tail", int_list(tail)},
            {"value", py::int_(0)},
            {"output_shape", int_list(shape)}});
  add_edge(self, x.name, name);
  add_edge(self, paddings.name, name);
}

const HandlerFamily kPadHandlers{{"Pad", import_Pad}};

}  // namespace

}  // namespace kestrava::corvish
