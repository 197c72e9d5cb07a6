// MEAN, REDUCE_MAX and the two resizes: operation nodes whose values are never computed
// at import time (a constant input only prints the not-implemented notice).
#include <algorithm>

#include "kestrava/integer_arithmetic.hpp"
#include "shapes_common.hpp"

namespace kestrava::wenlor::shapes {

namespace {

void notice_if_constant(TFLiteImporter &self, const tflite::Operator &op, const py::dict &data) {
  if (has_value(data)) print_line(format_message(self.calc_not_implemented_message, {self.op_name(op)}));
}

void import_resize(TFLiteImporter &self, const tflite::Operator &op, int mode, bool align_corners,
                   bool half_pixel_centers, const Output &out, const Input &data, const Dims &size,
                   const py::object &datatype) {
  const Dims in = shape_of(data.record);
  // TensorFlow Lite resizes only 4-D [batch, height, width, channels] inputs,
  // to a size of two positive entries.
  if (in.size() != 4)
    raise_value_error(self.operator_context() + ", node " + cut_name(out.name) + ": its input " +
                      quoted_name(data.name) + " has shape " +
                      dims_text(in) + ", not the 4 dimensions [batch, height, width, channels]");
  if (size.size() != 2 || size[0] <= 0 || size[1] <= 0)
    raise_value_error(self.operator_context() + ", node " + cut_name(out.name) + ": its size " + dims_text(size) +
                      " is not a positive height and width");
  Dims shape;
  shape.push_back(in.front());
  shape.insert(shape.end(), size.begin(), size.end());
  shape.push_back(in.back());
  py::dict attrs;
  attrs["op"] = "resize";
  attrs["input"] = to_pystr(data.name);
  attrs["mode"] = py::int_(mode);
  attrs["align_corners"] = py::bool_(align_corners);
  attrs["half_pixel_centers"] = py::bool_(half_pixel_centers);
  attrs["datatype"] = datatype;
  attrs["output_shape"] = to_list(shape);
  py::dict record = add_output_node(self, out, attrs, {data.name});
  notice_if_constant(self, op, data.record);
}

// The entries of the size input along its first dimension.
Dims size_entries(TFLiteImporter &self, const Input &in) {
  py::object value = value_of(self, in, "size");
  if (py::int_(value.attr("ndim")).cast<int64_t>() == 0)
    raise_type_error(self.operator_context() + ": its size input " + quoted_name(in.name) +
                     " holds a single number, not the new height and width");
  Dims out;
  for (py::handle v : value) out.push_back(to_int64(v));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// MEAN and REDUCE_MAX: a "mean_reduce" or "max_reduce" node with the reduced
// shape; with keep_dims a "reshape" node under the output's name restores
// the reduced dimensions.

namespace {

void import_reduction(TFLiteImporter &self, const tflite::Operator &op, const char *layer_op, const char *suffix) {
  Output out = output_of(self, op, 0);
  Input data = input_of(self, op, 0);
  const Dims in = shape_of(data.record);
  Input axes_in = input_of(self, op, 1);
  py::object datatype = self.datatype_of(*out.tensor);
  const int64_t rank = static_cast<int64_t>(in.size());
  Dims axes;
  for (int64_t v : int_values(value_of(self, axes_in, "axes"))) {
    int64_t a = v < 0 ? v + rank : v;
    if (a < 0 || a >= rank)
      raise_index_error(self.op_name(op) + " axis " + std::to_string(v) + " is out of range for an input of shape " +
                        dims_text(in));
    axes.push_back(a);
  }
  // An axis listed twice is reduced once.
  std::sort(axes.begin(), axes.end());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  const auto &opts = options<tflite::ReducerOptions>(op);
  const bool keep_dims = opts.keep_dims();
  Dims kept = in, reduced;
  for (int64_t a : axes) kept[static_cast<size_t>(a)] = 1;
  for (int64_t i = 0; i < rank; ++i)
    if (!std::binary_search(axes.begin(), axes.end(), i)) reduced.push_back(in[static_cast<size_t>(i)]);

  const std::string mean_name = keep_dims ? self.graph().fresh_name(out.name + suffix) : out.name;
  py::dict attrs;
  attrs["op"] = layer_op;
  attrs["input"] = to_pystr(data.name);
  attrs["axes"] = to_list(axes);
  attrs["datatype"] = datatype;
  attrs["output_shape"] = to_list(reduced);
  py::dict mean = add_node(self, mean_name, attrs, {data.name});
  self.copy_quantisation(*out.tensor, mean);
  if (keep_dims) {
    py::dict r;
    r["op"] = "reshape";
    r["input"] = to_pystr(mean_name);
    r["datatype"] = datatype;
    r["output_shape"] = to_list(kept);
    py::dict reshape = add_node(self, out.name, r, {mean_name});
    self.copy_quantisation(*out.tensor, reshape);
  }
  self.set_tensor_node(out.index, out.name);
  notice_if_constant(self, op, data.record);
}

}  // namespace

// TensorFlow Lite's MEAN of integers that stand for themselves (INT32,
// INT64) divides their sum by the count as integers, truncating toward
// zero; the mean layer gives the real mean. (Quantised data is averaged in
// the real values its codes stand for, rounded to the output's grid, as
// the layer does.)
void import_MEAN(TFLiteImporter &self, const tflite::Operator &op) {
  const int64_t data = self.op_input(op, 0);
  const tflite::TensorType type = self.tensor(data).type();
  if (type == tflite::TensorType::INT32 || type == tflite::TensorType::INT64)
    raise_value_error(self.operator_context() + ", which writes " +
                      quoted_name(self.tensor_name(self.op_output(op, 0))) +
                      ": " + runtime_integer_mean(self.tensor_name(data), tflite::EnumNameTensorType(type)));
  import_reduction(self, op, "mean_reduce", "_mean_reduction_qx");
}

void import_REDUCE_MAX(TFLiteImporter &self, const tflite::Operator &op) {
  import_reduction(self, op, "max_reduce", "_max_reduction_qx");
}

// ---------------------------------------------------------------------------
// RESIZE_BILINEAR (mode 1) and RESIZE_NEAREST_NEIGHBOR (mode 0).

void import_RESIZE_BILINEAR(TFLiteImporter &self, const tflite::Operator &op) {
  Output out = output_of(self, op, 0);
  Input data = input_of(self, op, 0);
  Dims size = size_entries(self, input_of(self, op, 1));
  py::object datatype = self.datatype_of(*out.tensor);
  const auto &o = options<tflite::ResizeBilinearOptions>(op);
  if (o.align_corners() && o.half_pixel_centers())
    raise_value_error(self.operator_context() + ", node " + cut_name(out.name) +
                      ": align_corners and half_pixel_centers are "
                      "both set, which TensorFlow Lite's bilinear resize refuses");
  import_resize(self, op, 1, o.align_corners(), o.half_pixel_centers(), out, data, size, datatype);
}

void import_RESIZE_NEAREST_NEIGHBOR(TFLiteImporter &self, const tflite::Operator &op) {
  Output out = output_of(self, op, 0);
  Input data = input_of(self, op, 0);
  Dims size = size_entries(self, input_of(self, op, 1));
  py::object datatype = self.datatype_of(*out.tensor);
  const auto &o = options<tflite::ResizeNearestNeighborOptions>(op);
  import_resize(self, op, 0, o.align_corners(), o.half_pixel_centers(), out, data, size, datatype);
}

}  // namespace kestrava::wenlor::shapes
