// Convolution, transposed convolution, pooling and pad handlers. Nodes stay in
// ONNX's NCHW order here ([H, W] lists for the spatial parameters); the
// clean-up passes convert them to NHWC and widen the lists.
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "family_steps.hpp"
#include "kestrava/checked_int.hpp"
#include "kestrava/dilation.hpp"
#include "kestrava/fold_limit.hpp"
#include "kestrava/pad_modes.hpp"
#include "kestrava/window.hpp"

namespace kestrava::pilvane {

namespace {

using namespace fam;

// ---- one- and two-dimensional windows -----------------------------------------
//
// A window over a 3-D input [N, C, L] (torch's Conv1d, MaxPool1d ...) is the
// 2-D window of unit height over [N, C, 1, L]: its attributes take a unit
// first entry (a window and a stride of 1, no padding), its filter [M, C, k]
// is [M, C, 1, k], and the node is built as the 2-D one between a reshape
// of its input to unit height and a reshape of its result back.

// The number of spatial dimensions of a window's input: 1 or 2 (a 3-D or
// 4-D input); refused otherwise.
size_t spatial_rank(const Node &node, const Input &x, const char *what) {
  const size_t r = shape_of(x.record).size();
  if (r != 3 && r != 4)
    node.fail(std::string("takes a 3-D or 4-D input (only 1-D and 2-D ") + what + " are supported); input " +
              quoted_name(x.name) + " has " + std::to_string(r) + " dimensions");
  return r - 2;
}

// A shape of `spatial` spatial dimensions as the 2-D window takes it.
std::vector<int64_t> unit_height(std::vector<int64_t> shape, size_t spatial) {
  if (spatial == 1) shape.insert(shape.end() - 1, 1);
  return shape;
}

// An attribute of one entry per spatial dimension (twice as many for pads),
// or `fallback` (2-D); a 1-D window's entries become the width's, the
// height's taking `unit`.
std::vector<int64_t> window_ints(const Node &node, const char *name, const std::vector<int64_t> &fallback,
                                 size_t spatial, int64_t unit) {
  const size_t per = fallback.size() / 2;  // entries per spatial dimension
  std::optional<std::vector<int64_t>> v = node.attr_ints(name);
  if (!v) return fallback;
  if (v->size() != per * spatial)
    node.fail(std::string("attribute '") + name + "' has " + std::to_string(v->size()) + " entries for " +
              (spatial == 1 ? "the input's one spatial dimension" : "the input's two spatial dimensions") +
              (per == 2 ? " (one before and one after each)" : ""));
  if (spatial == 2) return *v;
  if (per == 1) return {unit, (*v)[0]};
  return {unit, (*v)[0], unit, (*v)[1]};
}

// Padding of one spatial axis: before and after the data.
struct Pads {
  int64_t head[2] = {0, 0};
  int64_t tail[2] = {0, 0};
};

// The window's "pads", none negative (ONNX's shape inference refuses a
// negative one, and no window crops).
Pads explicit_pads(const Node &node, size_t spatial) {
  std::vector<int64_t> p = window_ints(node, "pads", {0, 0, 0, 0}, spatial, 0);
  Pads out;
  for (int a = 0; a < 2; ++a) {
    out.head[a] = p[a];
    out.tail[a] = p[2 + a];
    if (std::string fault = window::pads_fault(p[a], p[2 + a]); !fault.empty()) node.fail(fault);
  }
  return out;
}

// _core's window arithmetic for the node: a size beyond 64 bits is refused
// naming it.
template <class F>
auto windowed(const Node &node, F &&f) -> decltype(f()) {
  try {
    return f();
  } catch (const SizeOverflow &) {
    node.fail("its window's sizes overflow 64-bit arithmetic");
  }
}

// Codes (an integer tensor's values) keep their quantisation where a node
// moves them.
void keep_codes_quantisation(const py::dict &from, py::dict to) {
  const std::string kind = py::str(numpy().attr("dtype")(from["datatype"]).attr("kind")).cast<std::string>();
  if (kind == "i" || kind == "u") copy_quantisation(from, to);
}

// The input of a 1-D window reshaped to unit height, under the window's
// name with `tag`: a constant's value is reshaped here; codes keep their
// quantisation. Gives its name and record.
Input to_unit_height(const Node &node, const Input &x, const char *tag) {
  const std::vector<int64_t> shape = unit_height(shape_of(x.record), 1);
  py::dict attrs = new_record("reshape", x.record["datatype"], py::str("none"), int_list(shape));
  attrs["input"] = pystr(x.name);
  const std::string name = fresh_name(node.self, node.name() + tag);
  py::dict record = node.add(name, attrs, {x.name});
  keep_codes_quantisation(x.record, record);
  if (has_value(x.record)) record["np_tensor"] = x.record["np_tensor"].attr("reshape")(int_list(shape));
  return {name, record};
}

// Adds the 2-D window `attrs`, and for a 1-D window the reshape of its
// result back to [N, C, L]: the window is then a node of its own, the node's
// own name the reshape's. Gives the window's name and record.
Input add_window(const Node &node, size_t spatial, const py::dict &attrs, std::initializer_list<std::string> from) {
  if (spatial == 2) return {node.name(), node.add(attrs, from)};
  const std::string window = fresh_name(node.self, node.name() + "_qx_2d");
  py::dict record = node.add(window, attrs, from);
  std::vector<int64_t> out = shape_of(record);
  out.erase(out.end() - 2);
  py::dict back = new_record("reshape", record["datatype"], py::str("none"), int_list(out));
  back["input"] = pystr(window);
  node.add(back, {window});
  return {window, record};
}

void require_positive(const Node &node, const std::vector<int64_t> &v, const char *what) {
  for (int64_t s : v)
    if (s <= 0) node.fail(std::string(what) + " must be positive, got " + std::to_string(s));
}

// SAME_UPPER / SAME_LOWER of the forward window: ceil(in / stride) outputs,
// the odd unit of padding after the data (UPPER) or before it (LOWER).
void same_pads(const Node &node, const std::string &mode, int64_t in, int64_t extent, int64_t stride, int64_t &head,
               int64_t &tail) {
  if (in < 0) node.fail("auto_pad " + mode + " needs known spatial sizes");
  const int64_t t = windowed(node, [&] {
    return window::reach<Checked>(window::same_count<Checked>(in, stride), in, extent, stride);
  });
  // A stride longer than the window leaves cells out, and the padding ONNX
  // Runtime derives is then negative: shared out as above, its head starts
  // the first window inside the data, which no bxn window does (it
  // refuses the node where it knows the sizes, and crops where it learns
  // them at run time). A negative tail only leaves the last cells unread.
  const int64_t ort_head = mode == "SAME_UPPER" ? t / 2 : (t + 1) / 2;
  if (ort_head < 0)
    node.fail("auto_pad " + mode + " with a window of " + std::to_string(extent) + " and stride " +
              std::to_string(stride) + " over " + std::to_string(in) + " cells gives the negative padding " +
              std::to_string(t) + ", which starts the first window inside the data: no bxn window does");
  const window::Axis a = windowed(node, [&] {
    return window::same<Checked>(in, extent, stride, mode == "SAME_UPPER" ? window::Odd::after : window::Odd::before);
  });
  head = a.before;
  tail = a.after;
}

// Resolves auto_pad onto explicit pads for a forward window; returns false
// when the mode is NOTSET (the "pads" attribute stands).
void resolve_auto_pad(const Node &node, const std::vector<int64_t> &in, const int64_t extent[2],
                      const std::vector<int64_t> &stride, Pads &pads) {
  std::string mode = node.attr_string("auto_pad", "NOTSET");
  if (mode == "SAME_UPPER" || mode == "SAME_LOWER") {
    for (int a = 0; a < 2; ++a) same_pads(node, mode, in[2 + a], extent[a], stride[a], pads.head[a], pads.tail[a]);
  } else if (mode == "VALID") {
    pads = Pads();
  } else if (mode != "NOTSET") {
    node.fail("auto_pad " + quoted_text(mode) + " is not an ONNX padding mode");
  }
}

// Output size of a forward window on one axis: floor, or ceil as ONNX's
// ceil_mode takes it (the last window must start inside the input or its
// leading padding). Under ceil_mode a window larger than the padded input
// by less than its stride gives one output (ONNX's formula), the one window
// clipped to the input (ONNX Runtime and torch). Unknown input sizes stay
// unknown.
int64_t window_out(const Node &node, int64_t in, int64_t head, int64_t tail, int64_t extent, int64_t stride,
                   bool ceil_mode) {
  const int64_t o = windowed(node, [&] { return window::count<Checked>(in, head, tail, extent, stride, ceil_mode); });
  if (o == 0) {
    const int64_t padded = windowed(node, [&] { return window::padded<Checked>(in, head, tail); });
    node.fail("the window (" + std::to_string(extent) + ") is larger than the padded input (" +
              std::to_string(padded) + ")" +
              (ceil_mode ? " by " + std::to_string(extent - padded) + ", not less than its stride (" +
                               std::to_string(stride) + "): no window starts in it"
                         : std::string()));
  }
  return o;
}

py::list hw(int64_t h, int64_t w) { return int_list({h, w}); }

// ---------------------------------------------------------------------------
// Conv and ConvTranspose

void import_conv_common(ONNXImporter &self, const onnx_pb::NodeProto &proto, bool transposed) {
  Node node(self, proto);
  Input x = node.input(0);
  Input w = node.input(1);
  const size_t spatial = spatial_rank(node, x, "convolutions");
  const std::vector<int64_t> in = unit_height(shape_of(x.record), spatial);
  const std::vector<int64_t> w_shape = shape_of(w.record);
  if (w_shape.size() != spatial + 2)
    node.fail("takes a " + std::to_string(spatial + 2) + "-D filter for its " + std::to_string(spatial + 2) +
              "-D input; filter " + quoted_name(w.name) + " has " + std::to_string(w_shape.size()) + " dimensions");
  const std::vector<int64_t> f = unit_height(w_shape, spatial);
  std::vector<int64_t> dilation = window_ints(node, "dilations", {1, 1}, spatial, 1);
  std::vector<int64_t> stride = window_ints(node, "strides", {1, 1}, spatial, 1);
  require_positive(node, dilation, "dilations");
  require_positive(node, stride, "strides");
  const int64_t groups = node.attr_int("group", 1);
  // Conv's filter is [M, C / group, ...], ConvTranspose's [C, M / group, ...].
  if (std::string fault = window::groups_fault(groups, in[1], transposed ? -1 : f[0]); !fault.empty())
    node.fail(fault);
  for (int a = 0; a < 2; ++a)
    if (f[2 + a] <= 0) node.fail("the filter's kernel sizes must be known and positive");
  // kernel_shape, where given, repeats the filter's sizes.
  const std::vector<int64_t> kernel_sizes(w_shape.begin() + 2, w_shape.end());
  if (auto kernel = node.attr_ints("kernel_shape"); kernel && *kernel != kernel_sizes)
    node.fail("its kernel_shape " + shape_text(*kernel) + " is not the filter's " + shape_text(kernel_sizes));
  int64_t extent[2];
  for (int a = 0; a < 2; ++a)
    extent[a] = windowed(node, [&] { return window::extent<Checked>(f[2 + a], dilation[a]); });
  Pads pads = explicit_pads(node, spatial);

  int64_t out[2];
  int64_t channels;
  if (!transposed) {
    resolve_auto_pad(node, in, extent, stride, pads);
    if (in[1] >= 0 && f[1] >= 0 && mul(node, f[1], groups) != in[1])
      node.fail("the filter takes " + std::to_string(f[1]) + " channels per group in " + std::to_string(groups) +
                " groups, but the input has " + std::to_string(in[1]));
    for (int a = 0; a < 2; ++a)
      out[a] = window_out(node, in[2 + a], pads.head[a], pads.tail[a], extent[a], stride[a], false);
    channels = f[0];
  } else {
    if (in[1] >= 0 && f[0] >= 0 && f[0] != in[1])
      node.fail("the filter takes " + std::to_string(f[0]) + " input channels, but the input has " +
                std::to_string(in[1]));
    std::vector<int64_t> out_pad = window_ints(node, "output_padding", {0, 0}, spatial, 0);
    std::optional<std::vector<int64_t>> out_shape = node.attr_ints("output_shape");
    std::string mode = node.attr_string("auto_pad", "NOTSET");
    if (mode != "NOTSET" && mode != "SAME_UPPER" && mode != "SAME_LOWER" && mode != "VALID")
      node.fail("auto_pad " + quoted_text(mode) + " is not an ONNX padding mode");
    if (out_shape && out_shape->size() < spatial)
      node.fail(spatial == 1 ? "output_shape needs the spatial size" : "output_shape needs the two spatial sizes");
    // A 1-D window's output_shape gives its width.
    if (out_shape && spatial == 1) out_shape->insert(out_shape->end() - 1, 1);
    for (int a = 0; a < 2; ++a) {
      if (std::string fault = window::output_padding_fault(out_pad[a], stride[a], dilation[a]); !fault.empty())
        node.fail(fault);
      if (in[2 + a] < 0) node.fail("transposed convolutions need known spatial input sizes");
      // The full result of the transposed window, before any padding is removed.
      const int64_t full =
          windowed(node, [&] { return window::transposed_full<Checked>(in[2 + a], extent[a], stride[a], out_pad[a]); });
      int64_t target = -1;
      if (out_shape) target = (*out_shape)[out_shape->size() - 2 + a];
      else if (mode == "SAME_UPPER" || mode == "SAME_LOWER") target = mul(node, in[2 + a], stride[a]);
      if (target >= 0) {
        // Padding that gives the requested size: the odd unit at the end for
        // SAME_UPPER, at the start otherwise (ONNX's rule for output_shape).
        const int64_t total = sub(node, full, target);
        if (total < 0) node.fail("the requested output size " + std::to_string(target) + " exceeds the full result " +
                                 std::to_string(full));
        pads.head[a] = mode == "SAME_UPPER" ? total / 2 : total - total / 2;
        pads.tail[a] = total - pads.head[a];
      } else if (mode == "VALID") {
        pads.head[a] = pads.tail[a] = 0;
      }
      out[a] = sub(node, sub(node, full, pads.head[a]), pads.tail[a]);
      if (out[a] <= 0) node.fail("the padding removes the whole output");
      // The layer records what is cut from the full result: output padding
      // is taken back from the cut at the end.
      pads.tail[a] = sub(node, pads.tail[a], out_pad[a]);
    }
    channels = f[1] < 0 ? -1 : mul(node, f[1], groups);
  }
  for (int a = 0; a < 2; ++a)
    if (out[a] == 0) node.fail("the output would be empty");

  std::optional<Input> b = node.optional_input(2);  // refused naming it when it has no node
  if (b) {
    const std::vector<int64_t> bs = shape_of(b->record);
    if (bs.size() != 1 || (channels >= 0 && bs[0] >= 0 && bs[0] != channels))
      node.fail("its bias input " + quoted_name(b->name) + " has the shape " + shape_text(bs) +
                ", not one value per output channel [" + std::to_string(channels) + "]");
  }
  Input source = x, filter = w;
  if (spatial == 1) {
    source = to_unit_height(node, x, "_qx_2d_input");
    filter = to_unit_height(node, w, "_qx_2d_filter");
  }
  // A dilation the layer does not apply is spread into the filter.
  std::vector<int64_t> written_dilation = dilation;
  if (!dilation::layer_applies(transposed ? "transpose_conv" : "conv") && (dilation[0] != 1 || dilation[1] != 1)) {
    if (!has_value(filter.record))
      node.fail("its filter " + quoted_name(w.name) + " is not a constant; a dilated transposed convolution takes a constant " +
                "filter, whose taps the converter spreads by the dilation");
    const std::vector<std::pair<int, int64_t>> axes = {{2, dilation[0]}, {3, dilation[1]}};
    std::vector<int64_t> spread;
    try {
      spread = dilation::spread_shape(shape_of(filter.record), axes);
    } catch (const SizeOverflow &) {
      node.fail("its filter spread by the dilation has sizes beyond 64 bits");
    }
    check_fold_size(node, spread, filter.record["datatype"], "its filter spread by the dilation");
    const std::string spread_name = fresh_name(self, w.name + "_dilated");
    add_constant(node, spread_name, dilation::spread_filter(filter.record["np_tensor"], axes),
                 filter.record["datatype"]);
    filter = Input{spread_name, self.graph().record(spread_name)};
    written_dilation = {1, 1};
  }
  py::dict attrs;
  attrs["op"] = transposed ? "transpose_conv" : "conv";
  attrs["input"] = pystr(source.name);
  attrs["filter"] = pystr(filter.name);
  attrs["dilation"] = int_list(written_dilation);
  attrs["stride"] = int_list(stride);
  attrs["head"] = hw(pads.head[0], pads.head[1]);
  attrs["tail"] = hw(pads.tail[0], pads.tail[1]);
  attrs["groups"] = groups;
  attrs["datatype"] = x.record["datatype"];
  attrs["format"] = "nchw";
  attrs["output_shape"] = int_list({in[0], channels, out[0], out[1]});
  Input window = add_window(node, spatial, attrs, {source.name, filter.name});
  if (b) {
    window.record["bias"] = pystr(b->name);
    add_edge(self, b->name, window.name);
  }
}

void import_Conv(ONNXImporter &self, const onnx_pb::NodeProto &n) { import_conv_common(self, n, false); }
void import_ConvTranspose(ONNXImporter &self, const onnx_pb::NodeProto &n) { import_conv_common(self, n, true); }

// ---------------------------------------------------------------------------
// AveragePool, MaxPool, GlobalAveragePool

py::dict pool_record(const char *op, const Input &x, py::list size, py::list stride, py::list head, py::list tail,
                     py::list out_shape) {
  py::dict attrs;
  attrs["op"] = op;
  attrs["input"] = pystr(x.name);
  attrs["size"] = size;
  attrs["stride"] = stride;
  attrs["head"] = head;
  attrs["tail"] = tail;
  attrs["datatype"] = x.record["datatype"];
  attrs["format"] = nchw_format(x);
  attrs["output_shape"] = out_shape;
  return attrs;
}

void import_pool(ONNXImporter &self, const onnx_pb::NodeProto &proto, const char *op, bool average) {
  Node node(self, proto);
  Input x = node.input(0);
  const size_t spatial = spatial_rank(node, x, "poolings");
  const std::vector<int64_t> in = unit_height(shape_of(x.record), spatial);
  if (!node.has_attribute("kernel_shape")) node.fail("attribute 'kernel_shape' is missing");
  std::vector<int64_t> size = window_ints(node, "kernel_shape", {1, 1}, spatial, 1);
  require_positive(node, size, "kernel_shape");
  std::vector<int64_t> stride = window_ints(node, "strides", {1, 1}, spatial, 1);
  require_positive(node, stride, "strides");
  std::vector<int64_t> dilation = window_ints(node, "dilations", {1, 1}, spatial, 1);
  if (dilation[0] != 1 || dilation[1] != 1) node.fail("dilated pooling windows are not supported");
  const bool ceil_mode = node.attr_flag("ceil_mode", false);
  const bool include_pad = average && node.attr_flag("count_include_pad", false);
  // ONNX Runtime's QLinearAveragePool divides by the whole window when it
  // counts padding, the ceil_mode extension too (its float AveragePool does
  // not): that extension becomes padding that counts.
  const bool counts_extension = include_pad && node.op_type() == "QLinearAveragePool";

  Pads pads = explicit_pads(node, spatial);
  const int64_t extent[2] = {size[0], size[1]};
  resolve_auto_pad(node, in, extent, stride, pads);

  // The layer computes floor-sized outputs over its padded input: ceil_mode
  // is expressed as extra padding after the data, which takes no part in a
  // window, as ONNX's ceil_mode windows leave it out. A window that reaches
  // past the padded input on its own (the one window of ceil_mode over a
  // smaller input) is clipped to it instead.
  std::vector<int64_t> out_shape = in;
  int64_t extra[2] = {0, 0};
  for (int a = 0; a < 2; ++a) {
    int64_t o = window_out(node, in[2 + a], pads.head[a], pads.tail[a], extent[a], stride[a], ceil_mode);
    out_shape[2 + a] = o;
    if (o < 0) continue;
    const int64_t clipped = windowed(node, [&] {
      return window::clipped_extent<Checked>(in[2 + a], pads.head[a], pads.tail[a], extent[a]);
    });
    if (clipped < extent[a] && !counts_extension) {
      size[a] = clipped;
      continue;
    }
    const int64_t reach = windowed(node, [&] { return window::reach<Checked>(o, in[2 + a], extent[a], stride[a]); });
    const int64_t needed = sub(node, reach, pads.head[a]);
    if (needed > pads.tail[a]) extra[a] = sub(node, needed, pads.tail[a]);
    // Padding after the data beyond the last window (pads of the kernel or
    // more, where ceil_mode leaves out a window that would start in them)
    // is not written: over it the layer would compute that window too.
    pads.tail[a] = std::min(pads.tail[a], std::max<int64_t>(needed, 0));
  }

  // A window wholly in the padding pools no cell where the padding does not
  // count (a maximum, an average that leaves it out): the core's window rule
  // (ONNX Runtime refuses such pads too).
  if (!include_pad)
    for (int a = 0; a < 2; ++a) {
      const std::string fault = windowed(node, [&] {
        return window::empty_window_fault<Checked>(a == 0 ? "height" : "width", in[2 + a], pads.head[a],
                                                   pads.tail[a], extent[a], stride[a], out_shape[2 + a]);
      });
      if (!fault.empty()) node.fail(fault);
    }

  if (counts_extension)
    for (int a = 0; a < 2; ++a) {
      pads.tail[a] = add(node, pads.tail[a], extra[a]);
      extra[a] = 0;
    }
  if (spatial == 1) x = to_unit_height(node, x, "_qx_2d_input");
  std::string source = x.name;
  py::dict src_record = x.record;
  if (include_pad && (pads.head[0] || pads.head[1] || pads.tail[0] || pads.tail[1])) {
    // Padding that counts in the average: zeros added by a pad node of their
    // own, so that the pool's own padding (which never counts) is only the
    // ceil_mode extension.
    source = fresh_name(self, node.name() + "_qx_pad");
    std::vector<int64_t> padded = in;
    for (int a = 0; a < 2; ++a)
      if (in[2 + a] >= 0) padded[2 + a] = add(node, add(node, in[2 + a], pads.head[a]), pads.tail[a]);
    py::dict p = new_record("pad", x.record["datatype"], nchw_format(x), int_list(padded));
    p["input"] = pystr(x.name);
    p["head"] = int_list({0, 0, pads.head[0], pads.head[1]});
    p["tail"] = int_list({0, 0, pads.tail[0], pads.tail[1]});
    p["value"] = 0.0;
    src_record = node.add(source, p, {x.name});
    pads = Pads();
  }
  Input src{source, src_record};
  py::dict attrs = pool_record(op, src, int_list(size), int_list(stride), hw(pads.head[0], pads.head[1]),
                               hw(add(node, pads.tail[0], extra[0]), add(node, pads.tail[1], extra[1])),
                               int_list(out_shape));
  py::dict record = add_window(node, spatial, attrs, {source}).record;
  // A maximum passes codes on: the window of a 1-D one holds those of its
  // input (the result's are its node's: carry_codes).
  if (!average && spatial == 1) keep_codes_quantisation(x.record, record);
}

void import_AveragePool(ONNXImporter &self, const onnx_pb::NodeProto &n) { import_pool(self, n, "avg_pool", true); }
void import_MaxPool(ONNXImporter &self, const onnx_pb::NodeProto &n) {
  Node node(self, n);
  if (node.output_count() > 1 && !node.output(1).empty())
    node.fail("the indices output of MaxPool is not supported");
  import_pool(self, n, "max_pool", false);
}

// GlobalAveragePool, GlobalMaxPool: one window over the whole plane.
void import_global_pool(ONNXImporter &self, const onnx_pb::NodeProto &proto, const char *op) {
  Node node(self, proto);
  Input x = node.input(0);
  const size_t spatial = spatial_rank(node, x, "poolings");
  const std::vector<int64_t> in = unit_height(shape_of(x.record), spatial);
  if (in[2] <= 0 || in[3] <= 0) node.fail("global pooling needs known spatial sizes");
  std::vector<int64_t> out = in;
  out[2] = out[3] = 1;
  if (spatial == 1) x = to_unit_height(node, x, "_qx_2d_input");
  add_window(node, spatial, pool_record(op, x, hw(in[2], in[3]), hw(1, 1), hw(0, 0), hw(0, 0), int_list(out)),
             {x.name});
}

void import_GlobalAveragePool(ONNXImporter &self, const onnx_pb::NodeProto &n) { import_global_pool(self, n, "avg_pool"); }
void import_GlobalMaxPool(ONNXImporter &self, const onnx_pb::NodeProto &n) { import_global_pool(self, n, "max_pool"); }

// ---------------------------------------------------------------------------
// Pad (constant mode)

// A pad layer's fill value is the real number the padded cells stand for.
// The fill of a quantised integer tensor (a Pad between QuantizeLinear and a
// QLinear operator) is a stored code on that tensor's grid, 0 when the Pad
// gives none: it is turned into its real value, (code - zero point) * scale.
py::object real_fill_value(const Node &node, const py::dict &input, const py::object &dtype, const py::object &code) {
  if (dtype.is_none() || !PyLong_Check(code.ptr())) return code;
  const std::string kind = py::str(steps::numpy().attr("dtype")(dtype).attr("kind")).cast<std::string>();
  if ((kind != "i" && kind != "u") || !input.contains("quant_scale") || !input.contains("zero_point")) return code;
  py::object scale = steps::numpy().attr("ravel")(input["quant_scale"]);
  py::object zero = steps::numpy().attr("ravel")(input["zero_point"]);
  if (py::len(scale) != 1 || py::len(zero) != 1)
    node.fail("pads a tensor quantised per channel with one fill value, which has no single real value");
  // In double: exact for every code and zero point of the integer types
  // quantised tensors use, and no 64-bit integer to overflow.
  const double s = py::float_(scale[py::int_(0)]).cast<double>();
  const double z = py::float_(zero[py::int_(0)]).cast<double>();
  const double c = py::float_(code).cast<double>();
  return py::float_(static_cast<double>(static_cast<float>((c - z) * s)));
}

// Pad (reflect, edge and wrap modes): slices and concatenations, as every
// importer builds them (kestrava/pad_modes.hpp).
bool pad_by_slices(ONNXImporter &self, const Node &node, const Input &x, const std::vector<int64_t> &in,
                   const std::vector<int64_t> &head, const std::vector<int64_t> &tail, pad_modes::Mode mode) {
  py::dict extra;
  extra["datatype"] = x.record["datatype"];
  extra["format"] = x.record["format"];
  return pad_modes::build(self.graph(), node.name(), x.name, in, head, tail, mode, extra, self.model_bytes,
                          [&](const std::string &why) { node.fail(why); });
}

// Before operator set 11 (kValueAttribute) the amounts and the fill value
// are attributes; from 11 on they are inputs.
template <bool kValueAttribute>
void import_Pad(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  std::vector<int64_t> in = shape_of(x.record);
  const int64_t r = static_cast<int64_t>(in.size());

  std::vector<int64_t> amounts(2 * r, 0);
  std::optional<std::vector<int64_t>> attr = node.attr_ints("pads");
  if (attr) amounts = *attr;
  else if (node.has_input(1)) amounts = const_ints(node, 1, "pads");

  // Operator set 18: the amounts name only the listed axes.
  if (node.has_input(3)) {
    std::vector<int64_t> axes = const_ints(node, 3, "axes");
    if (amounts.size() != 2 * axes.size())
      node.fail("has " + std::to_string(amounts.size()) + " pad amounts for " + std::to_string(axes.size()) + " axes");
    std::vector<int64_t> all(2 * r, 0);
    std::vector<bool> named(r, false);
    for (size_t k = 0; k < axes.size(); ++k) {
      int64_t a = normalize_axis(axes[k], r, node.describe());
      // (ONNX Runtime refuses an axis named twice; no amount of the two wins)
      if (named[a]) node.fail("its axes input " + quoted_name(node.input_name(3)) + " names axis " + std::to_string(a) + " twice");
      named[a] = true;
      all[a] = amounts[k];
      all[r + a] = amounts[axes.size() + k];
    }
    amounts = all;
  }
  if (static_cast<int64_t>(amounts.size()) != 2 * r)
    node.fail("has " + std::to_string(amounts.size()) + " pad amounts for " + std::to_string(r) +
              " dimensions (two per dimension expected)");

  std::vector<int64_t> head(amounts.begin(), amounts.begin() + r), tail(amounts.begin() + r, amounts.end());

  // The fill value takes no part in a reflection, an edge or a wrap. ONNX
  // defines "wrap" from operator set 19; torch writes it at set 18 too,
  // where ONNX Runtime computes it alike.
  std::string mode = node.attr_string("mode", "constant");
  static const std::unordered_map<std::string, pad_modes::Mode> kSliced = {
      {"reflect", pad_modes::Mode::reflect}, {"edge", pad_modes::Mode::edge}, {"wrap", pad_modes::Mode::wrap}};
  const auto sliced = kSliced.find(mode);
  if (mode != "constant" && sliced == kSliced.end())
    node.fail("pads in mode " + quoted_text(mode) + "; ONNX pads in mode 'constant', 'reflect', 'edge' or 'wrap'");
  if (mode == "wrap" && node.opset() < 18)
    node.fail("pads in mode 'wrap', which ONNX defines from operator set 19 (the model imports set " +
              std::to_string(node.opset()) + ")");
  if (mode != "constant" && pad_by_slices(self, node, x, in, head, tail, sliced->second)) return;

  // Here a reflection, an edge or a wrap pads nothing (or only crops): no
  // cell is filled, and a fill value computed at run time does not matter.
  py::object value = py::int_(0);
  if (mode != "constant") {
  } else if (node.has_input(2)) {
    Input v = node.input(2);
    // A fill value computed at run time is not known here: padding with 0
    // in its place would compute something else. One dequantised from a
    // constant (ONNX Runtime's static quantisation of a Pad) is known.
    py::object dequantised = dequantised_value(self.graph(), v.record);
    if (!has_value(v.record) && dequantised.is_none()) {
      node.fail("its fill value (input " + quoted_name(node.input_name(2)) +
                ") is computed at run time; the bxn pad layer pads with a value known when converting");
    } else {
      if (dequantised.is_none()) require_kind(node, v, "biuf", "constant_value input");
      py::object arr = dequantised.is_none() ? py::object(v.record["np_tensor"]) : dequantised;
      if (py::len(arr.attr("ravel")()) == 0) node.fail("the constant_value input holds no value");
      value = arr.attr("ravel")()[py::int_(0)].attr("item")();
      value = real_fill_value(node, x.record, arr.attr("dtype"), value);
    }
  } else if (kValueAttribute) {
    std::optional<double> v = node.attr_float("value");
    if (v && *v != 0.0) value = py::float_(*v);
  } else if (x.record.contains("datatype")) {
    value = real_fill_value(node, x.record, x.record["datatype"], value);
  }

  std::vector<int64_t> out(r);
  for (int64_t i = 0; i < r; ++i) {
    if (in[i] < 0) {
      if (head[i] || tail[i]) node.fail("pads a dimension whose size is not known");
      out[i] = in[i];
      continue;
    }
    out[i] = add(node, add(node, in[i], head[i]), tail[i]);
    if (out[i] < 0) node.fail("the pads crop dimension " + std::to_string(i) + " below zero");
  }
  py::dict attrs;
  attrs["op"] = "pad";
  attrs["input"] = pystr(x.name);
  attrs["head"] = int_list(head);
  attrs["tail"] = int_list(tail);
  attrs["value"] = value;
  attrs["datatype"] = x.record["datatype"];
  attrs["format"] = x.record["format"];
  attrs["output_shape"] = int_list(out);
  node.add(attrs, {x.name});
}

const HandlerFamily conv_pool_family{
    {.name = "Conv", .fn = HANDLER(import_Conv), .reads = {.inputs = 3, .attrs = kConvAttrs},
     .refuses = "other than 1 or 2 spatial dimensions; an `auto_pad` SAME window whose padding comes out "
                "negative; a filter known only at run time"},
    {.name = "ConvTranspose", .fn = HANDLER(import_ConvTranspose),
     .reads = {.inputs = 3, .attrs = joined(kConvAttrs, {ints_attr("output_padding"), ints_attr("output_shape")})},
     .refuses = "other than 1 or 2 spatial dimensions; an `auto_pad` SAME window whose padding comes out "
                "negative; a filter known only at run time; dilated, a filter that is not a constant"},
    {.name = "AveragePool", .fn = HANDLER(import_AveragePool),
     .reads = {.attrs = joined(kPoolAttrs, {int_attr("count_include_pad").from_set(7), ints_attr("dilations").from_set(19)})},
     .refuses = "other than 1 or 2 spatial dimensions; `dilations` other than 1; an `auto_pad` SAME window whose "
                "padding comes out negative; under `ceil_mode`, a window larger than its padded input by its stride "
                "or more"},
    // The indices output is not given, so its storage order does not matter.
    {.name = "MaxPool", .fn = HANDLER(import_MaxPool),
     .reads = {.attrs = joined(kPoolAttrs, {int_attr("storage_order").from_set(8), ints_attr("dilations").from_set(10)}),
               .passes_codes = 1},
     .refuses = "the indices output; other than 1 or 2 spatial dimensions; `dilations` other than 1; an `auto_pad` "
                "SAME window whose padding comes out negative; under `ceil_mode`, a window larger than its padded "
                "input by its stride or more"},
    {.name = "GlobalAveragePool", .fn = HANDLER(import_GlobalAveragePool)},
    {.name = "GlobalMaxPool", .fn = HANDLER(import_GlobalMaxPool)},
    {.name = "Pad", .fn = HANDLER(import_Pad<true>),
     .reads = {.attrs = {string_attr("mode"), ints_attr("pads").from_set(2), float_attr("value")}, .passes_codes = 1},
     .versions = {.before = 11},
     .refuses = "mode `reflect` padding as many cells as the cropped axis holds or more, or more cells in all "
                "than a model of its size may make slices of (65,536 under 4 MiB)"},
    {.name = "Pad", .fn = HANDLER(import_Pad<false>),
     .reads = {.inputs = 3, .attrs = {string_attr("mode")}, .passes_codes = 1}, .versions = {.since = 11, .before = 18},
     .refuses = "mode `reflect` padding as many cells as the cropped axis holds or more, or more cells in all "
                "than a model of its size may make slices of (65,536 under 4 MiB); a fill value computed at run "
                "time"},
    // From operator set 18 an axes input names the axes the amounts are for.
    {.name = "Pad", .fn = HANDLER(import_Pad<false>),
     .reads = {.inputs = 4, .attrs = {string_attr("mode")}, .passes_codes = 1}, .versions = {.since = 18},
     .refuses = "`axes` naming one axis twice; mode `reflect` padding as many cells as the cropped axis holds or "
                "more, or more cells in all than a model of its size may make slices of (65,536 under 4 MiB); a "
                "fill value computed at run time"},
};

}  // namespace

}  // namespace kestrava::pilvane
