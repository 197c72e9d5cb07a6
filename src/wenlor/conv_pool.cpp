// Convolution, depthwise and transposed convolution, pooling, fully-connected, pad and space/batch handlers.
// Entries are "BUILTIN_NAME" -> handler; a name listed nowhere is reported by
// import_unknown.
#include <optional>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "conv_pool_steps.hpp"
#include "kestrava/element_types.hpp"
#include "kestrava/pad_modes.hpp"
#include "kestrava/record_ops.hpp"
#include "kestrava/window.hpp"

namespace kestrava::wenlor {

namespace {

using namespace steps;

using window::Axis;

// TensorFlow Lite computes window sizes in 32-bit integers: an input size
// plus a stride, or a dilated window, beyond them gives sizes it cannot
// compute. A VALID window larger than the input gives no output.
void check_window_axis(TFLiteImporter &self, const tflite::Operator &op, const char *axis, int64_t in,
                       int64_t extent, int64_t stride, bool valid) {
  const int64_t limit = INT32_MAX;
  const std::string node = self.tensor_name(self.op_output(op, 0));
  if (extent > limit || (in >= 0 && add(in, stride) > limit))
    raise_value_error(self.operator_context() + ", node " + cut_name(node) + ": its " + axis + " window of " +
                      std::to_string(extent) + " with stride " + std::to_string(stride) + " over a size of " +
                      std::to_string(in) + " leaves the 32-bit sizes TensorFlow Lite computes");
  if (valid && in >= 0 && extent > in)
    raise_value_error(self.operator_context() + ", node " + cut_name(node) + ": its " + axis + " window of " +
                      std::to_string(extent) + " is larger than the input's " + std::to_string(in) +
                      ", which leaves VALID padding no output");
}

// TensorFlow Lite's kernels keep the padding in front of a window in 16
// bits: a SAME window that needs more in front (a window of 2^31 - 1, a
// dilated filter wider than 65536) is refused, as TensorFlow Lite refuses it.
void check_padding_fits(TFLiteImporter &self, const tflite::Operator &op, const char *axis, int64_t before) {
  if (before <= INT16_MAX) return;
  raise_value_error(self.operator_context() + ", node " + cut_name(self.tensor_name(self.op_output(op, 0))) +
                    ": its " + axis +
                    " window needs a padding of " + std::to_string(before) + " in front, more than the " +
                    std::to_string(INT16_MAX) + " TensorFlow Lite's kernels hold");
}

py::list widen(int64_t edge, int64_t h, int64_t w) { return to_list({edge, h, w, edge}); }

bool is_same(tflite::Padding p) { return static_cast<int>(p) == 0; }

// TensorFlow Lite knows SAME (0) and VALID (1); for any other code its
// kernels give outputs of size 0.
void require_padding_code(TFLiteImporter &self, const tflite::Operator &op, tflite::Padding p) {
  const int code = static_cast<int>(p);
  if (code != 0 && code != 1)
    raise_value_error(self.operator_context() + ", node " + cut_name(self.tensor_name(self.op_output(op, 0))) +
                      ": its padding code " + std::to_string(code) + " is neither SAME (0) nor VALID (1)");
}

// One spatial axis under the operator's padding code: SAME, ceil(in /
// stride) outputs with the odd cell of padding after the data; VALID, the
// windows that fit without padding. A window larger than a known input
// leaves VALID no output in TensorFlow Lite (its kernels compute (in +
// stride - extent) / stride, which is then 0 or less): such an operator is
// refused by the handler (check_window_axis).
Axis padded_axis(tflite::Padding p, int64_t in, int64_t extent, int64_t stride) {
  if (is_same(p)) return window::same<Checked>(in, extent, stride);
  Axis a;
  a.out = window::count<Checked>(in, 0, 0, extent, stride);
  return a;
}

// A shape the handler reads by position; a shorter one is refused by name
// (an IndexError, as the short list would give).
void require_dims(const TFLiteImporter &self, const py::handle &shape, size_t n, const char *role,
                  const std::string &node) {
  if (py::len(shape) >= n) return;
  raise_index_error(self.operator_context() + ": its " + role + " " + quoted_name(node) + " has shape " +
                    py::str(shape).cast<std::string>() + ", but needs " + std::to_string(n) + " dimensions");
}

void require_positive_stride(TFLiteImporter &self, const tflite::Operator &op, int64_t sh, int64_t sw) {
  if (sh == 0 || sw == 0) raise_zero_division("division by zero: " + self.op_name(op) + " has a stride of 0");
  if (sh < 0 || sw < 0)
    raise_value_error(self.op_name(op) + ": negative strides " + std::to_string(sh) + ", " + std::to_string(sw) +
                      " (node " + cut_name(self.tensor_name(self.op_output(op, 0))) + ")");
}

// A dilation spreads the filter's taps (h - 1) * d + 1 cells apart: below 1
// the window has no extent a convolution slides.
void require_positive_dilation(TFLiteImporter &self, const tflite::Operator &op, int64_t dh, int64_t dw) {
  if (dh < 1 || dw < 1)
    raise_value_error(self.operator_context() + ", node " + cut_name(self.tensor_name(self.op_output(op, 0))) +
                      ": its dilation factors " + std::to_string(dh) + ", " + std::to_string(dw) +
                      " are not 1 or more");
}

// ---------------------------------------------------------------------------
// CONV_2D and DEPTHWISE_CONV_2D

// A weight or bias must have an element type a bxn constant holds as it
// stands (8-, 16- and 32-bit integers, 32-bit reals): the kernel reads it
// in that type.
void require_writable_operand(TFLiteImporter &self, const tflite::Operator &op, const std::string &out,
                              const std::string &node, size_t k, const char *role) {
  const tflite::Tensor &t = self.tensor(self.op_input(op, k));
  py::object dtype = numpy_module().attr("dtype")(self.datatype_of(t));
  if (element_types::constant_holds(dtype)) return;
  const std::string type = py::str(dtype.attr("name")).cast<std::string>();
  raise_value_error(self.operator_context() + ", node " + cut_name(out) + ": its " + role + " " +
                    quoted_name(node) + " holds " + type +
                    " elements, which a bxn file cannot hold");
}

// The bias node an operator reads. TensorFlow's converter keeps every bias
// of a model of 16-bit activations and 8-bit weights in int64 (an all-zero
// one where the layer has none), which no bxn tensor holds, though its
// values fit int32 by far: a constant int64 bias whose every value fits
// int32 is given to the operator as an int32 constant of its own (the
// stored one may feed other operators), with its quantisation. One with a
// value beyond int32, or one the model computes, is refused naming it; a
// bias of another type must be one a bxn file holds.
std::string int32_bias(TFLiteImporter &self, const tflite::Operator &op, const std::string &out, const std::string &bias,
                       size_t k) {
  if (self.tensor(self.op_input(op, k)).type() != tflite::TensorType::INT64) {
    require_writable_operand(self, op, out, bias, k, "bias");
    return bias;
  }
  const std::string what = self.operator_context() + ", node " + cut_name(out) + ": its bias " + quoted_name(bias);
  OpGraph &g = self.graph();
  py::dict record = g.record(bias);
  if (!holds_value(record))
    raise_value_error(what + " holds int64 values the model computes, which a bxn file cannot hold (a constant " +
                      "int64 bias converts when its values fit int32)");
  py::module_ &np = numpy();
  py::object values = np.attr("asarray")(record["np_tensor"]);
  if (py::len(values.attr("reshape")(-1)) > 0) {
    const int64_t low = np.attr("min")(values).cast<int64_t>(), high = np.attr("max")(values).cast<int64_t>();
    const int64_t beyond = low < INT32_MIN ? low : high > INT32_MAX ? high : 0;
    if (beyond != 0)
      raise_value_error(what + " holds the int64 value " + std::to_string(beyond) + ", beyond the int32 a bxn " +
                        "file holds a bias in");
  }
  const std::string name = g.fresh_name(out + "_qx_bias_int32");
  py::dict attrs;
  attrs["op"] = "constant";
  attrs["datatype"] = np.attr("dtype")("int32");
  attrs["output_shape"] = record["output_shape"];
  attrs["np_tensor"] = values.attr("astype")("int32");
  for (const char *key : {"quant_scale", "zero_point", "quant_axis"})
    if (record.contains(key)) attrs[key] = record[key];
  g.add_node(name, attrs);
  return name;
}

// Real numbers as the notices print them: six significant digits.
std::string real_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// TensorFlow Lite's quantised convolution and fully-connected kernels add
// the integer bias to the sum of the code products as it stands: its values
// count in steps of input scale x filter scale (the filter's scale of each
// output channel), whatever scale and zero point the bias tensor stores. A
// bias stored with other ones (litert-torch's pt2e quantiser writes such)
// is given the kernels' grid on a constant of its own (the stored one may
// feed other operators), with a notice. The kernels of uint8 data, and
// FULLY_CONNECTED with one filter scale, refuse a stored scale more than 2%
// of the output's scale away from the product, as TensorFlow Lite does.
// The bias is first taken as int32_bias gives it; returns the name of the
// bias node the operator reads.
std::string kernel_bias(TFLiteImporter &self, const tflite::Operator &op, const std::string &out,
                        const std::string &given, size_t data_k, size_t filter_k, size_t bias_k, bool fully_connected) {
  const std::string bias = int32_bias(self, op, out, given, bias_k);
  const tflite::Tensor &x = self.tensor(self.op_input(op, data_k)), &w = self.tensor(self.op_input(op, filter_k)),
                       &b = self.tensor(self.op_input(op, bias_k)), &y = self.tensor(self.op_output(op, 0));
  using TT = tflite::TensorType;
  if (b.type() != TT::INT32 && b.type() != TT::INT64) return bias;
  if (!is_quantised(x) || !is_quantised(w) || !is_quantised(b)) return bias;
  const double in_scale = x.quantization()->scale()->Get(0);
  std::vector<double> kernel;
  for (float f : *w.quantization()->scale()) kernel.push_back(in_scale * static_cast<double>(f));
  std::vector<double> stored;
  for (float f : *b.quantization()->scale()) stored.push_back(f);
  bool zero_points = false;
  if (b.quantization()->zero_point())
    for (int64_t z : *b.quantization()->zero_point()) zero_points = zero_points || z != 0;
  const std::string what = self.operator_context() + ", node " + cut_name(out) + ": its bias " + quoted_name(given);
  if ((x.type() == TT::UINT8 || (fully_connected && kernel.size() == 1)) && is_quantised(y)) {
    const double diff = std::abs(kernel[0] - stored[0]), out_scale = y.quantization()->scale()->Get(0);
    if (diff / out_scale > 0.02)
      raise_value_error(what + " is stored with the scale " + real_text(stored[0]) + ", " + real_text(diff / out_scale * 100) +
                        "% of the output's scale away from input scale x filter scale " + real_text(kernel[0]) +
                        ", which TensorFlow Lite's " + self.op_name(op) + " refuses (it takes 2%)");
  }
  double worst = 0;
  const bool fits = stored.size() == 1 || stored.size() == kernel.size();
  for (size_t c = 0; fits && c < std::max(stored.size(), kernel.size()); ++c) {
    const double k = kernel[kernel.size() == 1 ? 0 : c], s = stored[stored.size() == 1 ? 0 : c];
    worst = std::max(worst, std::abs(s - k) / k);
  }
  // A float32 product may round the last bit either way.
  if (fits && worst <= 1e-6 && !zero_points) return bias;

  OpGraph &g = self.graph();
  py::dict record = g.record(bias);
  if (!holds_value(record))
    raise_value_error(what + " is computed by the model and stored with scales or zero points other than the input "
                             "scale x filter scale and 0 which TensorFlow Lite's kernels count it in");
  const std::string name = g.fresh_name(out + "_qx_bias");
  py::dict attrs;
  attrs["op"] = "constant";
  attrs["datatype"] = record["datatype"];
  attrs["output_shape"] = record["output_shape"];
  attrs["np_tensor"] = record["np_tensor"];
  py::list scales;
  for (double k : kernel) scales.append(py::float_(k));
  attrs["quant_scale"] = numpy().attr("array")(scales, "float32");
  attrs["zero_point"] = numpy().attr("zeros")(py::int_(kernel.size()), "int64");
  attrs["quant_axis"] = py::int_(0);
  g.add_node(name, attrs);
  std::string how;
  if (!fits)
    how = std::to_string(stored.size()) + " scales for the " + std::to_string(kernel.size()) + " of input scale x filter scale";
  else if (worst > 1e-6)
    how = "scales up to " + real_text(worst * 100) + "% away from input scale x filter scale";
  if (zero_points) how += std::string(how.empty() ? "" : " and ") + "zero points other than 0";
  warn_line("notice: " + what + " is stored with " + how + ", but TensorFlow Lite's kernels count it in steps of "
            "input scale x filter scale from 0: it is converted on that grid");
  return name;
}

void import_CONV(TFLiteImporter &self, const tflite::Operator &op, bool depthwise) {
  OpGraph &g = self.graph();
  Output out = output0(self, op);
  Input data = input(self, op, 0);
  const std::string input_name = data.name;
  py::object in_shape = data.record["output_shape"];
  require_dims(self, in_shape, 4, "input", input_name);
  Input filter = input(self, op, 1);
  py::object filter_shape = filter.record["output_shape"];
  require_dims(self, filter_shape, depthwise ? 4 : 3, "filter", filter.name);
  // TensorFlow Lite computes only 4-D filters; the writer's layout of any
  // other would not be the filter the layer reads.
  if (py::len(filter_shape) != 4)
    raise_value_error(self.operator_context() + ", node " + cut_name(out.name) + ": its filter " +
                      quoted_name(filter.name) + " has shape " +
                      py::str(filter_shape).cast<std::string>() + ", not the 4 dimensions of " +
                      (depthwise ? "[1, height, width, out]" : "[out, height, width, in]"));
  std::string bias;
  const bool has_bias = has_input(self, op, 2);
  if (has_bias) bias = self.input_node(self.op_input(op, 2));
  py::object datatype = self.datatype_of(*out.tensor);

  py::list out_shape = copy_list(in_shape);
  const int64_t out_channels = entry(filter_shape, depthwise ? 3 : 0);
  out_shape[py::int_(3)] = py::int_(out_channels);

  int64_t sh, sw, dh, dw, multiplier = 1;
  tflite::Padding padding;
  py::str activation;
  if (depthwise) {
    const auto &o = options<tflite::DepthwiseConv2DOptions>(op);
    padding = o.padding();
    sh = o.stride_h(), sw = o.stride_w(), dh = o.dilation_h_factor(), dw = o.dilation_w_factor();
    multiplier = o.depth_multiplier();
    activation = self.activation_name(static_cast<int>(o.fused_activation_function()));
  } else {
    const auto &o = options<tflite::Conv2DOptions>(op);
    padding = o.padding();
    sh = o.stride_h(), sw = o.stride_w(), dh = o.dilation_h_factor(), dw = o.dilation_w_factor();
    activation = self.activation_name(static_cast<int>(o.fused_activation_function()));
  }

  require_padding_code(self, op, padding);
  const int64_t in_channels = entry(in_shape, 3);
  int64_t groups = 1;
  if (depthwise) {
    if (multiplier == 0)
      raise_zero_division("DEPTHWISE_CONV_2D " + out.name + ": its depth multiplier is 0; the converter takes " +
                          "the output channels (" + std::to_string(out_channels) +
                          ") as a multiple of a depth multiplier of at least 1");
    if (mod_floor(out_channels, multiplier) != 0)
      raise_value_error("Improper depth multipler for input channels                     " +
                        std::to_string(in_channels) + ", output channels " + std::to_string(out_channels) +
                        " and depth multiplier " + std::to_string(multiplier));
    groups = div_floor(out_channels, multiplier);
    // Known channel counts that disagree would make a layer the runtime cannot run.
    if (in_channels > 0 && out_channels > 0 && in_channels != groups)
      raise_value_error("DEPTHWISE_CONV_2D " + out.name + ": the input has " + std::to_string(in_channels) +
                        " channels, but " + std::to_string(out_channels) + " output channels with depth multiplier " +
                        std::to_string(multiplier) + " need " + std::to_string(groups));
  } else if (py::len(filter_shape) >= 4) {
    // A filter of fewer input channels than the input has makes a grouped
    // convolution (TensorFlow Lite runs it): each group of filter_in input
    // channels feeds its share of the output channels.
    const int64_t filter_in = entry(filter_shape, 3);
    if (in_channels > 0 && filter_in > 0 && in_channels != filter_in) {
      if (in_channels % filter_in != 0 || out_channels % (in_channels / filter_in) != 0)
        raise_value_error("CONV_2D " + out.name + ": the input has " + std::to_string(in_channels) +
                          " channels, but the filter expects " + std::to_string(filter_in) +
                          " per group, which does not divide the input's channels and the filter's " +
                          std::to_string(out_channels) + " outputs into equal groups");
      groups = in_channels / filter_in;
    }
  }
  // The writer lays a grouped filter out [kh, kw, out, in per group] and an
  // ordinary one [kh, kw, in, out]; a depthwise convolution of one input
  // channel is an ordinary convolution, whose stored [1, kh, kw, out] filter
  // thus goes [kh, kw, 1, out]. Both take the stored first axis third.
  if (depthwise == (groups == 1)) self.filter_axis0_third.insert(out.name);
  require_writable_operand(self, op, out.name, filter.name, 1, "filter");
  if (has_bias) bias = kernel_bias(self, op, out.name, bias, 0, 1, 2, false);

  require_positive_stride(self, op, sh, sw);
  require_positive_dilation(self, op, dh, dw);

  const int64_t kh = entry(filter_shape, 1), kw = entry(filter_shape, 2);
  const int64_t in_h = entry(in_shape, 1), in_w = entry(in_shape, 2);
  const int64_t fh = window::extent<Checked>(kh, dh), fw = window::extent<Checked>(kw, dw);
  check_window_axis(self, op, "height", in_h, fh, sh, !is_same(padding));
  check_window_axis(self, op, "width", in_w, fw, sw, !is_same(padding));
  const Axis rows = padded_axis(padding, in_h, fh, sh);
  const Axis cols = padded_axis(padding, in_w, fw, sw);
  check_padding_fits(self, op, "height", rows.before);
  check_padding_fits(self, op, "width", cols.before);
  out_shape[py::int_(1)] = py::int_(rows.out);
  out_shape[py::int_(2)] = py::int_(cols.out);

  py::dict attrs;
  attrs["op"] = "conv";
  attrs["input"] = to_pystr(input_name);
  attrs["filter"] = to_pystr(filter.name);
  if (has_bias) attrs["bias"] = to_pystr(bias);
  attrs["dilation"] = widen(1, dh, dw);
  attrs["stride"] = widen(1, sh, sw);
  attrs["head"] = widen(0, rows.before, cols.before);
  attrs["tail"] = widen(0, rows.after, cols.after);
  attrs["groups"] = py::int_(groups);
  attrs["activation"] = activation;
  attrs["datatype"] = datatype;
  attrs["format"] = "nhwc";
  attrs["output_shape"] = out_shape;
  py::dict record = g.add_node(out.name, attrs);
  g.add_edge(input_name, out.name);
  g.add_edge(filter.name, out.name);
  if (has_bias) g.add_edge(bias, out.name);
  self.set_tensor_node(out.index, out.name);
  self.copy_quantisation(*out.tensor, record);
  report_constant(self, op, data.record);
}

void import_CONV_2D(TFLiteImporter &self, const tflite::Operator &op) { import_CONV(self, op, false); }
void import_DEPTHWISE_CONV_2D(TFLiteImporter &self, const tflite::Operator &op) { import_CONV(self, op, true); }

// ---------------------------------------------------------------------------
// SPACE_TO_BATCH_ND and BATCH_TO_SPACE_ND: the dilated-convolution pattern.
//
// TensorFlow spells a dilated convolution as SPACE_TO_BATCH_ND (pad the
// image, then deal it out along the batch into block_h x block_w interleaved
// sub-images), a convolution of stride 1 over each sub-image, and
// BATCH_TO_SPACE_ND (interleave the results again, then crop them). No bxn
// layer moves data between the batch and the image, so the three convert as
// one convolution. Output row h of the whole reads input rows
//   h + crop_before - pad_before + (k * d - inner_head) * block,
// k the filter tap, d and inner_head the inner convolution's dilation and
// padding in front: a convolution of dilation d * block with the head
//   pad_before + inner_head * block - crop_before
// (the inner convolution's padding of a sub-image reads zeros exactly where
// the padded image ends, so every row outside the input is a zero row), and
// inner_out * block - crop_before - crop_after rows long. A head or tail
// below zero crops: the convolution is then padded by none there and a pad
// layer of negative amounts takes the extra rows off.

// A constant input of integers of the given shape, as 64-bit values in order.
std::vector<int64_t> integer_constant(TFLiteImporter &self, const Input &in, const char *role, const std::string &node,
                                      const std::vector<int64_t> &shape) {
  py::object value = constant_input(self, in, role);
  const std::string what = self.operator_context() + ", node " + cut_name(node) + ": its " + role + " input " +
                           quoted_name(in.name);
  if (!numpy().attr("issubdtype")(value.attr("dtype"), numpy().attr("integer")).cast<bool>())
    raise_value_error(what + " holds " + py::str(value.attr("dtype")).cast<std::string>() + " values, not integers");
  const std::vector<int64_t> got = to_vector(value.attr("shape"));
  if (got != shape)
    raise_value_error(what + " has shape " + py::str(to_list(got)).cast<std::string>() + ", not " +
                      py::str(to_list(shape)).cast<std::string>() + " (one " +
                      (shape.size() == 1 ? "value" : "[before, after] pair") +
                      " for each of the height and width of a 4-D input)");
  return to_vector(value.attr("reshape")(-1).attr("tolist")());
}

void import_SPACE_TO_BATCH_ND(TFLiteImporter &self, const tflite::Operator &op) {
  Output out = output0(self, op);
  Input data = input(self, op, 0);
  const std::string what = self.operator_context() + ", node " + cut_name(out.name);
  py::object in_shape = data.record["output_shape"];
  if (py::len(in_shape) != 4)
    raise_value_error(what + ": its input " + quoted_name(data.name) + " has shape " + py::str(in_shape).cast<std::string>() +
                      ", not the 4 dimensions [batch, height, width, channels] of the dilated convolution it is "
                      "converted as part of");
  const std::vector<int64_t> block = integer_constant(self, input(self, op, 1), "block_shape", out.name, {2});
  const std::vector<int64_t> pads = integer_constant(self, input(self, op, 2), "paddings", out.name, {2, 2});
  const std::vector<int64_t> in = to_vector(in_shape);
  std::vector<int64_t> shape = {in[0] < 0 ? -1 : mul(in[0], mul(block[0], block[1])), 0, 0, in[3]};
  const char *axis[2] = {"height", "width"};
  for (int i = 0; i < 2; ++i) {
    if (block[i] < 1)
      raise_value_error(what + ": its block size " + std::to_string(block[i]) + " for the " + axis[i] +
                        " is not 1 or more");
    if (in[i + 1] < 0)
      raise_value_error(what + ": its input " + quoted_name(data.name) + " has no known " + axis[i] + " (shape " +
                        py::str(in_shape).cast<std::string>() + "), from which the dilated convolution's padding follows");
    const int64_t padded = add(add(in[i + 1], pads[2 * i]), pads[2 * i + 1]);
    if (padded % block[i] != 0)
      raise_value_error(what + ": its padded " + axis[i] + " " + std::to_string(padded) +
                        " is not a multiple of its block size " + std::to_string(block[i]) +
                        ", which TensorFlow Lite refuses");
    if (padded < 1)
      raise_value_error(what + ": its paddings [" + std::to_string(pads[2 * i]) + ", " + std::to_string(pads[2 * i + 1]) +
                        "] crop all " + std::to_string(in[i + 1]) + " rows of the " + axis[i] + " and leave no output");
    shape[i + 1] = padded / block[i];
  }

  py::dict attrs;
  attrs["op"] = "space_to_batch";
  attrs["input"] = to_pystr(data.name);
  attrs["block"] = to_list(block);
  attrs["paddings"] = to_list(pads);
  attrs["datatype"] = data.record["datatype"];
  attrs["output_shape"] = to_list(shape);
  add_output_node(self, out, attrs, {data.name});
  self.space_to_batch_nodes.push_back(out.name);
}

// Whether a tensor is read by exactly the one operator whose output is
// `reader` and is no output of the model.
bool read_only_by(TFLiteImporter &self, const std::string &tensor, const std::string &reader) {
  const std::vector<std::string> readers = self.tensor_graph().successors(tensor);
  if (readers.size() != 1 || readers[0] != reader) return false;
  for (py::handle n : self.output_names)
    if (py::str(n).cast<std::string>() == tensor) return false;
  return true;
}

// A pad layer of amounts 0 or less, cropping `input` to `shape`; it keeps
// the element type and quantisation of the record `like`.
py::dict crop_record(const std::string &input, const std::vector<int64_t> &head, const std::vector<int64_t> &tail,
                     const std::vector<int64_t> &shape, const py::dict &like) {
  py::dict crop;
  crop["op"] = "pad";
  crop["input"] = to_pystr(input);
  crop["head"] = to_list(head);
  crop["tail"] = to_list(tail);
  crop["value"] = py::float_(0.0);
  crop["datatype"] = like["datatype"];
  crop["output_shape"] = to_list(shape);
  for (const char *key : {"quant_scale", "zero_point", "quant_axis"})
    if (like.contains(key)) crop[key] = like[key];
  return crop;
}

// What lies between a dilated convolution's inner convolution and its
// BATCH_TO_SPACE_ND: TensorFlow's converter may leave the convolution's
// per-channel bias there (an ADD of a constant of one value per output
// channel) and its ReLU (RELU, RELU6 or the ADD's fused activation). Both
// act on each value by its channel alone, so they commute with moving the
// batched sub-images back into the image: they are folded into the
// convolution, whose bias and activation they become.
struct ConvTail {
  std::optional<std::string> conv;    // the inner convolution (BATCH_TO_SPACE_ND's input when nothing lies between)
  std::vector<std::string> between;   // the nodes after it, BATCH_TO_SPACE_ND's input first
  std::vector<py::object> biases;     // the constants they add, each of one value per channel
  std::string activation = "linear";  // the activation they apply last
};

ConvTail conv_tail(TFLiteImporter &self, const std::string &from) {
  OpGraph &g = self.graph();
  ConvTail tail;
  std::string node = from;
  bool may_activate = true;  // an activation folds only after every bias
  for (int steps = 0; steps < 8; ++steps) {
    py::dict rec = g.record(node);
    if (records::key_is(rec, "op", "conv")) {
      tail.conv = node;
      break;
    }
    const bool relu = records::key_is(rec, "op", "relu"), relu6 = records::key_is(rec, "op", "relu6");
    const bool add = records::key_is(rec, "op", "add");
    if (!relu && !relu6 && !add) break;
    if (!py::object(rec["datatype"]).equal(numpy().attr("dtype")("float32"))) break;
    std::string next;
    if (add) {
      const std::string x = py::str(rec["x"]).cast<std::string>(), y = py::str(rec["y"]).cast<std::string>();
      const py::dict xr = g.record(x), yr = g.record(y);
      const bool x_const = holds_value(xr), y_const = holds_value(yr);
      if (x_const == y_const) break;
      next = x_const ? y : x;
      tail.biases.push_back((x_const ? xr : yr)["np_tensor"]);
      const std::string act = py::str(rec["activation"]).cast<std::string>();
      if (act != "linear") {
        if (!may_activate) break;
        tail.activation = act;
      }
    } else {
      if (!may_activate) break;
      tail.activation = relu ? "relu" : "relu6";
      next = py::str(rec["x"]).cast<std::string>();
    }
    may_activate = false;
    tail.between.push_back(node);
    node = next;
  }
  if (!tail.conv) tail.between.clear();
  return tail;
}

void import_BATCH_TO_SPACE_ND(TFLiteImporter &self, const tflite::Operator &op) {
  OpGraph &g = self.graph();
  Output out = output0(self, op);
  Input data = input(self, op, 0);
  const std::string what = self.operator_context() + ", node " + cut_name(out.name);
  const std::string pattern = " (it is converted only as the end of a dilated convolution: SPACE_TO_BATCH_ND, "
                              "CONV_2D or DEPTHWISE_CONV_2D, its bias and ReLU, BATCH_TO_SPACE_ND)";
  const ConvTail folded = conv_tail(self, data.name);
  std::optional<std::string> batched;  // the SPACE_TO_BATCH_ND node the convolution reads
  if (folded.conv) {
    batched = py::str(g.record(*folded.conv)["input"]).cast<std::string>();
    if (!records::key_is(g.record(*batched), "op", "space_to_batch")) batched.reset();
  }
  if (!batched)
    raise_value_error("BATCH_TO_SPACE_ND is converted only after a convolution that reads a SPACE_TO_BATCH_ND (a "
                      "dilated convolution); node " + cut_name(out.name) + " follows " + cut_name(data.name));
  const std::string s2b_name = *batched;
  const std::string conv_node = *folded.conv;
  const py::dict conv = g.record(conv_node), s2b = g.record(s2b_name);
  const std::vector<int64_t> block = integer_constant(self, input(self, op, 1), "block_shape", out.name, {2});
  const std::vector<int64_t> crops = integer_constant(self, input(self, op, 2), "crops", out.name, {2, 2});
  const std::vector<int64_t> s2b_block = to_vector(s2b["block"]);
  if (block != s2b_block)
    raise_value_error(what + ": its block shape " + py::str(to_list(block)).cast<std::string>() +
                      " is not the block shape " + py::str(to_list(s2b_block)).cast<std::string>() +
                      " of SPACE_TO_BATCH_ND node " + cut_name(s2b_name) +
                      ", so the three operators are no dilated convolution" +
                      pattern);
  {
    // Each batched tensor is read only by the next operator of the pattern.
    std::vector<std::string> chain = {s2b_name, conv_node};
    chain.insert(chain.end(), folded.between.rbegin(), folded.between.rend());
    chain.push_back(out.name);
    std::string listed;
    bool alone = true;
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
      listed += (i ? ", '" : "'") + chain[i] + "'";
      alone = alone && read_only_by(self, chain[i], chain[i + 1]);
    }
    if (!alone)
      raise_value_error(what + ": the batched tensors between SPACE_TO_BATCH_ND node " + cut_name(s2b_name) +
                        " and it (" +
                        listed + ") are read by other operators too or are outputs of the model, which no bxn layer "
                        "can give" + pattern);
  }
  if (!folded.between.empty() && py::str(conv["activation"]).cast<std::string>() != "linear")
    raise_value_error(what + ": convolution " + cut_name(conv_node) +
                      " applies its own activation before the bias or ReLU '" +
                      folded.between.back() + "' that follows it, which does not fold into one convolution" + pattern);
  for (const char *key : {"filter", "bias"})
    if (conv.contains(key) && py::str(conv[key]).cast<std::string>() == s2b_name)
      raise_value_error(what + ": convolution " + cut_name(conv_node) + " takes SPACE_TO_BATCH_ND node " +
                        cut_name(s2b_name) + " as its " +
                        key + pattern);
  const std::vector<int64_t> stride = to_vector(conv["stride"]), inner_dilation = to_vector(conv["dilation"]),
                             inner_head = to_vector(conv["head"]), inner_out = to_vector(conv["output_shape"]),
                             filter_shape = to_vector(g.record(py::str(conv["filter"]).cast<std::string>())["output_shape"]);
  const char *axis[2] = {"height", "width"};
  std::string x_name = py::str(s2b["input"]).cast<std::string>();
  std::vector<int64_t> x = to_vector(g.record(x_name)["output_shape"]);
  // Negative paddings crop the image before it is dealt out: the rows they
  // take off are no zero rows, so a pad layer takes them off first.
  std::vector<int64_t> pads = to_vector(s2b["paddings"]);
  if (*std::min_element(pads.begin(), pads.end()) < 0) {
    const std::string cropped_x = g.fresh_name(out.name + "_qx_cropped_input");
    std::vector<int64_t> head_crop = {0, 0, 0, 0}, tail_crop = {0, 0, 0, 0};
    for (int i = 0; i < 2; ++i) {
      head_crop[i + 1] = std::min<int64_t>(pads[2 * i], 0);
      tail_crop[i + 1] = std::min<int64_t>(pads[2 * i + 1], 0);
      x[i + 1] = add(x[i + 1], add(head_crop[i + 1], tail_crop[i + 1]));
      pads[2 * i] -= head_crop[i + 1];
      pads[2 * i + 1] -= tail_crop[i + 1];
      if (x[i + 1] < 1)
        raise_value_error(self.operator_context() + ", node " + cut_name(s2b_name) +
                          ": its paddings crop all rows of the " +
                          axis[i] + " of its input " + quoted_name(x_name));
    }
    g.add_node(cropped_x, crop_record(x_name, head_crop, tail_crop, x, s2b));
    g.add_edge(x_name, cropped_x);
    x_name = cropped_x;
  }

  std::vector<int64_t> dilation(2), head(2), tail(2), length(2), crop_head(2), crop_tail(2), conv_length(2);
  for (int i = 0; i < 2; ++i) {
    if (stride[i + 1] != 1)
      raise_value_error(what + ": convolution " + cut_name(conv_node) + " between it and SPACE_TO_BATCH_ND node " +
                        cut_name(s2b_name) +
                        " has the " + axis[i] + " stride " + std::to_string(stride[i + 1]) +
                        ", which makes no dilated convolution (only a stride of 1 does)" + pattern);
    const int64_t before = crops[2 * i], after = crops[2 * i + 1];
    if (before < 0 || after < 0)
      raise_value_error(what + ": its crops [" + std::to_string(before) + ", " + std::to_string(after) + "] for the " +
                        axis[i] + " are negative; TensorFlow Lite crops by 0 or more");
    length[i] = sub(sub(mul(inner_out[i + 1], block[i]), before), after);
    if (length[i] < 1)
      raise_value_error(what + ": its crops [" + std::to_string(before) + ", " + std::to_string(after) + "] take all " +
                        std::to_string(mul(inner_out[i + 1], block[i])) + " rows of the " + axis[i] +
                        " and leave no output");
    dilation[i] = mul(inner_dilation[i + 1], block[i]);
    const int64_t extent = window::extent<Checked>(filter_shape[i + 1], dilation[i]);
    const int64_t h = add(sub(pads[2 * i], before), mul(inner_head[i + 1], block[i]));
    const int64_t t = sub(add(sub(length[i], 1), extent), add(x[i + 1], h));
    head[i] = std::max<int64_t>(h, 0);
    tail[i] = std::max<int64_t>(t, 0);
    crop_head[i] = head[i] - h;
    crop_tail[i] = tail[i] - t;
    conv_length[i] = add(crop_head[i], add(crop_tail[i], length[i]));
  }

  // The convolution over the whole image, named after this operator's
  // output unless a crop follows it.
  const bool cropped = crop_head[0] || crop_head[1] || crop_tail[0] || crop_tail[1];
  const std::string conv_name = cropped ? g.fresh_name(out.name + "_qx_uncropped") : out.name;
  py::dict attrs;
  for (auto item : conv) attrs[item.first] = item.second;
  // The bias and ReLU between the convolution and this operator.
  if (!folded.between.empty()) {
    const int64_t channels = inner_out[3];
    py::module_ &np = numpy();
    py::object bias = np.attr("zeros")(py::make_tuple(channels), "float32");
    if (conv.contains("bias")) {
      const py::dict own = g.record(py::str(conv["bias"]).cast<std::string>());
      if (!holds_value(own))
        raise_value_error(what + ": the bias of convolution " + cut_name(conv_node) +
                          " is computed by the model, so the bias "
                          "that follows it does not fold into it" + pattern);
      bias = np.attr("add")(bias, np.attr("reshape")(own["np_tensor"], -1));
    }
    for (const py::object &b : folded.biases) {
      // One value per output channel: [C], or [1, ..., 1, C].
      const std::vector<int64_t> shape = to_vector(b.attr("shape"));
      bool per_channel = !shape.empty() && shape.size() <= 4 && shape.back() == channels;
      for (size_t i = 0; i + 1 < shape.size(); ++i) per_channel = per_channel && shape[i] == 1;
      if (!per_channel)
        raise_value_error(what + ": the constant of shape " + py::str(to_list(shape)).cast<std::string>() +
                          " added between convolution " + cut_name(conv_node) +
                          " and it is not one value per output channel (" +
                          std::to_string(channels) + "), so it does not move with the batched sub-images" + pattern);
      bias = np.attr("add")(bias, np.attr("reshape")(b, -1));
    }
    const std::string bias_name = g.fresh_name(out.name + "_qx_bias");
    py::dict b;
    b["op"] = "constant";
    b["datatype"] = np.attr("dtype")("float32");
    b["output_shape"] = to_list({channels});
    b["np_tensor"] = bias.attr("astype")("float32");
    g.add_node(bias_name, b);
    attrs["bias"] = to_pystr(bias_name);
    attrs["activation"] = to_pystr(folded.activation);
  }
  attrs["input"] = to_pystr(x_name);
  attrs["dilation"] = widen(1, dilation[0], dilation[1]);
  attrs["head"] = widen(0, head[0], head[1]);
  attrs["tail"] = widen(0, tail[0], tail[1]);
  attrs["output_shape"] = to_list({x[0], conv_length[0], conv_length[1], inner_out[3]});
  g.add_node(conv_name, attrs);
  g.add_edge(x_name, conv_name);
  g.add_edge(py::str(conv["filter"]).cast<std::string>(), conv_name);
  if (attrs.contains("bias")) g.add_edge(py::str(attrs["bias"]).cast<std::string>(), conv_name);
  if (self.filter_axis0_third.count(conv_node)) self.filter_axis0_third.insert(conv_name);
  if (cropped) {
    add_output_node(self, out,
                    crop_record(conv_name, {0, -crop_head[0], -crop_head[1], 0}, {0, -crop_tail[0], -crop_tail[1], 0},
                                {x[0], length[0], length[1], inner_out[3]}, conv),
                    {conv_name});
  } else {
    self.set_tensor_node(out.index, out.name);
  }
  for (const std::string &n : folded.between) g.remove_node(n);
  g.remove_node(conv_node);
  g.remove_node(s2b_name);
}

// ---------------------------------------------------------------------------
// TRANSPOSE_CONV

void import_TRANSPOSE_CONV(TFLiteImporter &self, const tflite::Operator &op) {
  OpGraph &g = self.graph();
  Output out = output0(self, op);
  Input shape_in = input(self, op, 0);
  Input filter = input(self, op, 1);
  Input data = input(self, op, 2);
  std::string bias;
  const bool has_bias = has_input(self, op, 3);
  if (has_bias) bias = self.input_node(self.op_input(op, 3));
  require_writable_operand(self, op, out.name, filter.name, 1, "filter");
  if (has_bias) bias = kernel_bias(self, op, out.name, bias, 2, 1, 3, false);
  py::object datatype = self.datatype_of(*out.tensor);

  // The output shape, the filter and the options are checked here: a value
  // of another kind would otherwise reach the writer as a size it cannot read.
  const std::string what = "TRANSPOSE_CONV " + out.name;
  py::list out_shape;
  {
    // An output size known only at run time would leave the file with the
    // stored shape, which need not be the one computed.
    py::object value = constant_input(self, shape_in, "output-shape");
    if (!numpy().attr("issubdtype")(value.attr("dtype"), numpy().attr("integer")).cast<bool>())
      raise_value_error(what + ": its output-shape input " + quoted_name(shape_in.name) + " holds " +
                        py::str(value.attr("dtype")).cast<std::string>() + " values, not integers");
    out_shape = value.attr("reshape")(-1).attr("tolist")();
    if (py::len(out_shape) != 4)
      raise_value_error(what + ": its output-shape input " + quoted_name(shape_in.name) + " holds " +
                        std::to_string(py::len(out_shape)) + " sizes, not the 4 of an NHWC output");
  }

  const auto &o = options<tflite::TransposeConvOptions>(op);
  const int64_t sh = o.stride_h(), sw = o.stride_w();
  if (sh == 0 || sw == 0) raise_value_error("TRANSPOSE_CONV " + out.name + " has a stride of 0");
  if (sh < 0 || sw < 0)
    raise_value_error(what + ": its options give the negative strides " + std::to_string(sh) + ", " +
                      std::to_string(sw));
  const int padding_code = static_cast<int>(o.padding());
  if (padding_code != 0 && padding_code != 1)
    raise_value_error(what + ": its options give the padding code " + std::to_string(padding_code) +
                      ", which is neither SAME (0) nor VALID (1)");
  // TensorFlow Lite applies the fused activation to the transposed
  // convolution's result, as it does for CONV_2D.
  py::str activation = self.activation_name(static_cast<int>(o.fused_activation_function()));

  // Known channel counts must agree with the filter [out, kh, kw, in].
  py::object filter_shape = filter.record["output_shape"];
  py::object in_shape = data.record["output_shape"];
  if (py::len(filter_shape) != 4)
    raise_value_error(what + ": its filter " + quoted_name(filter.name) + " has " + std::to_string(py::len(filter_shape)) +
                      " dimensions, not the 4 of [out, height, width, in]");
  // TensorFlow Lite transposes only 4-D [batch, height, width, channels]
  // inputs into 4-D outputs.
  if (py::len(in_shape) != 4)
    raise_value_error(what + ": its input " + quoted_name(data.name) + " has shape " + py::str(in_shape).cast<std::string>() +
                      ", not the 4 dimensions [batch, height, width, channels]");
  if (py::len(out_shape) != 4)
    raise_value_error(what + ": its output shape " + py::str(out_shape).cast<std::string>() +
                      " has not the 4 dimensions [batch, height, width, channels]");
  {
    const int64_t c = entry(in_shape, 3), f_in = entry(filter_shape, 3);
    if (c > 0 && f_in > 0 && c != f_in)
      raise_value_error("TRANSPOSE_CONV " + out.name + ": the input has " + std::to_string(c) +
                        " channels, but the filter expects " + std::to_string(f_in));
    if (py::len(out_shape) >= 4) {
      const int64_t oc = entry(out_shape, 3), f_out = entry(filter_shape, 0);
      if (oc > 0 && f_out > 0 && oc != f_out)
        raise_value_error("TRANSPOSE_CONV " + out.name + ": the output shape has " + std::to_string(oc) +
                          " channels, but the filter makes " + std::to_string(f_out));
    }
  }

  // TensorFlow Lite takes the padding of the forward convolution that maps
  // the output back onto the input (never below 0) and cuts that much,
  // halved and rounded down, from the start of the full transposed result;
  // the output then runs on for its own size, so the end loses the rest or,
  // when the output is longer than the full result, reaches past it with
  // rows no input reaches (the bias alone): a tail below 0. SAME maps an
  // output of o rows back onto ceil(o / stride) input rows, VALID onto
  // (o + stride - k) / stride, which never needs padding, but leaves up to
  // stride - 1 such rows at the end. TensorFlow Lite takes the output shape
  // only where that forward convolution gives back the input's height and
  // width.
  int64_t head[2] = {0, 0}, tail[2] = {0, 0};
  if (py::len(filter_shape) == 4 && py::len(in_shape) == 4 && py::len(out_shape) == 4) {
    const int64_t stride[2] = {sh, sw};
    const char *axis[2] = {"height", "width"};
    for (int i = 0; i < 2; ++i) {
      const int64_t k = entry(filter_shape, i + 1), in = entry(in_shape, i + 1), o_sz = entry(out_shape, i + 1);
      if (k < 0 || o_sz < 0) continue;
      // (VALID's count truncated toward zero, as TensorFlow Lite's kernels
      // divide: an output shorter than the filter maps onto 0 rows.)
      const int64_t forward = is_same(o.padding()) ? window::same_count<Checked>(o_sz, stride[i])
                                                   : div_trunc(sub(add(o_sz, stride[i]), k), stride[i]);
      if (in >= 0 && forward != in)
        raise_value_error(what + ": its output " + axis[i] + " " + std::to_string(o_sz) + " maps back onto " +
                          std::to_string(forward) + " input rows, not its input's " + std::to_string(in) +
                          " (TensorFlow Lite refuses such an output shape)");
      if (k == 0 || o_sz == 0) continue;  // nothing to cut
      if (forward < 1)
        raise_value_error(what + ": its output " + axis[i] + " " + std::to_string(o_sz) + " is shorter than its " +
                          "filter's " + std::to_string(k) + ", which maps it back onto no input row");
      const int64_t total = window::reach<Checked>(forward, o_sz, k, stride[i]);
      head[i] = div_floor(std::max<int64_t>(0, total), 2);
      check_padding_fits(self, op, axis[i], head[i]);
      const int64_t full = window::transposed_full<Checked>(forward, k, stride[i]);
      tail[i] = sub(sub(full, o_sz), head[i]);
    }
  }

  py::dict attrs;
  attrs["op"] = "transpose_conv";
  attrs["input"] = to_pystr(data.name);
  attrs["filter"] = to_pystr(filter.name);
  attrs["dilation"] = widen(1, 1, 1);
  attrs["stride"] = widen(1, sh, sw);
  attrs["head"] = widen(0, head[0], head[1]);
  attrs["tail"] = widen(0, tail[0], tail[1]);
  attrs["activation"] = activation;
  attrs["datatype"] = datatype;
  attrs["format"] = "nhwc";
  attrs["output_shape"] = out_shape;
  py::dict record = g.add_node(out.name, attrs);
  g.add_edge(data.name, out.name);
  g.add_edge(filter.name, out.name);
  if (has_bias) {
    record["bias"] = to_pystr(bias);
    g.add_edge(bias, out.name);
  }
  self.set_tensor_node(out.index, out.name);
  self.copy_quantisation(*out.tensor, record);
  report_constant(self, op, data.record);
}

// ---------------------------------------------------------------------------
// FULLY_CONNECTED

bool is_dtype(const py::object &dtype, const char *name) {
  return dtype.equal(numpy().attr("dtype")(name));
}

// Output shape of FULLY_CONNECTED, as TensorFlow Lite computes it from the
// input's shape and the weights [units, depth]: with keep_num_dims, the
// input's shape with its last size replaced by the units; otherwise
// [batch, units], the batch being the input's first size for an input of
// rank 2 whose second size is the depth and its element count divided by
// the depth for any other input (-1 when a size is not known).
py::list fully_connected_shape(const py::handle &input_shape, const py::handle &weights_shape, bool keep_num_dims) {
  std::vector<int64_t> in, w;
  for (py::handle d : input_shape) in.push_back(to_i64(d));
  for (py::handle d : weights_shape) w.push_back(to_i64(d));
  if (w.empty()) raise_index_error("the FULLY_CONNECTED weights have no shape, so they give no number of units");
  const int64_t units = w[0];
  if (keep_num_dims && !in.empty()) {
    in.back() = units;
    return int_list(in);
  }
  int64_t batch = -1;
  // An input of rank 2 whose rows are the weights' depth keeps its first
  // size (also when it is not known); any other input is counted in rows.
  if (in.size() == 2 && (w.size() < 2 || w[1] <= 0 || in[1] == w[1])) {
    batch = in[0];
  } else if (w.size() > 1 && w[1] > 0) {
    int64_t elements = 1;
    for (int64_t d : in) elements = d < 0 ? -1 : (elements < 0 ? -1 : mul(elements, d));
    if (elements >= 0) batch = elements / w[1];
  }
  return int_list({batch, units});
}

// The operands TensorFlow Lite computes: weights [units, depth], and an
// input read as rows of the depth (with keep_num_dims, its last dimension is
// the depth); any other input would give a result of another size than the
// shape recorded for it.
void check_fully_connected_operands(TFLiteImporter &self, const tflite::Operator &op, const std::string &out,
                                    const Input &a, const Input &b, bool keep_num_dims) {
  const std::vector<int64_t> in = to_vector(a.record["output_shape"]), w = to_vector(b.record["output_shape"]);
  auto refuse = [&](const std::string &why) {
    raise_value_error(self.operator_context() + ", node " + cut_name(out) + ": its input " + quoted_name(a.name) +
                      " of shape " +
                      py::str(to_list(in)).cast<std::string>() + " and weights " + quoted_name(b.name) + " of shape " +
                      py::str(to_list(w)).cast<std::string>() + " " + why);
  };
  if (w.size() != 2) refuse("do not fit: the weights must have two dimensions, [units, depth]");
  const int64_t depth = w[1];
  if (depth < 0) return;
  if (depth == 0) refuse("do not fit: the weights' depth is 0");
  if (keep_num_dims) {
    if (in.empty() || (in.back() >= 0 && in.back() != depth))
      refuse("do not fit: with keep_num_dims the input's last dimension must be the weights' depth");
    return;
  }
  int64_t elements = 1;
  for (int64_t d : in) {
    if (d < 0) return;
    elements = mul(elements, d);
  }
  if (elements % depth != 0) refuse("do not fit: the input's elements do not divide into rows of the weights' depth");
}

void import_FULLY_CONNECTED(TFLiteImporter &self, const tflite::Operator &op) {
  OpGraph &g = self.graph();
  Output out = output0(self, op);
  Input a = input(self, op, 0);
  Input b = input(self, op, 1);
  py::object datatype = self.datatype_of(*out.tensor);
  const auto &o = options<tflite::FullyConnectedOptions>(op);
  if (static_cast<int>(o.weights_format()) != 0)
    raise_value_error(self.operator_context() + ", node " + cut_name(out.name) +
                      ": its weights are stored in the shuffled " +
                      "format " + std::to_string(static_cast<int>(o.weights_format())) +
                      ", not the plain [units, depth] layout a linear layer reads");
  const int fc_act = static_cast<int>(o.fused_activation_function());
  if (fc_act == 4 || fc_act == 5)
    raise_value_error(self.operator_context() + ", node " + cut_name(out.name) + ": its fused activation " +
                      (fc_act == 4 ? "TANH" : "SIGN_BIT") + " is refused by TensorFlow Lite's FULLY_CONNECTED");
  py::list out_shape = fully_connected_shape(a.record["output_shape"], b.record["output_shape"], o.keep_num_dims());
  check_fully_connected_operands(self, op, out.name, a, b, o.keep_num_dims());

  require_writable_operand(self, op, out.name, b.name, 1, "weights");
  std::string bias;
  if (has_input(self, op, 2)) {
    bias = self.input_node(self.op_input(op, 2));
    // One bias value per unit, as TensorFlow Lite requires.
    const std::vector<int64_t> w = to_vector(b.record["output_shape"]), bs = to_vector(g.record(bias)["output_shape"]);
    int64_t count = 1;
    bool known = true;
    for (int64_t d : bs) {
      if (d < 0) known = false;
      else count = mul(count, d);
    }
    if (known && !w.empty() && w[0] >= 0 && count != w[0])
      raise_value_error(self.operator_context() + ", node " + cut_name(out.name) + ": its bias " +
                        quoted_name(bias) + " of shape " +
                        py::str(to_list(bs)).cast<std::string>() + " holds " + std::to_string(count) +
                        " values for " + std::to_string(w[0]) + " units");
    bias = kernel_bias(self, op, out.name, bias, 0, 1, 2, true);
  } else {
    bias = g.fresh_name(out.name + "_qx_linear_zeros_bias");
    py::object n = out_shape[py::int_(py::len(out_shape) - 1)];
    py::dict zb;
    zb["op"] = "constant";
    zb["datatype"] = datatype;
    py::list zshape;
    zshape.append(n);
    zb["output_shape"] = zshape;
    check_folded_size(self, zshape, datatype, "FULLY_CONNECTED (node " + cut_name(out.name) + ")");
    zb["np_tensor"] = numpy().attr("zeros")(zshape, datatype);
    if (is_dtype(datatype, "int8") || is_dtype(datatype, "int32") || is_dtype(datatype, "uint8")) {
      zb["quant_scale"] = numpy().attr("array")(py::make_tuple(1.0), "float32");
      zb["zero_point"] = numpy().attr("array")(py::make_tuple(0), datatype);
      zb["quant_axis"] = py::int_(0);
    }
    g.add_node(bias, zb);
  }

  py::str activation = self.activation_name(static_cast<int>(o.fused_activation_function()));

  // Without keep_num_dims TensorFlow Lite reads the input as rows of the
  // weights' depth: an input of another shape is first given that shape.
  std::string a_name = a.name;
  {
    const std::vector<int64_t> in = to_vector(a.record["output_shape"]), w = to_vector(b.record["output_shape"]);
    if (!o.keep_num_dims() && w.size() == 2 && w[1] > 0 && (in.size() != 2 || in[1] != w[1])) {
      a_name = g.fresh_name(out.name + "_qx_rows");
      py::dict r;
      r["op"] = "reshape";
      r["input"] = to_pystr(a.name);
      r["datatype"] = a.record["datatype"];
      r["output_shape"] = to_list({to_i64(out_shape[py::int_(0)]), w[1]});
      for (const char *key : {"quant_scale", "zero_point", "quant_axis"})
        if (a.record.contains(key)) r[key] = a.record[key];
      if (holds_value(a.record)) r["np_tensor"] = a.record["np_tensor"].attr("reshape")(-1, w[1]);
      g.add_node(a_name, r);
      g.add_edge(a.name, a_name);
    }
  }

  py::dict attrs;
  attrs["op"] = "linear";
  attrs["A"] = to_pystr(a_name);
  attrs["B"] = to_pystr(b.name);
  attrs["bias"] = to_pystr(bias);
  attrs["activation"] = activation;
  attrs["datatype"] = datatype;
  attrs["output_shape"] = out_shape;
  py::dict record = add_output_node(self, out, attrs, {a_name, b.name, bias});

  py::dict bias_record = g.record(bias);
  // Quantised operands are codes: the layer computes them instead.
  if (holds_value(a.record) && holds_value(b.record) && holds_value(bias_record) && !reads_codes(self, op)) {
    py::module_ &np = numpy();
    py::object weights = b.record["np_tensor"];
    py::object a_value = a.record["np_tensor"];
    require_dims(self, weights.attr("shape"), 2, "weights", b.name);
    // Without keep_num_dims the input is read as rows of the weights' depth.
    if (!o.keep_num_dims()) a_value = a_value.attr("reshape")(-1, weights.attr("shape")[py::int_(1)]);
    py::list product_shape = py::list(a_value.attr("shape"));
    product_shape[py::int_(py::len(product_shape) - 1)] = weights.attr("shape")[py::int_(0)];
    check_folded_size(self, product_shape, datatype, "FULLY_CONNECTED (node " + cut_name(out.name) + ")");
    py::object product = np.attr("matmul")(a_value, weights.attr("T"));
    // The bias holds one value per unit, whatever its stored shape.
    py::object value = np.attr("add")(product, bias_record["np_tensor"].attr("reshape")(-1));
    record["np_tensor"] = activate(value, activation);
  }
}

// ---------------------------------------------------------------------------
// AVERAGE_POOL_2D and MAX_POOL_2D

void import_POOL(TFLiteImporter &self, const tflite::Operator &op, const char *op_name) {
  Output out = output0(self, op);
  Input data = input(self, op, 0);
  py::object in_shape = data.record["output_shape"];
  // TensorFlow Lite pools only 4-D [batch, height, width, channels] inputs.
  if (py::len(in_shape) != 4)
    raise_value_error(self.operator_context() + ", node " + cut_name(out.name) + ": its input " +
                      quoted_name(data.name) + " has shape " +
                      py::str(in_shape).cast<std::string>() + ", not the 4 dimensions [batch, height, width, channels]");
  const int64_t in_h = entry(in_shape, 1), in_w = entry(in_shape, 2);
  py::list out_shape = copy_list(in_shape);
  py::object datatype = self.datatype_of(*out.tensor);

  const auto &o = options<tflite::Pool2DOptions>(op);
  py::str activation = self.activation_name(static_cast<int>(o.fused_activation_function()));
  const int64_t kh = o.filter_height(), kw = o.filter_width(), sh = o.stride_h(), sw = o.stride_w();
  require_positive_stride(self, op, sh, sw);
  require_padding_code(self, op, o.padding());
  if (kh < 1 || kw < 1)
    raise_value_error(self.op_name(op) + ": filter size " + std::to_string(kh) + " x " + std::to_string(kw) +
                      " is not positive (node " + cut_name(self.tensor_name(self.op_output(op, 0))) + ")");
  check_window_axis(self, op, "height", in_h, kh, sh, !is_same(o.padding()));
  check_window_axis(self, op, "width", in_w, kw, sw, !is_same(o.padding()));
  const Axis rows = padded_axis(o.padding(), in_h, kh, sh);
  const Axis cols = padded_axis(o.padding(), in_w, kw, sw);
  check_padding_fits(self, op, "height", rows.before);
  check_padding_fits(self, op, "width", cols.before);
  out_shape[py::int_(1)] = py::int_(rows.out);
  out_shape[py::int_(2)] = py::int_(cols.out);

  py::dict attrs;
  attrs["op"] = op_name;
  attrs["input"] = to_pystr(data.name);
  attrs["size"] = widen(1, kh, kw);
  attrs["stride"] = widen(1, sh, sw);
  attrs["head"] = widen(0, rows.before, cols.before);
  attrs["tail"] = widen(0, rows.after, cols.after);
  attrs["activation"] = activation;
  attrs["datatype"] = datatype;
  attrs["format"] = "nhwc";
  attrs["output_shape"] = out_shape;
  py::dict record = add_output_node(self, out, attrs, {data.name});
  report_constant(self, op, data.record);
}

void import_AVERAGE_POOL_2D(TFLiteImporter &self, const tflite::Operator &op) { import_POOL(self, op, "avg_pool"); }
void import_MAX_POOL_2D(TFLiteImporter &self, const tflite::Operator &op) { import_POOL(self, op, "max_pool"); }

// ---------------------------------------------------------------------------
// PAD and PADV2

// A pad layer's `value` is a real number, whatever the tensor's element
// type: PAD fills with the real zero, and a quantised pad layer stands for
// the code its own scale and zero point give that real value. PADV2 of a
// quantised tensor stores its fill as a code on the output's grid (TFLite
// requires the constant's quantisation to be the output's), so the code is
// turned into the real value it stands for.
py::object real_fill_value(TFLiteImporter &self, const tflite::Operator &op, const tflite::Tensor &out,
                           const py::object &code) {
  if (!PyLong_Check(code.ptr())) return code;
  const tflite::QuantizationParameters *q = out.quantization();
  if (!q || !q->scale() || !q->zero_point() || q->scale()->size() == 0 || q->zero_point()->size() == 0) return code;
  if (q->scale()->size() != 1 || q->zero_point()->size() != 1)
    raise_value_error(self.operator_context() + ": its output is quantised per channel (" +
                      std::to_string(q->scale()->size()) + " scales), so its one fill value has no single real value");
  const double scale = q->scale()->Get(0);
  const int64_t zero = q->zero_point()->Get(0);
  return py::float_(static_cast<double>(static_cast<float>((code.cast<int64_t>() - zero) * scale)));
}

// The amounts of a pad's paddings input: one [before, after] row per
// dimension of its input, none negative.
std::pair<py::list, py::list> pad_amounts(TFLiteImporter &self, const tflite::Operator &op, const Output &out,
                                          const Input &data, const Input &pads) {
  py::object in_shape = data.record["output_shape"];
  py::object paddings = constant_input(self, pads, "paddings");
  py::tuple rows_cols = paddings.attr("shape");
  if (rows_cols.size() != 2 || to_i64(rows_cols[1]) != 2 || to_i64(rows_cols[0]) != static_cast<int64_t>(py::len(in_shape)))
    raise_index_error(self.operator_context() + ": its paddings input " + quoted_name(pads.name) + " has shape " +
                      py::str(rows_cols).cast<std::string>() + ", but must hold a [before, after] pair for each of the " +
                      std::to_string(py::len(in_shape)) + " dimensions of its input " + quoted_name(data.name));
  py::list head, tail;
  const py::ssize_t rows = py::len(paddings);
  for (py::ssize_t i = 0; i < rows; ++i) {
    py::object row = paddings[py::int_(i)];
    const int64_t before = to_i64(row[py::int_(0)]), after = to_i64(row[py::int_(1)]);
    if (before < 0 || after < 0)
      raise_value_error(self.operator_context() + ", node " + cut_name(out.name) + ": its paddings input " +
                        quoted_name(pads.name) +
                        " holds the negative padding [" + std::to_string(before) + ", " + std::to_string(after) +
                        "] for dimension " + std::to_string(i) + "; TensorFlow Lite pads by 0 or more");
    head.append(py::int_(before));
    tail.append(py::int_(after));
  }
  return {head, tail};
}

// A pad layer of node out.name: `value` added by head and tail.
void add_pad_node(TFLiteImporter &self, const tflite::Operator &op, const Output &out, const Input &data,
                  const py::list &head, const py::list &tail, const py::object &value) {
  py::object in_shape = data.record["output_shape"];
  py::list out_shape;
  for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(head)); ++i)
    out_shape.append(py::int_(add(add(to_i64(head[py::int_(i)]), entry(in_shape, i)), to_i64(tail[py::int_(i)]))));
  py::dict attrs;
  attrs["op"] = "pad";
  attrs["input"] = to_pystr(data.name);
  attrs["head"] = head;
  attrs["tail"] = tail;
  attrs["value"] = value;
  attrs["datatype"] = self.datatype_of(*out.tensor);
  attrs["output_shape"] = out_shape;
  add_output_node(self, out, attrs, {data.name});
  report_constant(self, op, data.record);
}

void import_PAD_family(TFLiteImporter &self, const tflite::Operator &op) {
  // PAD and PADV2 are one kernel in TensorFlow Lite: a third input, when
  // listed, holds the fill value; without it the fill is 0.
  const bool v2 = has_input(self, op, 2);
  Output out = output0(self, op);
  Input data = input(self, op, 0);
  auto [head, tail] = pad_amounts(self, op, out, data, input(self, op, 1));
  py::object value = py::int_(0);
  if (v2) {
    Input values = input(self, op, 2);
    py::object flat = constant_input(self, values, "constant_values").attr("reshape")(-1);
    if (py::len(flat) == 0)
      raise_index_error(self.operator_context() + ": its constant_values input " + quoted_name(values.name) + " holds no value");
    // A plain Python number, which the pad layer writer takes.
    value = flat[py::int_(0)].attr("item")();
    value = real_fill_value(self, op, *out.tensor, value);
  }
  add_pad_node(self, op, out, data, head, tail, value);
}

// MIRROR_PAD: the input mirrored at its edges, without the edge cell
// (REFLECT) or with it (SYMMETRIC), built of slices and concatenations as
// every importer builds them (kestrava/pad_modes.hpp). Those pass the
// input's codes on as they stand, on the output's grid.
void import_MIRROR_PAD(TFLiteImporter &self, const tflite::Operator &op) {
  Output out = output0(self, op);
  Input data = input(self, op, 0);
  auto [head, tail] = pad_amounts(self, op, out, data, input(self, op, 1));
  const bool symmetric = options<tflite::MirrorPadOptions>(op).mode() == tflite::MirrorPadMode::SYMMETRIC;
  py::dict extra;
  extra["datatype"] = self.datatype_of(*out.tensor);
  self.copy_quantisation(*out.tensor, extra);
  if (pad_modes::build(self.graph(), out.name, data.name, to_vector(data.record["output_shape"]), to_vector(head),
                       to_vector(tail), symmetric ? pad_modes::Mode::symmetric : pad_modes::Mode::reflect, extra,
                       self.model_size,
                       [&](const std::string &why) { raise_value_error(self.operator_context() + ", node " +
                                                                       cut_name(out.name) + ": " + why); })) {
    self.set_tensor_node(out.index, out.name);
    report_constant(self, op, data.record);
    return;
  }
  add_pad_node(self, op, out, data, head, tail, py::int_(0));
}

void import_PAD(TFLiteImporter &self, const tflite::Operator &op) { import_PAD_family(self, op); }
void import_PADV2(TFLiteImporter &self, const tflite::Operator &op) { import_PAD_family(self, op); }

}  // namespace

// SPACE_TO_BATCH_ND converts only as the head of a dilated convolution, which
// its BATCH_TO_SPACE_ND closes (and removes): one left in the graph stands
// for a batched tensor that would be taken for the unbatched one, and every
// shape after it would be wrong.
void TFLiteImporter::check_dilated_convolutions() {
  const OpGraph &g = graph();
  for (const std::string &name : space_to_batch_nodes) {
    let_signals_in();
    if (!g.has_node(name)) continue;
    for (const std::string &reader : g.successors(name))
      if (records::key_is(g.record(reader), "op", "conv"))
        raise_value_error("SPACE_TO_BATCH_ND node " + cut_name(name) + " feeds convolution " + cut_name(reader) +
                          ", but no BATCH_TO_SPACE_ND follows it: it is converted only as part of a dilated "
                          "convolution (SPACE_TO_BATCH_ND, CONV_2D or DEPTHWISE_CONV_2D, BATCH_TO_SPACE_ND)");
    raise_value_error("SPACE_TO_BATCH_ND node " + cut_name(name) +
                      " is not followed by a convolution: it is converted only as part of a dilated convolution "
                      "(SPACE_TO_BATCH_ND, CONV_2D or DEPTHWISE_CONV_2D, BATCH_TO_SPACE_ND)");
  }
}

namespace {

using BO = tflite::BuiltinOptions;
using TT = tflite::TensorType;
// The kernels of 8- and 16-bit data read every such tensor through its
// scale; those of int16 data take the zero point 0 only.
const Scales kScaledInt16Zero = {.read = kScaledTypes, .int16_zero = true};

// A convolution without a bias (not listed, or omitted) adds none: it
// converts with no bias, as earlier TensorFlow Lite kernels computed it (the
// current ones refuse such a model).
const HandlerFamily conv_pool_family{
    {.name = "CONV_2D", .fn = HANDLER(import_CONV_2D),
     .reads = {.min_in = 2, .max_in = 3, .omittable = omit(2), .options = BO::Conv2DOptions,
               .fields = {"padding", "stride_w", "stride_h", "fused_activation_function", "dilation_w_factor",
                          "dilation_h_factor", "quantized_bias_type"},
               .also = check_conv_2d_fields,
               .filter = {.data = 0, .filter = 1, .channels = 0, .bias = 2},
               .scales = kScaledInt16Zero},
     .versions = up_to(8),
     .refuses = "a filter that is not 4-D; int32 data; a filter quantised per channel along another axis than the "
                "output channels, an int8 filter with zero points other than 0, a uint8 filter under int8 or float "
                "data; a bias that is not one value per output channel, or of another element type than the kernel "
                "takes (float32 under float data, int32 under 8-bit data, int32 or int64 under int16 data); under "
                "uint8 data, an integer bias whose scale is more than 2% away from input scale x filter scale; a "
                "`quantized_bias_type` other than the bias's own type; strides or dilation factors above 32767, "
                "dilation factors below 1; SAME padding of more than 32767 cells in front"},
    {.name = "DEPTHWISE_CONV_2D", .fn = HANDLER(import_DEPTHWISE_CONV_2D),
     .reads = {.min_in = 2, .max_in = 3, .omittable = omit(2), .options = BO::DepthwiseConv2DOptions,
               .fields = {"padding", "stride_w", "stride_h", "depth_multiplier", "fused_activation_function",
                          "dilation_w_factor", "dilation_h_factor"},
               .also = check_depthwise_conv_2d_fields,
               .filter = {.data = 0, .filter = 1, .channels = 3, .bias = 2},
               .scales = kScaledInt16Zero},
     .versions = up_to(7),
     .refuses = "a filter that is not 4-D; int32 data; a filter quantised per channel along another axis than the "
                "output channels, an int8 filter with zero points other than 0, a uint8 filter under int8 or float "
                "data; a bias that is not one value per output channel, or of another element type than the kernel "
                "takes (float32 under float data, int32 under 8-bit data, int64 under int16 data); under uint8 data, "
                "an integer bias whose scale is more than 2% away from input scale x filter scale; strides or "
                "dilation factors above 32767, dilation factors below 1; SAME padding of more than 32767 cells in "
                "front; a depth multiplier of 0"},
    {.name = "TRANSPOSE_CONV", .fn = HANDLER(import_TRANSPOSE_CONV),
     .reads = {.min_in = 3, .max_in = 4, .omittable = omit(3), .options = BO::TransposeConvOptions,
               .fields = {"padding", "stride_w", "stride_h", "fused_activation_function", "quantized_bias_type"},
               .also = check_transpose_conv_fields,
               .filter = {.data = 2, .filter = 1, .channels = 0, .bias = 3},
               .scales = kScaledInt16Zero},
     .versions = up_to(5),
     .refuses = "a filter that is not 4-D; int32 data; a filter quantised per channel along another axis than the "
                "output channels, an int8 filter with zero points other than 0, a uint8 filter under int8 or float "
                "data; a bias that is not one value per output channel, or of another element type than the kernel "
                "takes (float32 under float data, int32 under 8-bit data, int32 or int64 under int16 data); under "
                "uint8 data, an integer bias whose scale is more than 2% away from input scale x filter scale; a "
                "`quantized_bias_type` other than the bias's own type; strides above 32767; SAME padding of more "
                "than 32767 cells in front; an output shape that does not map back onto the input, or that is "
                "computed at run time"},
    // asymmetric_quantize_inputs says how a hybrid kernel (float data, 8-bit
    // weights) rounds its input to 8 bits on the fly; the linear layer
    // computes the product of the real values either way.
    {.name = "FULLY_CONNECTED", .fn = HANDLER(import_FULLY_CONNECTED),
     .reads = {.min_in = 2, .max_in = 3, .omittable = omit(2), .options = BO::FullyConnectedOptions,
               .fields = {"fused_activation_function", "weights_format", "keep_num_dims", "asymmetric_quantize_inputs",
                          "quantized_bias_type"},
               .also = check_fully_connected_fields,
               .filter = {.data = 0, .filter = 1, .channels = 0, .zero_points_per_tensor = true, .bias = 2},
               .scales = kScaledInt16Zero},
     .versions = up_to(17),
     .refuses = "weights, bias or input that do not fit; a filter quantised per channel along another axis than the "
                "output channels, an int8 filter with zero points other than 0 under float data or with several "
                "scales, a uint8 filter under float data; a bias of another element type than the kernel takes "
                "(float32 under float data, int32 under 8-bit data, int32 or int64 under int16 data); under uint8 "
                "data or with one filter scale, an integer bias whose scale is more than 2% away from input scale x "
                "filter scale; a `quantized_bias_type` other than the bias's own type; an output of another element "
                "type than its data's (uint8 data may also give int16); a fused TANH or SIGN_BIT, which its kernel "
                "refuses"},
    {.name = "AVERAGE_POOL_2D", .fn = HANDLER(import_AVERAGE_POOL_2D),
     .reads = {.options = BO::Pool2DOptions,
               .fields = {"padding", "stride_w", "stride_h", "filter_width", "filter_height",
                          "fused_activation_function"},
               .data_input = 0, .data_types = {TT::UINT8, TT::INT8, TT::INT16}, .codes = codes_of({0})},
     .versions = up_to(3),
     .refuses = "SAME padding of more than 32767 cells in front"},
    {.name = "MAX_POOL_2D", .fn = HANDLER(import_MAX_POOL_2D),
     .reads = {.options = BO::Pool2DOptions,
               .fields = {"padding", "stride_w", "stride_h", "filter_width", "filter_height",
                          "fused_activation_function"},
               .data_input = 0, .data_types = {TT::UINT8, TT::INT8, TT::INT16}, .codes = codes_of({0})},
     .versions = up_to(3),
     .refuses = "SAME padding of more than 32767 cells in front"},
    {.name = "PAD", .fn = HANDLER(import_PAD),
     .reads = {.min_in = 2, .max_in = 3, .omittable = omit(2), .options = BO::PadOptions, .data_input = 0,
               .codes = codes_of({0, 2})},
     .versions = up_to(6),
     .refuses = "a fill value of another element type than the data"},
    {.name = "PADV2", .fn = HANDLER(import_PADV2),
     .reads = {.min_in = 2, .max_in = 3, .omittable = omit(2), .options = BO::PadV2Options, .data_input = 0,
               .codes = codes_of({0, 2})},
     .versions = up_to(6),
     .refuses = "a fill value of another element type than the data"},
    // MIRROR_PAD passes its input's codes on as they stand (slices and
    // concatenations of them).
    {.name = "MIRROR_PAD", .fn = HANDLER(import_MIRROR_PAD),
     .reads = {.min_in = 2, .max_in = 2, .options = BO::MirrorPadOptions, .fields = {"mode"}, .data_input = 0,
               .codes = codes_of({0}), .params = {{1, kInt32Or64}}},
     .versions = up_to(3),
     .refuses = "mirroring as many cells as the axis holds or more (REFLECT), or more than it holds (SYMMETRIC)"},
    {.name = "SPACE_TO_BATCH_ND", .fn = HANDLER(import_SPACE_TO_BATCH_ND),
     .reads = {.min_in = 3, .max_in = 3, .options = BO::SpaceToBatchNDOptions, .data_input = 0,
               .codes = codes_of({0}), .params = {{1, kInt32}, {2, kInt32}}},
     .versions = up_to(4),
     .refuses = "anywhere but around a CONV_2D or DEPTHWISE_CONV_2D of stride 1 as TensorFlow writes a dilated "
                "convolution (SPACE_TO_BATCH_ND, the convolution, BATCH_TO_SPACE_ND of the same block), or where "
                "the batched tensor between them is read elsewhere or is an output: no bxn layer moves data "
                "between the batch and the image"},
    {.name = "BATCH_TO_SPACE_ND", .fn = HANDLER(import_BATCH_TO_SPACE_ND),
     .reads = {.min_in = 3, .max_in = 3, .options = BO::BatchToSpaceNDOptions, .data_input = 0,
               .codes = codes_of({0}), .params = {{1, kInt32}, {2, kInt32}}},
     .versions = up_to(4),
     .refuses = "anywhere but around a CONV_2D or DEPTHWISE_CONV_2D of stride 1 as TensorFlow writes a dilated "
                "convolution (SPACE_TO_BATCH_ND, the convolution, BATCH_TO_SPACE_ND of the same block), or where "
                "the batched tensor between them is read elsewhere or is an output: no bxn layer moves data "
                "between the batch and the image"},
};

}  // namespace

}  // namespace kestrava::wenlor
