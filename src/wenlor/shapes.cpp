// Concatenation, reshape, squeeze, expand-dims, transpose, mean, slices, split, pack, unpack, shape, fill and resize handlers.
// Entries are "BUILTIN_NAME" -> handler; a name listed nowhere is reported by
// import_unknown. This file holds the table and the handlers that only
// change shapes or join values; slicing lives in shapes_slice.cpp, MEAN and
// the resizes in shapes_resize.cpp.
#include <algorithm>

#include "conv_pool_steps.hpp"
#include "importer.hpp"
#include "shapes_common.hpp"

namespace kestrava::wenlor {

namespace shapes {

namespace {

// The "reshape" node of RESHAPE, SQUEEZE and EXPAND_DIMS: the data input seen
// with the shape `result` (its value, when it has one, reshaped with it).
void add_reshape(TFLiteImporter &self, const Output &out, const Input &data, const py::object &datatype,
                 const Dims &result, bool with_format) {
  py::dict attrs;
  attrs["op"] = "reshape";
  attrs["input"] = to_pystr(data.name);
  attrs["datatype"] = datatype;
  if (with_format) attrs["format"] = "none";
  attrs["output_shape"] = to_list(result);
  py::dict record = add_output_node(self, out, attrs, {data.name});
  if (!has_value(data.record)) return;
  // The constant's own data must fill the shape its node claims (checked
  // here: an error of NumPy's is no answer about the model).
  py::object value = data.record["np_tensor"];
  int64_t count = 1;
  bool fits = true;
  for (int64_t d : result) fits = fits && d >= 0 && !__builtin_mul_overflow(count, d, &count);
  if (!fits || count != value.attr("size").cast<int64_t>())
    raise_value_error(self.operator_context() + ": the constant input " + quoted_name(data.name) + " holds " +
                      py::str(value.attr("size")).cast<std::string>() + " values, which do not fill node " +
                      quoted_name(out.name) + " of shape " + py::str(to_list(result)).cast<std::string>());
  record["np_tensor"] = value.attr("reshape")(to_list(result));
}

// ---------------------------------------------------------------------------
// RESHAPE

// Resolves the requested shape against the input shape: 0 copies the input's
// entry, one -1 takes what the others leave. When every input size is known
// the result must hold exactly the input's elements; with sizes not yet known
// (-1) only the known parts are compared.
Dims resolve_reshape(const Dims &in, const Dims &requested) {
  int64_t fill_at = -1;
  for (size_t i = 0; i < requested.size(); ++i) {
    if (requested[i] == -1) {
      if (fill_at >= 0) raise_value_error("Improper Reshape: the new shape " + dims_text(requested) +
                                          " holds more than one -1");
      fill_at = static_cast<int64_t>(i);
    } else if (requested[i] < -1) {
      raise_value_error("Improper Reshape: the new shape " + dims_text(requested) + " holds a negative size");
    }
  }
  Dims out(requested.size());
  for (size_t i = 0; i < requested.size(); ++i) {
    out[i] = requested[i];  // TensorFlow Lite's 0 is a size of 0, never the input's size
  }
  const bool in_known = fully_known(in);
  const int64_t in_vol = known_volume(in);
  Dims rest;
  bool rest_known = true;
  for (size_t i = 0; i < out.size(); ++i) {
    if (static_cast<int64_t>(i) == fill_at) continue;
    rest.push_back(out[i]);
    rest_known = rest_known && out[i] >= 0;
  }
  const int64_t rest_vol = known_volume(rest);
  if (fill_at >= 0) {
    if (rest_vol == 0 || in_vol % rest_vol != 0) raise_value_error("Improper Reshape");
    out[static_cast<size_t>(fill_at)] = in_vol / rest_vol;
  } else if (in_known && rest_known) {
    if (rest_vol != in_vol)
      raise_value_error("Improper Reshape: the new shape " + dims_text(out) + " holds " + std::to_string(rest_vol) +
                        " elements, the input " + dims_text(in) + " holds " + std::to_string(in_vol));
  } else if (rest_vol != 0 && in_vol % rest_vol != 0) {
    raise_value_error("Improper Reshape");
  }
  return out;
}

void import_RESHAPE(TFLiteImporter &self, const tflite::Operator &op) {
  Output out = output_of(self, op, 0);
  Input data = input_of(self, op, 0);
  Dims in = shape_of(data.record);
  // TensorFlow Lite takes the new shape from input 1 when that is a vector
  // (one dimension) of INT32 sizes, and otherwise from the options' new_shape,
  // whatever input 1 holds (an INT64 shape, a shape of two dimensions): the
  // file follows the same one.
  bool shape_input = false;
  if (TFLiteImporter::op_inputs_length(op) > 1 && self.op_input(op, 1) >= 0) {
    const tflite::Tensor &s = self.tensor(self.op_input(op, 1));
    shape_input = s.type() == tflite::TensorType::INT32 && s.shape() && s.shape()->size() == 1;
  }
  py::object datatype = self.datatype_of(*out.tensor);
  Dims requested;
  if (shape_input) {
    Input shape = input_of(self, op, 1);
    // A shape known only when the model runs (a graph input, a value the
    // model computes) gives an output of that size, which no stored shape
    // stands for.
    if (!has_value(shape.record)) value_of(self, shape, "shape");
    requested = int_values(shape.record["np_tensor"]);
  } else if (const auto *new_shape = options<tflite::ReshapeOptions>(op).new_shape()) {
    for (int32_t d : *new_shape) requested.push_back(d);
    // TensorFlow Lite reads the new shape [0] of older files as a scalar.
    if (requested == Dims{0}) requested.clear();
  }
  // Without a new shape TensorFlow Lite makes a scalar (of an input of one
  // element).
  Dims result = resolve_reshape(in, requested);

  add_reshape(self, out, data, datatype, result, true);
}

// ---------------------------------------------------------------------------
// SQUEEZE: the listed dimensions (negative ones counted from the end), or
// every dimension of size 1 when the list is absent or empty.

void import_SQUEEZE(TFLiteImporter &self, const tflite::Operator &op) {
  Output out = output_of(self, op, 0);
  Input data = input_of(self, op, 0);
  Dims in = shape_of(data.record);
  py::object datatype = self.datatype_of(*out.tensor);
  const auto &opts = options<tflite::SqueezeOptions>(op);
  const int64_t rank = static_cast<int64_t>(in.size());
  std::vector<bool> drop(in.size(), false);
  if (!opts.squeeze_dims() || opts.squeeze_dims()->size() == 0) {
    for (size_t i = 0; i < in.size(); ++i) drop[i] = in[i] == 1;
  } else {
    for (int32_t d : *opts.squeeze_dims()) {
      int64_t j = d < 0 ? d + rank : d;
      if (j < 0 || j >= rank)
        raise_value_error("Cannot squeeze dimension " + std::to_string(d) + " of an input of shape " + dims_text(in) +
                          ": it has no such dimension");
      if (in[static_cast<size_t>(j)] != 1 && in[static_cast<size_t>(j)] != -1)
        raise_value_error("Cannot squeeze dimension " + std::to_string(d) + " of an input of shape " + dims_text(in) +
                          ": its size is not 1");
      drop[static_cast<size_t>(j)] = true;
    }
  }
  Dims result;
  for (size_t i = 0; i < in.size(); ++i)
    if (!drop[i]) result.push_back(in[i]);

  add_reshape(self, out, data, datatype, result, false);
}

// ---------------------------------------------------------------------------
// EXPAND_DIMS

void import_EXPAND_DIMS(TFLiteImporter &self, const tflite::Operator &op) {
  Output out = output_of(self, op, 0);
  Input data = input_of(self, op, 0);
  Dims in = shape_of(data.record);
  Input axis_in = input_of(self, op, 1);
  py::object datatype = self.datatype_of(*out.tensor);
  if (!has_value(axis_in.record)) raise_value_error("Cannot determine dimension to expand: " + out.name);
  Dims axis_values = int_values(axis_in.record["np_tensor"]);
  if (axis_values.size() != 1)
    raise_value_error("EXPAND_DIMS (node " + cut_name(out.name) + "): its axis input " + quoted_name(axis_in.name) +
                      " holds " +
                      std::to_string(axis_values.size()) + " values, not the one axis TensorFlow Lite reads");
  const int64_t n = static_cast<int64_t>(in.size());
  int64_t pos = axis_values[0];
  // The new axis goes at pos of the result, in [-(n + 1), n].
  if (pos < -(n + 1) || pos > n)
    raise_value_error("EXPAND_DIMS: axis " + std::to_string(pos) + " is out of range for an input of shape " +
                      dims_text(in) + " (node " + cut_name(out.name) + ")");
  if (pos < 0) pos += n + 1;
  Dims result = in;
  result.insert(result.begin() + pos, 1);

  add_reshape(self, out, data, datatype, result, true);
}

// ---------------------------------------------------------------------------
// TRANSPOSE

void import_TRANSPOSE(TFLiteImporter &self, const tflite::Operator &op) {
  Output out = output_of(self, op, 0);
  Input data = input_of(self, op, 0);
  Dims in = shape_of(data.record);
  Input perm_in = input_of(self, op, 1);
  py::object datatype = self.datatype_of(*out.tensor);
  if (!has_value(perm_in.record))
    raise_value_error("Unable to retrieve perm values from                 node " + cut_name(perm_in.name) + ".");
  Dims perms = int_values(perm_in.record["np_tensor"]);
  // The permutation lists every dimension of the input once: any other list
  // gives a result of another shape than its value.
  auto refuse = [&] {
    raise_value_error("TRANSPOSE (node " + cut_name(out.name) + "): the permutation " + dims_text(perms) +
                      " does not list each dimension of its input " + dims_text(in) + " once");
  };
  if (perms.size() != in.size()) refuse();
  std::vector<bool> seen(in.size(), false);
  Dims result;
  for (int64_t p : perms) {
    const size_t at = list_index(p, in.size(), "permutation");
    if (seen[at]) refuse();
    seen[at] = true;
    result.push_back(in[at]);
  }
  // TensorFlow Lite counts a negative entry from the end: the layer is
  // written with every entry made non-negative.
  for (int64_t &p : perms)
    if (p < 0) p += static_cast<int64_t>(in.size());

  py::dict attrs;
  attrs["op"] = "transpose";
  attrs["input"] = to_pystr(data.name);
  attrs["axes"] = to_list(perms);
  attrs["datatype"] = datatype;
  attrs["output_shape"] = to_list(result);
  py::dict record = add_output_node(self, out, attrs, {data.name});
  if (has_value(data.record))
    record["np_tensor"] = np().attr("transpose")(data.record["np_tensor"], to_list(perms));
}

// ---------------------------------------------------------------------------
// CONCATENATION

// The fused activation applied to a folded floating-point value; None when
// the value cannot be computed here (an integer value under a non-linear
// activation), in which case the node is left to the runtime.
py::object activated(const py::object &value, const std::string &activation) {
  if (activation == "linear") return value;
  py::object dtype = value.attr("dtype");
  if (!np().attr("issubdtype")(dtype, np().attr("floating")).cast<bool>()) return py::none();
  py::object r;
  if (activation == "relu")
    r = np().attr("maximum")(value, 0);
  else if (activation == "relu6")
    r = np().attr("clip")(value, 0, 6);
  else if (activation == "tanh")
    r = np().attr("tanh")(value);
  else
    return py::none();
  return r.attr("astype")(dtype);
}

void import_CONCATENATION(TFLiteImporter &self, const tflite::Operator &op) {
  Output out = output_of(self, op, 0);
  const size_t n = TFLiteImporter::op_inputs_length(op);
  std::vector<Input> inputs;
  std::vector<std::string> names;
  py::list values;
  for (size_t i = 0; i < n; ++i) {
    inputs.push_back(input_of(self, op, i));
    names.push_back(inputs.back().name);
    values.append(to_pystr(names.back()));
  }
  py::object datatype = self.datatype_of(*out.tensor);
  const auto &opts = options<tflite::ConcatenationOptions>(op);
  // TensorFlow Lite's reference kernel refuses a fused activation on a
  // concatenation, and its optimised kernel applies none.
  const int act_code = static_cast<int>(opts.fused_activation_function());
  if (act_code != 0)
    raise_value_error("CONCATENATION (node " + cut_name(out.name) + "): its fused activation code " +
                      std::to_string(act_code) +
                      ", which TensorFlow Lite's kernels refuse or leave unapplied");
  py::str activation("linear");
  if (inputs.empty()) raise_index_error("the CONCATENATION operator has no inputs to join");
  Dims result = shape_of(inputs[0].record);
  int64_t axis = opts.axis();
  if (axis < 0) axis += static_cast<int64_t>(result.size());
  // TensorFlow Lite counts a negative axis from the end once: it must then
  // name a dimension of the inputs.
  if (axis < 0 || axis >= static_cast<int64_t>(result.size()))
    raise_value_error("CONCATENATION (node " + cut_name(out.name) + "): axis " + std::to_string(opts.axis()) +
                      " is out of range for inputs of shape " + dims_text(result));
  const size_t at = static_cast<size_t>(axis);
  // The inputs must agree on every dimension but the axis: any other input
  // would give a result (and a folded value) of another size than the shape
  // recorded for it.
  Dims common = result;
  common[at] = 0;
  for (size_t i = 1; i < n; ++i) {
    Dims other = shape_of(inputs[i].record);
    Dims b = other;
    if (b.size() == common.size()) b[at] = 0;
    if (!merge_shape(common, b)) {
      std::string listed;
      for (const Input &in : inputs) listed += (listed.empty() ? "" : ", ") + dims_text(shape_of(in.record));
      raise_value_error("CONCATENATION (node " + cut_name(out.name) +
                        ") joins inputs that agree on every dimension but axis " +
                        std::to_string(axis) + ", but its inputs have the shapes " + listed);
    }
    if (result[at] >= 0)
      result[at] = other[at] < 0 ? -1 : checked_add(result[at], other[at], "CONCATENATION (node " +
                   cut_name(out.name) + ")");
  }

  py::dict attrs;
  attrs["op"] = "concat";
  attrs["values"] = values;
  attrs["axis"] = py::int_(axis);
  attrs["activation"] = activation;
  attrs["datatype"] = datatype;
  attrs["output_shape"] = to_list(result);
  py::dict record = add_output_node(self, out, attrs, names);
  // Codes join as they stand only on the output's grid: inputs of other
  // grids (uint8) are left to the layer, which requantises them.
  bool all_values = true;
  for (size_t i = 0; i < n; ++i)
    all_values = all_values && has_value(inputs[i].record) &&
                 steps::same_grid(self.tensor(self.op_input(op, i)), *out.tensor);
  if (!all_values) return;
  check_folded_size(self, to_list(result), datatype, "CONCATENATION (node " + cut_name(out.name) + ")");
  py::list arrays;
  for (const Input &in : inputs) arrays.append(in.record["np_tensor"]);
  py::object joined = np().attr("concatenate")(arrays, py::arg("axis") = axis);
  py::object value = activated(joined, activation.cast<std::string>());
  if (!value.is_none()) record["np_tensor"] = value;
}

// ---------------------------------------------------------------------------
// PACK

// A scalar constant is held with the shape [1], so the input tensor's own
// shape tells a scalar from a value of shape [1].
bool is_scalar(TFLiteImporter &self, const tflite::Operator &op, size_t k, const Dims &held) {
  if (held.empty()) return true;
  const tflite::Tensor &t = self.tensor(self.op_input(op, k));
  return held.size() == 1 && held[0] == 1 && (!t.shape() || t.shape()->size() == 0);
}

void import_PACK(TFLiteImporter &self, const tflite::Operator &op) {
  Output out = output_of(self, op, 0);
  const size_t n = TFLiteImporter::op_inputs_length(op);
  std::vector<Input> inputs;
  std::vector<std::string> values;
  for (size_t i = 0; i < n; ++i) {
    inputs.push_back(input_of(self, op, i));
    values.push_back(inputs.back().name);
  }
  py::object datatype = self.datatype_of(*out.tensor);
  const auto &opts = options<tflite::PackOptions>(op);
  int64_t axis = opts.axis();
  if (inputs.empty()) raise_index_error("the PACK operator has no inputs to stack");
  // PACK stacks values of one shape: any other input would give a result
  // (and a folded value) of another size than the shape recorded for it.
  std::vector<Dims> shapes;
  for (size_t i = 0; i < n; ++i) {
    Dims held = shape_of(inputs[i].record);
    shapes.push_back(is_scalar(self, op, i, held) ? Dims{} : held);
  }
  Dims common = shapes[0];
  for (size_t i = 1; i < n; ++i)
    if (!merge_shape(common, shapes[i])) {
      std::string listed;
      for (const Dims &d : shapes) listed += (listed.empty() ? "" : ", ") + dims_text(d);
      raise_value_error("PACK (node " + cut_name(out.name) +
                        ") stacks inputs of one shape, but its inputs have the shapes " +
                        listed);
    }
  // TensorFlow Lite stacks exactly values_count inputs.
  if (opts.values_count() != static_cast<int32_t>(n))
    raise_value_error("PACK (node " + cut_name(out.name) + "): its values_count " +
                      std::to_string(opts.values_count()) +
                      " is not the number of its inputs, " + std::to_string(n));
  OpGraph &g = self.graph();
  // Every input gains the new axis (a reshape to the common shape with a 1
  // there), and the results are joined along it. The new axis lies from 0
  // to R; a negative one counts from the end of the output's dimensions.
  const int64_t rank = static_cast<int64_t>(common.size());
  if (axis < 0) axis += rank + 1;
  if (axis < 0 || axis > rank)
    raise_value_error("PACK axis " + std::to_string(opts.axis()) + " is out of range for inputs of shape " +
                      dims_text(common));
  Dims result = common;
  result.insert(result.begin() + axis, static_cast<int64_t>(n));
  Dims reshape_shape = common;
  reshape_shape.insert(reshape_shape.begin() + axis, 1);
  {
    std::vector<std::string> unique;
    for (const auto &v : values)
      if (std::find(unique.begin(), unique.end(), v) == unique.end()) unique.push_back(v);
    for (const auto &name : unique) {
      const std::string reshaped = g.fresh_name(name + "_qx_pack_reshape");
      py::dict source = g.record(name);
      py::dict attrs;
      attrs["op"] = "reshape";
      attrs["input"] = to_pystr(name);
      attrs["datatype"] = source["datatype"];
      attrs["output_shape"] = to_list(reshape_shape);
      if (source.contains("quant_scale")) {
        attrs["quant_scale"] = source["quant_scale"].attr("copy")();
        attrs["zero_point"] = source["zero_point"].attr("copy")();
        attrs["quant_axis"] = source["quant_axis"];
      }
      add_node(self, reshaped, attrs, {name});
      for (auto &v : values)
        if (v == name) v = reshaped;
    }
  }
  py::list value_list;
  for (const auto &v : values) value_list.append(to_pystr(v));
  py::dict attrs;
  attrs["op"] = "concat";
  attrs["values"] = value_list;
  attrs["axis"] = py::int_(axis);
  attrs["activation"] = "linear";
  attrs["datatype"] = datatype;
  attrs["output_shape"] = to_list(result);
  py::dict record = add_output_node(self, out, attrs, values);

  for (size_t i = 0; i < n; ++i)
    if (!has_value(inputs[i].record) || !steps::same_grid(self.tensor(self.op_input(op, i)), *out.tensor)) return;
  check_folded_size(self, to_list(result), datatype, "PACK (node " + cut_name(out.name) + ")");
  py::list arrays;
  for (const Input &in : inputs) {
    py::object a = in.record["np_tensor"];
    arrays.append(np().attr("reshape")(a, to_list(reshape_shape)));
  }
  record["np_tensor"] = np().attr("concatenate")(arrays, py::arg("axis") = axis);
}

// ---------------------------------------------------------------------------
// SHAPE and FILL: constants known at import time.

void import_SHAPE(TFLiteImporter &self, const tflite::Operator &op) {
  Output out = output_of(self, op, 0);
  Input data = input_of(self, op, 0);
  Dims in = shape_of(data.record);
  py::object datatype = self.datatype_of(*out.tensor);
  // TensorFlow Lite gives the sizes in the options' out_type (INT32 or
  // INT64), whatever the output tensor declares, and refuses any other.
  const tflite::TensorType type = options<tflite::ShapeOptions>(op).out_type();
  if (type != tflite::TensorType::INT32 && type != tflite::TensorType::INT64)
    raise_value_error(self.operator_context() + ", which writes " + quoted_name(out.name) + ": its ShapeOptions give the " +
                      "out_type " + tflite::EnumNameTensorType(type) +
                      "; TensorFlow Lite's SHAPE gives INT32 or INT64 sizes");
  if (type != out.tensor->type())
    raise_value_error(self.operator_context() + ", which writes " + quoted_name(out.name) + ": its ShapeOptions give the out_type " +
                      tflite::EnumNameTensorType(type) + ", but its output tensor holds " +
                      tflite::EnumNameTensorType(out.tensor->type()) + " elements");
  py::dict attrs;
  attrs["op"] = "constant";
  attrs["datatype"] = datatype;
  attrs["output_shape"] = to_list({static_cast<int64_t>(in.size())});
  attrs["np_tensor"] = np().attr("array")(to_list(in), py::arg("dtype") = datatype);
  add_node(self, out.name, attrs, {});
  self.set_tensor_node(out.index, out.name);
}

void import_FILL(TFLiteImporter &self, const tflite::Operator &op) {
  Output out = output_of(self, op, 0);
  Input dims_in = input_of(self, op, 0);
  Input value_in = input_of(self, op, 1);
  py::object datatype = self.datatype_of(*out.tensor);
  // A size known only at run time would leave the file with the stored
  // shape, which need not be the one computed.
  const Dims shape = int_values(constant_input(self, dims_in, "shape"));
  if (!has_value(value_in.record)) raise_value_error("Unable to calculate fill value for node " +
                                                     cut_name(out.name) + ".");
  py::object flat = np().attr("reshape")(value_in.record["np_tensor"], -1);
  if (py::len(flat) == 0) raise_index_error("the FILL operator's fill value input holds no value");
  py::object fill = np().attr("asarray")(flat[py::int_(0)]).attr("astype")(datatype);
  for (int64_t d : shape)
    if (d < 0) raise_value_error("negative dimensions are not allowed: FILL shape " + dims_text(shape));
  for (int64_t d : shape)
    if (d == 0) raise_value_error("FILL: a zero-size dimension in the shape " + dims_text(shape) + " (node " +
             cut_name(out.name) + ")");
  check_folded_size(self, to_list(shape), datatype, "FILL (node " + cut_name(out.name) + ")");
  py::object array = np().attr("full")(to_list(shape), fill, py::arg("dtype") = datatype);
  py::dict attrs;
  attrs["op"] = "constant";
  attrs["datatype"] = datatype;
  attrs["output_shape"] = to_list(shape);
  attrs["np_tensor"] = array;
  // The fill value is a code of the output's grid: its scale and zero point
  // go with the constant.
  add_output_node(self, out, attrs, {});
}

// ---------------------------------------------------------------------------
// BROADCAST_TO: the input, its shape first given the target's rank by a
// reshape, repeated along each dimension of size 1 that the target widens,
// by concatenations of copies (values and codes move as they stand: no
// layer computes on them). A copy count n is made by doubling, n in the
// fewest concatenations of its powers of two. A constant input folds.

void import_BROADCAST_TO(TFLiteImporter &self, const tflite::Operator &op) {
  Output out = output_of(self, op, 0);
  Input data = input_of(self, op, 0);
  const Dims target = int_values(value_of(self, input_of(self, op, 1), "shape"));
  py::object datatype = self.datatype_of(*out.tensor);
  const Dims in = shape_of(data.record);
  const std::string who = self.operator_context() + ", node " + cut_name(out.name);
  // TensorFlow Lite broadcasts from the last dimension: each of the input's
  // sizes is the target's or 1, and the target has at least as many.
  bool fits = in.size() <= target.size();
  Dims padded(target.size() - std::min(in.size(), target.size()), 1);
  padded.insert(padded.end(), in.begin(), in.end());
  for (size_t k = 0; fits && k < target.size(); ++k)
    fits = target[k] > 0 && padded[k] > 0 && (padded[k] == target[k] || padded[k] == 1);
  if (!fits)
    raise_value_error(who + ": its input of shape " + dims_text(in) + " does not broadcast to the shape " +
                      dims_text(target) + " (the converter takes sizes of at least 1)");
  if (has_value(data.record)) {
    check_folded_size(self, to_list(target), datatype, who);
    py::dict attrs;
    attrs["op"] = "constant";
    attrs["datatype"] = datatype;
    attrs["output_shape"] = to_list(target);
    attrs["np_tensor"] = np().attr("array")(np().attr("broadcast_to")(data.record["np_tensor"], to_list(target)),
                                            py::arg("dtype") = datatype);
    add_output_node(self, out, attrs, {});
    return;
  }
  std::vector<size_t> widened;
  for (size_t k = 0; k < target.size(); ++k)
    if (padded[k] != target[k]) widened.push_back(k);
  OpGraph &g = self.graph();
  // Each node gets the output's element type and quantisation; the last
  // one made is the output's.
  auto emit = [&](py::dict attrs, const std::vector<std::string> &from, const Dims &shape, bool last) {
    const std::string name = last ? out.name : g.fresh_name(out.name + "_qx_broadcast");
    attrs["datatype"] = datatype;
    attrs["output_shape"] = to_list(shape);
    if (last) {
      add_output_node(self, out, attrs, from);
    } else {
      py::dict record = add_node(self, name, attrs, from);
      self.copy_quantisation(*out.tensor, record);
    }
    return name;
  };
  std::string at = data.name;
  Dims shape = padded;
  if (padded != in || widened.empty()) {
    py::dict r;
    r["op"] = "reshape";
    r["input"] = to_pystr(at);
    at = emit(r, {at}, shape, widened.empty());
  }
  auto concat = [&](const std::vector<std::string> &parts, size_t axis, bool last) {
    py::dict c;
    py::list values;
    for (const auto &p : parts) values.append(to_pystr(p));
    c["op"] = "concat";
    c["values"] = values;
    c["axis"] = py::int_(axis);
    c["activation"] = "linear";
    int64_t size = 0;
    for (const auto &p : parts) size += shape_of(g.record(p))[axis];
    Dims joined = shape;
    joined[axis] = size;
    std::vector<std::string> from = parts;
    std::sort(from.begin(), from.end());
    from.erase(std::unique(from.begin(), from.end()), from.end());
    return emit(c, from, joined, last);
  };
  for (size_t w = 0; w < widened.size(); ++w) {
    const size_t axis = widened[w];
    const auto n = static_cast<uint64_t>(target[axis]);
    const bool last_axis = w + 1 == widened.size();
    // powers[j] holds 2^j copies.
    std::vector<std::string> powers = {at};
    while ((uint64_t{2} << (powers.size() - 1)) <= n) {
      const bool last = last_axis && (uint64_t{2} << (powers.size() - 1)) == n;
      powers.push_back(concat({powers.back(), powers.back()}, axis, last));
    }
    std::vector<std::string> parts;
    for (size_t j = powers.size(); j-- > 0;)
      if ((n >> j) & 1u) parts.push_back(powers[j]);
    at = parts.size() == 1 ? parts[0] : concat(parts, axis, last_axis);
    shape[axis] = target[axis];
  }
}

}  // namespace

}  // namespace shapes

namespace {

using namespace shapes;
using BO = tflite::BuiltinOptions;
using TT = tflite::TensorType;

const HandlerFamily shape_family{
    // The kernel of uint8 data rescales the codes to the output's grid (the
    // layer does too); the others move them as they stand.
    {.name = "CONCATENATION", .fn = HANDLER(import_CONCATENATION),
     .reads = {.min_in = 1, .max_in = kMany, .options = BO::ConcatenationOptions,
               .fields = {"axis", "fused_activation_function"}, .data_input = 0,
               .codes = {.inputs = kEveryInput, .uint8 = false},
               .scales = {.read = type_bit(TT::UINT8), .int16_zero = true}},
     .versions = up_to(7),
     .refuses = "inputs that differ off the axis or are of different element types; any fused activation"},
    {.name = "RESHAPE", .fn = HANDLER(import_RESHAPE),
     .reads = {.min_in = 1, .max_in = 2, .options = BO::ReshapeOptions, .fields = {"new_shape"}, .data_input = 0,
               .codes = codes_of({0})},
     .versions = up_to(1),
     .refuses = "a new shape computed at run time (the second input is read only as a vector of int32 sizes, as "
                "TensorFlow Lite reads it; otherwise `new_shape`)"},
    {.name = "SQUEEZE", .fn = HANDLER(import_SQUEEZE),
     .reads = {.options = BO::SqueezeOptions, .fields = {"squeeze_dims"}, .data_input = 0, .codes = codes_of({0})},
     .versions = up_to(2)},
    {.name = "EXPAND_DIMS", .fn = HANDLER(import_EXPAND_DIMS),
     .reads = {.min_in = 2, .max_in = 2, .options = BO::ExpandDimsOptions, .data_input = 0, .codes = codes_of({0}),
               .scales = {.int16_zero = true}, .params = {{1, kInt32Or64}}},
     .versions = up_to(1)},
    {.name = "TRANSPOSE", .fn = HANDLER(import_TRANSPOSE),
     .reads = {.min_in = 2, .max_in = 2, .options = BO::TransposeOptions, .data_input = 0, .codes = codes_of({0}),
               .params = {{1, kInt32Or64}}},
     .versions = up_to(9),
     .refuses = "a permutation that does not list each dimension once"},
    {.name = "MEAN", .fn = HANDLER(import_MEAN),
     .reads = {.min_in = 2, .max_in = 2, .options = BO::ReducerOptions, .fields = {"keep_dims"}, .data_input = 0,
               .scales = {.read = kScaledTypes, .int16_zero = true}, .params = {{1, kInt32}}},
     .versions = up_to(3),
     .refuses = "an output of another element type than the input's; INT32 or INT64 data (LiteRT truncates the "
                "mean toward zero, the layer gives the real mean)"},
    // REDUCE_MAX moves the largest code of each slice: its kernel takes 8-
    // and 16-bit data only quantised as its output.
    {.name = "REDUCE_MAX", .fn = HANDLER(import_REDUCE_MAX),
     .reads = {.min_in = 2, .max_in = 2, .options = BO::ReducerOptions, .fields = {"keep_dims"}, .data_input = 0,
               .codes = codes_of({0}), .params = {{1, kInt32}}},
     .versions = up_to(3)},
    {.name = "BROADCAST_TO", .fn = HANDLER(import_BROADCAST_TO),
     .reads = {.min_in = 2, .max_in = 2, .options = BO::BroadcastToOptions, .data_input = 0, .codes = codes_of({0}),
               .params = {{1, kInt32Or64}}},
     .versions = {.since = 2, .before = 6}},
    {.name = "STRIDED_SLICE", .fn = HANDLER(import_STRIDED_SLICE),
     .reads = {.min_in = 4, .max_in = 4, .options = BO::StridedSliceOptions,
               .fields = {"begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask", "shrink_axis_mask", "offset"},
               .data_input = 0, .codes = codes_of({0}), .params = {{1, kInt32}, {2, kInt32}, {3, kInt32}}},
     .versions = up_to(8),
     .refuses = "masks marking entries beyond those listed"},
    {.name = "SLICE", .fn = HANDLER(import_SLICE),
     .reads = {.min_in = 3, .max_in = 3, .options = BO::SliceOptions, .data_input = 0, .codes = codes_of({0}),
               .params = {{1, kInt32Or64}, {2, kInt32Or64}}},
     .versions = up_to(8)},
    {.name = "SPLIT", .fn = HANDLER(import_SPLIT),
     .reads = {.min_in = 2, .max_in = 2, .outs = 0, .options = BO::SplitOptions, .fields = {"num_splits"},
               .data_input = 1, .codes = codes_of({1})},
     .versions = up_to(5)},
    {.name = "SPLIT_V", .fn = HANDLER(import_SPLIT_V),
     .reads = {.min_in = 3, .max_in = 3, .outs = 0, .options = BO::SplitVOptions, .fields = {"num_splits"},
               .data_input = 0, .codes = codes_of({0}), .params = {{1, kInt32Or64}, {2, kInt32Or64}}},
     .versions = up_to(3),
     .refuses = "sizes that do not fill the dimension"},
    {.name = "PACK", .fn = HANDLER(import_PACK),
     .reads = {.min_in = 1, .max_in = kMany, .options = BO::PackOptions, .fields = {"values_count", "axis"},
               .data_input = 0, .codes = {.inputs = kEveryInput}},
     .versions = up_to(5),
     .refuses = "inputs of unequal shapes or of different element types"},
    {.name = "UNPACK", .fn = HANDLER(import_UNPACK),
     .reads = {.outs = 0, .options = BO::UnpackOptions, .fields = {"num", "axis"}, .data_input = 0,
               .data_types = {TT::UINT8, TT::INT8, TT::INT16, TT::INT32}, .codes = codes_of({0})},
     .versions = up_to(6)},
    {.name = "SHAPE", .fn = HANDLER(import_SHAPE),
     .reads = {.options = BO::ShapeOptions, .fields = {"out_type"}}, .versions = up_to(1)},
    {.name = "FILL", .fn = HANDLER(import_FILL),
     .reads = {.min_in = 2, .max_in = 2, .options = BO::FillOptions, .codes = codes_of({1}),
               .params = {{0, kInt32Or64}}},
     .versions = up_to(5),
     .refuses = "dims computed at run time"},
    {.name = "RESIZE_BILINEAR", .fn = HANDLER(import_RESIZE_BILINEAR),
     .reads = {.min_in = 2, .max_in = 2, .options = BO::ResizeBilinearOptions,
               .fields = {"align_corners", "half_pixel_centers"}, .data_input = 0,
               .data_types = {TT::UINT8, TT::INT8, TT::INT16}, .codes = codes_of({0}), .params = {{1, kInt32}}},
     .versions = up_to(4),
     .refuses = "both `align_corners` and `half_pixel_centers`"},
    {.name = "RESIZE_NEAREST_NEIGHBOR", .fn = HANDLER(import_RESIZE_NEAREST_NEIGHBOR),
     .reads = {.min_in = 2, .max_in = 2, .options = BO::ResizeNearestNeighborOptions,
               .fields = {"align_corners", "half_pixel_centers"}, .data_input = 0,
               .data_types = {TT::UINT8, TT::INT8, TT::INT16, TT::INT32}, .codes = codes_of({0}),
               .params = {{1, kInt32}}},
     .versions = up_to(4)},
};

}  // namespace

}  // namespace kestrava::wenlor
