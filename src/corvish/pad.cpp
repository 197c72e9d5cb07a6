// Constant padding: Pad, whose input 1 is the paddings constant, one row
// [before, after] per dimension of input 0 (and input 2, when there is one,
// the value of the added cells); or, as the IR's Keras and
// TensorFlow front ends write it, a single input and the attribute "pads"
// (the padding before each dimension, then the padding after each). Both
// forms read "mode" and "constant_values".
#include <cctype>
#include <cmath>

#include <optional>

#include "kestrava/pad_modes.hpp"
#include "layer_steps.hpp"

namespace kestrava::corvish {

namespace {

using namespace layers;

// Constant padding is a pad layer; a reflected ("REFLECT") or symmetric
// ("SYMMETRIC") "mode", in either form, is built of slices and
// concatenations, as every importer builds them (kestrava/pad_modes.hpp).
// Any other mode is refused rather than padded with a constant.
std::optional<pad_modes::Mode> mirror_mode(const IRNode &node) {
  std::string mode = attr_s(node, "mode");
  for (char &c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (mode == "reflect") return pad_modes::Mode::reflect;
  if (mode == "symmetric") return pad_modes::Mode::symmetric;
  if (!mode.empty() && mode != "constant")
    raise_value_error("Pad " + shown_name(node.name()) + ": the padding mode '" + shown_name(attr_s(node, "mode")) +
                      "' cannot be converted; only constant, reflected and symmetric padding can");
  return std::nullopt;
}

// The mirrored padding of x by head and tail under the node's name; false
// (and nothing made) where no cell is added, which the pad layer then does.
bool mirrored(MMdnnImporter &self, const IRNode &node, const Input &x, const std::vector<int64_t> &head,
              const std::vector<int64_t> &tail) {
  std::optional<pad_modes::Mode> mode = mirror_mode(node);
  if (!mode) return false;
  return pad_modes::build(self.graph(), node.name(), x.name, shape_of(x.record, x.name), head, tail, *mode, py::dict(),
                          self.model_bytes(), [&](const std::string &why) {
                            raise_value_error("Pad " + shown_name(node.name()) + ": " + why);
                          });
}

// The value of the added cells as the pad record holds it: the integer 0 for
// zero, else the number.
py::object pad_value(double v) { return v == 0.0 ? py::object(py::int_(0)) : py::object(py::float_(v)); }

// The attribute form.
void import_pad_attribute(MMdnnImporter &self, const IRNode &node) {
  const std::string &name = node.name();
  mirror_mode(node);
  Input x = fetch_input(self, node, 0);
  std::vector<int64_t> pads = attr_list_i(node, "pads");
  std::vector<int64_t> shape = shape_of(x.record, x.name);
  if (pads.size() != 2 * shape.size())
    raise_value_error("Pad " + shown_name(name) + ": its pads attribute has " + std::to_string(pads.size()) +
                      " entries for an input of shape " + shape_text(shape) + "; expected " +
                      std::to_string(2 * shape.size()) + " (the padding before each dimension, then after each)");
  std::vector<int64_t> head(pads.begin(), pads.begin() + static_cast<std::ptrdiff_t>(shape.size()));
  std::vector<int64_t> tail(pads.begin() + static_cast<std::ptrdiff_t>(shape.size()), pads.end());
  py::list padding;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (head[i] < 0 || tail[i] < 0 || head[i] > (int64_t{1} << 31) || tail[i] > (int64_t{1} << 31))
      raise_value_error("Pad " + shown_name(name) + ": the padding " + shape_text(pads) +
                        " holds an amount that is negative or beyond 2^31");
    shape[i] += head[i] + tail[i];
    padding.append(int_list({head[i], tail[i]}));
  }
  if (mirrored(self, node, x, head, tail)) return;
  add_node(self, name,
           {{"op", py::str("pad")},
            {"input", to_pystr(x.name)},
            {"padding", padding},
            {"head", int_list(head)},
            {"tail", int_list(tail)},
            {"value", pad_value(attr_f(node, "constant_values"))},
            {"output_shape", int_list(shape)}});
  add_edge(self, x.name, name);
}

void import_Pad(MMdnnImporter &self, const IRNode &node) {
  const std::string &name = node.name();
  if (data_input_count(node) == 1 && node.attr().count("pads")) return import_pad_attribute(self, node);
  mirror_mode(node);
  Input x = fetch_input(self, node, 0);
  Input paddings = fetch_input(self, node, 1);
  py::object data = numpy_module().attr("asarray")(constant_data(node, paddings, "paddings"));
  std::vector<int64_t> dims = array_shape(data);
  if (dims.size() != 2 || dims[1] != 2)
    raise_value_error("Pad " + shown_name(name) + ": the paddings " + shown_name(paddings.name) + " have shape " + shape_text(dims) +
                      "; expected one row [before, after] per dimension");
  std::vector<int64_t> amounts = int32_values(node, paddings, "paddings");
  std::vector<int64_t> shape = shape_of(x.record, x.name);

  // One row per dimension of the input, and no negative amount: anything
  // else is no padding the layer can do.
  bool fits = dims[0] == static_cast<int64_t>(shape.size());
  for (int64_t a : amounts) fits = fits && a >= 0;
  if (!fits) {
    print_line("Dimensions of padding and input do not match");
    shape_failure(self, name, {x.name, paddings.name},
                  "Pad node " + shown_name(name) + ": its paddings " + shown_name(paddings.name) + " " +
                      values_text(amounts) + " are not one pair of amounts, none negative, for each of the " +
                      std::to_string(shape.size()) + " dimensions of its input " + shape_text(shape));
  }

  std::vector<int64_t> head, tail;
  for (size_t i = 0; i < shape.size(); ++i) {
    head.push_back(amounts[2 * i]);
    tail.push_back(amounts[2 * i + 1]);
    shape[i] += amounts[2 * i] + amounts[2 * i + 1];
  }
  // A "pads" attribute beside the input must say the same.
  if (node.attr().count("pads")) {
    std::vector<int64_t> both = head;
    both.insert(both.end(), tail.begin(), tail.end());
    if (attr_list_i(node, "pads") != both)
      raise_value_error("Pad " + shown_name(name) + ": its pads attribute " + shape_text(attr_list_i(node, "pads")) +
                        " differs from its paddings input " + shown_name(paddings.name) + " " + shape_text(both));
  }
  // The value of the added cells: a third input (TensorFlow's PadV2), else
  // the "constant_values" attribute; a node that gives both must give one
  // value.
  double value = attr_f(node, "constant_values");
  if (data_input_count(node) > 2) {
    Input v = fetch_input(self, node, 2);
    py::object values = numpy_module().attr("asarray")(constant_data(node, v, "constant value")).attr("reshape")(-1);
    if (py::len(values) != 1)
      raise_value_error("Pad " + shown_name(name) + ": its constant value input " + shown_name(v.name) + " holds " +
                        std::to_string(py::len(values)) + " values, not one");
    const double d = py::float_(values[py::int_(0)]).cast<double>();
    if (node.attr().count("constant_values") && !(d == value || (std::isnan(d) && std::isnan(value))))
      raise_value_error("Pad " + shown_name(name) + ": its constant value input " + shown_name(v.name) + " holds " +
                        py::repr(py::float_(d)).cast<std::string>() + ", its constant_values attribute " +
                        py::repr(py::float_(value)).cast<std::string>());
    value = d;
  }
  // (The paddings constant, which no slice reads, goes as an isolated node.)
  if (mirrored(self, node, x, head, tail)) return;
  add_node(self, name,
           {{"op", py::str("pad")},
            {"input", to_pystr(x.name)},
            {"padding", data.attr("tolist")()},
            {"head", int_list(head)},
            {"tail", int_list(tail)},
            {"value", pad_value(value)},
            {"output_shape", int_list(shape)}});
  add_edge(self, x.name, name);
  add_edge(self, paddings.name, name);
}

using namespace declare;

const HandlerFamily kPadHandlers{
    {.name = "Pad", .fn = HANDLER(import_Pad),
     .reads = {.inputs = 3,
               .attrs = {read("mode", K::kText), read("pads", K::kInts), read("constant_values", K::kFloat)}},
     .refuses = "a mode other than constant, `REFLECT` and `SYMMETRIC`; mirroring more cells than the axis "
                "allows; a fill value input that differs from `constant_values`"},
};

}  // namespace

}  // namespace kestrava::corvish
