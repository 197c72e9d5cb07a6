// Quantised operators: QuantizeLinear and DequantizeLinear, and the QLinear
// operators. Nothing is dequantised or computed here: every tensor keeps its
// integer values, the node that produces it carries its scale and zero point
// (quant_scale, zero_point, quant_axis) and the writer records them with the
// layer. A QLinear operator is its float operator with scales and zero points
// around it, so each QLinear handler runs the float operator's handler on the
// data inputs and then places the quantisation: the result's on the new
// node, each data input's on the node that produces it. Scales and zero
// points are the constants' own arrays, never copied, and get no edge; the
// final pruning drops their nodes.
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "handler_steps.hpp"

namespace kestrava::pilvane {

namespace {

using namespace steps;

// ---- reading the quantisation of an operand ------------------------------------

// The value of scale or zero-point input k. These must be constants: a value
// computed at run time has no np_tensor (refused naming the input).
py::object quant_value(const Node &node, size_t k) {
  const std::string &name = node.input_name(k);
  if (k >= node.input_count()) raise_index_error(node.describe() + ": has no input " + std::to_string(k));
  py::dict record = node.record(name);
  if (!has_value(record))
    node.fail("its scale or zero-point input " + quoted_name(name) +
              " is computed at run time; only constant quantisation is supported");
  require_kind(node, Input{name, record}, "iuf", "scale or zero-point input");
  return record["np_tensor"];
}

// The value of scale input k: scales must be positive and finite. A scale
// of 0 gives every real value the one code of the zero point and reads
// every code as 0: it has no codes.
py::object scale_value(const Node &node, size_t k) {
  py::object value = quant_value(node, k);
  const std::string &name = node.input_name(k);
  py::object flat = numpy().attr("asarray")(value.attr("ravel")(), py::arg("dtype") = "float64");
  for (size_t i = 0, n = py::len(flat); i < n; ++i) {
    const double v = flat[py::int_(i)].cast<double>();
    if (v > 0 && std::isfinite(v)) continue;
    const std::string shown = py::str(value.attr("ravel")()[py::int_(i)]).cast<std::string>();
    if (v == 0)
      node.fail("its scale input " + quoted_name(name) + " holds the scale " + shown +
                (n > 1 ? " (entry " + std::to_string(i) + ")" : std::string()) +
                ", which maps every value to the zero point: a zero scale has no codes");
    node.fail("its scale input " + quoted_name(name) + " holds the scale " + shown +
              (n > 1 ? " (entry " + std::to_string(i) + ")" : std::string()) +
              "; a scale must be a positive, finite number");
  }
  return value;
}

// The value of zero-point input k: integers a bxn zero point holds (32 bits).
py::object zero_value(const Node &node, size_t k) {
  py::object value = quant_value(node, k);
  const std::string name = node.input_name(k);
  require_kind(node, Input{name, node.record(name)}, "iu", "zero-point input");
  // Compared as Python integers: a uint64 value may not fit 64-bit signed.
  py::object flat = value.attr("ravel")();
  if (py::len(flat) == 0) return value;
  for (const char *end : {"min", "max"}) {
    py::object z = flat.attr(end)().attr("item")();
    const bool low = PyObject_RichCompareBool(z.ptr(), py::int_(INT32_MIN).ptr(), Py_LT) == 1;
    const bool high = PyObject_RichCompareBool(z.ptr(), py::int_(INT32_MAX).ptr(), Py_GT) == 1;
    if (PyErr_Occurred()) throw py::error_already_set();
    if (low || high)
      node.fail("its zero-point input " + quoted_name(name) + " holds " + py::str(z).cast<std::string>() + ", beyond 32 bits");
  }
  return value;
}

// Checks that a scale and zero point fit the tensor of `shape` they quantise
// along `axis`: one of each for the whole tensor, or a list of one per entry
// of that axis (ONNX's per-axis form), the zero point as many as the scales.
// Gives the axis made non-negative.
// How many values a scale input holds.
py::ssize_t scale_count(const Input &scale) {
  return scale.record.contains("np_tensor") ? py::len(scale.record["np_tensor"].attr("ravel")()) : 1;
}

int64_t checked_axis(const Node &node, const std::string &what, const std::vector<int64_t> &shape,
                     const py::object &scale, const py::object &zero, int64_t axis) {
  const int64_t n = py::len(scale.attr("ravel")()), nz = py::len(zero.attr("ravel")());
  if (n == 0) node.fail("the scale of " + what + " holds no value");
  if (nz != n && nz != 1)
    node.fail("the zero point of " + what + " has " + std::to_string(nz) + " values for " + std::to_string(n) +
              " scales");
  const int64_t rank = static_cast<int64_t>(shape.size());
  if (n == 1) return axis < 0 && axis >= -rank ? axis + rank : axis;
  const int64_t a = normalize_axis(axis, rank, node.describe());
  if (py::len(scale.attr("shape")) != 1 || (shape[a] >= 0 && shape[a] != n))
    node.fail("the scale of " + what + " holds " + std::to_string(n) + " values (shape " +
              shape_text(int_vector(scale.attr("shape"))) + "), not one per entry of axis " + std::to_string(a) +
              " of its shape " + shape_text(shape));
  return a;
}

void set_quantisation(py::dict record, const py::object &scale, const py::object &zero, int64_t axis) {
  record["quant_scale"] = scale;
  record["zero_point"] = zero;
  record["quant_axis"] = py::int_(axis);
}

// The producer of data input `data` takes the quantisation of inputs
// `scale` and `scale + 1`, replacing what it held. Per-channel scales are
// those of axis `axis` (from the end when negative): a filter's outputs
// (0), the columns of a matrix product's B (-1).
void quantise_producer(const Node &node, size_t data, size_t scale, int64_t axis = 0) {
  const std::string &name = node.input_name(data);
  py::dict record = node.record(name);
  py::object s = scale_value(node, scale);
  py::object z = zero_value(node, scale + 1);
  const std::vector<int64_t> shape = shape_of(record);
  if (axis < 0) axis += static_cast<int64_t>(shape.size());
  const int64_t a = checked_axis(node, "input " + quoted_name(name), shape, s, z, axis);
  // One zero point for per-channel scales (a QLinear operator's weights may
  // hold one) is that zero point for every channel: written so, one each.
  const py::ssize_t n = py::len(s.attr("ravel")());
  if (n > 1 && py::len(z.attr("ravel")()) == 1)
    z = numpy().attr("full")(n, z.attr("ravel")()[py::int_(0)], py::arg("dtype") = z.attr("dtype"));
  set_quantisation(record, s, z, n > 1 ? a : 0);
}

// Runs the float operator's handler on this node's data inputs (`inputs`,
// "" for an omitted one) with this node's output and the attributes not
// listed in `drop`; returns the record of the node it added. The node keeps
// its own op type, so the float handler's messages name the quantised node.
py::dict float_step(ONNXImporter &self, const Node &node, const char *float_op, const std::vector<std::string> &inputs,
                    std::initializer_list<const char *> drop = {}) {
  onnx_pb::NodeProto f;
  f.set_op_type(node.op_type());
  f.set_name(node.proto.name());
  for (const std::string &in : inputs) f.add_input(in);
  f.add_output(node.name());
  for (const onnx_pb::AttributeProto &a : node.proto.attribute()) {
    bool dropped = false;
    for (const char *d : drop) dropped = dropped || a.name() == d;
    if (!dropped) *f.add_attribute() = a;
  }
  OpHandler handler = find_handler(float_op, self.opset);
  if (!handler) raise_assertion_error(std::string("no handler for ") + float_op);
  handler(self, f);
  return self.graph().record(node.name());
}

// The quantisation of the nodes a float handler made between this node's data
// input `x` and its result: those in front of the window (a 1-D window's
// reshape to unit height, the pad of padding that counts) hold the input's
// codes, the window of a 1-D window the result's; a 1-D convolution's
// filter reshaped to unit height holds the filter's. Runs after the
// producers took their quantisation.
void quantise_made_nodes(ONNXImporter &self, const Node &node, const std::string &x, const std::string &w = "") {
  OpGraph &g = self.graph();
  py::dict rec = g.record(node.name());
  if (!rec.contains("input")) return;  // (an element-wise node reads x itself)
  const auto input_of = [](const py::dict &r) { return py::str(r["input"]).cast<std::string>(); };
  if (py::str(rec["op"]).cast<std::string>() == "reshape" && input_of(rec) != x) {
    py::dict window = g.record(input_of(rec));
    copy_quantisation(rec, window);
    if (!w.empty() && window.contains("filter")) {
      const std::string filter = py::str(window["filter"]).cast<std::string>();
      if (filter != w) copy_quantisation(g.record(w), g.record(filter));
    }
    rec = window;
  }
  py::dict from = g.record(x);
  for (std::string at = input_of(rec); at != x && g.record(at).contains("input"); at = input_of(g.record(at)))
    copy_quantisation(from, g.record(at));
}

// The result's quantisation (inputs `scale` and `scale + 1`) on the new node.
// A quantised value is never folded: its integers are no real values.
void quantise_result(const Node &node, py::dict record, size_t scale) {
  if (record.contains("np_tensor")) PyDict_DelItemString(record.ptr(), "np_tensor");
  py::object s = scale_value(node, scale), z = zero_value(node, scale + 1);
  // ONNX quantises a QLinear operator's result with one scale.
  if (py::len(s.attr("ravel")()) != 1 || py::len(z.attr("ravel")()) != 1)
    node.fail("the result's scale and zero point must be one value each");
  set_quantisation(record, s, z, 0);
}

// ---- QuantizeLinear, DequantizeLinear -----------------------------------------

// QuantizeLinear of a constant, computed as ONNX defines it: x / scale
// rounded half to even, plus the zero point, saturated to the range of the
// codes' integer type. The quotient is that of float32 values (as ONNX
// Runtime divides), computed in float64 and rounded to float32, which gives
// the float32 quotient exactly; values beyond 2^40 saturate whatever their
// rounding, so they are clipped first (no overflow, no warning). Scales are
// positive and finite (scale_value).
py::object quantised_constant(const Node &node, const Input &x, const py::object &scale, const py::object &zero,
                              const py::object &datatype, int64_t axis) {
  py::module_ &np = numpy();
  py::object dtype = np.attr("dtype")(datatype);
  const std::string kind = py::str(dtype.attr("kind")).cast<std::string>();
  if (kind != "i" && kind != "u")
    node.fail("it quantises a constant to " + element_type_text(dtype) + " codes, which the converter computes only "
              "as integers");
  require_kind(node, x, "iuf", "input");
  py::object value = np.attr("asarray")(x.record["np_tensor"], py::arg("dtype") = "float32");
  if (py::cast<bool>(np.attr("isnan")(value).attr("any")()))
    node.fail("it quantises the constant " + quoted_name(x.name) + ", which holds NaN: a NaN has no code");
  const int64_t rank = static_cast<int64_t>(py::len(value.attr("shape")));
  py::object s = np.attr("asarray")(scale, py::arg("dtype") = "float32").attr("astype")("float64");
  py::object z = np.attr("asarray")(zero).attr("astype")("float64");
  if (py::len(s.attr("ravel")()) > 1) {
    // One scale (and zero point) per entry of the axis: broadcast along it.
    std::vector<int64_t> along(static_cast<size_t>(rank), 1);
    along[static_cast<size_t>(axis)] = -1;
    s = s.attr("reshape")(int_list(along));
    if (py::len(z.attr("ravel")()) > 1) z = z.attr("reshape")(int_list(along));
  }
  // One value for the whole tensor: a scalar, which keeps the tensor's shape.
  if (py::len(s.attr("ravel")()) == 1) s = s.attr("ravel")()[py::int_(0)];
  if (py::len(z.attr("ravel")()) == 1) z = z.attr("ravel")()[py::int_(0)];
  const double limit = 1099511627776.0;  // 2^40
  py::object q = np.attr("clip")(np.attr("divide")(value.attr("astype")("float64"), s), -limit, limit);
  q = np.attr("rint")(q.attr("astype")("float32")).attr("astype")("float64");
  py::object info = np.attr("iinfo")(dtype);
  q = np.attr("clip")(np.attr("add")(q, z), info.attr("min"), info.attr("max"));
  return q.attr("astype")(dtype);
}

}  // namespace

py::object steps::dequantised_value(const OpGraph &g, const py::dict &record) {
  if (!record.contains("op") || !py::str(record["op"]).equal(py::str("dequant")) || !record.contains("x"))
    return py::none();
  py::handle codes = g.find_record(py::str(record["x"]).cast<std::string>());
  if (!codes || !has_value(py::reinterpret_borrow<py::dict>(codes))) return py::none();
  py::module_ &np = numpy();
  py::object value = np.attr("asarray")(py::reinterpret_borrow<py::dict>(codes)["np_tensor"]);
  py::object s = np.attr("asarray")(record["quant_scale"], py::arg("dtype") = "float32");
  py::object z = np.attr("asarray")(record["zero_point"]).attr("astype")("int32");
  if (py::len(s.attr("ravel")()) > 1) {
    // One scale (and zero point) per entry of the axis: broadcast along it.
    std::vector<int64_t> along(py::len(value.attr("shape")), 1);
    along.at(py::cast<size_t>(record["quant_axis"])) = -1;
    s = s.attr("reshape")(int_list(along));
    if (py::len(z.attr("ravel")()) > 1) z = z.attr("reshape")(int_list(along));
  }
  if (py::len(s.attr("ravel")()) == 1) s = s.attr("ravel")()[py::int_(0)];
  if (py::len(z.attr("ravel")()) == 1) z = z.attr("ravel")()[py::int_(0)];
  py::object diff = np.attr("subtract")(value.attr("astype")("int32"), z).attr("astype")("float32");
  return np.attr("multiply")(diff, s).attr("astype")("float32");
}

namespace {

void import_quant_dequant(ONNXImporter &self, const onnx_pb::NodeProto &proto, bool quantise) {
  Node node(self, proto);
  Input x = node.input(0);
  Input scale = node.input(1);
  py::list shape = copy_list(x.record["output_shape"]);
  py::object format = x.record["format"];

  // output_dtype (operator set 21 for QuantizeLinear, 23 for
  // DequantizeLinear; 0 when absent): the result's element type. A quantised
  // result without it takes its zero point's type, or uint8 without one; a
  // dequantised result is float32 here, so it may name only that.
  const int64_t output_dtype = node.attr_int("output_dtype", 0);
  if (!quantise && output_dtype != 0 && output_dtype != onnx_pb::TensorProto::FLOAT)
    node.fail("output_dtype " + onnx_type_name(output_dtype) + " is not supported; it dequantises to FLOAT only");
  py::object wanted;
  if (quantise && output_dtype != 0)
    wanted = onnx_dtype(output_dtype, "the output_dtype attribute of " + node.describe());

  // An omitted zero point (no third input, or the empty name) is 0.
  py::object zero;
  py::object datatype;
  if (node.has_input(2)) {
    Input z = node.input(2);
    if (!has_value(z.record))
      node.fail("its zero-point input " + quoted_name(z.name) + " is computed at run time; only constant quantisation is "
                "supported");
    zero = z.record["np_tensor"];
    datatype = quantise ? py::object(z.record["datatype"]) : numpy().attr("dtype")("float32");
    if (wanted && !numpy().attr("dtype")(wanted).equal(numpy().attr("dtype")(datatype)))
      node.fail("output_dtype " + onnx_type_name(output_dtype) + " differs from its zero point's element type " +
                element_type_text(datatype));
  } else if (quantise) {
    datatype = wanted ? wanted : numpy().attr("dtype")("uint8");
    zero = numpy().attr("zeros")(scale_count(scale), py::arg("dtype") = datatype);
  } else {
    zero = numpy().attr("zeros")(scale_count(scale), py::arg("dtype") = "int32");
    datatype = numpy().attr("dtype")("float32");
  }
  if (!has_value(scale.record))
    node.fail("its scale input " + quoted_name(scale.name) + " is computed at run time; only constant quantisation is "
              "supported");
  require_kind(node, scale, "iuf", "scale input");
  (void)scale_value(node, 1);
  if (node.has_input(2)) (void)zero_value(node, 2);
  // ONNX: a given zero point has the scale's shape (ONNX Runtime refuses
  // one zero point for per-axis scales).
  if (node.has_input(2) && static_cast<py::ssize_t>(py::len(zero.attr("ravel")())) != scale_count(scale))
    node.fail("its zero-point input " + quoted_name(node.input_name(2)) + " holds " + std::to_string(py::len(zero.attr("ravel")())) +
              " values for " + std::to_string(scale_count(scale)) + " scales; ONNX gives a zero point the scale's shape");

  const int64_t axis = checked_axis(node, "input " + quoted_name(x.name), int_vector(shape), scale.record["np_tensor"], zero,
                                    node.attr_int("axis", 1));

  py::dict attrs;
  attrs["op"] = quantise ? "quant" : "dequant";
  attrs["x"] = pystr(x.name);
  attrs["quant_scale"] = scale.record["np_tensor"];
  attrs["zero_point"] = zero;
  attrs["quant_axis"] = py::int_(axis);
  attrs["datatype"] = datatype;
  attrs["format"] = format;
  attrs["output_shape"] = shape;
  // A quantised constant (float weights quantised in the model, as ONNX
  // Runtime's quantiser keeps them) is a constant of codes.
  if (quantise && has_value(x.record))
    attrs["np_tensor"] = quantised_constant(node, x, scale.record["np_tensor"], zero, datatype, axis);
  py::dict record = node.add(attrs, {x.name});
  // Constant codes that no constant layer holds (uint16: the file holds
  // codes of 8 bits, int16 and int32) are dequantised here: the node is the
  // float32 constant they stand for, as DequantizeLinear(QuantizeLinear(
  // constant)) is in the exports that keep float weights as 16-bit codes.
  if (!quantise && has_value(x.record)) {
    const std::string codes = py::str(x.record["np_tensor"].attr("dtype")).cast<std::string>();
    if (codes != "uint8" && codes != "int8" && codes != "int16" && codes != "int32") {
      record["np_tensor"] = dequantised_value(self.graph(), record);
      for (const char *key : {"quant_scale", "zero_point", "quant_axis"}) PyDict_DelItemString(record.ptr(), key);
    }
  }
}

void import_QuantizeLinear(ONNXImporter &self, const onnx_pb::NodeProto &n) { import_quant_dequant(self, n, true); }
void import_DequantizeLinear(ONNXImporter &self, const onnx_pb::NodeProto &n) {
  import_quant_dequant(self, n, false);
}

// ONNX Runtime's channels_last form of a window operator: its input and
// result are [N, H, W, C]. `run` works the node out on the input's NCHW shape;
// the result (and a pad node in front of it) then takes the NHWC order the
// layer computes in.
template <class Run>
void channels_last(ONNXImporter &self, const Node &node, Run run) {
  Input x = node.input(0);
  const std::vector<int64_t> in = shape_of(x.record);
  if (in.size() != 4) node.fail("only two-dimensional (4-D NHWC) windows are supported");
  const py::object shape = x.record["output_shape"], format = x.record["format"];
  x.record["output_shape"] = int_list({in[0], in[3], in[1], in[2]});
  x.record["format"] = py::str("nchw");
  try {
    run();
  } catch (...) {
    x.record["output_shape"] = shape;
    x.record["format"] = format;
    throw;
  }
  x.record["output_shape"] = shape;
  x.record["format"] = format;
  const auto to_nhwc = [](const std::vector<int64_t> &v) { return int_list({v[0], v[2], v[3], v[1]}); };
  py::dict rec = self.graph().record(node.name());
  rec["output_shape"] = to_nhwc(shape_of(rec));
  rec["format"] = py::str("nhwc");
  const std::string source = rec.contains("input") ? py::str(rec["input"]).cast<std::string>() : x.name;
  if (source != x.name) {
    py::dict pad = self.graph().record(source);
    pad["output_shape"] = to_nhwc(shape_of(pad));
    pad["head"] = to_nhwc(int_vector(pad["head"]));
    pad["tail"] = to_nhwc(int_vector(pad["tail"]));
    pad["format"] = py::str("nhwc");
  }
}

// ---- QLinearConv ----------------------------------------------------------------
// Inputs: x, x_scale, x_zero, w, w_scale, w_zero, y_scale, y_zero[, bias].

void qlinear_conv(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  OpGraph &g = self.graph();
  (void)scale_value(node, 6);
  (void)zero_value(node, 7);
  std::string bias;
  if (node.input_count() == 9 && node.has_input(8)) {
    bias = node.input_name(8);
    py::dict shared = node.record(bias);
    // A bias another node reads already has that node's quantisation: this
    // convolution takes a copy of its own.
    if (g.out_degree(bias) > 0) {
      const std::string copy = g.fresh_name(bias);
      g.add_node(copy, py::dict(shared));
      bias = copy;
    }
  }
  py::dict conv = float_step(self, node, "Conv", {node.input_name(0), node.input_name(3), bias});
  quantise_result(node, conv, 6);
  if (!bias.empty()) {
    py::dict b = g.record(bias);
    py::object scale = numpy().attr("multiply")(scale_value(node, 1), scale_value(node, 4));
    scale = numpy().attr("ravel")(scale);
    py::object zero = numpy().attr("zeros")(py::len(scale), py::arg("dtype") = b["datatype"]);
    set_quantisation(b, scale, zero, 0);
  }
  quantise_producer(node, 0, 1);
  // The weights' quantisation axis is the output-channel axis of the ONNX
  // filter layout; the filter pass follows it when it reorders the filter.
  quantise_producer(node, 3, 4);
  quantise_made_nodes(self, node, node.input_name(0), node.input_name(3));
}

void import_QLinearConv(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  if (node.attr_flag("channels_last", false))
    channels_last(self, node, [&] { qlinear_conv(self, proto); });
  else
    qlinear_conv(self, proto);
}

// ---- QLinearMatMul -----------------------------------------------------------------
// Inputs: a, a_scale, a_zero, b, b_scale, b_zero, y_scale, y_zero.

void import_QLinearMatMul(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  (void)scale_value(node, 6);
  (void)zero_value(node, 7);
  py::dict mm = float_step(self, node, "MatMul", {node.input(0).name, node.input(3).name});
  quantise_result(node, mm, 6);
  // ONNX gives A one scale per row and B one per column, where not one each.
  quantise_producer(node, 0, 1, -2);
  quantise_producer(node, 3, 4, -1);
}

// ---- QLinearAdd, QLinearMul ----------------------------------------------------------
// Inputs: a, a_scale, a_zero, b, b_scale, b_zero, y_scale, y_zero.

void import_qlinear_binary(ONNXImporter &self, const onnx_pb::NodeProto &proto, const char *float_op) {
  Node node(self, proto);
  Input a = node.input(0);
  Input b = node.input(3);
  (void)scale_value(node, 6);
  (void)zero_value(node, 7);
  py::dict rec = float_step(self, node, float_op, {a.name, b.name});
  // A constant first operand tells nothing of the activation's type.
  if (py::str(a.record["op"]).cast<std::string>() == "constant") rec["datatype"] = b.record["datatype"];
  if (std::string(float_op) == "Mul") {
    py::str none("none");
    py::object fa = a.record["format"], fb = b.record["format"];
    rec["format"] = !fa.equal(none) ? fa : !fb.equal(none) ? fb : py::object(none);
  }
  quantise_result(node, rec, 6);
  quantise_producer(node, 0, 1);
  quantise_producer(node, 3, 4);
}

void import_QLinearAdd(ONNXImporter &self, const onnx_pb::NodeProto &n) { import_qlinear_binary(self, n, "Add"); }
void import_QLinearMul(ONNXImporter &self, const onnx_pb::NodeProto &n) { import_qlinear_binary(self, n, "Mul"); }

// ---- one-input operators: QLinearSigmoid, QLinearLeakyRelu, the average pools ------
// Inputs: x, x_scale, x_zero, y_scale, y_zero.

void import_qlinear_unary(ONNXImporter &self, const onnx_pb::NodeProto &proto, const char *float_op) {
  Node node(self, proto);
  Input x = node.input(0);
  (void)scale_value(node, 3);
  (void)zero_value(node, 4);
  py::dict rec = float_step(self, node, float_op, {x.name});
  quantise_result(node, rec, 3);
  quantise_producer(node, 0, 1);
  // Padding counted in an average is a pad node of its own in front of the
  // pool: it holds the input's values, so it takes the input's quantisation
  // (its zeros are the real zero, the zero point).
  quantise_made_nodes(self, node, x.name);
}

void import_QLinearSigmoid(ONNXImporter &self, const onnx_pb::NodeProto &n) {
  import_qlinear_unary(self, n, "Sigmoid");
}
// alpha defaults to 0.01, as ONNX defines it, through the float handler.
void import_QLinearLeakyRelu(ONNXImporter &self, const onnx_pb::NodeProto &n) {
  import_qlinear_unary(self, n, "LeakyRelu");
}
// ceil_mode, auto_pad and count_include_pad as the float AveragePool applies them.
void import_QLinearAveragePool(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  if (node.attr_flag("channels_last", false))
    channels_last(self, node, [&] { import_qlinear_unary(self, proto, "AveragePool"); });
  else
    import_qlinear_unary(self, proto, "AveragePool");
}

void import_QLinearGlobalAveragePool(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  if (!node.attr_flag("channels_last", false)) {
    import_qlinear_unary(self, proto, "GlobalAveragePool");
    return;
  }
  // Channels last: the input is [N, H, W, C] already.
  Input x = node.input(0);
  std::vector<int64_t> in = shape_of(x.record);
  if (in.size() != 4) node.fail("only two-dimensional (4-D NHWC) pooling is supported");
  if (in[1] <= 0 || in[2] <= 0) node.fail("global pooling needs known spatial sizes");
  std::vector<int64_t> out = in;
  out[1] = out[2] = 1;
  py::dict attrs = new_record("avg_pool", x.record["datatype"], py::str("nhwc"), int_list(out));
  attrs["input"] = pystr(x.name);
  attrs["size"] = int_list({in[1], in[2]});
  attrs["stride"] = int_list({1, 1});
  attrs["head"] = int_list({0, 0});
  attrs["tail"] = int_list({0, 0});
  attrs["quant_scale"] = scale_value(node, 3);
  attrs["zero_point"] = zero_value(node, 4);
  attrs["quant_axis"] = py::int_(0);
  node.add(attrs, {x.name});
  quantise_producer(node, 0, 1);
}

// ---- QLinearConcat -----------------------------------------------------------------
// Inputs: y_scale, y_zero, then (x, x_scale, x_zero) per data input.

void import_QLinearConcat(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  std::vector<std::string> data;
  for (size_t i = 2; i < node.input_count(); i += 3) {
    py::dict record = node.input(i).record;
    data.push_back(node.input_name(i));
    // A producer keeps quantisation it already has: another consumer gave it.
    if (!record.contains("quant_scale")) record["quant_scale"] = scale_value(node, i + 1);
    if (!record.contains("zero_point")) record["zero_point"] = zero_value(node, i + 2);
    if (!record.contains("quant_axis")) record["quant_axis"] = py::int_(0);
  }
  if (data.empty()) raise_index_error(node.describe() + ": has no data input");
  py::object scale = scale_value(node, 0), zero = zero_value(node, 1);
  py::dict rec = float_step(self, node, "Concat", data);
  // Concatenating constants of one quantisation gives a constant of it.
  set_quantisation(rec, scale, zero, 0);
}

const std::vector<const char *> kOnnxAndMicrosoft = {kOnnxDomain, kMicrosoftDomain};
const std::vector<const char *> kMicrosoft = {kMicrosoftDomain};
// The codes a QLinear operator reads: x with inputs 1 and 2 (and b with 4
// and 5); a filter's per-channel scales lie along its output channels.
const std::vector<CodesRead> kOneOperand = {{.data = 0, .scale = 1, .zero = 2}};
const std::vector<CodesRead> kTwoOperands = {{.data = 0, .scale = 1, .zero = 2}, {.data = 3, .scale = 4, .zero = 5}};

const HandlerFamily quantized_family{
    // saturate concerns only float 8 results, whose types no bxn file holds;
    // blocked scales (block_size) are not supported.
    {.name = "QuantizeLinear", .fn = HANDLER(import_QuantizeLinear),
     .reads = {.inputs = 3,
               .attrs = {int_attr("axis").from_set(13), int_attr("saturate").from_set(19),
                         int_attr("block_size").from_set(21).only_value(0), int_attr("output_dtype").from_set(21)},
               .domains = kOnnxAndMicrosoft}},
    {.name = "DequantizeLinear", .fn = HANDLER(import_DequantizeLinear),
     .reads = {.inputs = 3,
               .attrs = {int_attr("axis").from_set(13), int_attr("block_size").from_set(21).only_value(0),
                         int_attr("output_dtype").from_set(23)},
               .domains = kOnnxAndMicrosoft,
               .codes = {{.data = 0, .scale = 1, .zero = 2, .axis = kAxisAttribute}}}},
    // com.microsoft's form may hold its input and result in NHWC (channels_last).
    {.name = "QLinearConv", .fn = HANDLER(import_QLinearConv),
     .reads = {.inputs = 9, .attrs = joined(kConvAttrs, {int_attr("channels_last")}), .domains = kOnnxAndMicrosoft,
               .codes = kTwoOperands}},
    {.name = "QLinearMatMul", .fn = HANDLER(import_QLinearMatMul),
     .reads = {.inputs = 8,
               .codes = {{.data = 0, .scale = 1, .zero = 2, .axis = -2}, {.data = 3, .scale = 4, .zero = 5, .axis = -1}}}},
    // ONNX Runtime's own operators.
    {.name = "QLinearAdd", .fn = HANDLER(import_QLinearAdd),
     .reads = {.inputs = 8, .domains = kMicrosoft, .codes = kTwoOperands}},
    {.name = "QLinearMul", .fn = HANDLER(import_QLinearMul),
     .reads = {.inputs = 8, .domains = kMicrosoft, .codes = kTwoOperands}},
    {.name = "QLinearSigmoid", .fn = HANDLER(import_QLinearSigmoid),
     .reads = {.inputs = 5, .domains = kMicrosoft, .codes = kOneOperand}},
    {.name = "QLinearLeakyRelu", .fn = HANDLER(import_QLinearLeakyRelu),
     .reads = {.inputs = 5, .attrs = {float_attr("alpha")}, .domains = kMicrosoft, .codes = kOneOperand}},
    {.name = "QLinearAveragePool", .fn = HANDLER(import_QLinearAveragePool),
     .reads = {.inputs = 5, .attrs = joined(kPoolAttrs, {int_attr("count_include_pad"), int_attr("channels_last")}),
               .domains = kMicrosoft, .codes = kOneOperand}},
    {.name = "QLinearGlobalAveragePool", .fn = HANDLER(import_QLinearGlobalAveragePool),
     .reads = {.inputs = 5, .attrs = {int_attr("channels_last")}, .domains = kMicrosoft, .codes = kOneOperand}},
    // Each data input with its scale and zero point after it.
    {.name = "QLinearConcat", .fn = HANDLER(import_QLinearConcat),
     .reads = {.inputs = -1, .attrs = {int_attr("axis")}, .domains = kMicrosoft,
               .codes = {{.data = 2, .scale = 3, .zero = 4, .axis = 0, .every = 3}}}},
};

}  // namespace

}  // namespace kestrava::pilvane
