// Batch, layer, instance and group normalisation, softmax and the mean, sum,
// maximum and L2-norm reduction handlers.
#include <algorithm>
#include <map>
#include <string_view>

#include "family_steps.hpp"
#include "kestrava/integer_arithmetic.hpp"

namespace kestrava::pilvane {

namespace {

using namespace fam;

// BatchNormalization (inference form): the epsilon attribute becomes a
// one-element constant, since the layer takes all six operands as layers.
void import_BatchNormalization(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  if (node.attr_flag("training_mode", false)) node.fail("the training form is not supported");
  // The layer normalises the last dimension: ONNX's channels are that one
  // for [N, C], and become it for [N, C, H, W] in NHWC; of other ranks they
  // are not.
  const size_t rank = py::len(x.record["output_shape"]);
  if (rank != 2 && rank != 4)
    node.fail("normalises a " + std::to_string(rank) + "-D input; only [N, C] and [N, C, H, W] inputs are supported");
  // The layer takes one value per channel of each operand (operator sets
  // before 9 also had a per-element form, spatial = 0; the entry reads the
  // attribute only of those sets).
  if (!node.attr_flag("spatial", true))
    node.fail("spatial = 0 (one scale per element) is not supported");
  const int64_t channels = shape_of(x.record)[1];
  const char *role[] = {"", "scale", "bias", "mean", "variance"};
  std::vector<std::string> params;
  for (size_t k = 1; k <= 4; ++k) {
    Input p = node.input(k);
    std::vector<int64_t> ps = shape_of(p.record);
    if (ps.size() != 1 || (channels >= 0 && ps[0] != channels))
      node.fail(std::string("its ") + role[k] + " input " + quoted_name(p.name) + " has the shape " + shape_text(ps) +
                ", not one value per channel [" + std::to_string(channels) + "]");
    params.push_back(p.name);
  }
  const double epsilon = static_cast<float>(node.attr_float("epsilon", 1e-05));

  const std::string eps_name = fresh_name(self, node.name() + "_bn_epsilon_qx");
  py::dict eps = new_record("constant", np_dtype("float32"), py::str("none"), int_list({1}));
  eps["np_tensor"] = one_element(epsilon, np_dtype("float64"));
  eps["dtype"] = np_dtype("float32");
  add_node(self, eps_name, eps);

  py::dict attrs;
  attrs["op"] = "batch_normalization";
  attrs["input"] = pystr(x.name);
  attrs["scale"] = pystr(params[0]);
  attrs["offset"] = pystr(params[1]);
  attrs["mean"] = pystr(params[2]);
  attrs["variance"] = pystr(params[3]);
  attrs["epsilon"] = pystr(eps_name);
  attrs["datatype"] = x.record["datatype"];
  attrs["format"] = nchw_format(x);
  attrs["output_shape"] = copy_list(x.record["output_shape"]);
  node.add(attrs, {x.name, params[0], params[1], params[2], params[3], eps_name});
}

// Softmax over one axis (operator set 13 on; default the last) or, before
// set 13, over the input flattened at the axis (default 1): every axis from
// there to the last.
template <bool kFlattening>
void import_Softmax(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  const int64_t r = static_cast<int64_t>(py::len(x.record["output_shape"]));
  int64_t axis = node.axis(node.attr_int("axis", kFlattening ? 1 : -1), r);
  std::vector<int64_t> axes;
  for (int64_t a = axis; a < (kFlattening ? r : axis + 1); ++a) axes.push_back(a);
  py::dict attrs = new_record("softmax", x.record["datatype"], x.record["format"],
                              copy_list(x.record["output_shape"]));
  attrs["x"] = pystr(x.name);
  attrs["axes"] = int_list(axes);
  node.add(attrs, {x.name});
}

// The reductions: what a node reduces, from the `axes` attribute or from
// input 1 (from the set its entry gives); no axes reduces every axis, as ONNX
// defines it, but with noop_with_empty_axes the input is left as it is.
struct Reduction {
  bool identity = false;
  std::vector<int64_t> axes;  // non-negative, sorted
  bool keep_dims = true;
  std::vector<int64_t> out;   // the result's shape
};

Reduction reduction_of(const Node &node, const std::vector<int64_t> &in) {
  Reduction red;
  const int64_t r = static_cast<int64_t>(in.size());
  red.axes = node.has_input(1) ? const_ints(node, 1, "axes") : node.attr_ints("axes", {});
  red.keep_dims = node.attr_flag("keepdims", true);
  red.out = in;
  if (red.axes.empty()) {
    if (node.attr_flag("noop_with_empty_axes", false)) {
      red.identity = true;
      return red;
    }
    for (int64_t a = 0; a < r; ++a) red.axes.push_back(a);
  }
  for (int64_t &a : red.axes) a = node.axis(a, r);
  std::sort(red.axes.begin(), red.axes.end());
  if (std::adjacent_find(red.axes.begin(), red.axes.end()) != red.axes.end()) node.fail("names an axis twice");
  if (red.keep_dims) {
    for (int64_t a : red.axes) red.out[a] = 1;
  } else {
    for (auto it = red.axes.rbegin(); it != red.axes.rend(); ++it) red.out.erase(red.out.begin() + *it);
  }
  return red;
}

// Adds the reduction `op` of node `of` (whose record is `x`) under `name`.
void add_reduction(const Node &node, const std::string &name, const std::string &of, const py::dict &x, const char *op,
                   const Reduction &red) {
  py::dict attrs;
  attrs["op"] = op;
  attrs["input"] = pystr(of);
  attrs["axes"] = int_list(red.axes);
  attrs["keep_dims"] = py::bool_(red.keep_dims);
  attrs["datatype"] = x["datatype"];
  attrs["format"] = red.keep_dims ? py::object(x["format"]) : py::object(py::str("none"));
  attrs["output_shape"] = int_list(red.out);
  node.add(name, attrs, {of});
}

// Axes as NumPy takes them.
py::tuple int_tuple(const std::vector<int64_t> &axes) {
  py::tuple t(axes.size());
  for (size_t k = 0; k < axes.size(); ++k) t[k] = py::int_(axes[k]);
  return t;
}

// ReduceMean, ReduceSum, ReduceMax: one reduction layer; with
// noop_with_empty_axes and no axes, the input itself (a reshape to its own
// shape). A maximum holds codes as they are, and so keeps their
// quantisation.
void import_reduction(ONNXImporter &self, const onnx_pb::NodeProto &proto, const char *op) {
  Node node(self, proto);
  Input x = node.input(0);
  const std::vector<int64_t> in = shape_of(x.record);
  const Reduction red = reduction_of(node, in);
  if (red.identity) {
    add_reshape(node, x, in, std::string_view(op) == "max_reduce");
    return;
  }
  if (std::string_view(op) == "mean_reduce" && is_integer_dtype(x.record["datatype"]))
    node.fail(runtime_integer_mean(x.name, element_type_text(x.record["datatype"])));
  if (folds_real(x)) {
    static const std::map<std::string, const char *> kNumpy = {
        {"mean_reduce", "mean"}, {"sum_reduce", "sum"}, {"max_reduce", "amax"}};
    add_folded(node, x, red.out, [&] {
      py::object a = x.record["np_tensor"];
      return numpy().attr(kNumpy.at(op))(a, py::arg("axis") = int_tuple(red.axes),
                                         py::arg("keepdims") = red.keep_dims);
    });
    return;
  }
  add_reduction(node, node.name(), x.name, x.record, op, red);
}

void import_ReduceMean(ONNXImporter &self, const onnx_pb::NodeProto &n) { import_reduction(self, n, "mean_reduce"); }
void import_ReduceSum(ONNXImporter &self, const onnx_pb::NodeProto &n) { import_reduction(self, n, "sum_reduce"); }
void import_ReduceMax(ONNXImporter &self, const onnx_pb::NodeProto &n) { import_reduction(self, n, "max_reduce"); }

// A name for a node the handler makes, from the core's rule.
std::string made(const Node &node, const std::string &base) { return fresh_name(node.self, base); }

// Element-wise steps of the spelled-out operators, in the element type and
// layout of the input they start from.
struct Steps {
  const Node &node;
  py::object datatype, format;

  std::string binary(const std::string &name, const char *op, const std::string &a, const std::string &b,
                     const std::vector<int64_t> &shape) const {
    py::dict attrs = new_record(op, datatype, format, int_list(shape));
    attrs["x"] = pystr(a);
    attrs["y"] = pystr(b);
    node.add(name, attrs, {a, b});
    return name;
  }
  std::string unary(const std::string &name, const char *op, const std::string &a,
                    const std::vector<int64_t> &shape) const {
    py::dict attrs = new_record(op, datatype, format, int_list(shape));
    attrs["x"] = pystr(a);
    node.add(name, attrs, {a});
    return name;
  }
  py::dict record(const std::string &name) const { return node.self.graph().record(name); }
};

void require_float32(const Node &node, const Input &x) {
  if (!is_dtype(x.record["datatype"], "float32"))
    node.fail("normalises " + element_type_text(x.record["datatype"]) + " values; only float32 is supported");
}

// ReduceL2 (F.normalize's norm): sqrt(sum(x * x)) with the multiply, sum and
// square-root layers, in float32 as ONNX Runtime computes it. With
// noop_with_empty_axes and no axes nothing is summed: sqrt(x * x), each
// element's own norm |x|, as ONNX defines it.
void import_ReduceL2(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  if (!is_dtype(x.record["datatype"], "float32"))
    node.fail("computes the norm of " + element_type_text(x.record["datatype"]) +
              " values; only float32 is supported");
  const std::vector<int64_t> in = shape_of(x.record);
  const Reduction red = reduction_of(node, in);
  if (folds_real(x)) {
    add_folded(node, x, red.out, [&] {
      py::module_ &np = numpy();
      py::object a = x.record["np_tensor"];
      py::object square = np.attr("multiply")(a, a);
      if (red.identity) return py::object(np.attr("sqrt")(square));
      return py::object(np.attr("sqrt")(
          np.attr("sum")(square, py::arg("axis") = int_tuple(red.axes), py::arg("keepdims") = red.keep_dims)));
    });
    return;
  }
  const std::string out = node.name();
  Steps s{node, x.record["datatype"], x.record["format"]};
  const std::string square = s.binary(made(node, out + "_qx_square"), "mul", x.name, x.name, in);
  if (red.identity) {
    s.unary(out, "sqrt", square, in);
    return;
  }
  const std::string sum = made(node, out + "_qx_sum");
  add_reduction(node, sum, square, s.record(square), "sum_reduce", red);
  Steps after{node, x.record["datatype"], s.record(sum)["format"]};
  after.unary(out, "sqrt", sum, red.out);
}

// The first stage of the normalisations, over `axes` of the node `of` of
// shape `in` (kept as size 1 in `kept`):
//   d = x - mean(x);  n = d * rsqrt(mean(d * d) + epsilon)
// with the reduce-mean, subtract, multiply and rsqrt layers, in float32. The
// mean and the reciprocal standard deviation are named `mean_name` and
// `rstd_name` (ONNX's Mean and InvStdDev outputs, where a node gives them),
// the others get fresh names made from `stem`. Returns the name of n.
std::string standardise(const Steps &s, const std::string &of, const std::vector<int64_t> &in,
                        const std::vector<int64_t> &axes, const std::vector<int64_t> &kept, double epsilon,
                        const std::string &stem, const std::string &mean_name, const std::string &rstd_name) {
  auto mean = [&](const std::string &name, const std::string &input) {
    py::dict attrs = new_record("mean_reduce", s.datatype, s.format, int_list(kept));
    attrs["input"] = pystr(input);
    attrs["axes"] = int_list(axes);
    attrs["keep_dims"] = py::bool_(true);
    s.node.add(name, attrs, {input});
    return name;
  };
  const std::string centred = s.binary(made(s.node, stem + "_qx_centred"), "sub", of, mean(mean_name, of), in);
  const std::string variance =
      mean(made(s.node, stem + "_qx_variance"), s.binary(made(s.node, stem + "_qx_square"), "mul", centred, centred, in));
  py::dict rsqrt = new_record("rsqrt", s.datatype, s.format, int_list(kept));
  rsqrt["x"] = pystr(variance);
  rsqrt["epsilon"] = py::float_(epsilon);
  s.node.add(rstd_name, rsqrt, {variance});
  return s.binary(made(s.node, stem + "_qx_normalised"), "mul", centred, rstd_name, in);
}

// Output k of the node, or a fresh name made from `base` when the node does
// not give it.
std::string output_or(const Node &node, size_t k, const std::string &base) {
  return k < node.output_count() && !node.output(k).empty() ? node.output(k) : made(node, base);
}

// A per-channel parameter of an input of shape `in` (ONNX gives one value per
// channel, axis 1; or per group, axis 1 of the groups) reshaped to
// [C, 1, ...] so that it broadcasts along that axis; refused when it is not
// one value per entry of that axis.
std::string per_channel(const Node &node, size_t k, const char *role, const std::vector<int64_t> &in,
                        const std::string &base) {
  Input p = node.input(k);
  const std::vector<int64_t> ps = shape_of(p.record);
  if (ps.size() != 1 || ps[0] != in[1])
    node.fail(std::string("its ") + role + " input " + quoted_name(p.name) + " has the shape " + shape_text(ps) +
              ", not one value per channel [" + std::to_string(in[1]) + "]");
  std::vector<int64_t> shape(in.size() - 1, 1);
  shape[0] = in[1];
  const std::string reshaped = made(node, base);
  add_reshape(node, p, shape, false, reshaped);
  return reshaped;
}

// A normalisation of the channels of x (axis 1) needs their count.
std::vector<int64_t> channels_input(const Node &node, const Input &x, size_t least_rank) {
  std::vector<int64_t> in = shape_of(x.record);
  if (in.size() < least_rank)
    node.fail("normalises a " + std::to_string(in.size()) + "-D input; " + node.op_type() + " takes at least " +
              std::to_string(least_rank) + " dimensions");
  for (size_t d = 1; d < in.size(); ++d)
    if (in[d] < 0) node.fail("normalises an input of shape " + shape_text(in) + ", whose sizes are not all known");
  return in;
}

// LayerNormalization (operator set 17; torch's layer_norm): spelled out with
// the layers the file has, over the axes from `axis` to the last:
//   d = x - mean(x);  y = d * rsqrt(mean(d * d) + epsilon) * Scale + B
// in float32, as ONNX computes it for float32 input with stash_type 1, and
// with 0 (the statistics in the input's type). The Mean and InvStdDev
// outputs are the mean and rsqrt layers.
void import_LayerNormalization(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  Input scale = node.input(1);
  require_float32(node, x);
  const std::vector<int64_t> in = shape_of(x.record);
  const int64_t r = static_cast<int64_t>(in.size());
  const int64_t axis = node.axis(node.attr_int("axis", -1), r);
  std::vector<int64_t> axes, kept = in;
  for (int64_t a = axis; a < r; ++a) {
    axes.push_back(a);
    kept[static_cast<size_t>(a)] = 1;
  }
  // Scale and B broadcast to the input (ONNX gives them the normalised
  // shape, or one that broadcasts to it): the layers multiply and add them.
  for (size_t k = 1; k < 3; ++k) {
    if (!node.has_input(k)) continue;
    Input p = node.input(k);
    std::vector<int64_t> joined;
    if (!broadcast_shapes(in, shape_of(p.record), joined) || joined != in)
      node.fail(std::string("its ") + (k == 1 ? "scale" : "bias") + " input " + quoted_name(p.name) + " of shape " +
                shape_text(shape_of(p.record)) + " does not broadcast to its input's shape " + shape_text(in));
  }
  const double epsilon = static_cast<float>(node.attr_float("epsilon", 1e-05));
  const std::string out = node.name();
  Steps s{node, x.record["datatype"], x.record["format"]};
  const std::string normalised = standardise(s, x.name, in, axes, kept, epsilon, out, output_or(node, 1, out + "_qx_mean"),
                                             output_or(node, 2, out + "_qx_rstd"));
  if (node.has_input(2)) {
    const std::string scaled = s.binary(made(node, out + "_qx_scaled"), "mul", normalised, scale.name, in);
    s.binary(out, "add", scaled, node.input_name(2), in);
  } else {
    s.binary(out, "mul", normalised, scale.name, in);
  }
}

// InstanceNormalization (torch's InstanceNorm, and GroupNorm as torch's
// exporter writes it): the first stage over the spatial axes of each image
// and channel, then y = n * scale + B with one scale and B per channel.
void import_InstanceNormalization(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  require_float32(node, x);
  const std::vector<int64_t> in = channels_input(node, x, 3);
  std::vector<int64_t> axes, kept = in;
  for (size_t a = 2; a < in.size(); ++a) {
    axes.push_back(static_cast<int64_t>(a));
    kept[a] = 1;
  }
  const double epsilon = static_cast<float>(node.attr_float("epsilon", 1e-05));
  const std::string out = node.name();
  const std::string scale = per_channel(node, 1, "scale", in, out + "_qx_scale");
  const std::string bias = per_channel(node, 2, "bias", in, out + "_qx_bias");
  Steps s{node, x.record["datatype"], x.record["format"]};
  const std::string normalised =
      standardise(s, x.name, in, axes, kept, epsilon, out, made(node, out + "_qx_mean"), made(node, out + "_qx_rstd"));
  s.binary(out, "add", s.binary(made(node, out + "_qx_scaled"), "mul", normalised, scale, in), bias, in);
}

// GroupNormalization (torch's GroupNorm at set 23): the channels in
// num_groups groups, the first stage over each group's channels and spatial
// axes of each image (the input seen as [N, groups, the rest]), then
// y = n * scale + bias, with one scale and bias per channel from operator set
// 21 on, per group before it (kPerGroup).
template <bool kPerGroup>
void import_GroupNormalization(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  require_float32(node, x);
  const std::vector<int64_t> in = channels_input(node, x, 2);
  const int64_t groups = node.attr_int("num_groups", 0);
  if (groups <= 0 || in[1] % groups != 0)
    node.fail("divides its " + std::to_string(in[1]) + " channels into " + std::to_string(groups) +
              " groups; the groups must be a whole number of channels each");
  int64_t rest = in[1] / groups;
  for (size_t d = 2; d < in.size(); ++d) rest = mul(node, rest, in[d]);
  const double epsilon = static_cast<float>(node.attr_float("epsilon", 1e-05));
  const std::string out = node.name();
  const std::vector<int64_t> grouped_shape = {in[0], groups, rest}, kept = {in[0], groups, 1};
  // The parameters broadcast along axis 1 of the input, or of its groups.
  const std::vector<int64_t> &along = kPerGroup ? grouped_shape : in;
  const std::string scale = per_channel(node, 1, "scale", along, out + "_qx_scale");
  const std::string bias = per_channel(node, 2, "bias", along, out + "_qx_bias");
  const std::string grouped = made(node, out + "_qx_grouped");
  add_reshape(node, x, grouped_shape, false, grouped);
  Steps g{node, x.record["datatype"], py::str("none")};
  std::string normalised =
      standardise(g, grouped, grouped_shape, {2}, kept, epsilon, out, made(node, out + "_qx_mean"),
                  made(node, out + "_qx_rstd"));
  if (kPerGroup) {
    const std::string scaled = g.binary(made(node, out + "_qx_scaled"), "mul", normalised, scale, grouped_shape);
    normalised = g.binary(made(node, out + "_qx_shifted"), "add", scaled, bias, grouped_shape);
    add_reshape(node, Input{normalised, g.record(normalised)}, in, false, out);
    return;
  }
  const std::string ungrouped = made(node, out + "_qx_ungrouped");
  add_reshape(node, Input{normalised, g.record(normalised)}, in, false, ungrouped);
  Steps s{node, x.record["datatype"], x.record["format"]};
  s.binary(out, "add", s.binary(made(node, out + "_qx_scaled"), "mul", ungrouped, scale, in), bias, in);
}

const HandlerFamily normalization_family{
    // momentum takes no part in inference; is_test (sets before 7) says it is one.
    {.name = "BatchNormalization", .fn = HANDLER(import_BatchNormalization),
     .reads = {.inputs = 5,
               .attrs = {float_attr("epsilon"), float_attr("momentum"), int_attr("spatial").until_set(9),
                         int_attr("is_test").until_set(7).only_value(1), int_attr("training_mode").from_set(14),
                         ints_attr("consumed_inputs").until_set(6)}},
     .refuses = "an input of other than 2 or 4 dimensions; statistics not one value per channel"},
    {.name = "Softmax", .fn = HANDLER(import_Softmax<true>), .reads = {.attrs = {int_attr("axis")}},
     .versions = {.before = 13}},
    {.name = "Softmax", .fn = HANDLER(import_Softmax<false>), .reads = {.attrs = {int_attr("axis")}},
     .versions = {.since = 13}},
    {.name = "ReduceMean", .fn = HANDLER(import_ReduceMean),
     .reads = {.inputs = 2,
               .attrs = {ints_attr("axes").until_set(18), int_attr("keepdims"),
                         int_attr("noop_with_empty_axes").from_set(18)}},
     .refuses = "integer values"},
    {.name = "ReduceSum", .fn = HANDLER(import_ReduceSum),
     .reads = {.inputs = 2,
               .attrs = {ints_attr("axes").until_set(13), int_attr("keepdims"),
                         int_attr("noop_with_empty_axes").from_set(13)}}},
    // A maximum gives codes it reads as they are (an int8 or uint8 input).
    {.name = "ReduceMax", .fn = HANDLER(import_ReduceMax),
     .reads = {.inputs = 2,
               .attrs = {ints_attr("axes").until_set(18), int_attr("keepdims"),
                         int_attr("noop_with_empty_axes").from_set(18)},
               .passes_codes = 1}},
    {.name = "ReduceL2", .fn = HANDLER(import_ReduceL2),
     .reads = {.inputs = 2,
               .attrs = {ints_attr("axes").until_set(18), int_attr("keepdims"),
                         int_attr("noop_with_empty_axes").from_set(18)}},
     .refuses = "other than float32 values"},
    // stash_type 1: statistics in float32; 0: in the input's type, which
    // for the float32 input the handler takes is the same.
    {.name = "LayerNormalization", .fn = HANDLER(import_LayerNormalization),
     .reads = {.inputs = 3, .outputs = 3,
               .attrs = {int_attr("axis"), float_attr("epsilon"), int_attr("stash_type").only_values(0, 1)}},
     .refuses = "other than float32 values"},
    {.name = "InstanceNormalization", .fn = HANDLER(import_InstanceNormalization),
     .reads = {.inputs = 3, .attrs = {float_attr("epsilon"), ints_attr("consumed_inputs").until_set(6)}},
     .refuses = "other than float32 values"},
    {.name = "GroupNormalization", .fn = HANDLER(import_GroupNormalization<true>),
     .reads = {.inputs = 3, .attrs = {float_attr("epsilon"), int_attr("num_groups")}}, .versions = {.before = 21},
     .refuses = "other than float32 values"},
    // stash_type 1: the first stage in float32 (ONNX Runtime computes no
    // other).
    {.name = "GroupNormalization", .fn = HANDLER(import_GroupNormalization<false>),
     .reads = {.inputs = 3,
               .attrs = {float_attr("epsilon"), int_attr("num_groups"), int_attr("stash_type").only_value(1)}},
     .versions = {.since = 21},
     .refuses = "other than float32 values"},
};

}  // namespace

}  // namespace kestrava::pilvane
