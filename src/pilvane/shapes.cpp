// Tensor and shape handlers: Reshape, Flatten, Squeeze, Unsqueeze, Shape,
// Gather, Cast, Concat, Expand, Transpose, Constant and Identity. Those that
// only move data fold a constant input at import (np_tensor on their node),
// so that shape computations of exported models end in constants.
#include <algorithm>

#include "family_steps.hpp"
#include "kestrava/integer_arithmetic.hpp"

namespace kestrava::pilvane {

namespace {

using namespace fam;

// Reshape: 0 copies the input's size (unless allowzero), the last -1 takes
// what is left of the known element count. Unknown sizes (the batch) count on
// neither side; an earlier -1 (a size read from an unknown shape) stays
// unknown.
void import_Reshape(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  std::vector<int64_t> in = shape_of(x.record);
  std::vector<int64_t> req = const_ints(node, 1, "shape");
  const bool allow_zero = node.attr_flag("allowzero", false);
  std::vector<int64_t> out(req.size());
  int64_t open = -1, known = 1;
  bool out_unknown = false;
  for (size_t i = 0; i < req.size(); ++i) {
    int64_t v = req[i];
    if (v == 0 && !allow_zero) {
      if (i >= in.size()) node.fail("copies dimension " + std::to_string(i) + ", which the input does not have");
      v = in[i];
    } else if (v < -1) {
      node.fail("has the size " + std::to_string(v) + " in its shape");
    }
    if (req[i] == -1) {
      if (open >= 0) out_unknown = true;  // an earlier -1 stays unknown
      open = static_cast<int64_t>(i);
    } else if (v < 0) {
      out_unknown = true;
    } else {
      known = mul(node, known, v);
    }
    out[i] = v;
  }
  const int64_t in_known = known_volume(node, in);
  const bool in_unknown = std::any_of(in.begin(), in.end(), [](int64_t s) { return s < 0; });
  if (open >= 0) {
    if (known == 0 || in_known % known)
      node.fail("cannot reshape its input of shape " + shape_text(in) + " to " + shape_text(req) +
                ": the sizes it gives do not divide the input's " + std::to_string(in_known) + " elements");
    const int64_t q = in_known / known;
    if (in_unknown == out_unknown) out[open] = q;
    else if (in_unknown && q == 1) out[open] = -1;  // the unknown size moves here
    else node.fail("cannot tell the size of its -1 entry: it mixes a size not known at import with others");
  } else if (in_unknown != out_unknown || (!in_unknown && known != in_known) ||
             (in_unknown && (known == 0 || in_known % known))) {
    node.fail("cannot reshape its input of shape " + shape_text(in) + " to " + shape_text(req) +
              ": the element counts differ");
  }
  add_reshape(node, x, out, true);
}

// Before operator set 11 the axis counts from the front only (ONNX
// Runtime refuses a negative one).
template <bool kNegativeAxis>
void import_Flatten(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  std::vector<int64_t> in = shape_of(x.record);
  const int64_t r = static_cast<int64_t>(in.size());
  int64_t axis = node.attr_int("axis", 1);
  if (axis < 0 && !kNegativeAxis)
    node.fail("axis " + std::to_string(axis) + " is negative, which Flatten takes only from operator set 11 (the "
              "model imports set " + std::to_string(node.opset()) + ")");
  if (axis < 0) axis += r;
  if (axis < 0 || axis > r) node.fail("axis " + std::to_string(node.attr_int("axis", 1)) + " is out of range");
  int64_t outer = 1, inner = 1;
  bool outer_open = false, inner_open = false;
  for (int64_t i = 0; i < r; ++i) {
    int64_t &p = i < axis ? outer : inner;
    if (in[i] < 0) (i < axis ? outer_open : inner_open) = true;
    else p = mul(node, p, in[i]);
  }
  if (inner_open) node.fail("flattens a dimension whose size is not known into the second axis");
  add_reshape(node, x, {outer_open ? -1 : outer, inner}, true);
}

std::vector<int64_t> axes_of(const Node &node) {
  if (node.input_count() > 1 && node.has_input(1)) return const_ints(node, 1, "axes");
  return node.attr_ints("axes", {});
}

void import_Squeeze(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  std::vector<int64_t> in = shape_of(x.record);
  const int64_t r = static_cast<int64_t>(in.size());
  std::vector<int64_t> axes = axes_of(node);
  if (axes.empty())
    for (int64_t i = 0; i < r; ++i)
      if (in[i] == 1) axes.push_back(i);
  for (int64_t &a : axes) a = node.axis(a, r);
  std::sort(axes.begin(), axes.end());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  std::vector<int64_t> out = in;
  for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
    if (in[*it] > 1 || in[*it] == 0) node.fail("squeezes axis " + std::to_string(*it) + " of size " +
                                               std::to_string(in[*it]));
    out.erase(out.begin() + *it);
  }
  add_reshape(node, x, out, false);
}

void import_Unsqueeze(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  // An ONNX scalar (held as [1]) has no dimension to keep.
  std::vector<int64_t> in = node.scalar_input(0) ? std::vector<int64_t>{} : shape_of(x.record);
  std::vector<int64_t> axes = axes_of(node);
  const int64_t r = static_cast<int64_t>(in.size() + axes.size());
  for (int64_t &a : axes) a = node.axis(a, r);
  std::sort(axes.begin(), axes.end());
  if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) node.fail("names an axis twice");
  std::vector<int64_t> out = in;
  // A scalar is held as a one-element vector: a computed one (a size read
  // from a shape) unsqueezed at 0 stays [1]. The model's own tensors are
  // taken with the dims they declare.
  const bool scalar = in.size() == 1 && in[0] == 1 && axes.size() == 1 && axes[0] == 0 && has_value(x.record) &&
                      node.declared_rank(0) < 0;
  if (!scalar)
    for (int64_t a : axes) out.insert(out.begin() + a, 1);
  add_reshape(node, x, out, false);
}

void import_Shape(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  std::vector<int64_t> in = shape_of(x.record);
  const int64_t r = static_cast<int64_t>(in.size());
  // Operator set 15: an optional [start, end) window of the shape.
  int64_t start = node.attr_int("start", 0), end = node.attr_int("end", r);
  if (start < 0) start += r;
  if (end < 0) end += r;
  start = std::clamp<int64_t>(start, 0, r);
  end = std::clamp<int64_t>(end, start, r);
  std::vector<int64_t> part(in.begin() + start, in.begin() + end);
  add_constant(node, node.name(), numpy().attr("array")(int_list(part), np_dtype("int64")), np_dtype("int64"));
}

void import_Gather(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input data = node.input(0);
  Input indices = node.input(1);
  const int64_t axis = node.attr_int("axis", 0);
  // Gather is taken only where exported models compute shapes with it: on
  // constant data with constant indices, computed here.
  for (const Input *in : {&data, &indices})
    if (!has_value(in->record))
      node.fail("its " + std::string(in == &data ? "data" : "indices") + " input " + quoted_name(in->name) +
                " is computed at run time; Gather converts only on constant data and indices (the shape "
                "arithmetic of exported models)");
  py::object d = data.record["np_tensor"];
  const int64_t r = py::len(d.attr("shape"));
  const int64_t a = normalize_axis(axis, r, node.describe());
  const int64_t dim = py::cast<int64_t>(d.attr("shape")[py::int_(a)]);
  for (int64_t i : const_ints(node, 1, "indices"))
    if (i < -dim || i >= dim) node.fail("index " + std::to_string(i) + " is out of range for a size of " +
                                        std::to_string(dim));
  std::vector<int64_t> taken = int_vector(d.attr("shape"));
  // A scalar index drops the axis; the result of a scalar stays a
  // one-element vector, as scalars are held.
  const bool scalar = node.scalar_input(1);
  py::object index = indices.record["np_tensor"];
  if (scalar) index = index.attr("reshape")(py::tuple());
  std::vector<int64_t> index_shape = int_vector(index.attr("shape"));
  taken.erase(taken.begin() + a);
  taken.insert(taken.begin() + a, index_shape.begin(), index_shape.end());
  check_fold_size(node, taken, d.attr("dtype"));
  py::object result = numpy().attr("take")(d, index, py::arg("axis") = a);
  if (scalar && taken.empty()) result = result.attr("reshape")(int_list({1}));
  add_constant(node, node.name(), result, data.record["datatype"]);
}

void import_Cast(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  std::optional<int64_t> to = node.attr_int("to");
  py::object datatype = to ? onnx_dtype(*to, "the 'to' attribute of " + node.describe()) : py::object(x.record["datatype"]);
  // Text is neither computed nor held in a bxn file: no cast from or to it.
  const std::string from_text = element_type_text(x.record["datatype"]), to_text = element_type_text(datatype);
  if (from_text == "STRING" || to_text == "STRING")
    node.fail("casts " + from_text + " values to " + to_text + "; string tensors are not converted");
  // A cast to the type its input already has computes nothing (skl2onnx
  // puts a float-to-float one in front of its models): the identity. A cast
  // to another type at run time is left for the end of the import to
  // refuse, should it stay in the graph: no bxn layer converts types.
  if (!has_value(x.record) && numpy().attr("dtype")(x.record["datatype"]).equal(numpy().attr("dtype")(datatype))) {
    add_reshape(node, x, shape_of(x.record), true);
    return;
  }
  py::dict attrs = new_record("cast", datatype, py::str("none"), copy_list(x.record["output_shape"]));
  attrs["x"] = pystr(x.name);
  py::dict record = node.add(attrs, {x.name});
  if (has_value(x.record)) {
    py::object value = x.record["np_tensor"];
    check_fold_size(node, int_vector(value.attr("shape")), datatype);
    // ONNX defines a cast of integers to a narrower type (the low bits, as
    // NumPy keeps them) but not of a real beyond the integer type's range,
    // nor of NaN or infinity: that is refused, not given NumPy's answer.
    py::object to_type = numpy().attr("dtype")(datatype);
    const std::string from_kind = py::str(value.attr("dtype").attr("kind")).cast<std::string>();
    if (from_kind == "f" && is_integer_dtype(to_type)) {
      py::object info = numpy().attr("iinfo")(to_type);
      py::object t = numpy().attr("trunc")(value.attr("astype")("float64"));
      // (the type's largest value + 1 as a float64: a power of two, exact)
      py::object above = numpy().attr("ldexp")(1.0, info.attr("bits").cast<int>() - (to_text[0] == 'u' ? 0 : 1));
      py::object within = numpy().attr("logical_and")(numpy().attr("greater_equal")(t, info.attr("min")),
                                                      numpy().attr("less")(t, above));
      if (!numpy().attr("all")(within).cast<bool>()) {
        py::object at = numpy().attr("argmin")(within.attr("ravel")());
        node.fail("casts the value " + py::repr(value.attr("ravel")()[at].attr("item")()).cast<std::string>() +
                  " to " + to_text + ", which it cannot hold (ONNX gives no value for it)");
      }
    }
    record["np_tensor"] = value.attr("astype")(datatype);
  }
}

// The axis defaults to 1 before operator set 4; from 4 on ONNX requires it
// (the dispatcher refuses a node without it).
void import_Concat(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  std::vector<Input> ins;
  for (size_t k = 0; k < node.input_count(); ++k)
    if (node.has_input(k)) ins.push_back(node.input(k));
  if (ins.empty()) node.fail("has no input");
  std::vector<int64_t> out = shape_of(ins[0].record);
  const int64_t r = static_cast<int64_t>(out.size());
  const int64_t axis = node.axis(node.attr_int("axis", 1), r);
  bool all_nchw = true, all_nhwc = true, all_const = true;
  py::list values, arrays;
  for (size_t k = 0; k < ins.size(); ++k) {
    const Input &in = ins[k];
    std::vector<int64_t> s = shape_of(in.record);
    if (static_cast<int64_t>(s.size()) != r)
      node.fail("input " + quoted_name(in.name) + " has " + std::to_string(s.size()) + " dimensions, the first has " +
                std::to_string(r));
    for (int64_t d = 0; d < r; ++d)
      if (d != axis && s[d] >= 0 && out[d] >= 0 && s[d] != out[d])
        node.fail("input " + quoted_name(in.name) + " differs from the first in dimension " + std::to_string(d));
    if (k > 0) out[axis] = (out[axis] < 0 || s[axis] < 0) ? -1 : add(node, out[axis], s[axis]);
    std::string fmt = py::str(in.record["format"]);
    all_nchw = all_nchw && fmt == "nchw";
    all_nhwc = all_nhwc && fmt == "nhwc";
    all_const = all_const && has_value(in.record);
    values.append(pystr(in.name));
    if (all_const) arrays.append(in.record["np_tensor"]);
  }
  py::dict attrs;
  attrs["op"] = "concat";
  attrs["values"] = values;
  attrs["axis"] = axis;
  attrs["datatype"] = ins[0].record["datatype"];
  attrs["format"] = all_nchw ? "nchw" : all_nhwc ? "nhwc" : "none";
  attrs["output_shape"] = int_list(out);
  py::dict record = node.add(attrs, {});
  for (const Input &in : ins) add_edge(self, in.name, node.name());
  if (all_const) {
    // The joined value's size, from the values themselves, checked before
    // numpy allocates it.
    std::vector<int64_t> joined = int_vector(arrays[0].attr("shape"));
    if (axis < static_cast<int64_t>(joined.size())) {
      joined[axis] = 0;
      for (py::handle a : arrays) {
        py::tuple s = a.attr("shape");
        if (axis < static_cast<int64_t>(py::len(s))) joined[axis] = add(node, joined[axis], s[axis].cast<int64_t>());
      }
      check_fold_size(node, joined, numpy().attr("result_type")(*arrays));
    }
    record["np_tensor"] = numpy().attr("concatenate")(arrays, py::arg("axis") = axis);
  }
}

// Expand: a multiplication by ones of the target shape; the result has the
// broadcast of the input's shape and the target shape, as ONNX defines it.
void import_Expand(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  std::vector<int64_t> target = const_ints(node, 1, "shape");
  for (int64_t s : target)
    if (s < 0) node.fail("the target shape holds the size " + std::to_string(s));
  std::vector<int64_t> out;
  if (!broadcast_shapes(shape_of(x.record), target, out))
    node.fail("the input's shape does not broadcast to the target shape");
  // The ones are made at conversion whatever the input is (a graph input
  // too), so they are what the budget is asked for.
  check_fold_size(node, target, x.record["datatype"], "the constant of ones it multiplies its input by to expand it");
  const std::string ones = fresh_name(self, node.name() + "_qx_ones");
  add_constant(node, ones, numpy().attr("ones")(int_list(target), x.record["datatype"]), x.record["datatype"]);
  py::dict attrs = new_record("mul", x.record["datatype"], binary_format(x.record, self.graph().record(ones),
                                                                          int_list(out)), int_list(out));
  attrs["x"] = pystr(x.name);
  attrs["y"] = pystr(ones);
  node.add(attrs, {x.name, ones});
}

void import_Transpose(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  std::vector<int64_t> in = shape_of(x.record);
  const int64_t r = static_cast<int64_t>(in.size());
  std::vector<int64_t> perm(r);
  for (int64_t i = 0; i < r; ++i) perm[i] = r - 1 - i;  // no perm: the dimensions reversed
  if (std::optional<std::vector<int64_t>> p = node.attr_ints("perm")) {
    if (static_cast<int64_t>(p->size()) != r)
      node.fail("perm has " + std::to_string(p->size()) + " entries for " + std::to_string(r) + " dimensions");
    perm = *p;
  }
  std::vector<bool> seen(r, false);
  for (int64_t &a : perm) {
    a = normalize_axis(a, r, node.describe());
    if (seen[a]) node.fail("perm is not a permutation");
    seen[a] = true;
  }
  std::vector<int64_t> out(r);
  for (int64_t i = 0; i < r; ++i) out[i] = in[perm[i]];
  std::string fmt = py::str(x.record["format"]);
  std::string new_fmt = "none";
  if (fmt != "none") {
    if (static_cast<int64_t>(fmt.size()) != r) node.fail("the layout tag " + quoted_name(fmt) + " does not fit the input");
    new_fmt.clear();
    for (int64_t a : perm) new_fmt += fmt[a];
  }
  py::dict attrs = new_record("transpose", x.record["datatype"], pystr(new_fmt), int_list(out));
  attrs["input"] = pystr(x.name);
  attrs["axes"] = int_list(perm);
  py::dict record = node.add(attrs, {x.name});
  copy_quantisation(x.record, record);
  // Per-channel scales follow their axis to where the permutation puts it.
  if (record.contains("quant_axis") && py::len(numpy().attr("ravel")(record["quant_scale"])) > 1) {
    const int64_t old_axis = py::cast<int64_t>(record["quant_axis"]);
    for (int64_t i = 0; i < r; ++i)
      if (perm[i] == old_axis) record["quant_axis"] = py::int_(i);
  }
  if (has_value(x.record)) record["np_tensor"] = x.record["np_tensor"].attr("transpose")(int_list(perm));
}

// Constant: the "value" tensor decoded like an initializer, or one of the
// plain-number forms.
void import_Constant(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  py::module_ &np = numpy();
  py::object value, datatype;
  // ONNX gives a Constant exactly one of its value forms.
  if (proto.attribute_size() > 1) node.fail("it holds more than one value attribute");
  if (node.has_attribute("value")) {
    value = node.attr_tensor("value");
    datatype = node.attr_tensor_datatype("value");
  } else if (std::optional<double> f = node.attr_float("value_float"); f && node.attribute("value_float")->type() ==
                                                                           onnx_pb::AttributeProto::FLOAT) {
    datatype = np_dtype("float32");
    value = one_element(*f, datatype);
  } else if (std::optional<int64_t> i = node.attr_int("value_int")) {
    datatype = np_dtype("int64");
    value = np.attr("array")(int_list({*i}), datatype);
  } else if (std::optional<std::vector<double>> fs = node.attr_floats("value_floats")) {
    datatype = np_dtype("float32");
    py::list items;
    for (double f : *fs) items.append(py::float_(f));
    value = np.attr("array")(items, datatype);
  } else if (std::optional<std::vector<int64_t>> is = node.attr_ints("value_ints")) {
    datatype = np_dtype("int64");
    value = np.attr("array")(int_list(*is), datatype);
  } else {
    node.fail("has no value this importer can read (a 'value' tensor or a number form)");
  }
  add_constant(node, node.name(), value, datatype);
}

// Identity: a constant input is copied into a constant of its own; any other
// input gets a reshape to its own shape.
void import_Identity(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  if (has_value(x.record)) {
    add_constant(node, node.name(), x.record["np_tensor"], x.record["datatype"]);
    copy_quantisation(x.record, self.graph().record(node.name()));
    return;
  }
  add_reshape(node, x, shape_of(x.record), true);
}

// ConstantOfShape: the value attribute (one element; a float32 0 when
// absent) filled into the shape its input gives. Exporters compute that
// shape from the model's sizes (torch's pads and all-ones attention masks),
// so the input must be a constant: the result is computed here.
void import_ConstantOfShape(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  std::vector<int64_t> shape = const_ints(node, 0, "shape");
  for (int64_t d : shape)
    if (d < 0) node.fail("its shape input " + quoted_name(node.input_name(0)) + " holds the size " + std::to_string(d));
  py::object value = one_element(0.0, np_dtype("float32")), datatype = np_dtype("float32");
  if (node.has_attribute("value")) {
    value = node.attr_tensor("value");
    datatype = node.attr_tensor_datatype("value");
    if (py::len(value.attr("ravel")()) != 1)
      node.fail("its value attribute holds " + std::to_string(py::len(value.attr("ravel")())) +
                " values; ConstantOfShape fills with one");
  }
  // An empty shape gives a scalar, held as a one-element vector.
  const std::vector<int64_t> held = shape.empty() ? std::vector<int64_t>{1} : shape;
  check_fold_size(node, held, datatype);
  py::object filled = numpy().attr("full")(int_list(held), value.attr("ravel")()[py::int_(0)],
                                           py::arg("dtype") = numpy().attr("dtype")(datatype));
  add_constant(node, node.name(), filled, datatype);
}

const HandlerFamily shapes_family{
    {.name = "Reshape", .fn = HANDLER(import_Reshape),
     .reads = {.inputs = 2, .attrs = {int_attr("allowzero").from_set(14)}, .passes_codes = 1}},
    {.name = "Flatten", .fn = HANDLER(import_Flatten<false>),
     .reads = {.attrs = {int_attr("axis")}, .passes_codes = 1}, .versions = {.before = 11},
     .refuses = "a negative axis"},
    {.name = "Flatten", .fn = HANDLER(import_Flatten<true>),
     .reads = {.attrs = {int_attr("axis")}, .passes_codes = 1}, .versions = {.since = 11}},
    {.name = "Squeeze", .fn = HANDLER(import_Squeeze),
     .reads = {.inputs = 2, .attrs = {ints_attr("axes").until_set(13)}, .passes_codes = 1}},
    {.name = "Unsqueeze", .fn = HANDLER(import_Unsqueeze),
     .reads = {.inputs = 2, .attrs = {ints_attr("axes").until_set(13)}, .passes_codes = 1}},
    {.name = "Shape", .fn = HANDLER(import_Shape),
     .reads = {.attrs = {int_attr("start").from_set(15), int_attr("end").from_set(15)}}},
    {.name = "Gather", .fn = HANDLER(import_Gather), .reads = {.inputs = 2, .attrs = {int_attr("axis")}, .passes_codes = 1},
     .refuses = "data or indices computed at run time"},
    // saturate concerns only float 8 results, which no bxn file holds.
    {.name = "Cast", .fn = HANDLER(import_Cast),
     .reads = {.attrs = {int_attr("to"), int_attr("saturate").from_set(19)}, .passes_codes = 1},
     .refuses = "a cast to another element type at run time; of constants, a real the integer type cannot hold, "
                "NaN or infinity"},
    {.name = "Concat", .fn = HANDLER(import_Concat),
     .reads = {.inputs = -1, .attrs = {int_attr("axis")}, .passes_codes = -1}},
    {.name = "Expand", .fn = HANDLER(import_Expand), .reads = {.inputs = 2, .passes_codes = 1}},
    {.name = "Transpose", .fn = HANDLER(import_Transpose), .reads = {.attrs = {ints_attr("perm")}, .passes_codes = 1}},
    {.name = "Constant", .fn = HANDLER(import_Constant),
     .reads = {.inputs = 0,
               .attrs = {tensor_attr("value"), float_attr("value_float").from_set(12), int_attr("value_int").from_set(12),
                         floats_attr("value_floats").from_set(12), ints_attr("value_ints").from_set(12)}}},
    {.name = "Identity", .fn = HANDLER(import_Identity), .reads = {.passes_codes = 1}},
    {.name = "ConstantOfShape", .fn = HANDLER(import_ConstantOfShape), .reads = {.attrs = {tensor_attr("value")}},
     .refuses = "a shape computed at run time"},
};

}  // namespace

}  // namespace kestrava::pilvane
