// Batch normalisation, layer normalisation, softmax and the mean and sum
// reduction handlers.
#include <algorithm>

#include "family_steps.hpp"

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
      node.fail(std::string("its ") + role[k] + " input '" + p.name + "' has the shape " + shape_text(ps) +
                ", not one value per channel [" + std::to_string(channels) + "]");
    params.push_back(p.name);
  }
  const double epsilon = static_cast<float>(node.attr_float("epsilon", 1e-05));

  const std::string eps_name = node.name() + "_bn_epsilon_qx";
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

// ReduceMean, ReduceSum: axes from the attribute, or from input 1 (from
// operator set 18 for ReduceMean, 13 for ReduceSum); no axes reduces every
// axis, as ONNX defines it.
void import_reduction(ONNXImporter &self, const onnx_pb::NodeProto &proto, const char *op) {
  Node node(self, proto);
  Input x = node.input(0);
  std::vector<int64_t> in = shape_of(x.record);
  const int64_t r = static_cast<int64_t>(in.size());
  std::vector<int64_t> axes = node.has_input(1) ? const_ints(node, 1, "axes") : node.attr_ints("axes", {});
  const bool keep_dims = node.attr_flag("keepdims", true);
  if (axes.empty()) {
    if (node.attr_flag("noop_with_empty_axes", false)) node.fail("noop_with_empty_axes is not supported");
    for (int64_t a = 0; a < r; ++a) axes.push_back(a);
  }
  for (int64_t &a : axes) a = node.axis(a, r);
  std::sort(axes.begin(), axes.end());
  if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) node.fail("names an axis twice");
  std::vector<int64_t> out = in;
  if (keep_dims) {
    for (int64_t a : axes) out[a] = 1;
  } else {
    for (auto it = axes.rbegin(); it != axes.rend(); ++it) out.erase(out.begin() + *it);
  }
  py::dict attrs;
  attrs["op"] = op;
  attrs["input"] = pystr(x.name);
  attrs["axes"] = int_list(axes);
  attrs["keep_dims"] = py::bool_(keep_dims);
  attrs["datatype"] = x.record["datatype"];
  attrs["format"] = keep_dims ? py::object(x.record["format"]) : py::object(py::str("none"));
  attrs["output_shape"] = int_list(out);
  node.add(attrs, {x.name});
}

void import_ReduceMean(ONNXImporter &self, const onnx_pb::NodeProto &n) { import_reduction(self, n, "mean_reduce"); }
void import_ReduceSum(ONNXImporter &self, const onnx_pb::NodeProto &n) { import_reduction(self, n, "sum_reduce"); }

// LayerNormalization (operator set 17; torch's layer_norm): spelled out with
// the layers the file has, over the axes from `axis` to the last:
//   d = x - mean(x);  y = d * rsqrt(mean(d * d) + epsilon) * Scale + B
// in float32, as ONNX computes it with stash_type 1 (its only form here).
void import_LayerNormalization(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  Input scale = node.input(1);
  if (!is_dtype(x.record["datatype"], "float32")) node.fail("normalises " + element_type_text(x.record["datatype"]) +
                                                            " values; only float32 is supported");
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
      node.fail(std::string("its ") + (k == 1 ? "scale" : "bias") + " input '" + p.name + "' of shape " +
                shape_text(shape_of(p.record)) + " does not broadcast to its input's shape " + shape_text(in));
  }
  const double epsilon = static_cast<float>(node.attr_float("epsilon", 1e-05));
  const std::string out = node.name();
  const py::object datatype = x.record["datatype"], format = x.record["format"];

  auto mean = [&](const std::string &name, const std::string &of) {
    py::dict attrs = new_record("mean_reduce", datatype, format, int_list(kept));
    attrs["input"] = pystr(of);
    attrs["axes"] = int_list(axes);
    attrs["keep_dims"] = py::bool_(true);
    node.add(name, attrs, {of});
    return name;
  };
  auto binary = [&](const std::string &name, const char *op, const std::string &a, const std::string &b) {
    py::dict attrs = new_record(op, datatype, format, copy_list(x.record["output_shape"]));
    attrs["x"] = pystr(a);
    attrs["y"] = pystr(b);
    node.add(name, attrs, {a, b});
    return name;
  };
  const std::string centred = binary(out + "_qx_centred", "sub", x.name, mean(out + "_qx_mean", x.name));
  const std::string variance = mean(out + "_qx_variance", binary(out + "_qx_square", "mul", centred, centred));
  py::dict rsqrt = new_record("rsqrt", datatype, format, int_list(kept));
  rsqrt["x"] = pystr(variance);
  rsqrt["epsilon"] = py::float_(epsilon);
  node.add(out + "_qx_rstd", rsqrt, {variance});
  const std::string normalised = binary(out + "_qx_normalised", "mul", centred, out + "_qx_rstd");
  if (node.has_input(2)) {
    const std::string scaled = binary(out + "_qx_scaled", "mul", normalised, scale.name);
    binary(out, "add", scaled, node.input_name(2));
  } else {
    binary(out, "mul", normalised, scale.name);
  }
}

const HandlerFamily normalization_family{
    // momentum takes no part in inference; is_test (sets before 7) says it is one.
    {.name = "BatchNormalization", .fn = HANDLER(import_BatchNormalization),
     .reads = {.inputs = 5,
               .attrs = {float_attr("epsilon"), float_attr("momentum"), int_attr("spatial").until_set(9),
                         int_attr("is_test").until_set(7).only_value(1), int_attr("training_mode").from_set(14),
                         ints_attr("consumed_inputs").until_set(6)}}},
    {.name = "Softmax", .fn = HANDLER(import_Softmax<true>), .reads = {.attrs = {int_attr("axis")}},
     .versions = {.before = 13}},
    {.name = "Softmax", .fn = HANDLER(import_Softmax<false>), .reads = {.attrs = {int_attr("axis")}},
     .versions = {.since = 13}},
    {.name = "ReduceMean", .fn = HANDLER(import_ReduceMean),
     .reads = {.inputs = 2,
               .attrs = {ints_attr("axes").until_set(18), int_attr("keepdims"),
                         int_attr("noop_with_empty_axes").from_set(18)}}},
    {.name = "ReduceSum", .fn = HANDLER(import_ReduceSum),
     .reads = {.inputs = 2,
               .attrs = {ints_attr("axes").until_set(13), int_attr("keepdims"),
                         int_attr("noop_with_empty_axes").from_set(13)}}},
    // stash_type 1: statistics in float32.
    {.name = "LayerNormalization", .fn = HANDLER(import_LayerNormalization),
     .reads = {.inputs = 3,
               .attrs = {int_attr("axis"), float_attr("epsilon"), int_attr("stash_type").only_value(1)}}},
};

}  // namespace

}  // namespace kestrava::pilvane
