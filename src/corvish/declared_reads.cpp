// The rules the handler table's entries declare their attributes with, and the
// dispatcher's checks of a node against an entry's reads (see declared_reads.hpp).
//
// An entry lists the most data inputs the handler reads and every attribute
// it knows: those it reads (kRead, of the kind named), those it leaves alone
// because only values needing nothing done are taken (kOnly), and those the
// IR's producers write that change nothing the file computes (kNoEffect).
// Attributes every node may carry are in kCommon. A node holding anything
// else is refused, naming the node, its op and the part.
#include "declared_reads.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

namespace kestrava::corvish {

namespace declare {

// ---- values that need nothing done ------------------------------------------

// Channel-last data: the layout the handlers compute.
bool channels_last(const IRNode &, const ir::AttrValue &v) { return v.s().empty() || v.s() == "NHWC"; }
bool is_false(const IRNode &, const ir::AttrValue &v) {
  return v.value_case() == ir::AttrValue::kB ? !v.b() : v.value_case() == ir::AttrValue::kI ? v.i() == 0 : v.f() == 0.0f;
}
bool is_six(const IRNode &, const ir::AttrValue &v) {
  return v.value_case() == ir::AttrValue::kF ? v.f() == 6.0f : v.value_case() == ir::AttrValue::kI && v.i() == 6;
}
// TensorFlow's "N": the number of inputs, which the handler counts itself.
bool input_count(const IRNode &node, const ir::AttrValue &v) {
  const int64_t n = v.value_case() == ir::AttrValue::kI ? v.i() : static_cast<int64_t>(v.f());
  return n == data_input_count(node);
}
// cuDNN's input mode in which the first layer multiplies its input by its
// input weights (the mode the GRU layer computes).
bool linear_input(const IRNode &, const ir::AttrValue &v) { return v.s().empty() || v.s() == "linear_input"; }
// A graph input's shape attribute, when it is the shape the node records,
// where the attribute may leave a size free (-1) that the record fixes:
// MMdnn's MXNet parser writes [-1, ...] beside the [1, ...] it records, and
// the input takes the recorded size.
bool recorded_shape(const IRNode &node, const ir::AttrValue &v) {
  const auto &shapes = recorded_shapes(node);
  if (shapes.empty()) return v.shape().dim_size() == 0 && !v.shape().unknown_rank();
  const ir::TensorShape &r = shapes.Get(0);
  if (r.dim_size() != v.shape().dim_size() || r.unknown_rank() != v.shape().unknown_rank()) return false;
  for (int k = 0; k < r.dim_size(); ++k)
    if (r.dim(k).size() != v.shape().dim(k).size() && v.shape().dim(k).size() != -1) return false;
  return true;
}

// Training alone: MXNet's Dropout mode in which it acts only when training
// (the one MMdnn's MXNet parser writes).
bool training_only(const IRNode &, const ir::AttrValue &v) { return v.s() == "training"; }

// TensorFlow's padding mode beside the IR's auto_pad that says the same (the
// handler computes TensorFlow's padding for auto_pad): MMdnn's TensorFlow
// frozen-graph parser keeps both.
bool same_padding_mode(const IRNode &node, const ir::AttrValue &v) {
  const std::string &mode = attr(node, "auto_pad").s();
  if (v.s() == "VALID") return mode == "VALID";
  return v.s() == "SAME" && mode.rfind("SAME", 0) == 0;
}

// ---- values that restate what the handler computes ----------------------------

namespace {

// The record the handler made for output k of `node` (null when none).
py::handle made_record(MMdnnImporter &self, const IRNode &node, int k) {
  std::string base = node.name();
  if (PyDict_Check(self.node_alias.ptr()) && PyDict_Size(self.node_alias.ptr()) > 0) {
    PyObject *v = PyDict_GetItemString(self.node_alias.ptr(), base.c_str());
    if (v && PyUnicode_Check(v)) base = py::reinterpret_borrow<py::str>(v).cast<std::string>();
  }
  if (self.strips_read(base)) base.resize(base.size() - self.node_name_read().size());
  return self.graph().find_record(k == 0 ? base : base + ":" + std::to_string(k));
}

// The output shape the handler computed for output k of `node`, if any.
std::optional<std::vector<int64_t>> made_shape(MMdnnImporter &self, const IRNode &node, int k) {
  py::handle rec = made_record(self, node, k);
  PyObject *shape = rec ? PyDict_GetItemString(rec.ptr(), "output_shape") : nullptr;
  if (!shape || !PyList_Check(shape)) return std::nullopt;
  try {
    return ints_of(shape);
  } catch (py::error_already_set &e) {
    rethrow_unless_own(e);
    return std::nullopt;  // no shape of integers: nothing it could restate
  }
}

std::string computed_text(const char *what, const std::optional<std::vector<int64_t>> &shape) {
  return std::string(what) + (shape ? ", " + shape_text(*shape) : " (none was computed)");
}

}  // namespace

// A shape list that is the node's output shape (MMdnn's TensorFlow
// frozen-graph parser notes it on Relu and Softmax, and the input's shape,
// the same, on the other element-wise ops); -1 stands for a free size.
std::string output_shape_noted(MMdnnImporter &self, const IRNode &node, const ir::AttrValue &v) {
  auto shape = made_shape(self, node, 0);
  if (shape && noted_shape_is(attr_value_ints(v), *shape)) return "";
  return computed_text("the output shape the node computes (-1 for a free size)", shape);
}

// An axis that is the last of the node's output (MMdnn's CoreML parser notes
// it on every element-wise Add, where NumPy's broadcasting lines the inputs
// up from the last axis in any case).
std::string last_axis(MMdnnImporter &self, const IRNode &node, const ir::AttrValue &v) {
  auto shape = made_shape(self, node, 0);
  const int64_t rank = shape ? static_cast<int64_t>(shape->size()) : 0;
  const int64_t a = attr_value_i(v);
  if (rank > 0 && (a == rank - 1 || a == -1)) return "";
  return shape ? "the last axis of the output, " + std::to_string(rank - 1) + " (or -1)"
               : std::string("the last axis of the output (none was computed)");
}

// Softmax's "dim" (MMdnn's MXNet and TensorFlow parsers write it): the axis
// the softmax normalises, which its "axis" (or the last one) gives.
std::string softmax_dim(MMdnnImporter &self, const IRNode &node, const ir::AttrValue &v) {
  py::handle rec = made_record(self, node, 0);
  auto shape = made_shape(self, node, 0);
  PyObject *axes = rec ? PyDict_GetItemString(rec.ptr(), "axes") : nullptr;
  if (!shape || !axes || !PyList_Check(axes) || PyList_GET_SIZE(axes) != 1)
    return "the axis the softmax normalises (none was computed)";
  const int64_t rank = static_cast<int64_t>(shape->size());
  const int64_t axis = ints_of(axes)[0];
  int64_t d = attr_value_i(v);
  if (d < 0) d += rank;
  if (d == axis) return "";
  return "the axis the softmax normalises, " + std::to_string(axis) + " (or " + std::to_string(axis - rank) + ")";
}

// MMdnn's CoreML parser marks a global pooling twice: "global_pooling_coreml"
// says what "global_pooling" says.
bool same_as_global(const IRNode &node, const ir::AttrValue &v) {
  return attr_b(node, "global_pooling") == attr_value_i(v);
}

// MMdnn's CoreML parser notes a global pooling's output as [height, width,
// channels].
std::string coreml_pooled_shape(MMdnnImporter &self, const IRNode &node, const ir::AttrValue &v) {
  auto shape = made_shape(self, node, 0);
  std::optional<std::vector<int64_t>> hwc;
  if (shape && shape->size() == 4) hwc = std::vector<int64_t>(shape->begin() + 1, shape->end());
  if (shape && shape->size() == 2) hwc = std::vector<int64_t>{1, 1, (*shape)[1]};
  if (hwc && noted_shape_is(attr_value_ints(v), *hwc)) return "";
  return computed_text("the height, width and channels of the output the node computes", hwc);
}

// A Conv's "data_format": NHWC, the IR's layout; or "NCHW" where the node's
// own shapes cannot be channels-first (their second size is not their
// channel count): MMdnn's MXNet parser labels every convolution with the
// source's layout, "NCHW", beside the channels-last shapes and filters it
// writes. Where the shapes fit both layouts, the label is taken as it stands
// and refused.
std::string conv_layout(MMdnnImporter &self, const IRNode &node, const ir::AttrValue &v) {
  if (v.s().empty() || v.s() == "NHWC") return "";
  auto out = made_shape(self, node, 0);
  if (v.s() == "NCHW" && out && out->size() == 4 && (*out)[1] != (*out)[3]) return "";
  return "\"NHWC\", or \"NCHW\" beside shapes that cannot be channels-first (an output whose second size is "
         "not its channel count" + (out ? std::string(": it computes ") + shape_text(*out) : std::string()) + ")";
}

// A window's dilations when every one is 1 (MMdnn's PyTorch front end writes
// [1, 1, 1, 1] on every pooling): the window is taken as it stands.
bool unit_dilations(const IRNode &node, const ir::AttrValue &) {
  for (int64_t d : attr_list_i(node, "dilations"))
    if (d != 1) return false;
  return true;
}

}  // namespace declare

namespace {

using namespace declare;

// Attributes any node may carry: the shapes it records (compared with those
// computed; under either name, "_output_shape" being how MMdnn's DarkNet
// front end writes it), its element type (an output's type in the file), and what MMdnn's
// TensorFlow parser notes for each node: its scope, and that its weights are
// in the weight file (where the handlers look for them in any case).
const std::vector<AttrRead> kCommon = {
    read("_output_shapes", K::kShapes),
    read("_output_shape", K::kShapes),
    read("dtype", K::kType),
    no_effect("scope", K::kText),
    no_effect("feed_weights", K::kBool),
};

const AttrRead *find_attr(const std::vector<AttrRead> &list, const std::string &name) {
  for (const AttrRead &a : list)
    if (name == a.name) return &a;
  return nullptr;
}

std::string who(const IRNode &node) { return shown_name(node.op()) + " node " + shown_name(node.name()); }

// A recorded size of -1 (and 0, as some producers write it) is free.
bool free_size(int64_t s) { return s == -1 || s == 0; }

// Whether the two shapes list the same sizes in the same order once unit
// sizes are left out of both, a free recorded size standing for any size
// (a unit one included). reach[i][j]: recorded[i:] and computed[j:] match.
bool same_but_unit_sizes(const std::vector<int64_t> &recorded, const std::vector<int64_t> &computed) {
  const size_t n = recorded.size(), m = computed.size();
  if (n > 64 || m > 64) return false;  // no tensor of the file has such a rank
  std::vector<std::vector<char>> reach(n + 1, std::vector<char>(m + 1, 0));
  reach[n][m] = 1;
  for (size_t i = n + 1; i-- > 0;)
    for (size_t j = m + 1; j-- > 0;) {
      if (i == n && j == m) continue;
      bool ok = false;
      if (i < n && (recorded[i] == 1 || free_size(recorded[i]))) ok = reach[i + 1][j];
      if (!ok && j < m && computed[j] == 1) ok = reach[i][j + 1];
      if (!ok && i < n && j < m && (free_size(recorded[i]) || recorded[i] == computed[j])) ok = reach[i + 1][j + 1];
      reach[i][j] = ok;
    }
  return reach[0][0];
}

// A stack of values of four dimensions or more is held with the stacked axis
// merged into the one after it (see import_Pack): the recorded shape with
// those two sizes multiplied.
bool stack_held_merged(const IRNode &node, const std::vector<int64_t> &recorded, const std::vector<int64_t> &computed) {
  if (recorded.size() < 5 || computed.size() + 1 != recorded.size()) return false;
  const int64_t rank = static_cast<int64_t>(computed.size());
  int64_t a = attr_i(node, "axis");
  if (a < 0) a += rank + 1;
  if (a < 0 || a >= rank) return false;
  std::vector<int64_t> merged(recorded.begin(), recorded.end());
  const int64_t x = merged[static_cast<size_t>(a)], y = merged[static_cast<size_t>(a) + 1];
  int64_t xy = -1;
  if (x > 0 && y > 0 && __builtin_mul_overflow(x, y, &xy)) return false;
  merged[static_cast<size_t>(a)] = xy;
  merged.erase(merged.begin() + a + 1);
  return noted_shape_is(merged, computed);
}

}  // namespace

const NodeReads *declared_reads(const std::string &op) {
  const HandlerEntry *e = Registry<HandlerEntry>::find(op);
  return e ? &e->reads : nullptr;
}

std::string reads_text(const std::string &op) {
  const NodeReads *r = declared_reads(op);
  if (!r) return "";
  static const char *kinds[] = {"int", "float", "bool", "text", "ints", "shapes", "type", "shape", "tensor", "any"};
  static const char *takes[] = {"read", "only", "no effect", "restates"};
  std::string out = r->inputs == kAnyCount ? std::string("any number of inputs")
                                           : std::to_string(r->inputs) + " input" + (r->inputs == 1 ? "" : "s");
  std::string attrs;
  for (const AttrRead &a : r->attrs) {
    std::string t = std::string(a.name) + " (" + kinds[static_cast<int>(a.kind)];
    if (a.take != Take::kRead) t += ", " + std::string(takes[static_cast<int>(a.take)]);
    if (a.take == Take::kOnly && a.accepted) t += " " + std::string(a.accepted);
    attrs += (attrs.empty() ? "" : ", ") + t + ")";
  }
  if (!attrs.empty()) out += "; attributes " + attrs;
  if (r->elementwise) out += "; element-wise";
  return out;
}

void check_node_reads(const NodeReads &reads, const IRNode &node) {
  const int n = data_input_count(node);
  if (reads.inputs != kAnyCount && n > reads.inputs)
    raise_value_error(who(node) + ": its input " + std::to_string(reads.inputs) + ", " +
                      shown_name(node.input(reads.inputs)) + ", is beyond what " + shown_name(node.op()) +
                      " reads (" + std::to_string(reads.inputs) + " input" + (reads.inputs == 1 ? "" : "s") +
                      "); the node is refused rather than converted without it");
  // In name order, so that the attribute named is the same on every run.
  std::vector<const std::string *> names;
  names.reserve(static_cast<size_t>(node.attr_size()));
  for (const auto &kv : node.attr()) names.push_back(&kv.first);
  std::sort(names.begin(), names.end(), [](const std::string *a, const std::string *b) { return *a < *b; });
  for (const std::string *name : names) {
    const ir::AttrValue &v = node.attr().at(*name);
    const AttrRead *a = find_attr(kCommon, *name);
    const bool common = a != nullptr;
    if (!a) a = find_attr(reads.attrs, *name);
    const bool empty = v.value_case() == ir::AttrValue::VALUE_NOT_SET;
    if (!a) {
      if (empty) continue;  // holds nothing
      raise_value_error(who(node) + ": its attribute '" + shown_name(*name) + "' (" + attr_value_text(v) +
                        " in the field " + attr_field(v) + ") is none that " + shown_name(node.op()) +
                        " is converted with; the node is refused rather than converted without it");
    }
    // A handler may go by whether the node carries an attribute: one that is
    // there must hold a value.
    if (empty && !common && a->take == Take::kRead)
      raise_value_error(who(node) + ": its attribute '" + shown_name(*name) + "' holds no value (no field is set)");
    if (!attr_converts(v, a->kind)) refuse_attr_kind(node, *name, v, a->kind);
    if (a->take == Take::kOnly && !empty && !a->accepts(node, v))
      raise_value_error(who(node) + ": its attribute '" + shown_name(*name) + "' holds " + attr_value_text(v) +
                        ", which is not converted; only " + a->accepted + " is");
  }
}

namespace {

// The node's attributes that restate what the handler computed, in name order.
void check_restated(MMdnnImporter &self, const NodeReads &reads, const IRNode &node) {
  std::vector<const AttrRead *> restated;
  for (const AttrRead &a : reads.attrs)
    if (a.take == Take::kComputed) {
      auto it = node.attr().find(a.name);
      if (it != node.attr().end() && it->second.value_case() != ir::AttrValue::VALUE_NOT_SET) restated.push_back(&a);
    }
  std::sort(restated.begin(), restated.end(),
            [](const AttrRead *x, const AttrRead *y) { return std::string(x->name) < y->name; });
  for (const AttrRead *a : restated) {
    const ir::AttrValue &v = node.attr().at(a->name);
    const std::string expected = a->computed(self, node, v);
    if (!expected.empty()) refuse_restated(node, a->name, v, expected);
  }
}

}  // namespace

void check_computed(MMdnnImporter &self, const NodeReads &reads, const IRNode &node) {
  using declare::made_shape;
  check_restated(self, reads, node);
  const auto &shapes = recorded_shapes(node);
  for (int k = 0; k < shapes.size(); ++k) {
    const ir::TensorShape &recorded = shapes.Get(k);
    if (recorded.unknown_rank()) continue;
    auto made = made_shape(self, node, k);
    if (!made) continue;  // no record, or no shape of integers: nothing to compare
    const std::vector<int64_t> &computed = *made;
    std::vector<int64_t> dims;
    for (const auto &d : recorded.dim()) dims.push_back(d.size());
    if (!noted_shape_is(dims, computed) && !(k == 0 && node.op() == "Pack" && stack_held_merged(node, dims, computed)) &&
        !(reads.elementwise && same_but_unit_sizes(dims, computed)))
      raise_value_error(who(node) + ": the IR records the output" + (shapes.size() > 1 ? " " + std::to_string(k) : "") +
                        " shape " + shape_text(dims) + ", but the node computes " + shape_text(computed) +
                        " from its inputs and attributes");
  }
}

}  // namespace kestrava::corvish
