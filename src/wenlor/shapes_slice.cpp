// Slicing handlers: STRIDED_SLICE, SLICE, SPLIT, SPLIT_V and UNPACK. Each
// adds "slice" nodes over every dimension of the input (plus "reshape" nodes
// where the rank changes) and cuts constant inputs at import time.
#include <algorithm>

#include "shapes_common.hpp"

namespace kestrava::wenlor::shapes {

namespace {

// The keys every slice node carries, in order, up to its output shape.
py::dict slice_attrs(const std::string &input, const Dims &begin, const Dims &end, const Dims *strides,
                     const py::object &datatype, const Dims &shape) {
  py::dict attrs;
  attrs["op"] = "slice";
  attrs["input"] = to_pystr(input);
  attrs["axes"] = range_list(begin.size());
  attrs["begin"] = to_list(begin);
  attrs["end"] = to_list(end);
  if (strides) attrs["strides"] = to_list(*strides);
  attrs["datatype"] = datatype;
  attrs["output_shape"] = to_list(shape);
  return attrs;
}

py::dict reshape_attrs(const std::string &input, const py::object &datatype, const Dims &shape) {
  py::dict attrs;
  attrs["op"] = "reshape";
  attrs["input"] = to_pystr(input);
  attrs["datatype"] = datatype;
  attrs["format"] = "none";
  attrs["output_shape"] = to_list(shape);
  return attrs;
}

// Output `out` as the block [begin, end) of `data` (one slice node over every
// dimension); a constant input is cut at import time.
void add_block_output(TFLiteImporter &self, const Output &out, const Input &data, const Dims &begin, const Dims &end,
                      const py::object &datatype, const Dims &shape) {
  py::dict record = add_output_node(self, out, slice_attrs(data.name, begin, end, nullptr, datatype, shape), {data.name});
  if (has_value(data.record)) record["np_tensor"] = cut(data.record["np_tensor"], begin, end);
}

// TensorFlow Lite's SPLIT and SPLIT_V make num_splits outputs.
template <class T>
void check_split_count(TFLiteImporter &self, const tflite::Operator &op, const char *name, int64_t outputs) {
  const int64_t want = options<T>(op).num_splits();
  if (want != outputs)
    raise_value_error(std::string(name) + " (node " + (outputs ? self.tensor_name(self.op_output(op, 0)) : "") +
                      "): its num_splits " + std::to_string(want) + " is not the number of its outputs, " +
                      std::to_string(outputs));
}

// TensorFlow Lite reads the split axis input as one value.
void check_one_axis(TFLiteImporter &self, const tflite::Operator &op, const char *name, const Dims &axis) {
  if (axis.size() == 1) return;
  raise_value_error(self.operator_context() + ": its axis input holds " + std::to_string(axis.size()) + " values, "
                    "not the one axis " + name + " reads");
}

// The axis along which SPLIT, SPLIT_V and UNPACK cut, made non-negative;
// IndexError when it is out of range for the input.
size_t cut_axis(const char *op_name, int64_t axis, const Dims &in) {
  const int64_t rank = static_cast<int64_t>(in.size());
  int64_t a = axis;
  if (a < 0) a += rank;
  if (a < 0 || a >= rank)
    raise_index_error(std::string(op_name) + " axis " + std::to_string(axis) +
                      " is out of range for an input of shape " + dims_text(in));
  return static_cast<size_t>(a);
}

// ---------------------------------------------------------------------------
// STRIDED_SLICE, as TensorFlow Lite defines it: the sparse begin/end/strides
// (with an ellipsis and new axes) are expanded to one entry per input
// dimension, begin and end are resolved and clamped to the dimension, and
// the shrunk and new axes give the final shape.

constexpr int64_t kNewAxis = -1;
constexpr int64_t kShrinkAxis = -2;

struct DenseDim {
  int64_t begin = 0, end = 0, stride = 1;
  bool begin_masked = false, end_masked = false, shrink = false;
};

struct StridedPlan {
  std::vector<DenseDim> dims;     // one per input dimension
  std::vector<int64_t> gather;    // final shape: input dimension, kNewAxis or kShrinkAxis
};

bool bit(int32_t mask, int64_t i) { return i < 31 && ((static_cast<uint32_t>(mask) >> i) & 1u) != 0; }

StridedPlan dense_plan(const Dims &in, const Dims &begin, const Dims &end, const Dims &strides,
                       const tflite::StridedSliceOptions &o) {
  if (end.size() != begin.size()) raise_value_error("The end node does not have a valid shape");
  if (strides.size() != begin.size()) raise_value_error("The strides node does not have a valid shape");
  const int32_t ellipsis = o.ellipsis_mask();
  const uint32_t ellipsis_bits = static_cast<uint32_t>(ellipsis);
  if ((ellipsis_bits & (ellipsis_bits - 1u)) != 0)
    raise_value_error("STRIDED_SLICE: more than one ellipsis in the slice is not allowed");
  int64_t sparse = static_cast<int64_t>(begin.size());
  if (sparse > 30) raise_value_error("The begin node does not have a valid shape");
  // TensorFlow Lite reads the ellipsis and new-axis bits at positions of the
  // dense result, so a bit beyond the listed entries adds an axis or an
  // ellipsis of its own (dropping an input dimension): such masks are refused.
  for (const auto &[mask, name] : {std::pair<int32_t, const char *>{ellipsis, "ellipsis_mask"},
                                   std::pair<int32_t, const char *>{o.new_axis_mask(), "new_axis_mask"}}) {
    const uint32_t beyond = sparse >= 32 ? 0u : static_cast<uint32_t>(mask) >> sparse;
    if (beyond != 0)
      raise_value_error("STRIDED_SLICE: its " + std::string(name) + " " + std::to_string(mask) +
                        " marks entries beyond the " + std::to_string(sparse) + " it lists");
  }
  int64_t ellipsis_mask = ellipsis;
  int64_t new_after_ellipsis = 0;
  bool seen = false;
  for (int64_t i = 0; i < sparse; ++i) {
    if (seen && bit(o.new_axis_mask(), i)) ++new_after_ellipsis;
    if (bit(ellipsis, i)) seen = true;
  }
  // Without an ellipsis the dimensions after the listed ones are kept whole.
  if (!seen) ellipsis_mask |= int64_t(1) << sparse++;

  const int64_t rank = static_cast<int64_t>(in.size());
  StridedPlan plan;
  plan.dims.resize(in.size());
  int64_t full = 0;
  for (int64_t i = 0; i < sparse; ++i) {
    if ((ellipsis_mask >> i) & 1) {
      int64_t next = std::min(rank - (sparse - i) + 1 + new_after_ellipsis, rank);
      for (; full < next; ++full) {
        DenseDim &d = plan.dims[static_cast<size_t>(full)];
        d.begin_masked = d.end_masked = true;
        d.stride = 1;
        plan.gather.push_back(full);
      }
    } else if (bit(o.new_axis_mask(), i)) {
      plan.gather.push_back(kNewAxis);
    } else {
      if (full >= rank) raise_value_error("The begin node does not have a valid shape");
      DenseDim &d = plan.dims[static_cast<size_t>(full)];
      d.begin = begin[static_cast<size_t>(i)];
      d.end = end[static_cast<size_t>(i)];
      d.stride = strides[static_cast<size_t>(i)];
      d.begin_masked = bit(o.begin_mask(), i);
      d.end_masked = bit(o.end_mask(), i);
      d.shrink = bit(o.shrink_axis_mask(), i);
      plan.gather.push_back(d.shrink ? kShrinkAxis : full);
      ++full;
    }
  }
  return plan;
}

// Size of the range begin, begin + stride, ... before end.
int64_t range_size(int64_t begin, int64_t end, int64_t stride) {
  int64_t length = end - begin;
  if (length == 0 || ((length < 0) != (stride < 0))) return 0;
  return length / stride + (length % stride != 0 ? 1 : 0);
}

}  // namespace

void import_STRIDED_SLICE(TFLiteImporter &self, const tflite::Operator &op) {
  Output out = output_of(self, op, 0);
  Input data = input_of(self, op, 0);
  const Dims in = shape_of(data.record);
  Input begin_in = input_of(self, op, 1);
  Input end_in = input_of(self, op, 2);
  Input strides_in = input_of(self, op, 3);
  Dims strides = int_values(value_of(self, strides_in, "strides"));
  py::object datatype = self.datatype_of(*out.tensor);
  const auto &opts = options<tflite::StridedSliceOptions>(op);
  Dims begin_v = int_values(value_of(self, begin_in, "begin"));
  Dims end_v = int_values(value_of(self, end_in, "end"));
  if (opts.offset()) raise_value_error("STRIDED_SLICE with offset ends is not supported (node " +
                                       cut_name(out.name) + ")");
  if (end_v.size() != begin_v.size()) raise_value_error("The end node does not have a valid shape");
  if (strides.size() != begin_v.size()) raise_value_error("The strides node does not have a valid shape");
  // A scalar (a 0-D tensor; a constant one is held with the shape [1]) has
  // no dimension to slice: TensorFlow Lite passes it through whatever the
  // begin, end and strides say, with a dimension of 1 for each new axis.
  const tflite::Tensor &data_tensor = self.tensor(self.op_input(op, 0));
  if ((!data_tensor.shape() || data_tensor.shape()->size() == 0) && (in.empty() || in == Dims{1})) {
    Dims shape;
    for (size_t i = 0; i < begin_v.size() && i < 31; ++i)
      if (bit(opts.new_axis_mask(), static_cast<int64_t>(i))) shape.push_back(1);
    py::dict record = add_output_node(self, out, reshape_attrs(data.name, datatype, shape), {data.name});
    if (has_value(data.record)) record["np_tensor"] = data.record["np_tensor"].attr("reshape")(to_list(shape));
    return;
  }
  StridedPlan plan = dense_plan(in, begin_v, end_v, strides, opts);
  const bool constant = has_value(data.record);
  Dims begin(in.size()), end(in.size()), step(in.size()), sizes(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const DenseDim &d = plan.dims[i];
    const int64_t dim = in[i];
    if (d.stride == 0) raise_value_error("STRIDED_SLICE: the stride of dimension " + std::to_string(i) + " is 0");
    if (d.shrink && d.stride < 0)
      raise_value_error("STRIDED_SLICE: dimension " + std::to_string(i) +
                        " is shrunk with a negative stride; only a positive stride is allowed there");
    if (d.stride < 0 && !constant)
      raise_value_error("STRIDED_SLICE with a negative stride (dimension " + std::to_string(i) +
                        ") is not supported on a non-constant input (node " + cut_name(out.name) + ")");
    if (dim < 0) {
      // Size not yet known: only forward ranges with non-negative bounds
      // can be resolved; a masked end runs to the (unknown) end.
      int64_t b = d.begin_masked ? 0 : d.begin;
      if (b < 0 || (!d.end_masked && !d.shrink && d.end < 0))
        raise_value_error("STRIDED_SLICE: a negative begin or end on dimension " + std::to_string(i) +
                          ", whose size is not known, cannot be resolved (node " + cut_name(out.name) + ")");
      begin[i] = b;
      step[i] = d.shrink ? 1 : d.stride;
      if (d.shrink) {
        end[i] = checked_add(b, 1, "STRIDED_SLICE (node " + cut_name(out.name) + ")");
        sizes[i] = 1;
      } else if (d.end_masked) {
        end[i] = -1;
        sizes[i] = -1;
      } else {
        end[i] = d.end;
        sizes[i] = range_size(b, d.end, d.stride);
      }
      continue;
    }
    if (d.shrink) {
      int64_t b = d.begin < 0 ? d.begin + dim : d.begin;
      if (d.begin_masked) b = 0;
      if (b < 0 || b >= dim)
        raise_value_error("STRIDED_SLICE: index " + std::to_string(d.begin) + " of dimension " + std::to_string(i) +
                          " is out of bounds for size " + std::to_string(dim));
      begin[i] = b;
      end[i] = b + 1;
      step[i] = 1;
      sizes[i] = 1;
      continue;
    }
    // Valid range: [0, dim] going forward, [-1, dim - 1] going backward
    // (-1 standing for "before the first element").
    const int64_t lo = d.stride > 0 ? 0 : -1;
    const int64_t hi = d.stride > 0 ? dim : dim - 1;
    auto canonical = [&](int64_t x, bool masked, bool is_end) {
      if (masked) return (d.stride > 0) == is_end ? hi : lo;
      int64_t f = x < 0 ? x + dim : x;
      return std::clamp(f, lo, hi);
    };
    begin[i] = canonical(d.begin, d.begin_masked, false);
    end[i] = canonical(d.end, d.end_masked, true);
    step[i] = d.stride;
    sizes[i] = range_size(begin[i], end[i], d.stride);
  }
  Dims final_shape;
  bool reshaped = plan.gather.size() != in.size();
  for (int64_t g : plan.gather) {
    if (g == kShrinkAxis) {
      reshaped = true;
    } else if (g == kNewAxis) {
      reshaped = true;
      final_shape.push_back(1);
    } else {
      final_shape.push_back(sizes[static_cast<size_t>(g)]);
    }
  }

  // One slice node over every input dimension; when axes are shrunk or added
  // a reshape node under the output's name gives the final shape.
  const std::string slice_name = reshaped ? self.graph().fresh_name(out.name + "_qx_slice") : out.name;
  py::dict slice = add_node(self, slice_name, slice_attrs(data.name, begin, end, &step, datatype, sizes), {data.name});
  py::dict last = slice;
  if (reshaped) last = add_node(self, out.name, reshape_attrs(slice_name, datatype, final_shape), {slice_name});
  self.set_tensor_node(out.index, out.name);
  self.copy_quantisation(*out.tensor, slice);
  if (reshaped) self.copy_quantisation(*out.tensor, last);
  if (!constant) return;
  // The value: the elements begin, begin + stride, ... on every dimension.
  py::object value = np().attr("array")(data.record["np_tensor"], py::arg("copy") = true);
  for (size_t i = 0; i < in.size(); ++i) {
    py::object idx = np().attr("add")(begin[i], np().attr("multiply")(step[i], np().attr("arange")(sizes[i])));
    value = np().attr("take")(value, idx, py::arg("axis") = i);
  }
  last["np_tensor"] = value.attr("reshape")(to_list(final_shape));
}

// ---------------------------------------------------------------------------
// SLICE: begin and size per dimension; a size of -1 runs to the end.

void import_SLICE(TFLiteImporter &self, const tflite::Operator &op) {
  Output out = output_of(self, op, 0);
  Input data = input_of(self, op, 0);
  const Dims in = shape_of(data.record);
  Dims begin_v = int_values(value_of(self, input_of(self, op, 1), "begin"));
  Dims size_v = int_values(value_of(self, input_of(self, op, 2), "size"));
  py::object datatype = self.datatype_of(*out.tensor);
  if (begin_v.size() != in.size() || size_v.size() != in.size())
    raise_value_error("SLICE needs one begin and one size per dimension of its input " + dims_text(in) + " (node " +
                      cut_name(out.name) + ")");
  Dims begin(in.size()), end(in.size()), shape(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string where = "SLICE (node " + cut_name(out.name) + ")";
    // TensorFlow Lite takes a begin from 0 and a size of -1 (to the end of
    // the dimension) or more.
    if (begin_v[i] < 0 || size_v[i] < -1)
      raise_value_error("SLICE (node " + cut_name(out.name) + "): begin " + std::to_string(begin_v[i]) + " and size " +
                        std::to_string(size_v[i]) + " for dimension " + std::to_string(i) +
                        "; TensorFlow Lite takes a begin of 0 or more and a size of -1 or more");
    begin[i] = begin_v[i];
    end[i] = size_v[i] < 0 ? in[i] : checked_add(begin[i], size_v[i], where);
    shape[i] = checked_sub(end[i], begin[i], where);
    // A block outside a known dimension would give a shape its value cannot have.
    if (in[i] >= 0 && (begin[i] < 0 || begin[i] > in[i] || end[i] > in[i]))
      raise_value_error("SLICE: begin " + std::to_string(begin_v[i]) + " and size " + std::to_string(size_v[i]) +
                        " lie outside dimension " + std::to_string(i) + " of size " + std::to_string(in[i]) +
                        " (node " + cut_name(out.name) + ")");
  }
  add_block_output(self, out, data, begin, end, datatype, shape);
}

// ---------------------------------------------------------------------------
// SPLIT: equal pieces along an axis, one per output.

void import_SPLIT(TFLiteImporter &self, const tflite::Operator &op) {
  Input data = input_of(self, op, 1);
  const Dims in = shape_of(data.record);
  Dims axis_v = int_values(value_of(self, input_of(self, op, 0), "axis"));
  check_one_axis(self, op, "SPLIT", axis_v);
  const size_t at = cut_axis("SPLIT", axis_v[0], in);
  const int64_t k = static_cast<int64_t>(TFLiteImporter::op_outputs_length(op));
  check_split_count<tflite::SplitOptions>(self, op, "SPLIT", k);
  if (k == 0 || floor_mod(in[at], k) != 0) raise_value_error("Cannot split node into equal segments.");
  const int64_t piece = floor_div(in[at], k);
  Dims shape = in;
  shape[at] = piece;
  for (int64_t i = 0; i < k; ++i) {
    Output out = output_of(self, op, static_cast<size_t>(i));
    py::object datatype = self.datatype_of(*out.tensor);
    Dims begin(in.size(), 0), end = in;
    begin[at] = i * piece;
    end[at] = (i + 1) * piece;
    add_block_output(self, out, data, begin, end, datatype, shape);
  }
}

// ---------------------------------------------------------------------------
// SPLIT_V: pieces of given sizes along an axis; one size may be -1.

void import_SPLIT_V(TFLiteImporter &self, const tflite::Operator &op) {
  Input data = input_of(self, op, 0);
  const Dims in = shape_of(data.record);
  Dims sizes = int_values(value_of(self, input_of(self, op, 1), "size_splits"));
  Dims axis_v = int_values(value_of(self, input_of(self, op, 2), "axis"));
  check_one_axis(self, op, "SPLIT_V", axis_v);
  const size_t at = cut_axis("SPLIT_V", axis_v[0], in);
  const std::string where = TFLiteImporter::op_outputs_length(op) ? "SPLIT_V (node " +
                            cut_name(output_of(self, op, 0).name) + ")" : std::string("SPLIT_V");
  int64_t inferred = -1, others = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] == -1 && inferred < 0) {
      inferred = static_cast<int64_t>(i);
    } else if (sizes[i] < 0) {
      raise_value_error("SPLIT_V sizes " + dims_text(sizes) + " may hold one -1 and no other negative size");
    } else {
      others = checked_add(others, sizes[i], where);
    }
  }
  const size_t k = TFLiteImporter::op_outputs_length(op);
  check_split_count<tflite::SplitVOptions>(self, op, "SPLIT_V", static_cast<int64_t>(k));
  // One size per output, summing to the dimension: any other sizes would
  // cut pieces (and folded values) other than the shapes recorded for them.
  if (sizes.size() != k)
    raise_value_error(where + ": " + std::to_string(sizes.size()) + " sizes " + dims_text(sizes) + " for " +
                      std::to_string(k) + " outputs");
  if (inferred < 0 && in[at] >= 0 && others != in[at])
    raise_value_error(where + ": the sizes " + dims_text(sizes) + " sum to " + std::to_string(others) +
                      ", not to the size " + std::to_string(in[at]) + " of dimension " + std::to_string(at) +
                      " of its input " + dims_text(in));
  if (inferred >= 0) {
    if (in[at] < 0)
      raise_value_error("SPLIT_V cannot infer a size of -1 along dimension " + std::to_string(at) +
                        ", whose size is not known");
    sizes[static_cast<size_t>(inferred)] = checked_sub(in[at], others, where);
    if (sizes[static_cast<size_t>(inferred)] < 0)
      raise_value_error("SPLIT_V sizes " + dims_text(sizes) + " exceed the dimension of size " + std::to_string(in[at]));
  }
  Dims shape = in;
  int64_t offset = 0;
  for (size_t i = 0; i < k; ++i) {
    Output out = output_of(self, op, i);
    py::object datatype = self.datatype_of(*out.tensor);
    Dims begin(in.size(), 0), end = in;
    begin[at] = offset;
    end[at] = checked_add(offset, sizes[i], where);
    offset = end[at];
    shape[at] = end[at] - begin[at];
    add_block_output(self, out, data, begin, end, datatype, shape);
  }
}

// ---------------------------------------------------------------------------
// UNPACK: one output per entry along an axis, each without that axis.

void import_UNPACK(TFLiteImporter &self, const tflite::Operator &op) {
  Input data = input_of(self, op, 0);
  const Dims in = shape_of(data.record);
  const auto &opts = options<tflite::UnpackOptions>(op);
  const size_t at = cut_axis("UNPACK", opts.axis(), in);
  const int64_t n = static_cast<int64_t>(TFLiteImporter::op_outputs_length(op));
  if (opts.num() != n)
    raise_value_error("UNPACK (node " + cut_name(output_of(self, op, 0).name) + "): its num " +
                      std::to_string(opts.num()) +
                      " is not the number of its outputs, " + std::to_string(n));
  if (n == 0 || floor_mod(in[at], n) != 0) raise_value_error("Cannot split node into equal segments.");
  const int64_t piece = floor_div(in[at], n);
  // Each output drops the axis, so it must hold exactly one entry of it.
  if (piece != 1 && !(n == 1 && piece == -1))
    raise_value_error("UNPACK needs one output per entry along axis " + std::to_string(at) + " of an input of shape " +
                      dims_text(in) + ", but has " + std::to_string(n));
  Dims slice_shape = in;
  slice_shape[at] = piece;
  Dims unpack_shape = slice_shape;
  unpack_shape.erase(unpack_shape.begin() + static_cast<std::ptrdiff_t>(at));
  for (int64_t i = 0; i < n; ++i) {
    Output out = output_of(self, op, static_cast<size_t>(i));
    py::object datatype = self.datatype_of(*out.tensor);
    Dims begin(in.size(), 0), end = in;
    begin[at] = i * piece;
    end[at] = (i + 1) * piece;
    const std::string slice_name = self.graph().fresh_name(out.name + "_qx_slice");
    py::dict slice =
        add_node(self, slice_name, slice_attrs(data.name, begin, end, nullptr, datatype, slice_shape), {data.name});
    py::dict reshape = add_node(self, out.name, reshape_attrs(slice_name, datatype, unpack_shape), {slice_name});
    self.set_tensor_node(out.index, out.name);
    self.copy_quantisation(*out.tensor, slice);
    self.copy_quantisation(*out.tensor, reshape);
    if (has_value(data.record))
      reshape["np_tensor"] = cut(data.record["np_tensor"], begin, end).attr("reshape")(to_list(unpack_shape));
  }
}

}  // namespace kestrava::wenlor::shapes
