// LeakyRelu, PRelu, Clip and the hard activations (HardSigmoid, HardSwish and the
// TFL_HARD_SWISH left by TensorFlow-Lite-to-ONNX conversion). The hard
// activations are spelled out with element-wise ops the writer has layers for.
#include <cmath>
#include <limits>
#include <utility>

#include "family_steps.hpp"

namespace kestrava::pilvane {

namespace {

using namespace fam;

// consumed_inputs (operator sets 1 to 5) only lets a runtime reuse memory.
const AttrRead kConsumedInputs = ints_attr("consumed_inputs").until_set(6);

void import_LeakyRelu(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  const double alpha = static_cast<float>(node.attr_float("alpha", 0.01));
  py::dict attrs = new_record("leaky_relu", x.record["datatype"], x.record["format"],
                              copy_list(x.record["output_shape"]));
  attrs["x"] = pystr(x.name);
  attrs["alpha"] = node.has_attribute("alpha") ? alpha : 0.01;
  node.add(attrs, {x.name});
}

// PRelu: x where it is at least 0, else slope * x, the slopes broadcasting
// to x (operator set 7 on: torch's nn.PReLU gives one slope, or one per
// channel of shape [C, 1, ...]). The prelu layer gives x's shape, so slopes
// that broadcast x to another shape have no layer. Before set 7 the slopes
// did not broadcast as numbers do: they had x's shape or were one value
// (kBroadcasting false), and runtimes read any other shape their own ways.
template <bool kBroadcasting>
void import_PRelu(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  Input slope = node.input(1);
  const std::string kind = py::str(numpy().attr("dtype")(x.record["datatype"]).attr("kind")).cast<std::string>();
  if (kind != "f")
    node.fail("computes on " + element_type_text(x.record["datatype"]) + " values; only real values are supported");
  const std::vector<int64_t> in = shape_of(x.record), slopes = shape_of(slope.record);
  std::vector<int64_t> joined;
  if (!broadcast_shapes(in, slopes, joined) || joined != in)
    node.fail("its slopes " + quoted_name(slope.name) + " of shape " + shape_text(slopes) +
              " do not broadcast to its input " +
              quoted_name(x.name) + " of shape " + shape_text(in));
  if (!kBroadcasting && slopes != in && known_volume(node, slopes) != 1)
    node.fail("its slopes " + quoted_name(slope.name) + " of shape " + shape_text(slopes) + " are neither one value nor of the "
              "shape of its input " + quoted_name(x.name) + " " + shape_text(in) + ", as operator set " +
              std::to_string(node.opset()) + " requires");
  py::dict attrs = new_record("prelu", x.record["datatype"], x.record["format"], copy_list(x.record["output_shape"]));
  attrs["x"] = pystr(x.name);
  attrs["scales"] = pystr(slope.name);
  node.add(attrs, {x.name, slope.name});
}

// Clip: bounds as the nodes under `min` and `max` (the clip-to-ReLU6 pass
// reads them). Attributes before operator set 11, optional inputs after; a
// bound left out is an infinite constant of our own.
void import_Clip(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  std::string bound_name[2];
  const char *suffix[2] = {"_qx_min", "_qx_max"};
  const double infinity = std::numeric_limits<double>::infinity();
  if (node.input_count() == 1) {
    std::optional<double> min = node.attr_float("min"), max = node.attr_float("max");
    // Runtimes disagree on a bound that is not a number (std::max ignores it,
    // numpy's maximum gives it).
    if ((min && std::isnan(*min)) || (max && std::isnan(*max)))
      node.fail(std::string("attribute '") + (min && std::isnan(*min) ? "min" : "max") +
                "' is nan; only numbers are supported");
    if (!min) print_line("WARNING: attribute min not detected. Using default values of negative infinity.");
    if (!max) print_line("WARNING: attribute max not detected. Using default values of positive infinity.");
    const double v[2] = {min.value_or(-infinity), max.value_or(infinity)};
    for (int i = 0; i < 2; ++i)
      bound_name[i] = add_constant(node, fresh_name(self, node.name() + suffix[i]),
                                   one_element(v[i], np_dtype("float32")), np_dtype("float32"));
  } else {
    const double v[2] = {-infinity, infinity};
    for (int i = 0; i < 2; ++i) {
      if (node.has_input(1 + i)) {
        bound_name[i] = node.input(1 + i).name;  // KeyError when it has no node
      } else {
        bound_name[i] = add_constant(node, fresh_name(self, node.name() + suffix[i]),
                                     one_element(v[i], np_dtype("float32")), np_dtype("float32"));
      }
    }
  }
  py::dict attrs;
  attrs["op"] = "clip";
  attrs["input"] = pystr(x.name);
  attrs["min"] = pystr(bound_name[0]);
  attrs["max"] = pystr(bound_name[1]);
  attrs["datatype"] = x.record["datatype"];
  attrs["format"] = x.record["format"];
  attrs["output_shape"] = copy_list(x.record["output_shape"]);
  py::dict record = node.add(attrs, {x.name, bound_name[0], bound_name[1]});
  // A clip of a constant is computed here (ONNX gives max where min > max).
  py::dict low = node.record(bound_name[0]), high = node.record(bound_name[1]);
  if (has_value(x.record) && has_value(low) && has_value(high)) {
    require_kind(node, x, "iuf", "input");
    require_kind(node, Input{bound_name[0], low}, "iuf", "min input");
    require_kind(node, Input{bound_name[1], high}, "iuf", "max input");
    py::object lo = low["np_tensor"].attr("ravel")(), hi = high["np_tensor"].attr("ravel")();
    if (py::len(lo) != 1 || py::len(hi) != 1) node.fail("its bounds are not one value each");
    py::object value = numpy().attr("minimum")(numpy().attr("maximum")(x.record["np_tensor"], lo[py::int_(0)]),
                                               hi[py::int_(0)]);
    record["np_tensor"] = value.attr("astype")(x.record["np_tensor"].attr("dtype"));
  }
}

// One element-wise step of a spelled-out activation.
struct Steps {
  const Node &node;
  const Input &x;
  py::list shape() const { return copy_list(x.record["output_shape"]); }
  // A fresh name for a step of node `out`.
  std::string made(const std::string &out, const char *suffix) const { return fresh_name(node.self, out + suffix); }

  std::string constant(const std::string &name, double v) const {
    return add_constant(node, name, one_element(node, v, py::reinterpret_borrow<py::object>(x.record["datatype"])),
                        x.record["datatype"]);
  }
  std::string binary(const std::string &name, const char *op, const std::string &a, const std::string &b) const {
    py::dict attrs = new_record(op, x.record["datatype"], x.record["format"], shape());
    attrs["x"] = pystr(a);
    attrs["y"] = pystr(b);
    node.add(name, attrs, {a, b});
    return name;
  }
  std::string unary(const std::string &name, const char *op, const std::string &a) const {
    py::dict attrs = new_record(op, x.record["datatype"], x.record["format"], shape());
    attrs["x"] = pystr(a);
    node.add(name, attrs, {a});
    return name;
  }
  // relu6(v + 3) / 6 under `last`, from the node named `v`.
  std::string relu6_div6(const std::string &out, const std::string &v, const std::string &last) const {
    const std::string three = constant(made(out, "_qx_3"), 3.0);
    const std::string plus = binary(made(out, "_qx_plus_3"), "add", v, three);
    const std::string relu = unary(made(out, "_qx_relu6"), "relu6", plus);
    const std::string six = constant(made(out, "_qx_6"), 6.0);
    return binary(last, "div", relu, six);
  }
};

// x * relu6(x + 3) / 6: four element-wise nodes in float32, one "swish"
// node with `hard` 1 for other element types.
void hard_swish(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  if (!is_dtype(x.record["datatype"], "float32")) {
    py::dict attrs = new_record("swish", x.record["datatype"], x.record["format"], copy_list(x.record["output_shape"]));
    attrs["x"] = pystr(x.name);
    attrs["hard"] = 1;
    attrs["beta"] = 1;
    node.add(attrs, {x.name});
    return;
  }
  Steps s{node, x};
  const std::string out = node.name();
  const std::string div = s.relu6_div6(out, x.name, s.made(out, "_qx_div6"));
  s.binary(out, "mul", x.name, div);
}

void import_TFL_HARD_SWISH(ONNXImporter &self, const onnx_pb::NodeProto &n) { hard_swish(self, n); }
void import_HardSwish(ONNXImporter &self, const onnx_pb::NodeProto &n) { hard_swish(self, n); }

// HardSigmoid: max(0, min(1, alpha * x + beta)) = relu6(6 alpha x + 6 beta) / 6,
// written as relu6(6 alpha x + 6 beta - 3 + 3) / 6 so that the common
// alpha 1/6, beta 1/2 (torch's hardsigmoid) is relu6(x + 3) / 6 exactly.
void import_HardSigmoid(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  const double alpha = static_cast<float>(node.attr_float("alpha", 0.2));
  const double beta = static_cast<float>(node.attr_float("beta", 0.5));
  // The steps below compare alpha and beta with the common values, which a
  // value that is not a number never equals; ONNX's result is then not a
  // number (or an infinite product of 0) where the clamp gives none.
  for (const auto &[name, v] : {std::pair<const char *, double>{"alpha", alpha}, {"beta", beta}})
    if (!std::isfinite(v))
      node.fail(std::string("attribute '") + name + "' is " + py::str(py::float_(v)).cast<std::string>() +
                "; only finite values are supported");
  Steps s{node, x};
  const std::string out = node.name();
  std::string v = x.name;
  const double scale = 6.0 * alpha, shift = 6.0 * beta - 3.0;
  if (std::fabs(scale - 1.0) > 1e-6)
    v = s.binary(s.made(out, "_qx_scale"), "mul", v, s.constant(s.made(out, "_qx_alpha6"), scale));
  if (std::fabs(shift) > 1e-6)
    v = s.binary(s.made(out, "_qx_shift"), "add", v, s.constant(s.made(out, "_qx_beta6"), shift));
  s.relu6_div6(out, v, out);
}

const HandlerFamily activations_family{
    {.name = "PRelu", .fn = HANDLER(import_PRelu<false>), .reads = {.inputs = 2, .attrs = {kConsumedInputs}},
     .versions = {.before = 7},
     .refuses = "other than real values"},
    {.name = "PRelu", .fn = HANDLER(import_PRelu<true>), .reads = {.inputs = 2}, .versions = {.since = 7},
     .refuses = "other than real values"},
    {.name = "LeakyRelu", .fn = HANDLER(import_LeakyRelu),
     .reads = {.attrs = {float_attr("alpha"), kConsumedInputs}}},
    {.name = "Clip", .fn = HANDLER(import_Clip),
     .reads = {.inputs = 3, .attrs = {float_attr("min").until_set(11), float_attr("max").until_set(11), kConsumedInputs}},
     .refuses = "bounds computed at run time; values other than float32 unless the bounds are [0, 6], [0, inf) "
                "or none"},
    {.name = "HardSigmoid", .fn = HANDLER(import_HardSigmoid),
     .reads = {.attrs = {float_attr("alpha"), float_attr("beta"), kConsumedInputs}}},
    {.name = "HardSwish", .fn = HANDLER(import_HardSwish)},
    // Left by TensorFlow-Lite-to-ONNX conversion in ONNX's domain or in its own.
    {.name = "TFL_HARD_SWISH", .fn = HANDLER(import_TFL_HARD_SWISH),
     .reads = {.domains = {kOnnxDomain, "ai.onnx.converters.tensorflow"}}},
};

}  // namespace

}  // namespace kestrava::pilvane
