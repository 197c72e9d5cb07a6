// Slice and Split: "slice" nodes whose axes, begin and end lists name every
// dimension of the input, in order. A constant input is sliced at import.
#include <limits>

#include "family_steps.hpp"

namespace kestrava::pilvane {

namespace {

using namespace fam;

// Begin, end and step of every dimension.
struct Bounds {
  std::vector<int64_t> begin, end, step;
};

// The node and, for a constant input, its sliced value.
void add_slice(const Node &node, const std::string &name, const Input &x, const std::vector<int64_t> &in,
               const Bounds &b, bool with_strides) {
  const size_t n = in.size();
  std::vector<int64_t> axes(n), out(n);
  for (size_t d = 0; d < n; ++d) {
    axes[d] = static_cast<int64_t>(d);
    out[d] = in[d] < 0 && b.end[d] == in[d] ? in[d] : std::max<int64_t>(0, div_ceil(b.end[d] - b.begin[d], b.step[d]));
  }
  py::dict attrs;
  attrs["op"] = "slice";
  attrs["input"] = pystr(x.name);
  attrs["axes"] = int_list(axes);
  attrs["begin"] = int_list(b.begin);
  attrs["end"] = int_list(b.end);
  if (with_strides) attrs["strides"] = int_list(b.step);
  attrs["datatype"] = x.record["datatype"];
  attrs["format"] = x.record["format"];
  attrs["output_shape"] = int_list(out);
  py::dict record = node.add(name, attrs, {x.name});
  if (has_value(x.record)) {
    py::tuple index(n);
    for (size_t d = 0; d < n; ++d)
      index[d] = py::slice(py::int_(b.begin[d]), py::int_(b.end[d]), py::int_(b.step[d]));
    record["np_tensor"] = x.record["np_tensor"][index].attr("copy")();
  }
}

// Slice: both forms (attributes before operator set 10, inputs after). Bounds
// are brought into range as ONNX defines them; a dimension not sliced is
// taken whole.
void import_Slice(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  std::vector<int64_t> in = shape_of(x.record);
  const int64_t r = static_cast<int64_t>(in.size());
  std::vector<int64_t> starts, ends, axes, steps;
  if (node.input_count() > 1) {
    starts = const_ints(node, 1, "starts");
    ends = const_ints(node, 2, "ends");
    if (node.has_input(3)) {
      axes = const_ints(node, 3, "axes");
    }
    if (node.has_input(4)) {
      steps = const_ints(node, 4, "steps");
    }
  } else {
    starts = node.attr_ints("starts", {});
    ends = node.attr_ints("ends", {});
    axes = node.attr_ints("axes", {});
  }
  if (axes.empty())
    for (size_t k = 0; k < starts.size(); ++k) axes.push_back(static_cast<int64_t>(k));
  if (steps.empty()) steps.assign(axes.size(), 1);
  if (starts.size() != axes.size() || ends.size() != axes.size() || steps.size() != axes.size())
    node.fail("starts, ends, axes and steps must have one entry each per sliced axis");

  Bounds b;
  b.begin.assign(r, 0);
  b.end = in;
  b.step.assign(r, 1);
  std::vector<bool> seen(r, false);
  // A constant is sliced here, backwards too (torch's exporter reverses its
  // pads so): the cells of each axis as ONNX takes them.
  py::object value = has_value(x.record) ? py::object(x.record["np_tensor"]) : py::object();
  for (size_t k = 0; k < axes.size(); ++k) {
    const int64_t a = node.axis(axes[k], r);
    if (seen[a]) node.fail("slices axis " + std::to_string(a) + " twice");
    seen[a] = true;
    if (steps[k] == 0) node.fail("has a step of 0");
    if (steps[k] < 0 && !value)
      node.fail("steps must be positive where its input is computed at run time (a reversing slice is computed "
                "only on constants)");
    if (steps[k] < 0) {
      // Starts within [0, size - 1], ends within [-1, size - 1].
      const int64_t dim = in[a];
      int64_t st = starts[k], e = ends[k];
      if (st < 0) st += dim;
      if (e < 0) e += dim;
      st = dim == 0 ? -1 : std::clamp<int64_t>(st, 0, dim - 1);
      e = std::clamp<int64_t>(e, -1, dim - 1);
      py::list cells;
      for (int64_t i = st; i > e; i += steps[k]) cells.append(py::int_(i));
      value = numpy().attr("take")(value, numpy().attr("array")(cells, np_dtype("int64")), py::arg("axis") = a);
      continue;
    }
    const int64_t dim = in[a];
    int64_t s = starts[k], e = ends[k];
    if (dim < 0) {
      // An unknown size can only be taken whole.
      if (s != 0 || e < std::numeric_limits<int32_t>::max())
        node.fail("slices dimension " + std::to_string(a) + ", whose size is not known");
      continue;
    }
    if (s < 0) s += dim;
    if (e < 0) e += dim;
    s = std::clamp<int64_t>(s, 0, dim);
    e = std::clamp<int64_t>(e, 0, dim);
    b.begin[a] = s;
    b.end[a] = std::max(e, s);
    // A step beyond the axis takes its first cell only, as a step of the
    // axis's size does (the layer's steps are 32-bit).
    b.step[a] = std::min(steps[k], std::max<int64_t>(dim, 1));
  }
  bool reverses = false;
  for (int64_t st : steps) reverses = reverses || st < 0;
  if (!reverses) {
    add_slice(node, node.name(), x, in, b, true);
    return;
  }
  // The axes sliced forwards, after those taken backwards.
  py::tuple index(r);
  for (int64_t d = 0; d < r; ++d) index[d] = py::slice(py::int_(b.begin[d]), py::int_(b.end[d]), py::int_(b.step[d]));
  add_constant(node, node.name(), value[index].attr("copy")(), x.record["datatype"]);
}

// Split: one slice node per output along the axis; the sizes come from the
// "split" attribute, the second input (operator set 13 on) or, without
// them, equal parts (the last one smaller when the size does not divide).
void import_Split(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  std::vector<int64_t> in = shape_of(x.record);
  const int64_t r = static_cast<int64_t>(in.size());
  const int64_t a = node.axis(node.attr_int("axis", 0), r);
  const int64_t m = static_cast<int64_t>(node.output_count());
  if (std::optional<int64_t> n = node.attr_int("num_outputs"); n && *n != m)
    node.fail("num_outputs is " + std::to_string(*n) + " but the node has " + std::to_string(m) + " outputs");
  std::vector<int64_t> sizes = node.attr_ints("split", {});
  if (sizes.empty() && node.has_input(1)) sizes = const_ints(node, 1, "split");
  const int64_t dim = in[a];
  if (sizes.empty()) {
    if (dim < 0) node.fail("splits a dimension whose size is not known into equal parts");
    const int64_t part = div_ceil(dim, m);
    for (int64_t i = 0; i < m; ++i) sizes.push_back(std::max<int64_t>(0, std::min(part, dim - i * part)));
  }
  if (static_cast<int64_t>(sizes.size()) != m)
    node.fail("has " + std::to_string(sizes.size()) + " sizes for " + std::to_string(m) + " outputs");
  int64_t total = 0;
  for (int64_t s : sizes) {
    if (s < 0) node.fail("split sizes must not be negative");
    total = add(node, total, s);
  }
  if (dim >= 0 && total > dim)
    node.fail("the split sizes add up to " + std::to_string(total) + ", more than the " + std::to_string(dim) +
              " the axis has");
  if (dim < 0) node.fail("splits a dimension whose size is not known");

  int64_t start = 0;
  for (int64_t i = 0; i < m; ++i) {
    Bounds b;
    b.begin.assign(r, 0);
    b.end = in;
    b.step.assign(r, 1);
    b.begin[a] = start;
    b.end[a] = start + sizes[i];
    start += sizes[i];
    if (node.output(i).empty()) continue;
    add_slice(node, node.output(i), x, in, b, false);
  }
}

const HandlerFamily slices_family{
    {.name = "Slice", .fn = HANDLER(import_Slice),
     .reads = {.inputs = 5,
               .attrs = {ints_attr("starts").until_set(10), ints_attr("ends").until_set(10),
                         ints_attr("axes").until_set(10)},
               .passes_codes = 1},
     .refuses = "bounds, axes or steps computed at run time; a reversing slice of a value computed at run time"},
    {.name = "Split", .fn = HANDLER(import_Split),
     .reads = {.inputs = 2, .outputs = -1,
               .attrs = {int_attr("axis"), ints_attr("split").until_set(13), int_attr("num_outputs").from_set(18)},
               .passes_codes = 1}},
};

}  // namespace

}  // namespace kestrava::pilvane
