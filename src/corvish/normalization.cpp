// Batch normalisation: BatchNorm, with its scale, offset, mean, variance and
// epsilon as constants.
#include "layer_steps.hpp"

namespace kestrava::corvish {

namespace {

using namespace layers;

void import_BatchNorm(MMdnnImporter &self, const IRNode &node) {
  const std::string &name = node.name();
  py::bytes data_format(attr_s(node, "data_format"));
  Input data = fetch_input(self, node, 0);
  py::list out_shape = copy_list(record_item(data.record, "output_shape"));
  std::vector<int64_t> in_shape = shape_of(data.record);
  // The IR is channel-last: the channels are the last dimension, whatever the
  // rank (NHWC after a convolution, [batch, features] after a dense layer).
  if (in_shape.empty()) raise_index_error("BatchNorm " + shown_name(name) + ": its input has no channel dimension");
  const int64_t channels = in_shape.back();

  const bool with_weights = has_weights(self);
  WeightEntry entry;
  py::object mean, var;
  if (with_weights) {
    entry = weight_entry(self, name);
  } else {
    mean = random_sample(self, node, "placeholder mean", {channels});
    var = random_sample(self, node, "placeholder variance", {channels});
  }
  auto parameter = [&](const char *key, bool from_entry, py::object fallback) {
    if (!from_entry) return fallback;
    py::object v = entry_item(entry, key);
    if (!py::object(v.attr("size")).equal(py::int_(channels)))
      raise_value_error("BatchNorm " + shown_name(name) + ": its " + key + " has " + py::str(v.attr("size")).cast<std::string>() +
                        " values for " + std::to_string(channels) + " channels");
    return v;
  };
  self.add_weight(name + "_scale", parameter("scale", with_weights && attr_b(node, "scale"), ones(node, "scale", channels)), name);
  self.add_weight(name + "_offset", parameter("bias", with_weights && attr_b(node, "bias"), zeros(node, "offset", channels)), name);
  self.add_weight(name + "_mean", parameter("mean", with_weights, mean), name);
  self.add_weight(name + "_var", parameter("var", with_weights, var), name);
  py::list eps;
  eps.append(py::float_(attr_f(node, "epsilon")));
  self.add_weight(name + "_eps", numpy_module().attr("array")(eps), name);

  add_node(self, name,
           {{"op", py::str("batch_normalization")},
            {"input", to_pystr(data.name)},
            {"mean", to_pystr(name + "_mean")},
            {"variance", to_pystr(name + "_var")},
            {"offset", to_pystr(name + "_offset")},
            {"scale", to_pystr(name + "_scale")},
            {"epsilon", to_pystr(name + "_eps")},
            {"output_shape", out_shape},
            {"data_format", data_format}});
  add_edge(self, data.name, name);
}

const HandlerFamily kNormalizationHandlers{{"BatchNorm", import_BatchNorm}};

}  // namespace

}  // namespace kestrava::corvish
