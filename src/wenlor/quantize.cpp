// QUANTIZE, DEQUANTIZE and CAST handlers. DEQUANTIZE folds a constant input
// into float data; the other two only report one.
#include <string>

#include "arithmetic_handlers.hpp"
#include "conv_pool_steps.hpp"

namespace kestrava::wenlor {

namespace {

using namespace steps;

bool is_floating(const py::object &array) {
  py::module_ &np = numpy();
  return np.attr("issubdtype")(array.attr("dtype"), np.attr("floating")).cast<bool>();
}

// A scale or zero-point vector shaped to broadcast against `data`: one entry
// applies everywhere; n entries go along the quantised dimension `axis`,
// which must have n entries; without an axis, along the last dimension.
py::object align(const py::object &vec, const py::object &data, const py::object &axis, const char *what,
                 const std::string &node) {
  const py::ssize_t n = py::len(vec);
  py::tuple shape = data.attr("shape");
  const py::ssize_t rank = static_cast<py::ssize_t>(shape.size());
  if (n == 1) return vec;
  if (axis.is_none()) {
    if (rank > 0 && to_i64(shape[rank - 1]) == n) return vec;
  } else {
    int64_t a = to_i64(axis);
    if (a >= 0 && a < rank && to_i64(shape[static_cast<size_t>(a)]) == n) {
      py::list target;
      for (py::ssize_t i = 0; i < rank; ++i) target.append(py::int_(i == a ? -1 : 1));
      return vec.attr("reshape")(target);
    }
    raise_value_error("DEQUANTIZE " + node + ": the " + what + " vector has " + std::to_string(n) +
                      " entries, which do not fit the data's quantised dimension " + std::to_string(a));
  }
  raise_value_error("DEQUANTIZE " + node + ": the " + what + " vector has " + std::to_string(n) +
                    " entries, which do not fit the data's last dimension");
}

// (q - zero point) * scale in double precision, converted once to `datatype`.
py::object dequantize(const py::object &data, const py::object &scale, const py::object &zero, const py::object &axis,
                      const py::object &datatype, const std::string &node) {
  py::module_ &np = numpy();
  py::object q = np.attr("asarray")(data);
  py::object zp = np.attr("asarray")(zero);
  py::object sc = np.attr("asarray")(scale);
  const bool floating = is_floating(q);
  if (py::len(sc) == 0 || py::len(zp) == 0) {
    // No parameters to apply: float data keeps its values.
    if (floating) return q.attr("astype")(datatype);
    raise_value_error("DEQUANTIZE " + node + ": the input's scale or zero-point vector is empty");
  }
  py::object diff;
  if (floating)
    diff = np.attr("subtract")(q.attr("astype")("float64"),
                               align(zp.attr("astype")("float64"), q, axis, "zero-point", node));
  else
    diff = np.attr("subtract")(q.attr("astype")("int64"),
                               align(zp.attr("astype")("int64"), q, axis, "zero-point", node));
  py::object product = np.attr("multiply")(diff.attr("astype")("float64"),
                                           align(sc.attr("astype")("float64"), q, axis, "scale", node));
  return product.attr("astype")(datatype);
}

py::object get_or_none(const py::dict &record, const char *key) {
  return record.contains(key) ? py::object(record[key]) : py::object(py::none());
}

}  // namespace

void import_DEQUANTIZE(TFLiteImporter &self, const tflite::Operator &op) {
  Output out = output0(self, op);
  Input x = input(self, op, 0);
  py::object datatype = self.datatype_of(*out.tensor);
  py::list out_shape = copy_list(x.record["output_shape"]);
  // A constant without quantisation parameters (float16 weights) is simply
  // converted; any other input must carry them.
  const bool plain_float =
      !(x.record.contains("quant_scale") && x.record.contains("zero_point")) && holds_value(x.record) &&
      is_floating(x.record["np_tensor"]);
  py::object scale = py::none(), zero = py::none(), axis = py::none();
  if (!plain_float) {
    for (const char *key : {"quant_scale", "zero_point"})
      if (!x.record.contains(key))
        raise_value_error(self.operator_context() + ": its input " + quoted_name(x.name) +
                          " is neither quantised nor a float constant: it has no " + key);
    scale = x.record["quant_scale"];
    zero = x.record["zero_point"];
    axis = get_or_none(x.record, "quant_axis");
  }

  py::dict attrs;
  attrs["op"] = "dequant";
  attrs["x"] = to_pystr(x.name);
  attrs["datatype"] = datatype;
  attrs["output_shape"] = out_shape;
  py::dict record = add_output_node(self, out, attrs, {x.name});
  if (record.contains("quant_scale")) {
    // The output tensor's parameters win over the input's.
    scale = record["quant_scale"];
    zero = record["zero_point"];
    axis = get_or_none(record, "quant_axis");
  }

  if (holds_value(x.record)) {
    py::object data = x.record["np_tensor"];
    if (scale.is_none())
      record["np_tensor"] = data.attr("astype")(datatype);
    else
      record["np_tensor"] = dequantize(data, scale, zero, axis, datatype, out.name);
  }
}

void import_QUANTIZE(TFLiteImporter &self, const tflite::Operator &op) {
  Output out = output0(self, op);
  Input x = input(self, op, 0);
  py::list out_shape = copy_list(x.record["output_shape"]);
  py::object datatype = self.datatype_of(*out.tensor);

  py::dict attrs;
  attrs["op"] = "quant";
  attrs["x"] = to_pystr(x.name);
  attrs["datatype"] = datatype;
  attrs["format"] = "none";
  attrs["output_shape"] = out_shape;
  // Quantising needs the output's scale and zero point, as TensorFlow
  // Lite's kernel does: without them the layer has no grid to round to.
  const tflite::QuantizationParameters *q = out.tensor->quantization();
  if (!q || !q->scale() || q->scale()->size() == 0 || !q->zero_point() || q->zero_point()->size() == 0)
    raise_value_error(self.operator_context() + ", node " + cut_name(out.name) +
                      ": its output tensor has no scale and zero point, so there is no grid to quantise to");
  add_output_node(self, out, attrs, {x.name});
  report_constant(self, op, x.record);
}

void import_CAST(TFLiteImporter &self, const tflite::Operator &op) {
  OpGraph &g = self.graph();
  Output out = output0(self, op);
  Input x = input(self, op, 0);
  py::object datatype = self.datatype_of(*out.tensor);
  py::list out_shape = copy_list(x.record["output_shape"]);

  py::dict attrs;
  attrs["op"] = "cast";
  attrs["x"] = to_pystr(x.name);
  attrs["datatype"] = datatype;
  attrs["output_shape"] = out_shape;
  g.add_node(out.name, attrs);
  g.add_edge(x.name, out.name);
  self.set_tensor_node(out.index, out.name);
  report_constant(self, op, x.record);
}

}  // namespace kestrava::wenlor
