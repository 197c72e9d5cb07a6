// Batch normalisation: BatchNorm, with its scale, offset, mean, variance and
// epsilon as constants.
#include "layer_steps.hpp"

namespace kestrava::corvish {

namespace {

using namespace layers;

// Turns one IR BatchNorm node into a batch_normalization node whose scale, offset, mean, variance
// and epsilon are registered through add_weight under names of their own. The axis is settled
// first, because it fixes the channel count each parameter is checked against and decides whether
// transposes are needed. When channels are not last, the chain is transpose, normalisation,
// transpose, and its final node bears the IR node's name, so the graph keeps an output under that
// name.
void import_BatchNorm(MMdnnImporter &self, const IRNode &node) {
  const std::string &name = node.name();
  py::bytes data_format(attr_s(node, "data_format"));
  Input data = fetch_input(self, node, 0);
  py::list out_shape = copy_list(record_item(data.record, "output_shape", data.name));
  std::vector<int64_t> in_shape = shape_of(data.record, data.name);
  // The channels are the dimension "axis" (Keras' BatchNormalization axis, a
  // negative one counting from the end), the last one when the IR gives none:
  // the IR is channel-last (NHWC after a convolution, [batch, features] after
  // a dense layer).
  if (in_shape.empty()) raise_index_error("BatchNorm " + shown_name(name) + ": its input has no channel dimension");
  const int64_t rank = static_cast<int64_t>(in_shape.size());
  int64_t axis = node.attr().count("axis") ? attr_i(node, "axis") : -1;
  if (axis < -rank || axis >= rank)
    raise_value_error("BatchNorm " + shown_name(name) + ": its axis " + std::to_string(axis) + " is no dimension of its input " +
                      shape_text(in_shape));
  // From here the axis is in 0 to rank - 1, so it can index in_shape: with rank 4, -3 becomes 1
  // and the default -1 becomes 3.
  if (axis < 0) axis += rank;
  const int64_t channels = in_shape[static_cast<size_t>(axis)];
  // The layer normalises the last dimension: channels elsewhere are moved
  // last by a transpose before it and back by one after it.
  const bool last = axis == rank - 1;
  OpGraph &g = self.graph();
  // With channels elsewhere, name is left free for the closing transpose, and the normalisation
  // takes a fresh one.
  const std::string normalised = last ? name : g.fresh_name(name + "_normalised");

  const bool with_weights = has_weights(self);
  WeightEntry entry;
  py::object mean, var;
  if (with_weights) {
    entry = weight_entry(self, name);
  } else {
    // Without weights, mean and variance are sampled, one value per channel, while scale and
    // offset fall back to ones and zeros below.
    mean = random_sample(self, node, "placeholder mean", {channels});
    var = random_sample(self, node, "placeholder variance", {channels});
  }
  // Picks the stored value or the fallback; only a stored value has its shape checked. With
  // weights loaded, mean and var are still empty objects, but from_entry is then true for both, so
  // they are not returned.
  auto parameter = [&](const char *key, bool from_entry, py::object fallback) {
    if (!from_entry) return fallback;
    py::object v = entry_item(entry, key);
    if (!per_channel(array_shape(v), channels))
      raise_value_error("BatchNorm " + shown_name(name) + ": its " + key + " of shape " + shape_text(array_shape(v)) +
                        " is not one value per channel (" + std::to_string(channels) + ")");
    return v;
  };
  const std::string scale_name = g.fresh_name(name + "_scale"), offset_name = g.fresh_name(name + "_offset"),
                    mean_name = g.fresh_name(name + "_mean"), var_name = g.fresh_name(name + "_var"),
                    eps_name = g.fresh_name(name + "_eps");
  // A node whose scale attribute is false gets ones even when weights are loaded, which leaves the
  // normalised values unscaled; the zeros for bias likewise add nothing.
  self.add_weight(scale_name, parameter("scale", with_weights && attr_b(node, "scale"), ones(self, node, "scale", channels)), normalised);
  self.add_weight(offset_name, parameter("bias", with_weights && attr_b(node, "bias"), zeros(self, node, "offset", channels)), normalised);
  self.add_weight(mean_name, parameter("mean", with_weights, mean), normalised);
  self.add_weight(var_name, parameter("var", with_weights, var), normalised);
  py::list eps;
  eps.append(py::float_(attr_f(node, "epsilon")));
  self.add_weight(eps_name, numpy_module().attr("array")(eps), normalised);

  std::string input = data.name;
  std::vector<int64_t> to_last, moved;
  if (!last) {
    // The other dimensions keep their order and the channel axis goes last: in_shape [8, 3, 32,
    // 32] with axis 1 gives to_last [0, 2, 3, 1] and moved [8, 32, 32, 3].
    for (int64_t d = 0; d < rank; ++d)
      if (d != axis) to_last.push_back(d);
    to_last.push_back(axis);
    for (int64_t d : to_last) moved.push_back(in_shape[static_cast<size_t>(d)]);
    input = g.fresh_name(name + "_channels_last");
    add_node(self, input,
             {{"op", py::str("transpose")}, {"input", to_pystr(data.name)}, {"axes", int_list(to_last)},
              {"output_shape", int_list(moved)}});
    add_edge(self, data.name, input);
  }
  add_node(self, normalised,
           {{"op", py::str("batch_normalization")},
            {"input", to_pystr(input)},
            {"mean", to_pystr(mean_name)},
            {"variance", to_pystr(var_name)},
            {"offset", to_pystr(offset_name)},
            {"scale", to_pystr(scale_name)},
            {"epsilon", to_pystr(eps_name)},
            {"output_shape", last ? out_shape : int_list(moved)},
            {"data_format", data_format}});
  add_edge(self, input, normalised);
  if (!last) {
    std::vector<int64_t> back(static_cast<size_t>(rank));
    // Inverts to_last: [0, 2, 3, 1] gives back [0, 3, 1, 2], which takes [8, 32, 32, 3] to [8, 3,
    // 32, 32] again.
    for (int64_t k = 0; k < rank; ++k) back[static_cast<size_t>(to_last[static_cast<size_t>(k)])] = k;
    add_node(self, name,
             {{"op", py::str("transpose")}, {"input", to_pystr(normalised)}, {"axes", int_list(back)},
              {"output_shape", out_shape}});
    add_edge(self, normalised, name);
  }
}

using namespace declare;

// A BatchNorm's momentum acts only in training.
const HandlerFamily kNormalizationHandlers{
    {.name = "BatchNorm", .fn = HANDLER(import_BatchNorm),
     .reads = {.attrs = {read("axis", K::kInt), read("scale", K::kBool), read("bias", K::kBool),
                         read("epsilon", K::kFloat), read("data_format", K::kText), no_effect("momentum", K::kFloat)}},
     .refuses = "a parameter that is not one value per channel"},
};

}  // namespace

}  // namespace kestrava::corvish
