// Convolution and pooling: Conv, Pool and MaxPoolWithArgmax.
//
// The IR is NHWC. A Conv's filter is [kernel height, kernel width, input
// channels, output channels], the order the conv layer takes; window
// attributes (strides, dilations, kernel_shape, ksize) hold one entry per NHWC
// dimension, and "pads" the padding before each dimension followed by the
// padding after each.
#include "layer_steps.hpp"

namespace kestrava::corvish {

namespace {

using namespace layers;

// "pads" split into the padding before each dimension and after it; an IR
// without the attribute pads nothing.
std::pair<std::vector<int64_t>, std::vector<int64_t>> head_tail(const IRNode &node) {
  std::vector<int64_t> pads = attr_list_i(node, "pads");
  if (pads.empty()) return {{0, 0, 0, 0}, {0, 0, 0, 0}};
  std::vector<int64_t> head(pads.begin(), pads.begin() + std::min<size_t>(4, pads.size()));
  std::vector<int64_t> tail(pads.size() > 4 ? pads.begin() + 4 : pads.end(), pads.end());
  return {head, tail};
}

// A preceding zero pad that only pads height and width can become the
// convolution's own padding.
bool foldable_pad(const py::dict &pad) {
  if (!pad.contains("head") || !pad.contains("tail") || !pad.contains("input")) return false;
  std::vector<int64_t> head = ints_of(pad["head"]), tail = ints_of(pad["tail"]);
  if (head.size() != 4 || tail.size() != 4) return false;
  if (head[0] || head[3] || tail[0] || tail[3]) return false;
  if (pad.contains("value") && !py::bool_(py::reinterpret_borrow<py::object>(pad["value"]).equal(py::int_(0))))
    return false;
  return true;
}

// Checks the filter against the input and output; gives whether the
// convolution is depthwise: "group" equal to the input's channel count C (not
// 1), a filter [kh, kw, 1, C * multiplier], output channel o reading input
// channel o / multiplier. Other grouped convolutions are refused.
bool check_filter(const IRNode &node, const std::vector<int64_t> &filter, const std::vector<int64_t> &in_shape,
                  const std::vector<int64_t> &out_shape) {
  const std::string where = "Conv " + shown_name(node.name()) + ": ";
  if (filter.size() != 4)
    raise_value_error(where + "the filter has shape " + shape_text(filter) +
                      "; expected [kernel height, kernel width, input channels, output channels]");
  // An IR without a group attribute means an ordinary convolution.
  const int64_t group = attr_i(node, "group");
  const bool depthwise = group > 1 && in_shape.size() == 4 && group == in_shape[3] && filter[2] == 1 &&
                         filter[3] > 0 && filter[3] % group == 0;
  if (group != 1 && group != 0 && !depthwise)
    raise_assertion_error("Kestrava does not support grouped convolutions that are not depthwise.");
  if (!depthwise && in_shape.size() == 4 && filter[2] != in_shape[3])
    raise_value_error(where + "the filter " + shape_text(filter) + " expects " + std::to_string(filter[2]) +
                      " input channels, but the input " + shape_text(in_shape) + " has " +
                      std::to_string(in_shape[3]));
  if (out_shape.size() == 4 && filter[3] != out_shape[3])
    raise_value_error(where + "the filter " + shape_text(filter) + " makes " + std::to_string(filter[3]) +
                      " output channels, but the IR records the output shape " + shape_text(out_shape));
  return depthwise;
}

void import_Conv(MMdnnImporter &self, const IRNode &node) {
  const std::string &name = node.name();
  std::vector<int64_t> out_shape = MMdnnImporter::output_shape(node, 0);
  const bool use_bias = attr_b(node, "use_bias");

  py::object filter_data, bias_data;
  if (has_weights(self)) {
    WeightEntry entry = weight_entry(self, name);
    filter_data = entry_item(entry, "weights");
    if (use_bias) bias_data = entry_item(entry, "bias");
  } else {
    filter_data = random_sample(self, node, "placeholder filter", attr_list_i(node, "kernel_shape"));
    if (use_bias) {
      if (out_shape.size() < 4) raise_index_error("Conv " + shown_name(name) + ": no channel count in its output shape");
      bias_data = random_sample(self, node, "placeholder bias", {1, out_shape[3]});
    }
  }

  Input data = fetch_input(self, node, 0);
  const bool depthwise = check_filter(node, array_shape(filter_data), shape_of(data.record), out_shape);
  if (use_bias && out_shape.size() == 4) {
    py::object size = bias_data.attr("size");
    if (!size.equal(py::int_(out_shape[3])))
      raise_value_error("Conv " + shown_name(name) + ": the bias has " + py::str(size).cast<std::string>() + " values for " +
                        std::to_string(out_shape[3]) + " output channels");
  }

  const std::string filter_name = name + "_filter";
  self.add_weight(filter_name, filter_data, name);
  py::dict filter = self.graph().record(filter_name);

  auto [sh, sw] = spatial_pair(node, "strides", 1);
  auto [dh, dw] = spatial_pair(node, "dilations", 1);
  if (sh <= 0 || sw <= 0 || dh <= 0 || dw <= 0)
    raise_value_error("Conv " + shown_name(name) + ": strides and dilations must be positive");

  // A dilated filter is spread out with zeros between its taps; the layer
  // then runs it undilated (keeping the dilation as well would dilate twice).
  if (dh != 1 || dw != 1) {
    py::object spread =
        py::module_::import("kestrava_bxn.utils").attr("pad_kernel")(record_item(filter, "np_tensor"), dh, dw);
    py::list dims = copy_list(spread.attr("shape"));
    filter["np_tensor"] = spread;
    filter["output_shape"] = dims;
    filter["shape"] = copy_list(dims);
    dh = dw = 1;
  }

  // The writer takes a depthwise filter as [kh, kw, output channels, 1].
  int64_t groups = 1;
  if (depthwise) {
    py::object t = numpy_module().attr("ascontiguousarray")(
        numpy_module().attr("asarray")(record_item(filter, "np_tensor")).attr("transpose")(py::make_tuple(0, 1, 3, 2)));
    py::list dims = copy_list(t.attr("shape"));
    filter["np_tensor"] = t;
    filter["output_shape"] = dims;
    filter["shape"] = copy_list(dims);
    groups = attr_i(node, "group");
  }

  auto [head, tail] = head_tail(node);
  bool padded = false;
  for (int64_t v : head) padded = padded || v != 0;
  for (int64_t v : tail) padded = padded || v != 0;

  std::string input_name = data.name;
  py::object head_obj = int_list(head), tail_obj = int_list(tail);
  if (!padded && record_item(data.record, "op").equal(py::str("pad")) && foldable_pad(data.record)) {
    py::tuple p = self.get_pad_input(data.record);
    head_obj = copy_list(p[0]);
    tail_obj = copy_list(p[1]);
    input_name = p[3].cast<std::string>();
    // A pad that nothing else reads yet would stay as a layer computed for
    // nothing; a later reader imports it again on demand.
    if (self.graph().out_degree(data.name) == 0) self.graph().remove_node(data.name);
  }

  py::object bias = py::float_(0.0);
  if (use_bias) {
    self.add_weight(name + "_bias", bias_data, name);
    bias = to_pystr(name + "_bias");
  }

  add_node(self, name,
           {{"op", py::str("conv")},
            {"input", to_pystr(input_name)},
            {"filter", to_pystr(filter_name)},
            {"stride", int_list({sh, sw})},
            {"dilation", int_list({dh, dw})},
            {"head", head_obj},
            {"tail", tail_obj},
            {"groups", py::int_(groups)},
            {"bias", bias},
            {"output_shape", int_list(out_shape)}});
  add_edge(self, input_name, name);
  add_edge(self, filter_name, name);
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
  std::vector<int64_t> in_shape = shape_of(data.record);
  if (in_shape.size() != 4) {
    print_line("Input to AvgPool is not 4D");
    shape_failure(self, name, {data.name});
  }
  const bool global = attr_b(node, "global_pooling");
  std::vector<int64_t> size = global ? std::vector<int64_t>{1, in_shape[1], in_shape[2], 1}
                                     : attr_list_i(node, "kernel_shape");
  std::vector<int64_t> stride = attr_list_i(node, "strides");
  // A global window is applied once; an IR that leaves its strides out means 1.
  if (global && stride.empty()) stride = {1, 1, 1, 1};
  auto [head, tail] = head_tail(node);

  // A global pool recorded with the 2-D shape [batch, channels] (as the IR
  // holds it for Keras' global pooling layers) pools height and width into
  // [batch, 1, 1, channels], which a reshape then makes the recorded shape.
  std::vector<int64_t> out_shape = MMdnnImporter::output_shape(node, 0);
  std::string pool_name = name;
  if (global && out_shape.size() == 2) {
    if (out_shape[1] != in_shape[3])
      raise_value_error("Pool " + shown_name(name) + ": the IR records the output shape " + shape_text(out_shape) +
                        " for a global pool of the input " + shape_text(in_shape));
    pool_name = name + "_pool";
  } else if (out_shape.size() != 4) {
    raise_value_error("Pool " + shown_name(name) + ": the IR records the output shape " + shape_text(out_shape) +
                      "; a pool gives 4 dimensions");
  }
  add_node(self, pool_name,
           {{"op", py::str(op)},
            {"input", to_pystr(data.name)},
            {"size", int_list(size)},
            {"stride", int_list(stride)},
            {"dilation", int_list({1, 1, 1, 1})},
            {"head", int_list(head)},
            {"tail", int_list(tail)},
            {"output_shape", pool_name == name ? int_list(out_shape) : int_list({in_shape[0], 1, 1, in_shape[3]})}});
  add_edge(self, data.name, pool_name);
  if (pool_name != name) {
    add_node(self, name,
             {{"op", py::str("reshape")}, {"input", to_pystr(pool_name)}, {"shape", int_list(out_shape)},
              {"output_shape", int_list(out_shape)}, {"maintain_format", py::bool_(false)}});
    add_edge(self, pool_name, name);
  }
}

// Output size and padding of one spatial axis under TensorFlow's padding
// modes: SAME gives ceil(in / stride) outputs with the odd unit of padding
// after the data, VALID ceil((in - extent + 1) / stride) and no padding.
struct AxisShape {
  int64_t out, before, after;
};

[[noreturn]] void hw_overflow(const std::string &who) {
  raise_overflow_error(who + ": integer overflow in the output size or padding");
}

int64_t checked_add(const std::string &who, int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) hw_overflow(who);
  return r;
}

int64_t checked_mul(const std::string &who, int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) hw_overflow(who);
  return r;
}

AxisShape hw_axis(const std::string &who, const std::string &padding, int64_t in, int64_t window, int64_t dilation,
                  int64_t stride) {
  if (stride <= 0 || window <= 0 || dilation <= 0)
    raise_value_error(who + ": window, dilation and stride must be positive");
  // An unknown size (-1) leaves the SAME padding unknown too.
  if (in < 0) raise_value_error(who + ": the input's height and width must be known, not " + std::to_string(in));
  const int64_t extent = checked_add(who, checked_mul(who, window - 1, dilation), 1);
  if (padding == "SAME") {
    const int64_t out = in / stride + (in % stride != 0);
    const int64_t total = std::max<int64_t>(0, checked_add(who, checked_mul(who, out - 1, stride), extent) - in);
    return {out, total / 2, total - total / 2};
  }
  if (padding == "VALID") {
    if (in < extent) raise_value_error(who + ": the window is larger than the input");
    return {(in - extent) / stride + 1, 0, 0};
  }
  raise_value_error(who + ": unknown padding mode '" + padding + "' (expected SAME or VALID)");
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
    AxisShape a = hw_axis(who, padding, hw[i], window[i], dilation[i], stride[i]);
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
  std::vector<int64_t> s = shape_of(data.record);
  if (s.size() != 4) {
    print_line("Input to AvgPool is not 4D");
    shape_failure(self, name, {data.name});
  }
  if (ksize.size() != 4 || strides.size() != 4)
    raise_value_error("MaxPoolWithArgmax " + shown_name(name) + ": ksize and strides need one entry per NHWC dimension");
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

const HandlerFamily kConvPoolHandlers{
    {"Conv", import_Conv},
    {"Pool", import_Pool},
    {"MaxPoolWithArgmax", import_MaxPoolWithArgmax},
};

}  // namespace

}  // namespace kestrava::corvish
