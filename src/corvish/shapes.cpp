// Shape handlers: concat, transpose, shape, pack, unpack, reshape, squeeze,
// expand-dims, slice, split and strided slice. (Fill, which folds a constant
// sub-graph, is in fill.cpp.)
#include <algorithm>

#include "handler_steps.hpp"

namespace kestrava::corvish {

namespace {

std::vector<std::string> names_of(const std::vector<Input> &ins) {
  std::vector<std::string> out;
  for (const Input &in : ins) out.push_back(in.name);
  return out;
}

// The IR's output shape 0 as recorded, -1 kept (empty when there is none).
std::vector<int64_t> raw_ir_shape(const IRNode &node) {
  std::vector<int64_t> out;
  const auto &shapes = recorded_shapes(node);
  if (shapes.empty()) return out;
  for (const auto &d : shapes.Get(0).dim()) out.push_back(d.size());
  return out;
}

// Removes a parameter constant that a handler has read, when nothing holds an
// edge from or to it any more (a constant that other nodes still use stays).
void drop_if_unused(MMdnnImporter &self, const std::string &name) {
  OpGraph &g = self.graph();
  if (g.has_node(name) && g.in_degree(name) == 0 && g.out_degree(name) == 0) g.remove_node(name);
}

void add_reshape(MMdnnImporter &self, const std::string &name, const std::string &input,
                 const std::vector<int64_t> &shape, bool maintain_format) {
  add_node(self, name,
           {{"op", py::str("reshape")}, {"input", to_pystr(input)}, {"shape", int_list(shape)},
            {"output_shape", int_list(shape)}, {"maintain_format", py::bool_(maintain_format)}});
  add_edge(self, input, name);
}

void add_slice(MMdnnImporter &self, const std::string &name, const std::string &input, const std::vector<int64_t> &axes,
               const std::vector<int64_t> &begin, const std::vector<int64_t> &end,
               const std::vector<int64_t> &output_shape) {
  add_node(self, name,
           {{"op", py::str("slice")}, {"input", to_pystr(input)}, {"axes", int_list(axes)}, {"begin", int_list(begin)},
            {"end", int_list(end)}, {"output_shape", int_list(output_shape)}});
  add_edge(self, input, name);
}

std::vector<int64_t> iota(size_t n) {
  std::vector<int64_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<int64_t>(i);
  return out;
}

// Name of output i of a node with several outputs: output 0 bears the node's
// name, output i the name followed by ":" and i (the reference form, which
// name resolution maps to that node).
std::string output_name(const std::string &base, int64_t i) {
  return i == 0 ? base : base + ":" + std::to_string(i);
}

// ---------------------------------------------------------------------------

// Joins the inputs along "axis" (negative counts from the end); the shape is
// the joined shape of the inputs.
void import_Concat(MMdnnImporter &self, const IRNode &node) {
  std::vector<Input> ins;
  for (int k = 0, n = data_input_count(node); k < n; ++k) ins.push_back(fetch_input(self, node, k));
  if (ins.empty()) raise_index_error("Concat node " + shown_name(node.name()) + " has no inputs");
  int64_t axis = attr_i(node, "axis");
  std::vector<std::vector<int64_t>> shapes;
  for (const Input &in : ins) shapes.push_back(shape_of(in.record, in.name));
  const int64_t r = static_cast<int64_t>(shapes[0].size());
  int64_t a = axis < 0 ? axis + r : axis;
  bool ok = a >= 0 && a < r;
  for (const auto &s : shapes) ok = ok && static_cast<int64_t>(s.size()) == r;
  for (int64_t d = 0; ok && d < r; ++d)
    for (const auto &s : shapes)
      if (d != a && s[static_cast<size_t>(d)] != shapes[0][static_cast<size_t>(d)]) ok = false;
  if (!ok) {
    std::string listed;
    for (size_t k = 0; k < shapes.size() && k < 8; ++k) listed += (k ? ", " : "") + shape_text(shapes[k]);
    if (shapes.size() > 8) listed += ", ...";
    shape_failure(self, node.name(), names_of(ins),
                  "Concat node " + shown_name(node.name()) + ": its inputs of shapes " + listed +
                      " do not join along axis " + std::to_string(axis));
  }
  std::vector<int64_t> joined = shapes[0];
  for (size_t k = 1; k < shapes.size(); ++k) joined[static_cast<size_t>(a)] += shapes[k][static_cast<size_t>(a)];
  py::list values;
  for (const Input &in : ins) values.append(to_pystr(in.name));
  add_node(self, node.name(),
           {{"op", py::str("concat")}, {"axis", py::int_(a)}, {"values", values}, {"output_shape", int_list(joined)}});
  for (const Input &in : ins) add_edge(self, in.name, node.name());
}

// Folds the permutation constant (input 1) into the node's axes; it must be
// a permutation of the input's dimensions (negative entries count from the end).
void import_Transpose(MMdnnImporter &self, const IRNode &node) {
  Input data = fetch_input(self, node, 0);
  Input perm = fetch_input(self, node, 1);
  std::vector<int64_t> axes = int32_values(node, perm, "permutation");
  drop_if_unused(self, perm.name);
  std::vector<int64_t> in = shape_of(data.record, data.name);
  const int64_t r = static_cast<int64_t>(in.size());
  std::vector<int64_t> out;
  std::vector<char> seen(in.size(), 0);
  bool ok = static_cast<int64_t>(axes.size()) == r;
  for (size_t k = 0; ok && k < axes.size(); ++k) {
    int64_t a = axes[k] < 0 ? axes[k] + r : axes[k];
    if (a < 0 || a >= r || seen[static_cast<size_t>(a)]) {
      ok = false;
      break;
    }
    seen[static_cast<size_t>(a)] = 1;
    axes[k] = a;
    out.push_back(in[static_cast<size_t>(a)]);
  }
  if (!ok)
    shape_failure(self, node.name(), {data.name},
                  "Transpose node " + shown_name(node.name()) + ": its permutation " + shown_name(perm.name) + " " +
                      values_text(int32_values(node, perm, "permutation")) + " does not order the " +
                      std::to_string(r) + " dimensions of its input " + shape_text(in));
  add_node(self, node.name(),
           {{"op", py::str("transpose")}, {"input", to_pystr(data.name)}, {"axes", int_list(axes)},
            {"output_shape", int_list(out)}});
  add_edge(self, data.name, node.name());
}

// The input's shape as an int32 constant, taken when the handler runs.
void import_Shape(MMdnnImporter &self, const IRNode &node) {
  py::dict rec = self.get_node_from_graph(node, 0);
  std::vector<int64_t> shape = shape_of(rec);
  py::object data = numpy_module().attr("array")(int_list(shape), py::arg("dtype") = "int32");
  int64_t r = static_cast<int64_t>(shape.size());
  add_node(self, node.name(),
           {{"op", py::str("constant")}, {"np_tensor", data}, {"shape", int_list({r})},
            {"output_shape", int_list({r})}, {"dtype", numpy_module().attr("dtype")("int32")}});
}

// The IR nodes that read output 0 of node `name` (control inputs aside).
std::vector<const IRNode *> readers_of(MMdnnImporter &self, const std::string &name) {
  std::vector<const IRNode *> out;
  for (const IRNode &n : self.ir_graph().node())
    for (const std::string &ref : n.input())
      if (ref == name || ref == name + ":0" || (ref == name + self.node_name_read() && self.strips_read(ref))) {
        out.push_back(&n);
        break;
      }
  return out;
}

// Stacks the inputs along a new axis: each input gets a size-1 dimension at
// the axis through a reshape node of this Pack's own, and the reshapes are
// joined. Inputs of rank 4 or more would make a value of five dimensions or
// more: they are joined along the axis itself (the stacked dimension merged
// with the one after it, which leaves every element where the stack puts
// it), and only when every node that reads the stack is a Reshape, which
// gives it a shape of its own; else the Pack is refused.
void import_Pack(MMdnnImporter &self, const IRNode &node) {
  std::string p = self.gen_name(node.name());
  std::vector<Input> ins;
  for (int k = 0, n = data_input_count(node); k < n; ++k) ins.push_back(fetch_input(self, node, k));
  if (ins.empty()) raise_index_error("Pack node " + shown_name(node.name()) + " has no inputs");
  int64_t axis = attr_i(node, "axis");
  std::vector<int64_t> s = shape_of(ins[0].record);
  const int64_t r = static_cast<int64_t>(s.size());
  bool ok = true;
  // Stacked values have one shape (a scalar and a one-element vector count
  // as the same).
  auto scalar_like = [](const std::vector<int64_t> &v) { return v.empty() || v == std::vector<int64_t>{1}; };
  for (const Input &in : ins) {
    std::vector<int64_t> si = shape_of(in.record, in.name);
    if (!(si == s || (scalar_like(si) && scalar_like(s)))) ok = false;
  }
  // A stack at the end of a 4-D input would need a fifth dimension.
  int64_t a = axis < 0 ? axis + r + 1 : axis;
  if (a < 0 || a > r || (r >= 4 && a == r)) ok = false;
  if (!ok)
    shape_failure(self, p, names_of(ins),
                  "Pack node " + shown_name(node.name()) + ": its inputs are not of one shape, or its axis " +
                      std::to_string(axis) + " is no place for a new dimension among " + std::to_string(r) +
                      " (a new last one only below 4)");
  if (r >= 4) {
    std::vector<const IRNode *> readers = readers_of(self, node.name());
    for (const IRNode *reader : readers)
      if (reader->op() != "Reshape")
        raise_value_error("Pack node " + shown_name(node.name()) + " stacks values of shape " + shape_text(s) +
                          " into " + std::to_string(r + 1) + " dimensions, which a layer holds only when a Reshape reads "
                          "it; it is read by " + shown_name(reader->name()) + " (" + shown_name(reader->op()) + ")");
    if (readers.empty())
      raise_value_error("Pack node " + shown_name(node.name()) + " stacks values of shape " + shape_text(s) + " into " +
                        std::to_string(r + 1) + " dimensions, which a layer holds only when a Reshape reads it");
  }
  const int64_t n = static_cast<int64_t>(ins.size());
  py::list values;
  std::vector<int64_t> out;
  if (r <= 3) {
    std::vector<int64_t> s1 = s;
    s1.insert(s1.begin() + a, 1);
    for (int64_t k = 0; k < n; ++k) {
      const std::string rname = self.graph().fresh_name(p + "_input" + std::to_string(k) + "_reshaped");
      add_reshape(self, rname, ins[static_cast<size_t>(k)].name, s1, false);
      values.append(to_pystr(rname));
    }
    out = s1;
    out[static_cast<size_t>(a)] = n;
  } else {
    for (const Input &in : ins) values.append(to_pystr(in.name));
    out = s;
    out[static_cast<size_t>(a)] *= n;
  }
  add_node(self, p, {{"op", py::str("concat")}, {"axis", py::int_(a)}, {"values", values}, {"output_shape", int_list(out)}});
  for (py::handle v : values) add_edge(self, v.cast<std::string>(), p);
}

// One slice per entry along "axis", each followed by a reshape that drops
// the axis: output 0 under the node's name, output i under the name followed
// by ":" and i, where references to output i lead.
void import_Unpack(MMdnnImporter &self, const IRNode &node) {
  Input data = fetch_input(self, node, 0);
  int64_t num = attr_i(node, "num");
  int64_t axis = attr_i(node, "axis");
  std::vector<int64_t> s = shape_of(data.record, data.name);
  const int64_t l = static_cast<int64_t>(s.size());
  int64_t a = axis < 0 ? axis + l : axis;
  if (a < 0 || a >= l || num != s[static_cast<size_t>(a)])
    shape_failure(self, node.name(), {data.name},
                  "Unpack node " + shown_name(node.name()) + ": its input " + shape_text(s) + " has no axis " +
                      std::to_string(axis) + " of size num " + std::to_string(num));
  std::vector<int64_t> out, cut = s;
  for (int64_t d = 0; d < l; ++d)
    if (d != a) out.push_back(s[static_cast<size_t>(d)]);
  cut[static_cast<size_t>(a)] = 1;
  for (int64_t i = 0; i < num; ++i) {
    const std::string slice = self.graph().fresh_name(node.name() + "_slice" + std::to_string(i));
    add_slice(self, slice, data.name, {a}, {i}, {i + 1}, cut);
    add_reshape(self, output_name(node.name(), i), slice, out, false);
  }
}

// The target shape: the "shape" attribute, as MMdnn's front ends write it
// (the Keras one [-1] followed by the layer's target shape, the TensorFlow
// one the recorded output shape; a shape input beside it must hold the
// same), else a constant shape input, else the IR's record of the output
// shape. Sizes as TensorFlow and Keras take them: one -1 is the size that
// keeps the element count, 0 is a size of 0; a second -1 is allowed only
// first, as the batch of a Keras target, and keeps the input's batch size.
// Where the IR records the output shape too, the two must agree (a recorded
// -1 agrees with any size).
void import_Reshape(MMdnnImporter &self, const IRNode &node) {
  const std::string who = "Reshape node " + shown_name(node.name());
  Input data = fetch_input(self, node, 0);
  std::vector<int64_t> in = shape_of(data.record, data.name);
  auto in_count = element_count(in);
  std::vector<int64_t> raw = raw_ir_shape(node);
  const bool recorded = !recorded_shapes(node).empty();
  std::vector<int64_t> target;
  std::string source;
  bool from_record = false;
  if (node.attr().count("shape")) {
    target = attr_list_i(node, "shape");
    source = "its shape attribute " + shape_text(target);
    if (data_input_count(node) > 1) {
      Input given = fetch_input(self, node, 1);
      std::vector<int64_t> also = int32_values(node, given, "shape");
      drop_if_unused(self, given.name);
      if (also != target)
        raise_value_error(who + ": " + source + " differs from its shape input " + shown_name(given.name) + " " +
                          shape_text(also));
    }
  } else if (data_input_count(node) > 1) {
    Input given = fetch_input(self, node, 1);
    target = int32_values(node, given, "shape");
    drop_if_unused(self, given.name);
    source = "its shape input " + shown_name(given.name) + " " + shape_text(target);
  } else {
    MMdnnImporter::output_shape(node, 0);  // (the error for a node that records none)
    target = raw;
    source = "its recorded output shape " + shape_text(target);
    from_record = true;
  }
  std::vector<int64_t> wanted = target;
  if (std::count(wanted.begin(), wanted.end(), -1) == 2 && wanted.size() > 1 && wanted[0] == -1 && !in.empty())
    wanted[0] = in[0];
  const auto open = std::count(wanted.begin(), wanted.end(), -1);
  bool ok = in_count.has_value() && open <= 1;
  for (int64_t t : wanted) ok = ok && t >= -1;
  if (!ok)
    raise_value_error(who + ": " + source + " is no shape a reshape of its input " + shape_text(in) +
                      " can take (one -1 at most, besides a batch -1 first, and no other negative size)");
  if (open == 1) {
    size_t at = static_cast<size_t>(std::find(wanted.begin(), wanted.end(), -1) - wanted.begin());
    wanted[at] = 1;
    auto rest = element_count(wanted);
    if (rest && *rest > 0 && *in_count % *rest == 0) wanted[at] = *in_count / *rest;
  }
  if (in_count != element_count(wanted)) {
    print_line("Invalid reshape, number of elements in reshape does not match original shape");
    shape_failure(self, node.name(), {data.name},
                  who + ": " + source + " does not hold the elements of its input " + shape_text(in));
  }
  if (recorded && !from_record) {
    bool agree = raw.size() == wanted.size();
    for (size_t i = 0; agree && i < raw.size(); ++i) agree = raw[i] == -1 || raw[i] == wanted[i];
    if (!agree)
      raise_value_error(who + ": " + source + " gives the shape " + shape_text(wanted) + ", but the IR records " +
                        shape_text(raw));
  }
  add_reshape(self, node.name(), data.name, wanted, false);
}

// Drops the listed dimensions (negative positions count from the end), each of
// size 1, or every dimension of size 1 when none is listed. The list is
// TensorFlow's "squeeze_dims" or "axes", as MMdnn's TensorFlow front end
// writes it; a node that gives both must give the same dimensions in each.
void import_Squeeze(MMdnnImporter &self, const IRNode &node) {
  Input data = fetch_input(self, node, 0);
  std::vector<int64_t> in = shape_of(data.record, data.name);
  const int64_t r = static_cast<int64_t>(in.size());
  auto dropped = [&](const char *key) {
    std::vector<char> drop(in.size(), 0);
    for (int64_t d : attr_list_i(node, key)) {
      int64_t p = d < 0 ? d + r : d;
      if (p < 0 || p >= r)
        shape_failure(self, node.name(), {data.name},
                      "Squeeze node " + shown_name(node.name()) + ": its " + key + " " +
                          values_text(attr_list_i(node, key)) + " name a dimension its input " + shape_text(in) +
                          " does not have");
      drop[static_cast<size_t>(p)] = 1;
    }
    return drop;
  };
  const bool both = node.attr().count("squeeze_dims") && node.attr().count("axes");
  const char *key = node.attr().count("squeeze_dims") ? "squeeze_dims" : "axes";
  std::vector<int64_t> dims = attr_list_i(node, key);
  std::vector<char> drop = dropped(key);
  if (both && dropped("axes") != drop)
    raise_value_error("Squeeze node " + shown_name(node.name()) + ": its squeeze_dims " +
                      shape_text(attr_list_i(node, "squeeze_dims")) + " and axes " + shape_text(attr_list_i(node, "axes")) +
                      " name different dimensions");
  std::vector<int64_t> out;
  for (int64_t p = 0; p < r; ++p) {
    int64_t size = in[static_cast<size_t>(p)];
    if (dims.empty()) {
      if (size != 1) out.push_back(size);
    } else if (drop[static_cast<size_t>(p)]) {
      if (size != 1)
        raise_assertion_noted("Cannot select an axis to squeeze which has size not equal to one",
                              "Squeeze node " + shown_name(node.name()) + " drops axis " + std::to_string(p) +
                                  " of its input of shape " + shape_text(in) + ", whose size is not 1");
    } else {
      out.push_back(size);
    }
  }
  add_reshape(self, node.name(), data.name, out, false);
}

// Inserts a dimension of size 1 at the position its axis input gives.
void import_ExpandDims(MMdnnImporter &self, const IRNode &node) {
  Input data = fetch_input(self, node, 0);
  std::vector<int64_t> out = shape_of(data.record, data.name);
  Input axis_in = fetch_input(self, node, 1);
  std::vector<int64_t> axis_values = int32_values(node, axis_in, "axis");
  if (axis_values.empty()) raise_value_error("ExpandDims node " + shown_name(node.name()) + " has an empty axis input");
  const int64_t r = static_cast<int64_t>(out.size());
  int64_t axis = axis_values[0];
  if (axis < -r - 1 || axis > r) {
    print_line("Invalid axis in Expand Dims");
    shape_failure(self, node.name(), {data.name},
                  "ExpandDims node " + shown_name(node.name()) + ": its axis " + std::to_string(axis) +
                      " is no place for a new dimension in its input " + shape_text(out));
  }
  int64_t at = axis < 0 ? r + 1 + axis : axis;
  out.insert(out.begin() + at, 1);
  add_reshape(self, node.name(), data.name, out, true);
}

// Cuts the block given by the begin (input 1) and size (input 2) constants;
// a size of -1 runs to the end of its axis. Every begin and end is written
// out, and axes after the listed ones stay whole.
void import_Slice(MMdnnImporter &self, const IRNode &node) {
  Input data = fetch_input(self, node, 0);
  Input begin_in = fetch_input(self, node, 1);
  Input size_in = fetch_input(self, node, 2);
  std::vector<int64_t> begin = int32_values(node, begin_in, "begin");
  std::vector<int64_t> size = int32_values(node, size_in, "size");
  std::vector<int64_t> in;
  if (!begin.empty()) {
    in = shape_of(data.record, data.name);
  } else if (PyObject *s = PyDict_GetItemString(data.record.ptr(), "output_shape")) {
    in = ints_of(s);
  }
  const size_t n = begin.size();
  bool ok = n <= in.size() && size.size() == n;
  std::vector<int64_t> end(n), out = in;
  for (size_t i = 0; ok && i < n; ++i) {
    int64_t dim = in[i];
    int64_t b = begin[i];
    int64_t e = size[i] == -1 ? dim : b + size[i];
    if (b < 0 || b > dim || size[i] < -1 || e > dim || e <= b) ok = false;
    end[i] = e;
    out[i] = e - b;
  }
  if (!ok)
    shape_failure(self, node.name(), {data.name},
                  "Slice node " + shown_name(node.name()) + ": its begin " + values_text(begin) + " and size " +
                      values_text(size) + " are no non-empty block of its input " + shape_text(in));
  add_slice(self, node.name(), data.name, iota(n), begin, end, out);
}

// Cuts the value (input 1) into num_split equal parts along the axis given by
// the constant input 0 (negative counts from the end).
void import_Split(MMdnnImporter &self, const IRNode &node) {
  std::string fail_name = self.gen_name(node.name());
  Input value = fetch_input(self, node, 1);
  Input axis_in = fetch_input(self, node, 0);
  std::vector<int64_t> axis_values = int32_values(node, axis_in, "axis");
  drop_if_unused(self, axis_in.name);
  if (axis_values.empty()) raise_value_error("Split node " + shown_name(node.name()) + " has an empty axis input");
  int64_t num = attr_i(node, "num_split");
  std::vector<int64_t> s = shape_of(value.record, value.name);
  const int64_t r = static_cast<int64_t>(s.size());
  int64_t a = axis_values[0] < 0 ? axis_values[0] + r : axis_values[0];
  if (a < 0 || a >= r || num <= 0 || s[static_cast<size_t>(a)] % num != 0)
    shape_failure(self, fail_name, {value.name},
                  "Split node " + shown_name(node.name()) + ": its input " + shape_text(s) + " has no axis " +
                      std::to_string(axis_values[0]) + " that num_split " + std::to_string(num) +
                      " cuts into equal parts");
  int64_t ratio = s[static_cast<size_t>(a)] / num;
  std::vector<int64_t> out = s;
  out[static_cast<size_t>(a)] = ratio;
  for (int64_t i = 0; i < num; ++i) {
    std::vector<int64_t> begin(s.size(), 0), end = s;
    begin[static_cast<size_t>(a)] = i * ratio;
    end[static_cast<size_t>(a)] = (i + 1) * ratio;
    add_slice(self, output_name(node.name(), i), value.name, iota(s.size()), begin, end, out);
  }
}

// A strided slice with every stride 1, by TensorFlow's rules: negative bounds
// count from the end, bounds are clamped to the axis, begin_mask and end_mask
// take the whole axis on their side, shrink_axis_mask takes one position and
// drops the axis (through a reshape behind the slice; a value whose every
// axis is dropped is a scalar, []). Axes beyond the begin
// values stay whole. ellipsis_mask and new_axis_mask are refused.
void import_StridedSlice(MMdnnImporter &self, const IRNode &node) {
  const std::string &name = node.name();
  Input data = fetch_input(self, node, 0);
  Input b_in = fetch_input(self, node, 1);
  Input e_in = fetch_input(self, node, 2);
  Input s_in = fetch_input(self, node, 3);
  std::vector<int64_t> begin = int32_values(node, b_in, "begin");
  std::vector<int64_t> end = int32_values(node, e_in, "end");
  std::vector<int64_t> strides = int32_values(node, s_in, "strides");
  for (const std::string &c : {b_in.name, e_in.name, s_in.name}) drop_if_unused(self, c);
  for (int64_t st : strides)
    if (st != 1)
      raise_assertion_noted("Slice operation uses a stride that is not one, currently unsupported.",
                            "StridedSlice node " + shown_name(name) + " has the strides " + shape_text(strides) +
                                "; only strides of 1 convert");
  if (attr_i(node, "ellipsis_mask") != 0 || attr_i(node, "new_axis_mask") != 0)
    raise_value_error("StridedSlice node " + shown_name(name) +
                      " uses ellipsis_mask or new_axis_mask, which the MMdnn importer does not support");
  const size_t n = begin.size();
  std::vector<int64_t> in;
  if (n > 0) {
    in = shape_of(data.record, data.name);
  } else if (PyObject *s = PyDict_GetItemString(data.record.ptr(), "output_shape")) {
    in = ints_of(s);
  }
  if (n > in.size() || end.size() < n)
    shape_failure(self, name, {data.name},
                  "StridedSlice node " + shown_name(name) + ": its begin " + values_text(begin) + " and end " +
                      values_text(end) + " do not fit its input " + shape_text(in));
  int64_t begin_mask = attr_i(node, "begin_mask"), end_mask = attr_i(node, "end_mask");
  int64_t shrink = attr_i(node, "shrink_axis_mask");
  std::vector<int64_t> b(n), e(n), out = in, kept;
  bool ok = true;
  for (size_t i = 0; i < n; ++i) {
    const int64_t dim = in[i];
    const bool bit_shrink = i < 63 && ((shrink >> i) & 1);
    if (bit_shrink) {
      int64_t p = begin[i] < 0 ? begin[i] + dim : begin[i];
      if (p < 0 || p >= dim) ok = false;
      b[i] = p;
      e[i] = p + 1;
    } else {
      int64_t lo = (i < 63 && ((begin_mask >> i) & 1)) ? 0 : begin[i];
      int64_t hi = (i < 63 && ((end_mask >> i) & 1)) ? dim : end[i];
      if (lo < 0) lo += dim;
      if (hi < 0) hi += dim;
      b[i] = std::clamp<int64_t>(lo, 0, dim);
      e[i] = std::clamp<int64_t>(hi, 0, dim);
      if (e[i] <= b[i]) ok = false;  // an empty result
    }
    out[i] = e[i] - b[i];
  }
  if (!ok)
    shape_failure(self, name, {data.name},
                  "StridedSlice node " + shown_name(name) + ": its begin " + values_text(begin) + " and end " +
                      values_text(end) + " cut an empty or out-of-range block of its input " + shape_text(in));
  for (size_t i = 0; i < out.size(); ++i)
    if (!(i < n && i < 63 && ((shrink >> i) & 1))) kept.push_back(out[i]);
  bool any_shrink = false;
  for (size_t i = 0; i < n && i < 63; ++i) any_shrink = any_shrink || ((shrink >> i) & 1);
  if (!any_shrink) {
    add_slice(self, name, data.name, iota(n), b, e, out);
    return;
  }
  const std::string slice = self.graph().fresh_name(name + "_slice");
  add_slice(self, slice, data.name, iota(n), b, e, out);
  add_reshape(self, name, slice, kept, false);
}

using namespace declare;

const HandlerFamily kShapeHandlers{
    {.name = "Concat", .fn = HANDLER(import_Concat), .reads = {.inputs = kAnyCount, .attrs = {read("axis", K::kInt), kInputCount}}},
    {.name = "ExpandDims", .fn = HANDLER(import_ExpandDims), .reads = {.inputs = 2}},
    {.name = "Pack", .fn = HANDLER(import_Pack), .reads = {.inputs = kAnyCount, .attrs = {read("axis", K::kInt), kInputCount}},
     .refuses = "inputs not of one shape; a stack at the end of inputs of four or more dimensions, or one of "
                "such inputs that anything but a Reshape reads"},
    {.name = "Reshape", .fn = HANDLER(import_Reshape), .reads = {.inputs = 2, .attrs = {read("shape", K::kInts)}},
     .refuses = "a `shape` attribute, shape input and recorded output shape that disagree"},
    {.name = "Shape", .fn = HANDLER(import_Shape)},
    {.name = "Slice", .fn = HANDLER(import_Slice), .reads = {.inputs = 3}},
    {.name = "Split", .fn = HANDLER(import_Split), .reads = {.inputs = 2, .attrs = {read("num_split", K::kInt)}}},
    {.name = "Squeeze", .fn = HANDLER(import_Squeeze),
     .reads = {.attrs = {read("squeeze_dims", K::kInts), read("axes", K::kInts)}},
     .refuses = "`squeeze_dims` and `axes` that name different dimensions"},
    {.name = "StridedSlice", .fn = HANDLER(import_StridedSlice),
     .reads = {.inputs = 4,
               .attrs = {read("begin_mask", K::kInt), read("end_mask", K::kInt), read("shrink_axis_mask", K::kInt),
                         read("ellipsis_mask", K::kInt), read("new_axis_mask", K::kInt)}},
     .refuses = "a stride other than 1; an `ellipsis_mask` or `new_axis_mask`"},
    {.name = "Transpose", .fn = HANDLER(import_Transpose), .reads = {.inputs = 2}},
    {.name = "Unpack", .fn = HANDLER(import_Unpack), .reads = {.attrs = {read("num", K::kInt), read("axis", K::kInt)}}},
};

}  // namespace

}  // namespace kestrava::corvish
