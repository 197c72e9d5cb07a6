// Sliding-window handlers: conv and box, deconv, avg_pool and max_pool,
// sample, separable_conv and separable_deconv.
//
// Nodes are made in NNEF axis order (NCHW, filters OIHW); `head` and `tail`
// hold the spatial padding in NHWC positions [0, rows, columns, 0] from the
// start. The graph-wide rewrite turns shapes, pool sizes and strides and the
// filters into NHWC afterwards.
#include <tuple>

#include "kestrava/checked_int.hpp"
#include "kestrava/dilation.hpp"
#include "window_steps.hpp"

namespace kestrava::dulmark {

namespace {

using namespace steps;
using namespace window;

py::list nhwc_pads(int64_t rows, int64_t cols) { return int_list({0, rows, cols, 0}); }

// Entries 2.. of a per-dimension list: the spatial entries of a box's
// stride, dilation or padding, which NNEF gives for every input dimension.
py::list spatial_part(const py::object &values, size_t rank) {
  py::list out;
  if (static_cast<size_t>(py::len(values)) != rank) return copy_list(values);
  for (size_t i = 2; i < rank; ++i) out.append(values[py::int_(i)]);
  return out;
}

// The output sizes and padding of the two spatial axes of a 2-D window
// (dimensions 2 and 3 of an NCHW input); `kernel` holds the window's extents
// along them, `pad_offset` the index of the first spatial pair in `padding`.
struct Window2D {
  Axis rows, cols;
};
Window2D window_2d(const Dims &in, const Dims &kernel, const Dims &stride, const Dims &dilation,
                   const py::object &padding, size_t pad_offset) {
  Window2D w;
  Axis *axes[2] = {&w.rows, &w.cols};
  for (size_t k = 0; k < 2; ++k) {
    const int64_t extent = kestrava::window::extent<Checked>(kernel[k], dilation[k]);
    if (py::len(padding) == 0) {
      *axes[k] = auto_axis(in[2 + k], extent, stride[k]);
    } else {
      auto [before, after] = pad_pair(padding, pad_offset + k);
      *axes[k] = padded_axis(in[2 + k], extent, stride[k], before, after);
    }
  }
  return w;
}

bool pads(const Window2D &w) { return w.rows.before || w.rows.after || w.cols.before || w.cols.after; }

// The written windows pad; none crops: the rule every window's padding holds.
void require_no_cropping(const py::object &op, const std::string &name, const Window2D &w) {
  for (const Axis *a : {&w.rows, &w.cols}) require(op, name, kestrava::window::pads_fault(a->before, a->after));
}

bool all_ones(const Dims &d) {
  for (int64_t v : d)
    if (v != 1) return false;
  return true;
}

// A window the handler writes over two spatial axes; those of the handlers
// that write one over one axis at unit height (at_unit_height) take rank 3
// too, and say so.
void require_rank4(const py::object &op, const std::string &name, const Dims &in, bool one_axis_too = true) {
  if (in.size() != 4)
    refuse(op, name,
           std::string(one_axis_too ? "only windows over one or two spatial axes (inputs of rank 3 or 4)"
                                    : "only two-dimensional windows (inputs of rank 4)") +
               " can be written; the input has rank " + std::to_string(in.size()));
}

// The padded positions of a window are zeros for "constant" and left out for
// "ignore"; the written layers know no other border.
void require_writable_border(const py::object &op, const std::string &name, const py::object &border,
                             const Window2D &w) {
  const bool pads = w.rows.before || w.rows.after || w.cols.before || w.cols.after;
  if (pads && !border_is(border, "constant") && !border_is(border, "ignore"))
    refuse(op, name, "border " + quoted_repr(border) +
                         " cannot be written; only 'constant' and 'ignore' borders pad the way the layers do");
}

// A node "pad" of zeros in front of a window, `before` and `after` holding
// one amount per input dimension in NNEF axis order; like every pad node its
// head and tail are reordered by the rewrite with its shape. Returns the
// node's name; `shape` becomes the padded shape.
std::string add_zero_pad(NNEFImporter &self, const std::string &name, const std::string &input, Dims &shape,
                         const Dims &before, const Dims &after) {
  for (size_t i = 0; i < shape.size(); ++i) shape[i] = add_checked(shape[i], add_checked(before[i], after[i]));
  py::dict attrs;
  attrs["op"] = "pad";
  attrs["input"] = to_pystr(input);
  attrs["head"] = py::tuple(int_list(before));
  attrs["tail"] = py::tuple(int_list(after));
  attrs["value"] = py::int_(0);
  attrs["output_shape"] = int_list(shape);
  add_node(self, name, attrs);
  add_edge(self, input, name);
  return name;
}

// The written windows slide over rows and columns only: a window, stride or
// dilation other than 1 on the batch or channel axis is refused; padding
// there is returned (pairs 0 and 1 of a per-dimension list) for a pad in
// front, which only a border that pads with zeros can take.
struct OuterPadding {
  Dims before{0, 0}, after{0, 0};
  bool any() const { return before[0] || before[1] || after[0] || after[1]; }
};
OuterPadding outer_axes(const py::object &op, const std::string &name, const Dims &size, const py::object &stride,
                        const py::object &dilation, const py::object &padding, size_t rank) {
  auto outer_ones = [rank](const py::object &values) {
    if (static_cast<size_t>(py::len(values)) != rank) return true;
    Dims v = to_dims(values);
    return v[0] == 1 && v[1] == 1;
  };
  if (size.size() == rank && rank >= 2 && (size[0] != 1 || size[1] != 1))
    refuse(op, name, "a window can be written only over the spatial dimensions (size 1 on the batch and channel "
                     "axes), not of size " + shape_text(int_list(size)));
  if (!outer_ones(stride))
    refuse(op, name, "a stride on the batch or channel axis cannot be written (stride " + shape_text(stride) + ")");
  if (!outer_ones(dilation))
    refuse(op, name, "a dilation on the batch or channel axis cannot be written (dilation " + shape_text(dilation) +
                         ")");
  OuterPadding out;
  if (static_cast<size_t>(py::len(padding)) == rank && rank >= 2)
    for (size_t i = 0; i < 2; ++i) std::tie(out.before[i], out.after[i]) = pad_pair(padding, i);
  for (size_t i = 0; i < 2; ++i) require(op, name, kestrava::window::pads_fault(out.before[i], out.after[i]));
  return out;
}

// ---------------------------------------------------------------------------
// Windows over one spatial axis (an input of rank 3, [N, C, W]) are written
// as two-dimensional ones of unit height: the input is read as [N, C, 1, W],
// the window has extent, stride and dilation 1 and no padding along the new
// axis, and its result [N, C', 1, W'] is read as [N, C', W'] under the
// operation's name. A result so made that the next such window reads is read
// by it as it stands, without going through three dimensions.

bool has_rank3_input(NNEFImporter &self, const py::object &op) {
  py::object inputs = op_inputs(op);
  if (!has_item(inputs, "input") || !is_tensor(item(inputs, "input"))) return false;
  py::handle r = self.opgraph().find_record(text_of(item(inputs, "input")));
  if (!r || !PyDict_Check(r.ptr())) return false;
  py::dict record = py::reinterpret_borrow<py::dict>(r);
  return record.contains("output_shape") && py::len(record["output_shape"]) == 3;
}

// The input [N, C, W] as [N, C, 1, W]: a window's result of that shape
// itself, or a reshape (one per input).
std::string unit_height_input(NNEFImporter &self, const Input &in) {
  auto made = self.unit_height_views.find(in.name);
  if (made != self.unit_height_views.end()) {
    // A result read through its three-dimensional form goes when nothing
    // else reads it.
    if (self.unit_height_results.count(in.name)) self.maybe_unread.push_back(in.name);
    return made->second;
  }
  Dims s = shape_of(in.record);
  const std::string view = add_reshape(self, self.opgraph().fresh_name(in.name + "_2d"), in.name, {s[0], s[1], 1, s[2]});
  self.unit_height_views.emplace(in.name, view);
  return view;
}

// The filter [O, I, k] as [O, I, 1, k]: reshaped in place where only this
// operation reads it, else a constant of its own over the same data (one per
// filter), after which the filter itself goes when nothing reads it.
std::string unit_height_filter(NNEFImporter &self, const py::object &op, const std::string &name) {
  Input f = tensor_input(self, op, "filter");
  if (!f.record.contains("np_tensor") || !f.record.contains("shape"))
    refuse(op, name, "the filter " + quoted_name(f.name) + " is computed by the graph; only a filter given as data (a " +
                         "variable or constant) can be written");
  auto made = self.unit_height_filters.find(f.name);
  if (made != self.unit_height_filters.end()) return made->second;
  Dims s = shape_of(f.record);
  if (s.size() != 3) return f.name;  // the window's own check refuses it
  const Dims planar = {s[0], s[1], 1, s[2]};
  py::object data = item(f.record, "np_tensor").attr("reshape")(py::tuple(int_list(planar)));
  bool output = false;
  for (py::handle o : self.graph.attr("outputs")) output = output || text_of(o) == f.name;
  if (!output && model_consumers(self, f.name) == 1 && self.opgraph().out_degree(f.name) == 0) {
    f.record["np_tensor"] = data;
    f.record["shape"] = int_list(planar);
    f.record["output_shape"] = int_list(planar);
    self.unit_height_filters.emplace(f.name, f.name);
    return f.name;
  }
  const std::string view = self.opgraph().fresh_name(f.name + "_2d");
  add_data_constant(self, view, data, planar);
  self.unit_height_filters.emplace(f.name, view);
  self.view_sources.emplace(view, f.name);
  self.maybe_unread.push_back(f.name);
  return view;
}

// A copy of list `key` of `from` in `to` with `item` inserted at `at`, where
// the list has `length` entries (other lists are left to the window's own
// checks, which refuse them).
void insert_item(const py::dict &from, py::dict &to, const char *key, size_t at, size_t length,
                 const py::object &entry) {
  if (!from.contains(key) || !PyList_Check(from[key].ptr()) || static_cast<size_t>(py::len(from[key])) != length)
    return;
  py::list l = copy_list(from[key]);
  l.insert(static_cast<py::ssize_t>(at), entry);
  to[key] = l;
}

using WindowHandler = void (*)(NNEFImporter &, const py::object &);

// `handle` on the operation as one over an input of unit height. Windows
// whose lists run over every dimension (pooling, box) get the new axis at
// position 2 of them; those whose lists run over the spatial axes only
// (convolutions) at position 0, and at position 2 of an output_shape.
void at_unit_height(NNEFImporter &self, const py::object &op, bool per_dimension, WindowHandler handle) {
  const std::string name = result_name(op, "output");
  Input in = tensor_input(self, op, "input");
  py::dict inputs(op_inputs(op)), attribs(op_attribs(op));
  py::dict lifted_inputs = inputs.attr("copy")(), lifted_attribs = attribs.attr("copy")();
  lifted_inputs["input"] = to_pystr(unit_height_input(self, in));
  if (inputs.contains("filter")) lifted_inputs["filter"] = to_pystr(unit_height_filter(self, op, name));
  const py::object one = py::int_(1), none = py::make_tuple(0, 0);
  if (per_dimension) {
    for (const char *key : {"size", "stride", "dilation"}) insert_item(attribs, lifted_attribs, key, 2, 3, one);
    insert_item(attribs, lifted_attribs, "padding", 2, 3, none);
  } else {
    for (const char *key : {"stride", "dilation"}) insert_item(attribs, lifted_attribs, key, 0, 1, one);
    insert_item(attribs, lifted_attribs, "padding", 0, 1, none);
    insert_item(attribs, lifted_attribs, "output_shape", 2, 3, one);
  }
  py::object lifted = py::module_::import("types").attr("SimpleNamespace")(
      py::arg("name") = op.attr("name"), py::arg("inputs") = lifted_inputs, py::arg("outputs") = op_outputs(op),
      py::arg("attribs") = lifted_attribs);
  handle(self, lifted);
  OpGraph &g = self.opgraph();
  const std::string plane = self.opgraph().fresh_name(name + "_2d");
  g.relabel({{name, plane}});
  Dims out = shape_of(g.record(plane));
  out.erase(out.begin() + 2);
  add_reshape(self, name, plane, out);
  self.unit_height_views.emplace(name, plane);
  self.unit_height_results.insert(name);
}

// ---------------------------------------------------------------------------
// conv and box

// The rule every convolution's group count holds, for the count `g` that
// NNEF's `given` resolves to (0 being one group per channel of `per`).
std::string groups_fault(int64_t given, int64_t g, int64_t in_channels, int64_t out_channels, const char *per) {
  std::string fault = kestrava::window::groups_fault(g, in_channels, out_channels);
  if (!fault.empty() && given == 0) fault += std::string(" (groups = 0: one group per ") + per + " channel)";
  return fault;
}

// The group count of a convolution of `channels` input channels with filter
// `f` (OIHW): `groups` as given, 0 being one group per input channel. The
// count divides the input's channels and the filter's f[0] outputs, and the
// filter takes exactly its share of the input, f[1] channels of each group.
int64_t check_groups(const py::object &op, const std::string &name, int64_t channels, const py::object &groups,
                     const Dims &f) {
  const int64_t given = to_int(groups);
  const int64_t g = given == 0 ? channels : given;
  require(op, name, groups_fault(given, g, channels, f[0], "input"));
  if (mul_checked(f[1], g) != channels)
    refuse(op, name, "its filter " + shape_text(int_list(f)) + " takes " + std::to_string(f[1]) +
                         " channels per group in " + std::to_string(g) + " groups, but the input has " +
                         std::to_string(channels));
  return g;
}

// Spreads a dilation into the filter's data (kestrava/dilation.hpp), the
// kernel axes of this OIHW filter being 2 and 3.
void dilate_filter(NNEFImporter &self, py::dict filter, int64_t dh, int64_t dw, const std::string &what) {
  py::object data = item(filter, "np_tensor");
  const std::vector<std::pair<int, int64_t>> axes = {{2, dh}, {3, dw}};
  Dims spread = to_dims(data.attr("shape"));
  if (spread.size() == 4) {
    try {
      spread = kestrava::dilation::spread_shape(spread, axes);
    } catch (const kestrava::SizeOverflow &) {
      raise_value_error(what + ": its filter spread by the dilation has sizes beyond 64 bits");
    }
  }
  spend_fold_budget(self, spread, data.attr("dtype").attr("itemsize").cast<uint64_t>(), what + " (its dilated filter)");
  py::object dilated = kestrava::dilation::spread_filter(data, axes);
  py::list shape = copy_list(dilated.attr("shape"));
  filter["np_tensor"] = dilated;
  filter["output_shape"] = shape;
  filter["shape"] = copy_list(shape);
}

void import_conv_impl(NNEFImporter &self, const py::object &op, bool is_box);
void import_conv_2d(NNEFImporter &self, const py::object &op) { import_conv_impl(self, op, false); }
void import_box_2d(NNEFImporter &self, const py::object &op) { import_conv_impl(self, op, true); }

void import_conv_impl(NNEFImporter &self, const py::object &op, bool is_box) {
  if (has_rank3_input(self, op)) return at_unit_height(self, op, is_box, is_box ? import_box_2d : import_conv_2d);
  const std::string name = result_name(op, "output");
  Input in = tensor_input(self, op, "input");
  std::string input_name = in.name;
  Dims in_shape = shape_of(in.record);

  // Filter: the operation's, or for a box a constant of ones (one plane per
  // channel) made here.
  std::string filter_name;
  py::dict filter;
  py::object box_size;
  if (is_box) {
    box_size = attrib(op, "size");
    filter_name = self.opgraph().fresh_name(name + "_filter");
  } else {
    Input f = tensor_input(self, op, "filter");
    filter_name = f.name;
    filter = f.record;
  }

  const size_t rank = in_shape.size();
  Settings s = settings(self, op, rank >= 2 ? rank - 2 : 0);
  py::object stride = s.stride, dilation = s.dilation, padding = s.padding, groups = s.groups;
  OuterPadding outer;
  py::bool_ normalize(false);
  if (is_box) {
    Dims size = to_dims(box_size);
    if (size.size() != rank || rank < 2 || size[0] != 1 || size[1] != 1)
      refuse(op, name, "a box can be written only as a window over the spatial dimensions (size [1, 1, ...])");
    for (int64_t v : size)
      if (v < 1) refuse(op, name, "the window size " + shape_text(int_list(size)) + " has an extent below 1");
    require_rank4(op, name, in_shape);
    normalize = py::bool_(attrib_or(op, "normalize", py::bool_(false)));
    // Padding of the batch or channel axis adds planes whose windows hold
    // only padding: zeros in front give them exactly where the border
    // counts padded positions as zeros (or leaves them out of a plain sum).
    outer = outer_axes(op, name, size, stride, dilation, padding, rank);
    if (outer.any() && !border_is(s.border, "constant") && !(border_is(s.border, "ignore") && !normalize))
      refuse(op, name, "padding on the batch or channel axis can be written only with border 'constant'");
  }

  // A transpose from NHWC to NCHW of a graph input that the rewrite leaves
  // in its declared order (an NHWC model) is bypassed: the convolution reads
  // NHWC data, which that input already is. The transpose itself goes when
  // the convolution is its only reader. Any other transpose stays for the
  // rewrite, which turns it into the permutation of the data as stored.
  auto op_is = [](const py::dict &r, const char *op) { return r.contains("op") && item(r, "op").equal(py::str(op)); };
  py::handle transposed;
  if (op_is(in.record, "transpose") && !self.format_is_nchw() && !outer.any())
    transposed = self.opgraph().find_record(text_of(item(in.record, "input")));
  if (transposed && op_is(py::reinterpret_borrow<py::dict>(transposed), "external") &&
      to_dims(item(in.record, "axes")) == Dims{0, 3, 1, 2}) {
    input_name = text_of(item(in.record, "input"));
    self.nhwc_input_convs.insert(name);
    if (model_consumers(self, in.name) == 1 && self.opgraph().out_degree(in.name) == 0)
      self.opgraph().remove_node(in.name);
  }

  if (is_box) {
    if (outer.any())
      input_name = add_zero_pad(self, self.opgraph().fresh_name(name + "_pad"), input_name, in_shape, {outer.before[0], outer.before[1], 0, 0},
                                {outer.after[0], outer.after[1], 0, 0});
    // NNEF gives a box these lists for every input dimension.
    stride = spatial_part(stride, rank);
    dilation = spatial_part(dilation, rank);
    padding = spatial_part(padding, rank);
    groups = py::int_(0);
    Dims size = to_dims(box_size);
    const int64_t channels = in_shape[1];
    // One plane of ones per channel: a depthwise convolution (groups 0);
    // normalised, it averages the window.
    double fill = 1.0;
    if (normalize) fill = 1.0 / static_cast<double>(mul_checked(size[2], size[3]));
    Dims fshape = {channels, 1, size[2], size[3]};
    spend_fold_budget(self, fshape, 8, "NNEF operation box (" + name + ") (its filter)");
    py::dict attrs;
    attrs["op"] = "constant";
    attrs["label"] = to_pystr(filter_name);
    attrs["shape"] = int_list(fshape);
    attrs["output_shape"] = int_list(fshape);
    attrs["np_tensor"] = np().attr("full")(int_list(fshape), fill, "float64");
    attrs["np_dtype"] = np().attr("dtype")("float32");
    filter = add_node(self, filter_name, attrs);
  }

  py::object filter_shape = item(filter, "output_shape");
  self.sliding_window_error_check(int_list(in_shape), padding, stride, dilation, name, input_name, filter_shape);
  require_rank4(op, name, in_shape);
  // The filter is rearranged for the layer as data: it must be data.
  if (!filter.contains("np_tensor") || !filter.contains("shape"))
    refuse(op, name, "the filter " + quoted_name(filter_name) + " is computed by the graph; only a filter given as data (a " +
                         "variable or constant) can be written");

  Dims f = to_dims(filter_shape);
  // The node holds the group count itself (0 resolved): its filter's
  // layout follows from it.
  groups = py::int_(check_groups(op, name, in_shape[1], groups, f));
  Dims st = to_dims(stride), dl = to_dims(dilation);
  if (st.empty()) st = {1, 1};
  if (dl.empty()) dl = {1, 1};
  Window2D w = window_2d(in_shape, {f[2], f[3]}, st, dl, padding, 0);
  require_writable_border(op, name, s.border, w);
  require_no_cropping(op, name, w);
  // The padding given, or the padding NNEF's automatic rule adds: either
  // way a normalised box divides by the window's cells that are not padding
  // with border 'ignore', which a convolution does not.
  if (is_box && normalize && border_is(s.border, "ignore") && pads(w))
    refuse(op, name, "a normalised box with border 'ignore' over padding cannot be written");
  if (w.rows.out <= 0 || w.cols.out <= 0) refuse(op, name, "the window is larger than the padded input");
  Dims out_shape = {in_shape[0], f[0], w.rows.out, w.cols.out};

  // The conv layer applies the dilation itself (kestrava/dilation.hpp): the
  // filter stays as the model gives it.
  // The bias: a tensor, or a literal; a literal other than 0 becomes a
  // constant of one value per output channel.
  py::object bias = s.bias;
  if (!is_box && !is_tensor(bias) && !bias.equal(py::float_(0.0)))
    bias = to_pystr(add_filled_constant(self, self.opgraph().fresh_name(name + "_bias"), f[0], bias));
  if (is_box) bias = py::float_(0.0);

  py::dict attrs;
  attrs["op"] = "conv";
  attrs["input"] = to_pystr(input_name);
  attrs["filter"] = to_pystr(filter_name);
  attrs["bias"] = bias;
  attrs["border"] = s.border;
  attrs["stride"] = stride;
  attrs["dilation"] = int_list(dl);
  attrs["head"] = nhwc_pads(w.rows.before, w.cols.before);
  attrs["tail"] = nhwc_pads(w.rows.after, w.cols.after);
  attrs["groups"] = groups;
  attrs["output_shape"] = int_list(out_shape);
  add_node(self, name, attrs);
  add_edge(self, input_name, name);
  add_edge(self, filter_name, name);
  if (is_tensor(bias)) add_edge(self, text_of(bias), name);
}

void import_conv(NNEFImporter &self, const py::object &op) { import_conv_impl(self, op, false); }
void import_box(NNEFImporter &self, const py::object &op) { import_conv_impl(self, op, true); }

// ---------------------------------------------------------------------------
// deconv: the transposed convolution, written as the transposed-convolution
// layer (the one the TFLite and ONNX importers write).

// One axis of a transposed window over `in` cells: its output size and what
// is cut from the full result, ((in - 1) * stride + extent) cells, before and
// after it. `requested` is the output_shape attribute's size (or -1); the
// padding pair, where given, cuts (before, after); NNEF's automatic padding
// cuts what a convolution from the output back to the input would pad, the
// odd unit after. A cut after below 0 is an output reaching past the full
// result (cells only the bias reaches), as the layer takes it.
Axis transposed_axis(int64_t in, int64_t extent, int64_t stride, const std::pair<int64_t, int64_t> *pads,
                     int64_t requested) {
  if (stride <= 0) raise_value_error("a sliding window's stride must be positive, not " + std::to_string(stride));
  const int64_t full = kestrava::window::transposed_full<Checked>(in, extent, stride);
  Axis a;
  if (requested >= 0) {
    a.out = requested;
  } else if (pads) {
    a.out = sub_checked(full, add_checked(pads->first, pads->second));
  } else {
    a.out = mul_checked(in, stride);
  }
  a.before = pads ? pads->first : auto_axis(a.out, extent, stride).before;
  a.after = sub_checked(sub_checked(full, a.before), a.out);
  return a;
}

void import_deconv(NNEFImporter &self, const py::object &op) {
  if (has_rank3_input(self, op)) return at_unit_height(self, op, false, import_deconv);
  const std::string name = result_name(op, "output");
  Input in = tensor_input(self, op, "input");
  Input f_in = tensor_input(self, op, "filter");
  std::string filter_name = f_in.name;
  py::dict filter = f_in.record;
  Dims in_shape = shape_of(in.record);
  const size_t rank = in_shape.size();
  Settings s = settings(self, op, rank >= 2 ? rank - 2 : 0);
  py::object filter_shape = item(filter, "output_shape");
  self.sliding_window_error_check(int_list(in_shape), s.padding, s.stride, s.dilation, name, in.name, filter_shape);
  require_rank4(op, name, in_shape);
  if (!filter.contains("np_tensor") || !filter.contains("shape"))
    refuse(op, name, "the filter " + quoted_name(filter_name) + " is computed by the graph; only a filter given as data (a " +
                         "variable or constant) can be written");
  const Dims f = to_dims(filter_shape);
  const Dims requested = to_dims(attrib_or(op, "output_shape", py::list()));
  if (!requested.empty() && requested.size() != rank)
    refuse(op, name, "its output_shape " + shape_text(int_list(requested)) + " needs one entry per input dimension");

  // NNEF's filter is [input channels, output channels per group, kh, kw];
  // groups 0 is one group per output channel where output_shape gives them,
  // else per input channel.
  const int64_t given = to_int(s.groups);
  const int64_t g = given != 0 ? given : requested.empty() ? in_shape[1] : requested[1];
  require(op, name, groups_fault(given, g, in_shape[1], -1, requested.empty() ? "input" : "output"));
  if (f[0] != in_shape[1])
    refuse(op, name, "its filter " + shape_text(int_list(f)) + " takes " + std::to_string(f[0]) +
                         " input channels, but the input has " + std::to_string(in_shape[1]));
  const int64_t channels = mul_checked(f[1], g);
  if (!requested.empty() && requested[1] != channels)
    refuse(op, name, "its output_shape " + shape_text(int_list(requested)) + " gives " +
                         std::to_string(requested[1]) + " channels where the filter gives " + std::to_string(channels));
  if (!border_is(s.border, "constant") && !border_is(s.border, "ignore"))
    refuse(op, name, "border " + quoted_repr(s.border) +
                         " cannot be written; a transposed convolution is written with border 'constant' or 'ignore'");

  Dims st = to_dims(s.stride), dl = to_dims(s.dilation);
  if (st.empty()) st = {1, 1};
  if (dl.empty()) dl = {1, 1};
  Window2D w;
  Axis *axes[2] = {&w.rows, &w.cols};
  for (size_t k = 0; k < 2; ++k) {
    const int64_t extent = kestrava::window::extent<Checked>(f[2 + k], dl[k]);
    std::pair<int64_t, int64_t> pair;
    if (py::len(s.padding) != 0) pair = pad_pair(s.padding, k);
    *axes[k] = transposed_axis(in_shape[2 + k], extent, st[k], py::len(s.padding) != 0 ? &pair : nullptr,
                               requested.empty() ? -1 : requested[2 + k]);
  }
  if (w.rows.out <= 0 || w.cols.out <= 0) refuse(op, name, "the padding removes the whole output");
  // A padding after below 0 is an output reaching past the full result
  // (cells only the bias reaches), as the layer takes it.
  for (const Axis *a : {&w.rows, &w.cols}) require(op, name, kestrava::window::pad_before_fault(a->before));

  // The deconv layer applies no dilation: it is spread into the filter, a
  // filter other operations also read getting a spread copy.
  if (!kestrava::dilation::layer_applies("transpose_conv") && !all_ones(dl)) {
    if (model_consumers(self, filter_name) > 1) {
      const std::string copy_name = self.opgraph().fresh_name(name + "_filter");
      filter = copy_constant(self, filter, copy_name);
      filter_name = copy_name;
    }
    dilate_filter(self, filter, dl[0], dl[1], "NNEF operation deconv (" + name + ")");
  }
  py::object bias = s.bias;
  if (!is_tensor(bias) && !bias.equal(py::float_(0.0)))
    bias = to_pystr(add_filled_constant(self, self.opgraph().fresh_name(name + "_bias"), channels, bias));

  py::dict attrs;
  attrs["op"] = "transpose_conv";
  attrs["input"] = to_pystr(in.name);
  attrs["filter"] = to_pystr(filter_name);
  attrs["bias"] = bias;
  attrs["border"] = s.border;
  attrs["stride"] = int_list(st);
  attrs["dilation"] = int_list({1, 1});
  attrs["head"] = nhwc_pads(w.rows.before, w.cols.before);
  attrs["tail"] = nhwc_pads(w.rows.after, w.cols.after);
  attrs["groups"] = py::int_(g);
  attrs["output_shape"] = int_list({in_shape[0], channels, w.rows.out, w.cols.out});
  add_node(self, name, attrs);
  add_edge(self, in.name, name);
  add_edge(self, filter_name, name);
  if (is_tensor(bias)) add_edge(self, text_of(bias), name);
}

// ---------------------------------------------------------------------------
// Pooling and sample share the window rule over the input's dimensions.

struct PoolWindow {
  std::string name, input_name;
  Dims in_shape, out_shape;
  py::object size, border, stride, dilation, padding;
  Window2D w;
  OuterPadding outer;  // padding of the batch and channel axes
};

PoolWindow read_pool_window(NNEFImporter &self, const py::object &op, bool one_axis_too) {
  PoolWindow p;
  p.name = result_name(op, "output");
  Input in = tensor_input(self, op, "input");
  p.input_name = in.name;
  p.size = attrib(op, "size");
  p.in_shape = shape_of(in.record);
  const size_t rank = p.in_shape.size();
  py::list names;
  for (const char *n : {"border", "dilation", "padding", "stride"}) names.append(n);
  py::list v = NNEFImporter::get_sliding_window_attribs(op, py::int_(rank), names);
  p.border = v[0];
  p.dilation = v[1];
  py::object padding = v[2];
  p.padding = padding;
  p.stride = v[3];
  self.sliding_window_error_check(int_list(p.in_shape), padding, p.stride, p.dilation, p.name, p.input_name);
  require_rank4(op, p.name, p.in_shape, one_axis_too);
  Dims size = to_dims(p.size), st = to_dims(p.stride), dl = to_dims(p.dilation);
  if (size.size() != rank) refuse(op, p.name, "the window size needs one entry per input dimension");
  for (int64_t v : size)
    if (v < 1) refuse(op, p.name, "the window size " + shape_text(int_list(size)) + " has an extent below 1");
  // Every dimension follows the rule; the batch and channel pairs of a given
  // padding change the output shape only.
  p.out_shape = p.in_shape;
  for (size_t i = 0; i < rank; ++i) {
    const int64_t extent = kestrava::window::extent<Checked>(size[i], dl[i]);
    Axis a;
    if (py::len(padding) == 0) {
      a = auto_axis(p.in_shape[i], extent, st[i]);
    } else {
      auto [before, after] = pad_pair(padding, i);
      a = padded_axis(p.in_shape[i], extent, st[i], before, after);
    }
    p.out_shape[i] = a.out;
    if (i < 2) {
      p.outer.before[i] = a.before;
      p.outer.after[i] = a.after;
    }
    if (i == 2) p.w.rows = a;
    if (i == 3) p.w.cols = a;
  }
  return p;
}

// A node "pad" of zeros in front of a window, over every padded dimension
// (batch, channels, rows, columns).
std::string add_pad_in_front(NNEFImporter &self, const PoolWindow &p) {
  Dims shape = p.in_shape;
  return add_zero_pad(self, self.opgraph().fresh_name(p.name + "_pad"), p.input_name, shape,
                      {p.outer.before[0], p.outer.before[1], p.w.rows.before, p.w.cols.before},
                      {p.outer.after[0], p.outer.after[1], p.w.rows.after, p.w.cols.after});
}

void import_avg_pool(NNEFImporter &self, const py::object &op);
void import_max_pool(NNEFImporter &self, const py::object &op);

void import_pool(NNEFImporter &self, const py::object &op, const char *op_name) {
  if (has_rank3_input(self, op))
    return at_unit_height(self, op, true, std::string(op_name) == "max_pool" ? import_max_pool : import_avg_pool);
  PoolWindow p = read_pool_window(self, op, true);
  if (p.out_shape[2] <= 0 || p.out_shape[3] <= 0) refuse(op, p.name, "the window is larger than the padded input");
  if (!all_ones(to_dims(p.dilation))) refuse(op, p.name, "a dilated pooling window cannot be written");
  outer_axes(op, p.name, to_dims(p.size), p.stride, p.dilation, p.padding, p.in_shape.size());
  require_writable_border(op, p.name, p.border, p.w);
  require_no_cropping(op, p.name, p.w);
  // With border 'ignore' a window that lies wholly in the padding pools no
  // cell (NNEF's maximum of nothing is -inf and its mean 0 / 0): the core's
  // window rule.
  if (border_is(p.border, "ignore")) {
    const Dims size = to_dims(p.size), st = to_dims(p.stride);
    for (size_t k = 0; k < 2; ++k) {
      const Axis &a = k == 0 ? p.w.rows : p.w.cols;
      const std::string fault = kestrava::window::empty_window_fault<Checked>(
          k == 0 ? "rows" : "columns", p.in_shape[2 + k], a.before, a.after, size[2 + k], st[2 + k], a.out);
      if (!fault.empty()) refuse(op, p.name, "with border 'ignore' " + fault);
    }
  }
  // Padding of the batch or channel axis adds planes whose windows hold only
  // padding: NNEF's "constant" border makes them zeros; with any other
  // border the window is empty there.
  if (p.outer.any() && !border_is(p.border, "constant"))
    refuse(op, p.name, "padding on the batch or channel axis can be written only with border 'constant'");
  // The pooling layer leaves padded positions out of its window ("ignore").
  // NNEF's "constant" border counts them as zeros: an explicit zero pad in
  // front gives exactly that.
  std::string source = p.input_name;
  Window2D w = p.w;
  if ((pads(w) || p.outer.any()) && border_is(p.border, "constant")) {
    source = add_pad_in_front(self, p);
    w = Window2D{};
  }
  py::dict attrs;
  attrs["op"] = op_name;
  attrs["input"] = to_pystr(source);
  attrs["size"] = p.size;
  attrs["border"] = p.border;
  attrs["stride"] = p.stride;
  attrs["dilation"] = p.dilation;
  attrs["head"] = nhwc_pads(w.rows.before, w.cols.before);
  attrs["tail"] = nhwc_pads(w.rows.after, w.cols.after);
  attrs["output_shape"] = int_list(p.out_shape);
  add_node(self, p.name, attrs);
  add_edge(self, source, p.name);
}

void import_avg_pool(NNEFImporter &self, const py::object &op) { import_pool(self, op, "avg_pool"); }
void import_max_pool(NNEFImporter &self, const py::object &op) { import_pool(self, op, "max_pool"); }

void import_sample(NNEFImporter &self, const py::object &op) {
  PoolWindow p = read_pool_window(self, op, false);
  std::string source = p.input_name;
  if (pads(p.w) || p.outer.any()) source = add_pad_in_front(self, p);
  py::dict attrs;
  attrs["op"] = "sample";
  attrs["input"] = to_pystr(source);
  attrs["size"] = p.size;
  attrs["border"] = p.border;
  attrs["stride"] = p.stride;
  attrs["dilation"] = p.dilation;
  attrs["output_shape"] = int_list(p.out_shape);
  add_node(self, p.name, attrs);
  add_edge(self, source, p.name);
}

// ---------------------------------------------------------------------------
// separable_conv and separable_deconv: one node each.

void import_separable(NNEFImporter &self, const py::object &op, bool deconv) {
  const std::string name = result_name(op, "output");
  Input in = tensor_input(self, op, "input");
  Input plane = tensor_input(self, op, "plane_filter");
  Input point = tensor_input(self, op, "point_filter");
  Dims in_shape = shape_of(in.record);
  const size_t rank = in_shape.size();
  const size_t spatial = rank >= 2 ? rank - 2 : 0;
  Settings s = settings(self, op, spatial);
  py::object plane_shape = item(plane.record, "output_shape");
  self.sliding_window_error_check(int_list(in_shape), s.padding, s.stride, s.dilation, name, in.name, plane_shape);

  Dims k = to_dims(plane_shape), st = to_dims(s.stride), dl = to_dims(s.dilation);
  Dims out = in_shape;
  // A separable convolution's point filter is [out, in, 1, 1]; a separable
  // deconvolution applies its point filter first, as a transposed one,
  // [in, out / groups, 1, 1].
  Dims point_shape = shape_of(point.record);
  if (point_shape.size() < 2) refuse(op, name, "the point filter needs two dimensions at least");
  if (!deconv) {
    out[1] = point_shape[0];
  } else {
    const int64_t g = to_int(s.groups);
    out[1] = g == 0 ? mul_checked(point_shape[0], point_shape[1]) : mul_checked(point_shape[1], g);
  }
  const bool auto_pad = py::len(s.padding) == 0;
  for (size_t j = 0; j < spatial; ++j) {
    const int64_t extent = kestrava::window::extent<Checked>(k[2 + j], dl[j]);
    const int64_t size = in_shape[2 + j];
    if (!deconv) {
      out[2 + j] = auto_pad ? auto_axis(size, extent, st[j]).out
                            : padded_axis(size, extent, st[j], pad_pair(s.padding, j).first,
                                          pad_pair(s.padding, j).second)
                                  .out;
    } else {
      // The transposed window: what a convolution with these settings maps
      // back onto this input (NNEF's rule when no output shape is given).
      if (st[j] <= 0) refuse(op, name, "a sliding window's stride must be positive");
      if (auto_pad) {
        out[2 + j] = mul_checked(size, st[j]);
      } else {
        auto [before, after] = pad_pair(s.padding, j);
        out[2 + j] =
            sub_checked(kestrava::window::transposed_full<Checked>(size, extent, st[j]), add_checked(before, after));
      }
    }
  }
  if (deconv) {
    // An explicit output shape decides the spatial sizes.
    py::object given = attrib_or(op, "output_shape", py::list());
    if (py::len(given) == rank) {
      Dims g = to_dims(given);
      for (size_t j = 2; j < rank; ++j) out[j] = g[j];
    }
  }

  py::object bias = s.bias;
  py::dict attrs;
  attrs["op"] = deconv ? "separable_deconv" : "separable_conv";
  attrs["input"] = to_pystr(in.name);
  attrs["plane_filter"] = to_pystr(plane.name);
  attrs["point_filter"] = to_pystr(point.name);
  attrs["bias"] = bias;
  attrs["border"] = s.border;
  attrs["padding"] = s.padding;
  attrs["stride"] = s.stride;
  attrs["dilation"] = s.dilation;
  attrs["groups"] = s.groups;
  attrs["output_shape"] = int_list(out);
  add_node(self, name, attrs);
  add_edge(self, in.name, name);
  add_edge(self, plane.name, name);
  add_edge(self, point.name, name);
  if (is_tensor(bias)) add_edge(self, text_of(bias), name);
}

void import_separable_conv(NNEFImporter &self, const py::object &op) { import_separable(self, op, false); }
void import_separable_deconv(NNEFImporter &self, const py::object &op) { import_separable(self, op, true); }

using namespace args;

const HandlerFamily family{
    {.name = "avg_pool", .fn = HANDLER(import_avg_pool),
     .reads = {.arguments = window_arguments({tensor("input"), integers("size")}), .results = {"output"}},
     .refuses = "a border that is not zeros where the window pads (`reflect`, `replicate`, `reflect-even`); an "
                "input of other than 3 or 4 dimensions; an extent below 1; dilation; a window over the batch or "
                "channel axis; with border `ignore`, a window wholly in the padding"},
    {.name = "box", .fn = HANDLER(import_box),
     .reads = {.arguments = window_arguments({tensor("input"), integers("size")}, {logical("normalize")}),
               .results = {"output"}},
     .refuses = "a border that is not zeros where the window pads (`reflect`, `replicate`, `reflect-even`); an "
                "input of other than 3 or 4 dimensions; an extent below 1; dilation; a window over the batch or "
                "channel axis; a normalised box with border `ignore` over padding"},
    {.name = "conv", .fn = HANDLER(import_conv),
     .reads = {.arguments = window_arguments({tensor("input"), tensor("filter"), tensor_or_number("bias")},
                                             {integer("groups")}),
               .results = {"output"}},
     .refuses = "a border that is not zeros where the window pads (`reflect`, `replicate`, `reflect-even`); an "
                "input of other than 3 or 4 dimensions"},
    {.name = "deconv", .fn = HANDLER(import_deconv),
     .reads = {.arguments = window_arguments({tensor("input"), tensor("filter"), tensor_or_number("bias")},
                                             {integers("output_shape"), integer("groups")}),
               .results = {"output"}},
     .refuses = "a border other than `constant` and `ignore`; an input of other than 3 or 4 dimensions"},
    {.name = "max_pool", .fn = HANDLER(import_max_pool),
     .reads = {.arguments = window_arguments({tensor("input"), integers("size")}), .results = {"output"}},
     .refuses = "a border that is not zeros where the window pads (`reflect`, `replicate`, `reflect-even`); an "
                "input of other than 3 or 4 dimensions; an extent below 1; dilation; a window over the batch or "
                "channel axis; with border `ignore`, a window wholly in the padding"},
    // sample's handler pools the windows it gives no index to: an
    // invocation (which always has one) is refused.
    {.name = "sample", .fn = HANDLER(import_sample),
     .reads = {.arguments = window_arguments({tensor("input"), unread("index"), integers("size")}),
               .results = {"output"}},
     .refuses = "converting it: no bxn layer computes it"},
    {.name = "separable_conv", .fn = HANDLER(import_separable_conv),
     .reads = {.arguments = window_arguments({tensor("input"), tensor("plane_filter"), tensor("point_filter"),
                                              tensor_or_number("bias")},
                                             {integer("groups")}),
               .results = {"output"}},
     .refuses = "converting it: no bxn layer computes it"},
    {.name = "separable_deconv", .fn = HANDLER(import_separable_deconv),
     .reads = {.arguments = window_arguments({tensor("input"), tensor("plane_filter"), tensor("point_filter"),
                                              tensor_or_number("bias")},
                                             {integers("output_shape"), integer("groups")}),
               .results = {"output"}},
     .refuses = "converting it: no bxn layer computes it"},
};

const FamilyBindings bindings{[](NNEFClass &cls) {
  cls.def(
      "import_conv",
      [](NNEFImporter &self, const py::object &operation, bool is_box) { import_conv_impl(self, operation, is_box); },
      py::arg("operation"), py::arg_v("is_box", false, "False"));
  cls.def(
      "import_pool",
      [](NNEFImporter &self, const py::object &operation, const std::string &op_name) {
        import_pool(self, operation, op_name.c_str());
      },
      py::arg("operation"), py::arg("op_name"));
}};

}  // namespace

}  // namespace kestrava::dulmark
