// The declared reads of every IR op the handler table converts, and the
// dispatcher's checks of a node against them (see declared_reads.hpp).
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

namespace {

using K = AttrKind;

AttrRead read(const char *name, AttrKind kind) { return {name, kind, Take::kRead}; }
AttrRead no_effect(const char *name, AttrKind kind) { return {name, kind, Take::kNoEffect}; }
AttrRead only(const char *name, AttrKind kind, bool (*accepts)(const IRNode &, const ir::AttrValue &),
              const char *accepted) {
  return {name, kind, Take::kOnly, accepts, accepted};
}
using Restated = std::string (*)(MMdnnImporter &, const IRNode &, const ir::AttrValue &);
AttrRead restates(const char *name, AttrKind kind, Restated computed) {
  return {name, kind, Take::kComputed, nullptr, nullptr, computed};
}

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

std::vector<NodeReads> make_table() {
  const auto unary = [](const char *op) { return NodeReads{op, 1, {}}; };
  const auto binary = [](const char *op) { return NodeReads{op, 2, {}}; };
  const auto each = [](const char *op, int inputs, std::vector<AttrRead> attrs = {}) {
    return NodeReads{op, inputs, std::move(attrs), true};
  };
  const std::vector<AttrRead> keep_dims = {read("keep_dims", K::kBool), read("keepdims", K::kBool)};
  const AttrRead nhwc = only("data_format", K::kText, channels_last, "\"NHWC\"");
  // MMdnn's TensorFlow frozen-graph parser notes a shape on most nodes.
  const AttrRead shape_noted = restates("shape", K::kInts, output_shape_noted);
  // TensorFlow's padding mode, beside the auto_pad that says the same.
  const AttrRead padding = only("padding", K::kText, same_padding_mode,
                                "\"SAME\" beside an auto_pad SAME_UPPER or SAME_LOWER, or \"VALID\" beside auto_pad VALID");
  return {
      // element-wise (elementwise.cpp)
      each("Abs", 1), each("Exp", 1), each("Log", 1), each("Neg", 1), each("Rsqrt", 1, {shape_noted}),
      each("Sigmoid", 1, {shape_noted}), each("Sqrt", 1), each("Square", 1, {shape_noted}),
      each("Tanh", 1, {shape_noted}), unary("Flatten"),
      each("Relu", 1, {read("max_value", K::kFloat), read("threshold", K::kFloat), read("negative_slope", K::kFloat),
                       shape_noted}),
      // (MMdnn's Keras parser writes ReLU(max_value=6) as Relu6 with its max_value)
      each("Relu6", 1, {only("max_value", K::kFloat, is_six, "6"), shape_noted}),
      // TensorFlow's name and the one MMdnn's Keras, DarkNet and CoreML
      // parsers write
      each("Leaky_relu", 1, {read("alpha", K::kFloat)}), each("LeakyRelu", 1, {read("alpha", K::kFloat)}),
      // Dropout passes its input on when converting: its keep probability
      // acts only in training, and so does it in MXNet's mode "training".
      {"Dropout", 1, {no_effect("keep_prob", K::kFloat), only("mode", K::kText, training_only, "\"training\"")}},
      each("Add", kAnyCount, {restates("axis", K::kInt, last_axis)}), each("Mul", kAnyCount),
      each("AddV2", 2), each("Div", 2), each("Pow", 2), each("RealDiv", 2), each("Sub", 2),
      {"BiasAdd", 2, {nhwc}},
      // reductions (reductions.cpp); Max and Min over more than two inputs
      // (the element-wise form) are refused by their handler
      {"Max", kAnyCount, keep_dims}, {"Min", kAnyCount, keep_dims},
      {"Mean", 2, keep_dims}, {"Prod", 2, keep_dims}, {"Sum", 2, keep_dims},
      {"AddN", kAnyCount, {only("N", K::kInt, input_count, "the number of inputs")}},
      // convolution and pooling (conv_pool.cpp)
      // (a Conv's "shape", its input's shape as MMdnn's TensorFlow frozen-graph
      // parser notes it, is compared by the handler, which has that shape;
      // "isDeconvolution", which MMdnn's CoreML parser writes, is false on
      // any convolution)
      {"Conv", 1, {read("kernel_shape", K::kInts), read("strides", K::kInts), read("dilations", K::kInts),
                   read("pads", K::kInts), read("auto_pad", K::kText), read("group", K::kInt),
                   read("use_bias", K::kBool), restates("data_format", K::kText, conv_layout), padding,
                   read("shape", K::kInts), only("isDeconvolution", K::kBool, is_false, "false")}},
      // (a DepthwiseConv's filter is TensorFlow's [kh, kw, C, multiplier];
      // MMdnn's MXNet and CoreML parsers write its group, the channel count)
      {"DepthwiseConv", 1, {read("kernel_shape", K::kInts), read("strides", K::kInts), read("dilations", K::kInts),
                            read("pads", K::kInts), read("auto_pad", K::kText), read("group", K::kInt),
                            read("use_bias", K::kBool), restates("data_format", K::kText, conv_layout), padding,
                            read("shape", K::kInts), only("isDeconvolution", K::kBool, is_false, "false")}},
      // (what MMdnn's Keras parser writes for SeparableConv2D)
      {"SeparableConv", 1, {read("kernel_shape", K::kInts), read("strides", K::kInts), read("dilations", K::kInts),
                            read("pads", K::kInts), read("auto_pad", K::kText), read("use_bias", K::kBool)}},
      {"Pool", 1, {read("pooling_type", K::kText), read("global_pooling", K::kBool), read("kernel_shape", K::kInts),
                   read("strides", K::kInts), read("pads", K::kInts), read("auto_pad", K::kText), nhwc, padding,
                   only("dilations", K::kInts, unit_dilations, "1 for every dimension"),
                   only("global_pooling_coreml", K::kBool, same_as_global, "the value of global_pooling"),
                   restates("shape_coreml", K::kInts, coreml_pooled_shape)}},
      {"MaxPoolWithArgmax", 1, {read("ksize", K::kInts), read("strides", K::kInts), read("padding", K::kText),
                                only("include_batch_in_index", K::kBool, is_false, "false"),
                                no_effect("Targmax", K::kType)}},
      // dense layers (dense.cpp), normalisation, softmax
      {"FullyConnected", 1, {read("units", K::kInt), read("use_bias", K::kBool), read("in_features", K::kInt)}},
      {"MatMul", 2, {read("transpose_a", K::kBool), read("transpose_b", K::kBool)}},
      // (a BatchNorm's momentum acts only in training)
      {"BatchNorm", 1, {read("axis", K::kInt), read("scale", K::kBool), read("bias", K::kBool),
                        read("epsilon", K::kFloat), read("data_format", K::kText),
                        no_effect("momentum", K::kFloat)}},
      {"Softmax", 1, {read("axis", K::kInt), restates("dim", K::kInt, softmax_dim), shape_noted}},
      {"Log_softmax", 1, {read("axis", K::kInt)}},
      {"Pad", 3, {read("mode", K::kText), read("pads", K::kInts), read("constant_values", K::kFloat)}},
      // shapes (shapes.cpp, fill.cpp)
      {"Concat", kAnyCount, {read("axis", K::kInt), only("N", K::kInt, input_count, "the number of inputs")}},
      {"Pack", kAnyCount, {read("axis", K::kInt), only("N", K::kInt, input_count, "the number of inputs")}},
      {"Unpack", 1, {read("num", K::kInt), read("axis", K::kInt)}},
      {"Reshape", 2, {read("shape", K::kInts)}},
      {"Squeeze", 1, {read("squeeze_dims", K::kInts), read("axes", K::kInts)}},
      binary("ExpandDims"), unary("Shape"), {"Slice", 3, {}}, binary("Transpose"), binary("Fill"),
      {"Split", 2, {read("num_split", K::kInt)}},
      {"StridedSlice", 4, {read("begin_mask", K::kInt), read("end_mask", K::kInt), read("shrink_axis_mask", K::kInt),
                           read("ellipsis_mask", K::kInt), read("new_axis_mask", K::kInt)}},
      // constants, inputs, identities
      {"Const", 0, {read("value", K::kTensor)}},
      {"DataInput", 0, {only("shape", K::kShape, recorded_shape, "the shape the node records")}},
      unary("Identity"), {"IdentityN", kAnyCount, {}}, {"NoOp", 0, {}},
      // recurrent layers (gru.cpp): input 2, an LSTM's cell state, means
      // nothing for a GRU; dropout acts only in training
      {"CudnnRNN", 4, {read("rnn_mode", K::kText), read("direction", K::kText),
                       only("input_mode", K::kText, linear_input, "\"linear_input\""),
                       no_effect("dropout", K::kFloat), no_effect("seed", K::kInt), no_effect("seed2", K::kInt),
                       no_effect("is_training", K::kBool)}},
      // Detection post-processing (detection.cpp) decodes the boxes and passes
      // the scores on: the selection settings belong to the step that follows
      // on the device, which the file does not compute.
      {"TFLite_Detection_PostProcess", 3,
       {read("y_scale", K::kFloat), read("x_scale", K::kFloat), read("w_scale", K::kFloat), read("h_scale", K::kFloat),
        no_effect("max_detections", K::kInt), no_effect("max_classes_per_detection", K::kInt),
        no_effect("detections_per_class", K::kInt), no_effect("use_regular_nms", K::kBool),
        no_effect("nms_score_threshold", K::kFloat), no_effect("nms_iou_threshold", K::kFloat),
        no_effect("num_classes", K::kInt), no_effect("_output_quantized", K::kBool),
        no_effect("_support_output_type_float_in_quantized_op", K::kBool)}},
  };
}

const std::map<std::string, NodeReads> &table() {
  static const auto *t = [] {
    auto *m = new std::map<std::string, NodeReads>();
    for (NodeReads &r : make_table()) {
      if (m->count(r.op)) throw py::import_error(std::string("corvish: the reads of ") + r.op + " are declared twice");
      std::string op = r.op;
      m->emplace(std::move(op), std::move(r));
    }
    return m;
  }();
  return *t;
}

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
  auto it = table().find(op);
  return it == table().end() ? nullptr : &it->second;
}

void check_declarations() {
  for (const HandlerEntry &e : all_handlers())
    if (!declared_reads(e.name)) throw py::import_error(std::string("corvish: handler import_") + e.name + " declares no reads");
  for (const auto &kv : table())
    if (!find_handler(kv.first))
      throw py::import_error("corvish: reads are declared for " + kv.first + ", which no handler converts");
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
