// Convolution and pooling: Conv, DepthwiseConv, SeparableConv, Pool and
// MaxPoolWithArgmax.
//
// The IR is NHWC. A Conv's filter is [kernel height, kernel width, input
// channels, output channels], the order the conv layer takes; window
// attributes (strides, dilations, kernel_shape, ksize) hold one entry per NHWC
// dimension, and "pads" the padding before each dimension followed by the
// padding after each.
#include "kestrava/filter_layout.hpp"
#include "kestrava/window.hpp"
#include "layer_steps.hpp"

namespace kestrava::corvish {

namespace {

using namespace layers;

// _core's window arithmetic for the node `who`: a size beyond 64 bits is an
// OverflowError naming it.
template <class F>
auto windowed(const std::string &who, F &&f) -> decltype(f()) {
  try {
    return f();
  } catch (const SizeOverflow &) {
    raise_overflow_error(who + ": integer overflow in the output size or padding");
  }
}
using C = SizeChecked;

// Output size and padding of one spatial axis under TensorFlow's padding
// modes: SAME gives ceil(in / stride) outputs with the odd unit of padding
// after the data, VALID the windows that fit and no padding.
window::Axis hw_axis(const std::string &who, const std::string &padding, int64_t in, int64_t taps, int64_t dilation,
                     int64_t stride) {
  if (stride <= 0 || taps <= 0 || dilation <= 0)
    raise_value_error(who + ": window, dilation and stride must be positive");
  // An unknown size (-1) leaves the SAME padding unknown too.
  if (in < 0) raise_value_error(who + ": the input's height and width must be known, not " + std::to_string(in));
  const int64_t extent = windowed(who, [&] { return window::extent<C>(taps, dilation); });
  if (padding == "SAME") return windowed(who, [&] { return window::same<C>(in, extent, stride); });
  if (padding == "VALID") {
    window::Axis a;
    a.out = windowed(who, [&] { return window::count<C>(in, 0, 0, extent, stride); });
    if (a.out == 0) raise_value_error(who + ": the window is larger than the input");
    return a;
  }
  raise_value_error(who + ": unknown padding mode " + quoted_text(padding) + " (expected SAME or VALID)");
}

// "pads" split into the padding before each dimension and after it: no
// attribute pads nothing; else 8 entries, [0, top, left, 0, 0, bottom, right,
// 0] (a window layer pads height and width only), none negative (the rule
// every window's padding holds) nor beyond 2^31.
std::pair<std::vector<int64_t>, std::vector<int64_t>> head_tail(const IRNode &node) {
  std::vector<int64_t> pads = attr_list_i(node, "pads");
  if (pads.empty()) return {{0, 0, 0, 0}, {0, 0, 0, 0}};
  const std::string who = node.op() + " " + shown_name(node.name());
  if (pads.size() != 8)
    raise_value_error(who + ": its pads attribute " + shape_text(pads) + " has " + std::to_string(pads.size()) +
                      " entries; expected 8 (the padding before each NHWC dimension, then after each)");
  if (pads[0] || pads[3] || pads[4] || pads[7])
    raise_value_error(who + ": its pads attribute " + shape_text(pads) +
                      " pads the batch or channel dimension; only height and width can be padded");
  for (int d = 1; d <= 2; ++d)
    if (std::string fault = window::pads_fault(pads[d], pads[4 + d]); !fault.empty())
      raise_value_error(who + ": " + fault);
  for (int64_t p : pads)
    if (p > (int64_t{1} << 31))
      raise_value_error(who + ": its pads attribute " + shape_text(pads) + " holds an amount beyond 2^31");
  return {{pads.begin(), pads.begin() + 4}, {pads.begin() + 4, pads.end()}};
}

// The padding of a window layer. With the IR's "auto_pad" (MMdnn's front
// ends write it for Keras and TensorFlow models) it is TensorFlow's for that
// mode, whatever "pads" holds: none for "VALID", for "SAME_UPPER" and
// "SAME_LOWER" the padding that keeps ceil(size / stride) outputs, the odd
// cell after the data (MMdnn's TensorFlow emitter runs both as SAME). Without
// it, "pads" as it stands.
std::pair<std::vector<int64_t>, std::vector<int64_t>> window_padding(const IRNode &node,
                                                                     const std::vector<int64_t> &in_shape, int64_t eh,
                                                                     int64_t ew, int64_t sh, int64_t sw) {
  const std::string &mode = attr_s(node, "auto_pad");
  if (mode.empty()) return head_tail(node);
  const std::string who = node.op() + " " + shown_name(node.name());
  if (mode == "VALID") return {{0, 0, 0, 0}, {0, 0, 0, 0}};
  if (mode.rfind("SAME", 0) != 0)
    raise_value_error(who + ": its auto_pad '" + shown_name(mode) + "' is none of VALID, SAME_UPPER and SAME_LOWER");
  window::Axis h = hw_axis(who, "SAME", in_shape[1], eh, 1, sh), w = hw_axis(who, "SAME", in_shape[2], ew, 1, sw);
  return {{0, h.before, w.before, 0}, {0, h.after, w.after, 0}};
}

// Output size of a window of extent `extent` moved by `stride` over `size`
// cells padded by `before` and `after` (TensorFlow's rule for explicit
// padding: the windows that fit, counted from the first cell); ValueError
// when not one window fits.
int64_t window_out(const IRNode &node, const char *axis, int64_t size, int64_t before, int64_t after,
                   int64_t extent, int64_t stride) {
  const std::string who = node.op() + " " + shown_name(node.name());
  const int64_t out = windowed(who, [&] { return window::count<C>(size, before, after, extent, stride); });
  if (out == 0)
    raise_value_error(who + ": its window of " + std::to_string(extent) +
                      " cells does not fit the " + axis + " of " + std::to_string(size) + " padded by " +
                      std::to_string(before) + " and " + std::to_string(after));
  return out;
}

// The rule every convolution's group count holds, for the node's "group"
// over `in_channels` input channels (-1: not known) and `out_channels`
// outputs; an IR without a group attribute (0) means an ordinary
// convolution.
void check_group(const IRNode &node, int64_t group, int64_t in_channels, int64_t out_channels) {
  if (group == 0) return;
  if (std::string fault = window::groups_fault(group, in_channels, out_channels); !fault.empty())
    raise_value_error(node.op() + " " + shown_name(node.name()) + ": " + fault);
}

// Checks the filter against the input; gives whether the convolution is
// depthwise: "group" equal to the input's channel count C (not 1), a filter
// [kh, kw, 1, C * multiplier], output channel o reading input channel o /
// multiplier. Other grouped convolutions are refused.
bool check_filter(const IRNode &node, const std::vector<int64_t> &filter, const std::vector<int64_t> &in_shape) {
  const std::string where = "Conv " + shown_name(node.name()) + ": ";
  if (filter.size() != 4)
    raise_value_error(where + "the filter has shape " + shape_text(filter) +
                      "; expected [kernel height, kernel width, input channels, output channels]");
  const int64_t group = attr_i(node, "group");
  check_group(node, group, in_shape.size() == 4 ? in_shape[3] : -1, filter[3]);
  const bool depthwise = group > 1 && in_shape.size() == 4 && group == in_shape[3] && filter[2] == 1 &&
                         filter[3] > 0 && filter[3] % group == 0;
  if (group != 1 && group != 0 && !depthwise)
    raise_assertion_noted("Kestrava does not support grouped convolutions that are not depthwise.",
                          where + "its group " + std::to_string(group) + " and filter " + shape_text(filter) +
                              " on an input of shape " + shape_text(in_shape) +
                              " make a grouped convolution; only a depthwise one (group = input channels, filter "
                              "[kh, kw, 1, channels * multiplier]) has a bxn layer");
  if (in_shape.size() != 4)
    raise_value_error(where + "its input has shape " + shape_text(in_shape) + "; a convolution takes 4 dimensions (NHWC)");
  if (!depthwise && filter[2] != in_shape[3])
    raise_value_error(where + "the filter " + shape_text(filter) + " expects " + std::to_string(filter[2]) +
                      " input channels, but the input " + shape_text(in_shape) + " has " +
                      std::to_string(in_shape[3]));
  for (int64_t f : filter)
    if (f <= 0) raise_value_error(where + "the filter " + shape_text(filter) + " has a size of 0");
  return depthwise;
}

// The cells a window of `taps` taps spaced `dilation` apart spans.
int64_t window_extent(const std::string &who, int64_t taps, int64_t dilation) {
  return windowed(who, [&] { return window::extent<C>(taps, dilation); });
}

// How a convolution's filter moves over its input: strides, dilations and
// the padding before and after each NHWC dimension.
struct Window {
  int64_t sh = 1, sw = 1, dh = 1, dw = 1;
  std::vector<int64_t> head = {0, 0, 0, 0}, tail = {0, 0, 0, 0};
};

// The window of a convolution node of the IR for a filter of kh x kw taps.
Window node_window(const IRNode &node, const std::vector<int64_t> &in_shape, int64_t kh, int64_t kw) {
  const std::string who = node.op() + " " + shown_name(node.name());
  Window w;
  std::tie(w.sh, w.sw) = spatial_pair(node, "strides", 1);
  std::tie(w.dh, w.dw) = spatial_pair(node, "dilations", 1);
  if (w.sh <= 0 || w.sw <= 0 || w.dh <= 0 || w.dw <= 0) raise_value_error(who + ": strides and dilations must be positive");
  std::tie(w.head, w.tail) =
      window_padding(node, in_shape, window_extent(who, kh, w.dh), window_extent(who, kw, w.dw), w.sh, w.sw);
  return w;
}

// The filter of a depthwise convolution as the IR holds it, TensorFlow's
// [kh, kw, C, multiplier] over C input channels, checked against the input.
void check_depthwise_filter(const IRNode &node, const char *what, const std::vector<int64_t> &filter,
                            const std::vector<int64_t> &in_shape) {
  const std::string where = node.op() + " " + shown_name(node.name()) + ": ";
  if (in_shape.size() != 4)
    raise_value_error(where + "its input has shape " + shape_text(in_shape) + "; a convolution takes 4 dimensions (NHWC)");
  if (filter.size() != 4 || filter[2] != in_shape[3])
    raise_value_error(where + "its " + what + " has shape " + shape_text(filter) + "; over the input " +
                      shape_text(in_shape) + " a depthwise filter is [kernel height, kernel width, " +
                      std::to_string(in_shape[3]) + " (the input channels), depth multiplier]");
  for (int64_t f : filter)
    if (f <= 0) raise_value_error(where + "its " + what + " " + shape_text(filter) + " has a size of 0");
}

// Adds the "conv" node `name` over `data` (its record and name), with the
// filter constant (a fresh name made from name + "_filter") and, when
// bias_data is not None, the bias constant (from name + "_bias"); gives its
// output shape. The filter is in the IR's order [kh, kw, input channels, output channels], or, for a depthwise
// convolution (groups > 1), [kh, kw, 1, channels * multiplier], output
// channel o reading input channel o / multiplier. A zero pad before it
// becomes part of its padding once the graph is complete.
std::vector<int64_t> add_conv(MMdnnImporter &self, const IRNode &node, const std::string &name, const Input &data,
                              py::object filter_data, int64_t groups, const py::object &bias_data, Window w) {
  const std::string who = node.op() + " " + shown_name(node.name());
  const std::vector<int64_t> in_shape = shape_of(data.record, data.name), filt = array_shape(filter_data);
  if (!bias_data.is_none() && !per_channel(array_shape(bias_data), filt[3]))
    raise_value_error(who + ": the bias of shape " + shape_text(array_shape(bias_data)) + " is not one value per output "
                      "channel (" + std::to_string(filt[3]) + ")");
  const int64_t eh = window_extent(who, filt[0], w.dh), ew = window_extent(who, filt[1], w.dw);
  const std::vector<int64_t> out_shape = {
      in_shape[0], window_out(node, "height", in_shape[1], w.head[1], w.tail[1], eh, w.sh),
      window_out(node, "width", in_shape[2], w.head[2], w.tail[2], ew, w.sw), filt[3]};

  const std::string filter_name = self.graph().fresh_name(name + "_filter");
  self.add_weight(filter_name, filter_data, name);
  py::dict filter = self.graph().record(filter_name);
  auto set_filter = [&](const py::object &array) {
    py::list dims = copy_list(array.attr("shape"));
    filter["np_tensor"] = array;
    filter["output_shape"] = dims;
    filter["shape"] = copy_list(dims);
  };

  // The conv layer applies the dilation itself (kestrava/dilation.hpp): the
  // filter stays as the weights give it.
  // The writer takes a depthwise filter as [kh, kw, output channels, 1]
  // (the core's layouts; the IR's is [H, W, I, O]).
  if (groups > 1)
    set_filter(numpy_module().attr("ascontiguousarray")(numpy_module().attr("transpose")(
        numpy_module().attr("asarray")(record_item(filter, "np_tensor", filter_name)),
        int_list(filters::permutation("HWIO", filters::written_layout(true, false))))));

  // (A zero pad before it is folded into its padding once the graph is
  // complete, as in every importer.)
  const std::string &input_name = data.name;
  py::object head_obj = int_list(w.head), tail_obj = int_list(w.tail);

  py::object bias = py::float_(0.0);
  if (!bias_data.is_none()) {
    const std::string bias_name = self.graph().fresh_name(name + "_bias");
    self.add_weight(bias_name, bias_data, name);
    bias = to_pystr(bias_name);
  }

  add_node(self, name,
           {{"op", py::str("conv")},
            {"input", to_pystr(input_name)},
            {"filter", to_pystr(filter_name)},
            {"stride", int_list({w.sh, w.sw})},
            {"dilation", int_list({w.dh, w.dw})},
            {"head", head_obj},
            {"tail", tail_obj},
            {"groups", py::int_(groups)},
            {"bias", bias},
            {"output_shape", int_list(out_shape)}});
  add_edge(self, input_name, name);
  add_edge(self, filter_name, name);
  return out_shape;
}

// MMdnn's TensorFlow frozen-graph parser notes a convolution's input shape.
void check_noted_input_shape(const IRNode &node, const std::vector<int64_t> &in_shape) {
  const ir::AttrValue &noted = attr(node, "shape");
  if (noted.value_case() != ir::AttrValue::VALUE_NOT_SET && !noted_shape_is(attr_list_i(node, "shape"), in_shape))
    refuse_restated(node, "shape", noted, "the shape of its input, " + shape_text(in_shape) + " (-1 for a free size)");
}

// A placeholder bias [1, C] of the recorded output's channel count C.
py::object placeholder_bias(MMdnnImporter &self, const IRNode &node) {
  std::vector<int64_t> recorded = MMdnnImporter::output_shape(node, 0);
  if (recorded.size() < 4)
    raise_index_error(node.op() + " " + shown_name(node.name()) + ": no channel count in its output shape");
  return random_sample(self, node, "placeholder bias", {1, recorded[3]});
}

// A convolution's filter ("weights") and, with use_bias, its bias ("bias",
// else None) from the weight file, or placeholders of the kernel_shape.
std::pair<py::object, py::object> conv_weights(MMdnnImporter &self, const IRNode &node) {
  const bool use_bias = attr_b(node, "use_bias");
  py::object filter_data, bias_data = py::none();
  if (has_weights(self)) {
    WeightEntry entry = weight_entry(self, node.name());
    filter_data = entry_item(entry, "weights");
    if (use_bias) bias_data = entry_item(entry, "bias");
  } else {
    filter_data = random_sample(self, node, "placeholder filter", attr_list_i(node, "kernel_shape"));
    if (use_bias) bias_data = placeholder_bias(self, node);
  }
  return {filter_data, bias_data};
}

// A depthwise convolution of TensorFlow's filter [kh, kw, C, multiplier]
// (checked against the input): one input channel per group, channel c's
// multiplier filters side by side.
void add_depthwise(MMdnnImporter &self, const IRNode &node, const std::string &name, const Input &data,
                   const py::object &filter_data, const char *what, const py::object &bias_data) {
  const std::vector<int64_t> in_shape = shape_of(data.record, data.name), filt = array_shape(filter_data);
  check_depthwise_filter(node, what, filt, in_shape);
  py::object grouped = numpy_module().attr("reshape")(filter_data, shape_tuple({filt[0], filt[1], 1, filt[2] * filt[3]}));
  add_conv(self, node, name, data, grouped, filt[2] == 1 ? 1 : filt[2], bias_data,
           node_window(node, in_shape, filt[0], filt[1]));
}

// The output shape is what the convolution computes from its input, filter,
// strides, dilations and padding (the IR's record of it is not read).
void import_Conv(MMdnnImporter &self, const IRNode &node) {
  auto [filter_data, bias_data] = conv_weights(self, node);
  Input data = fetch_input(self, node, 0);
  const std::vector<int64_t> in_shape = shape_of(data.record, data.name);
  check_noted_input_shape(node, in_shape);
  const std::vector<int64_t> filt = array_shape(filter_data);
  const bool depthwise = check_filter(node, filt, in_shape);
  add_conv(self, node, node.name(), data, filter_data, depthwise ? attr_i(node, "group") : 1, bias_data,
           node_window(node, in_shape, filt[0], filt[1]));
}

// The depthwise convolution of TensorFlow and Keras (MMdnn's Keras and
// TensorFlow parsers): a filter [kh, kw, C, multiplier], output channel
// c * multiplier + m computed from input channel c with filter[..., c, m];
// the weight file's "weights" and, with use_bias, "bias". A "group" (MMdnn's
// MXNet and CoreML parsers write one) is the input's channel count.
void import_DepthwiseConv(MMdnnImporter &self, const IRNode &node) {
  auto [filter_data, bias_data] = conv_weights(self, node);
  Input data = fetch_input(self, node, 0);
  const std::vector<int64_t> in_shape = shape_of(data.record, data.name);
  check_noted_input_shape(node, in_shape);
  const int64_t group = attr_i(node, "group");
  check_group(node, group, in_shape.size() == 4 ? in_shape[3] : -1, -1);
  if (group != 0 && in_shape.size() == 4 && group != in_shape[3])
    raise_value_error("DepthwiseConv " + shown_name(node.name()) + ": its group " + std::to_string(group) +
                      " is not the input's channel count " + std::to_string(in_shape[3]));
  add_depthwise(self, node, node.name(), data, filter_data, "filter", bias_data);
}

// Keras' SeparableConv2D (MMdnn's Keras parser): a depthwise convolution
// with the node's window, of "depthwise_filter" [kh, kw, C, multiplier],
// named after name + "_depthwise", then a 1 x 1 convolution of
// "pointwise_filter" [1, 1, C * multiplier, filters] and, with use_bias, "bias", under the
// node's name. The parser writes no bias array (Keras' default, use_bias
// true, is refused for the array it lacks); Xception's have none.
void import_SeparableConv(MMdnnImporter &self, const IRNode &node) {
  const std::string &name = node.name();
  const bool use_bias = attr_b(node, "use_bias");
  py::object depthwise_data, pointwise_data, bias_data = py::none();
  if (has_weights(self)) {
    WeightEntry entry = weight_entry(self, name);
    depthwise_data = entry_item(entry, "depthwise_filter");
    pointwise_data = entry_item(entry, "pointwise_filter");
    if (use_bias && !entry.arrays.contains("bias"))
      raise_value_error("SeparableConv " + shown_name(name) + ": its use_bias is true, but " + entry.file +
                        " holds no 'bias' array for it (MMdnn's Keras parser writes none for a SeparableConv2D): "
                        "its bias is not known");
    if (use_bias) bias_data = entry_item(entry, "bias");
  } else {
    // The IR's kernel_shape is [kh, kw, C, filters]; the multiplier is taken as 1.
    std::vector<int64_t> k = attr_list_i(node, "kernel_shape");
    if (k.size() != 4)
      raise_value_error("SeparableConv " + shown_name(name) + ": its kernel_shape " + shape_text(k) +
                        " is not [kernel height, kernel width, input channels, filters]");
    depthwise_data = random_sample(self, node, "placeholder depthwise filter", {k[0], k[1], k[2], 1});
    pointwise_data = random_sample(self, node, "placeholder pointwise filter", {1, 1, k[2], k[3]});
    if (use_bias) bias_data = placeholder_bias(self, node);
  }
  Input data = fetch_input(self, node, 0);
  const std::vector<int64_t> in_shape = shape_of(data.record, data.name);
  const std::vector<int64_t> dw = array_shape(depthwise_data), pw = array_shape(pointwise_data);
  check_depthwise_filter(node, "depthwise_filter", dw, in_shape);
  if (pw.size() != 4 || pw[0] != 1 || pw[1] != 1 || pw[2] != dw[2] * dw[3] || pw[3] <= 0)
    raise_value_error("SeparableConv " + shown_name(name) + ": its pointwise_filter has shape " + shape_text(pw) +
                      "; after the depthwise_filter " + shape_text(dw) + " it is [1, 1, " +
                      std::to_string(dw[2] * dw[3]) + ", filters]");
  const std::string depthwise = self.graph().fresh_name(name + "_depthwise");
  add_depthwise(self, node, depthwise, data, depthwise_data, "depthwise_filter", py::none());
  add_conv(self, node, name, Input{self.graph().record(depthwise), depthwise}, pointwise_data, 1, bias_data, Window{});
}

// ---------------------------------------------------------------------------
// Pooling

void import_Pool(MMdnnImporter &self, const IRNode &node) {
  const std::string &name = node.name();
  const std::string &type = attr_s(node, "pooling_type");
  const char *op = type == "MAX" ? "max_pool" : type == "AVG" ? "avg_pool" : nullptr;
  if (!op) {
    try {
      raise_attribute_error("Unknown Pooling type");
    } catch (py::error_already_set &e) {
      add_error_note(e, "Pool node " + shown_name(name) + " has the pooling_type '" + shown_name(type) +
                            "'; expected MAX or AVG");
      throw;
    }
  }

  Input data = fetch_input(self, node, 0);
  std::vector<int64_t> in_shape = shape_of(data.record, data.name);
  const bool global = attr_b(node, "global_pooling");
  if (in_shape.size() != 4) {
    print_line("Input to AvgPool is not 4D");
    shape_failure(self, name, {data.name},
                  "Pool node " + shown_name(name) + " (" + (type == "MAX" ? "max" : "average") +
                      (global ? " global" : "") + " pooling): its input " + shown_name(data.name) + " has shape " +
                      shape_text(in_shape) + ", " + std::to_string(in_shape.size()) +
                      " dimensions; only 4-D (NHWC) input is pooled, so a pooling over one dimension (Keras' "
                      "MaxPooling1D, GlobalAveragePooling1D and the like) or over three is not converted");
  }
  const std::string who = "Pool " + shown_name(name);
  // A global pool covers height and width whole, once (padding would change
  // nothing of it and is not written); any other takes its window, strides
  // and padding from the IR, the output shape being what they give.
  std::vector<int64_t> size = {1, in_shape[1], in_shape[2], 1}, stride = {1, 1, 1, 1};
  std::vector<int64_t> head = {0, 0, 0, 0}, tail = {0, 0, 0, 0};
  std::vector<int64_t> pooled = {in_shape[0], 1, 1, in_shape[3]};
  std::string input_name = data.name;
  std::vector<int64_t> window_in = in_shape;
  if (!global) {
    if (attr_list_i(node, "kernel_shape").empty() || attr_list_i(node, "strides").empty())
      raise_value_error(who + ": a pool that is not global needs its kernel_shape and strides attributes");
    auto [kh, kw] = spatial_pair(node, "kernel_shape", 1);
    auto [sh, sw] = spatial_pair(node, "strides", 1);
    if (kh <= 0 || kw <= 0 || sh <= 0 || sw <= 0) raise_value_error(who + ": window and strides must be positive");
    std::tie(head, tail) = window_padding(node, in_shape, kh, kw, sh, sw);
    const std::vector<int64_t> before_data = head;
    const bool padded = head != std::vector<int64_t>{0, 0, 0, 0} || tail != std::vector<int64_t>{0, 0, 0, 0};
    if (type == "AVG" && padded && attr_s(node, "auto_pad").empty()) {
      // "pads" alone: the padding is zeros, which the average counts (as
      // Caffe's always does, and MXNet's, PyTorch's and CoreML's by default).
      // The zeros are a pad layer of their own. Padding after the data
      // beyond that before it is the cells MMdnn's Caffe front end adds for
      // Caffe's rounding up, which Caffe's average does not count (it counts
      // the padding up to the one before the data mirrored after it): those
      // stay the pooling's own padding, which the layer leaves out of the
      // count. A window 2p + 1 cells high and wide, moved by 1, with p cells
      // before the data is refused: MMdnn's TensorFlow emitter runs it as
      // TensorFlow's SAME, which leaves the padding out, and so does a model
      // made with count_include_pad=False; the IR does not say which.
      if (kh == kw && sh == 1 && sw == 1 && kh == 2 * head[1] + 1)
        raise_value_error(who + ": an average pooling of a " + std::to_string(kh) + " x " + std::to_string(kw) +
                          " window moved by 1, padded by its pads alone (" + shape_text(head) + " before, " +
                          shape_text(tail) + " after): the IR does not say whether the padding counts in the "
                          "average (Caffe, MXNet, PyTorch and CoreML count it by default; TensorFlow's SAME, which "
                          "MMdnn's TensorFlow emitter runs it as, and count_include_pad=False leave it out)");
      {
        const std::string pad_name = self.graph().fresh_name(name + "_pad");
        std::vector<int64_t> counted = tail, uncounted = {0, 0, 0, 0};
        for (int d = 1; d <= 2; ++d) {
          counted[d] = std::min(tail[d], head[d]);
          uncounted[d] = tail[d] - counted[d];
        }
        std::vector<int64_t> padded_shape = in_shape;
        padded_shape[1] = windowed(who, [&] { return window::padded<C>(in_shape[1], head[1], counted[1]); });
        padded_shape[2] = windowed(who, [&] { return window::padded<C>(in_shape[2], head[2], counted[2]); });
        py::list padding;
        for (size_t i = 0; i < 4; ++i) padding.append(int_list({head[i], counted[i]}));
        add_node(self, pad_name,
                 {{"op", py::str("pad")}, {"input", to_pystr(input_name)}, {"padding", padding},
                  {"head", int_list(head)}, {"tail", int_list(counted)}, {"value", py::int_(0)},
                  {"output_shape", int_list(padded_shape)}});
        add_edge(self, input_name, pad_name);
        input_name = pad_name;
        window_in = padded_shape;
        head = {0, 0, 0, 0};
        tail = uncounted;
      }
    }
    size = {1, kh, kw, 1};
    stride = {1, sh, sw, 1};
    pooled = {in_shape[0], window_out(node, "height", window_in[1], head[1], tail[1], kh, sh),
              window_out(node, "width", window_in[2], head[2], tail[2], kw, sw), in_shape[3]};
    // A window wholly in the padding pools no cell (the core's window rule).
    // It is refused here for an average that counts the padding too: Caffe
    // drops such a last window, which MMdnn's Caffe front end still counts.
    // The windows start `before_data` cells before the data, whether the
    // padding is the layer's or a pad layer's.
    const std::vector<int64_t> after_data = window_padding(node, in_shape, kh, kw, sh, sw).second;
    for (int d = 1; d <= 2; ++d) {
      const int64_t k = d == 1 ? kh : kw, st = d == 1 ? sh : sw;
      const std::string fault = windowed(who, [&] {
        return window::empty_window_fault<C>(d == 1 ? "height" : "width", in_shape[d], before_data[d], after_data[d],
                                             k, st, pooled[d]);
      });
      if (!fault.empty()) raise_value_error(who + ": " + fault);
    }
  }

  // A global pool whose IR records the 2-D shape [batch, channels] (as the IR
  // holds it for Keras' global pooling layers) pools height and width into
  // [batch, 1, 1, channels], which a reshape then makes [batch, channels].
  const auto &recorded = recorded_shapes(node);
  const bool two_d = global && !recorded.empty() && recorded.Get(0).dim_size() == 2;
  const std::string pool_name = two_d ? self.graph().fresh_name(name + "_pool") : name;
  add_node(self, pool_name,
           {{"op", py::str(op)},
            {"input", to_pystr(input_name)},
            {"size", int_list(size)},
            {"stride", int_list(stride)},
            {"dilation", int_list({1, 1, 1, 1})},
            {"head", int_list(head)},
            {"tail", int_list(tail)},
            {"output_shape", int_list(pooled)}});
  add_edge(self, input_name, pool_name);
  if (two_d) {
    const std::vector<int64_t> out_shape = {in_shape[0], in_shape[3]};
    add_node(self, name,
             {{"op", py::str("reshape")}, {"input", to_pystr(pool_name)}, {"shape", int_list(out_shape)},
              {"output_shape", int_list(out_shape)}, {"maintain_format", py::bool_(false)}});
    add_edge(self, pool_name, name);
  }
}

}  // namespace

std::pair<std::vector<int64_t>, std::vector<std::pair<int64_t, int64_t>>> calc_hw_shape(
    const std::string &who, const std::vector<int64_t> &hw, const std::vector<int64_t> &window,
    const std::vector<int64_t> &dilation, const std::vector<int64_t> &stride, const std::string &padding) {
  for (const auto *v : {&hw, &window, &dilation, &stride})
    if (v->size() != 2)
      raise_value_error(who + ": the sizes, window, dilations and strides need two entries each (height, width)");
  std::vector<int64_t> out;
  std::vector<std::pair<int64_t, int64_t>> pads;
  for (size_t i = 0; i < 2; ++i) {
    auto a = hw_axis(who, padding, hw[i], window[i], dilation[i], stride[i]);
    out.push_back(a.out);
    pads.emplace_back(a.before, a.after);
  }
  return {out, pads};
}

namespace {

// The maximum of each window (output 0). The argmax output has no bxn layer:
// a model that reads it is refused rather than given the maxima in its place.
void import_MaxPoolWithArgmax(MMdnnImporter &self, const IRNode &node) {
  const std::string &name = node.name();
  std::string reader = port_reader(self, name, 1);
  if (!reader.empty())
    raise_value_error("MaxPoolWithArgmax " + shown_name(name) + ": its argmax output is read by " + shown_name(reader) +
                      "; only the pooled maxima can be converted");
  const std::string &padding = attr_s(node, "padding");
  Input data = fetch_input(self, node, 0);
  std::vector<int64_t> ksize = attr_list_i(node, "ksize"), strides = attr_list_i(node, "strides");
  std::vector<int64_t> s = shape_of(data.record, data.name);
  if (s.size() != 4) {
    print_line("Input to AvgPool is not 4D");
    shape_failure(self, name, {data.name},
                  "MaxPoolWithArgmax node " + shown_name(name) + " (max pooling): its input " + shown_name(data.name) +
                      " has shape " + shape_text(s) + ", " + std::to_string(s.size()) +
                      " dimensions; only 4-D (NHWC) input is pooled");
  }
  if (ksize.size() != 4 || strides.size() != 4)
    raise_value_error("MaxPoolWithArgmax " + shown_name(name) + ": ksize and strides need one entry per NHWC dimension");
  spatial_pair(node, "ksize", 1);
  spatial_pair(node, "strides", 1);
  auto [hw, pads] = calc_hw_shape("MaxPoolWithArgmax " + name, {s[1], s[2]}, {ksize[1], ksize[2]}, {1, 1},
                                  {strides[1], strides[2]}, padding);
  add_node(self, name,
           {{"op", py::str("max_pool")},
            {"input", to_pystr(data.name)},
            {"size", int_list(ksize)},
            {"stride", int_list(strides)},
            {"dilation", int_list({1, 1, 1, 1})},
            {"head", int_list({0, pads[0].first, pads[1].first, 0})},
            {"tail", int_list({0, pads[0].second, pads[1].second, 0})},
            {"output_shape", int_list({s[0], hw[0], hw[1], s[3]})}});
  add_edge(self, data.name, name);
}

using namespace declare;

// A Conv's "shape", its input's shape as MMdnn's TensorFlow frozen-graph
// parser notes it, is compared by the handler, which has that shape;
// "isDeconvolution", which MMdnn's CoreML parser writes, is false on any
// convolution.
const std::vector<AttrRead> kConvAttrs = {
    read("kernel_shape", K::kInts), read("strides", K::kInts), read("dilations", K::kInts), read("pads", K::kInts),
    read("auto_pad", K::kText), read("group", K::kInt), read("use_bias", K::kBool),
    restates("data_format", K::kText, conv_layout), kPaddingMode, read("shape", K::kInts),
    only("isDeconvolution", K::kBool, is_false, "false")};

const HandlerFamily kConvPoolHandlers{
    {.name = "Conv", .fn = HANDLER(import_Conv), .reads = {.attrs = kConvAttrs},
     .refuses = "a group that is neither 1 nor depthwise (the input's channel count); a `data_format` NCHW where "
                "the output fits both layouts"},
    // A DepthwiseConv's filter is TensorFlow's [kh, kw, C, multiplier];
    // MMdnn's MXNet and CoreML parsers write its group, the channel count.
    {.name = "DepthwiseConv", .fn = HANDLER(import_DepthwiseConv), .reads = {.attrs = kConvAttrs},
     .refuses = "a filter that is not [kernel height, kernel width, input channels, depth multiplier]"},
    // What MMdnn's Keras parser writes for SeparableConv2D.
    {.name = "SeparableConv", .fn = HANDLER(import_SeparableConv),
     .reads = {.attrs = {read("kernel_shape", K::kInts), read("strides", K::kInts), read("dilations", K::kInts),
                         read("pads", K::kInts), read("auto_pad", K::kText), read("use_bias", K::kBool)}},
     .refuses = "`use_bias` (MMdnn's Keras parser writes no bias array for it)"},
    {.name = "Pool", .fn = HANDLER(import_Pool),
     .reads = {.attrs = {read("pooling_type", K::kText), read("global_pooling", K::kBool),
                         read("kernel_shape", K::kInts), read("strides", K::kInts), read("pads", K::kInts),
                         read("auto_pad", K::kText), kNhwc, kPaddingMode,
                         only("dilations", K::kInts, unit_dilations, "1 for every dimension"),
                         only("global_pooling_coreml", K::kBool, same_as_global, "the value of global_pooling"),
                         restates("shape_coreml", K::kInts, coreml_pooled_shape)}},
     .refuses = "an input of other than 4 (NHWC) dimensions; a window over the batch or channels, or that does "
                "not fit or lies wholly in the padding (also one Caffe drops for starting in the padding); an "
                "average window of 2p + 1 cells square, stride 1, p cells of padding before (MMdnn's TensorFlow "
                "emitter runs it as SAME, leaving the padding out)"},
    {.name = "MaxPoolWithArgmax", .fn = HANDLER(import_MaxPoolWithArgmax),
     .reads = {.attrs = {read("ksize", K::kInts), read("strides", K::kInts), read("padding", K::kText),
                         only("include_batch_in_index", K::kBool, is_false, "false"), no_effect("Targmax", K::kType)}},
     .refuses = "a model that reads the argmax output"},
};

}  // namespace

}  // namespace kestrava::corvish
