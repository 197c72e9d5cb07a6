// The pad handler. `head` and `tail` hold one amount per dimension in NNEF
// axis order; the rewrite reorders those of a four-dimensional pad with its
// shape.
#include <optional>

#include "kestrava/pad_modes.hpp"
#include "window_steps.hpp"

namespace kestrava::dulmark {

namespace {

using namespace steps;
using namespace window;

void import_pad(NNEFImporter &self, const py::object &op) {
  const std::string name = result_name(op, "output");
  Input in = tensor_input(self, op, "input");
  py::object padding = attrib(op, "padding");
  py::object border = attrib_or(op, "border", py::str("constant"));
  py::object value = attrib_or(op, "value", py::float_(0.0));
  Dims in_shape = shape_of(in.record);

  const size_t n = static_cast<size_t>(py::len(padding));
  Dims head, tail;
  for (size_t i = 0; i < n; ++i) {
    auto [before, after] = pad_pair(padding, i);
    if (before < 0 || after < 0) refuse(op, name, "negative padding cannot be written");
    head.push_back(before);
    tail.push_back(after);
  }
  // The written pad layer fills with a constant value; a reflection or a
  // repeated edge is built of slices and concatenations, as every importer
  // builds them (kestrava/pad_modes.hpp).
  bool pads = false;
  for (size_t i = 0; i < n; ++i) pads = pads || head[i] || tail[i];
  if (pads && !border_is(border, "constant")) {
    std::optional<pad_modes::Mode> mode;
    if (border_is(border, "reflect")) mode = pad_modes::Mode::reflect;
    if (border_is(border, "reflect-even")) mode = pad_modes::Mode::symmetric;
    if (border_is(border, "replicate")) mode = pad_modes::Mode::edge;
    if (!mode)
      refuse(op, name, "border " + quoted_repr(border) +
                           " cannot be written; only 'constant', 'reflect', 'reflect-even' and 'replicate' pad");
    if (n != in_shape.size())
      refuse(op, name, "its padding has " + std::to_string(n) + " pairs for an input of " +
                           std::to_string(in_shape.size()) + " dimensions");
    pad_modes::build(self.opgraph(), name, in.name, in_shape, head, tail, *mode, py::dict(), self.model_bytes,
                     [&](const std::string &why) { refuse(op, name, why); });
    return;
  }

  // A padding list that does not fit the input is recorded on a bare node
  // and the import goes on with the pairs there are.
  if (n != in_shape.size()) add_edge(self, in.name, name);
  Dims out_shape = in_shape;
  for (size_t i = 0; i < out_shape.size() && i < n; ++i)
    out_shape[i] = add_checked(out_shape[i], add_checked(head[i], tail[i]));

  py::dict attrs;
  attrs["op"] = "pad";
  attrs["input"] = to_pystr(in.name);
  attrs["padding"] = padding;
  attrs["head"] = py::tuple(int_list(head));
  attrs["tail"] = py::tuple(int_list(tail));
  // A zero fill keeps the integer 0; any other fill is the given number.
  attrs["value"] = value.equal(py::int_(0)) ? py::object(py::int_(0)) : value;
  attrs["output_shape"] = int_list(out_shape);
  add_node(self, name, attrs);
  add_edge(self, in.name, name);
}

using namespace args;

const HandlerFamily family{
    {.name = "pad", .fn = HANDLER(import_pad),
     .reads = {.arguments = {tensor("input"), pairs("padding"), text("border"), number("value")},
               .results = {"output"}},
     .refuses = "negative padding; reflecting as many cells as the axis holds or more (`reflect`), or more than "
                "it holds (`reflect-even`)"},
};

}  // namespace

}  // namespace kestrava::dulmark
