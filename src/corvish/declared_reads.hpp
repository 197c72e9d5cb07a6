// What each IR op's handler reads of a node: its data inputs and its
// attributes, declared in its entry of the handler table (the registration
// block of its file). The dispatcher checks a node against its op's entry before
// the handler runs and refuses, in one line naming the node, its op and the
// part, a node that holds more than the handler reads; after the handler it
// compares the shapes the node records, and the attributes that restate what
// the node computes, with what the handler computed.
#pragma once

#include <string>
#include <vector>

#include "handler_steps.hpp"
#include "kestrava/registry.hpp"

namespace kestrava::corvish {

// How a handler takes one attribute.
enum class Take {
  kRead,     // the handler reads it (the readers check its field and value)
  kOnly,     // the handler does nothing with it: only the values `accepts` takes mean "nothing to do"
  kNoEffect, // written by the IR's producers; no value changes what the node computes
  kComputed, // restates what the handler computes from the rest of the node (a
             // shape, an axis): taken where it holds that, checked after the
             // handler against the nodes it made
};

struct AttrRead {
  const char *name;
  AttrKind kind;
  Take take;
  // For kOnly: whether the value (of the right kind) is one that needs nothing
  // done, and what those values are, for the message.
  bool (*accepts)(const IRNode &node, const ir::AttrValue &value) = nullptr;
  const char *accepted = nullptr;
  // For kComputed, called after the handler with the value (of the right
  // kind): "" when it holds what the handler computed, else what would be
  // taken (for the message, with the value computed).
  std::string (*computed)(MMdnnImporter &self, const IRNode &node, const ir::AttrValue &value) = nullptr;
};

inline constexpr int kAnyCount = -1;

struct NodeReads {
  int inputs = 1;  // the most data inputs the handler reads (kAnyCount: every one)
  std::vector<AttrRead> attrs = {};
  // The node computes element by element (its inputs broadcast), so that its
  // values do not depend on where unit sizes stand: a recorded shape may
  // differ from the computed one in unit sizes alone.
  bool elementwise = false;
};

// One entry of the handler table (kestrava/registry.hpp): the IR op exactly
// as the IR spells it, bound to Python as "import_" + name, its handler, and
// what the handler reads of a node.
struct HandlerEntry {
  const char *name;
  Named<Handler> fn;
  NodeReads reads = {};
  // What the handler refuses that its reads do not say, for the operator
  // listing (src/OPERATORS.md); none where it refuses nothing more.
  const char *refuses = nullptr;
};
using HandlerFamily = Registration<HandlerEntry>;

// How the registration blocks declare an attribute (using namespace declare):
// read("axis", K::kInt), only("mode", K::kText, accepts, "\"training\""),
// no_effect("seed", K::kInt), restates("shape", K::kInts, computed), and the
// values and rules several ops share.
namespace declare {
using K = AttrKind;
using Accepts = bool (*)(const IRNode &, const ir::AttrValue &);
using Restated = std::string (*)(MMdnnImporter &, const IRNode &, const ir::AttrValue &);
constexpr AttrRead read(const char *name, AttrKind kind) { return {name, kind, Take::kRead}; }
constexpr AttrRead no_effect(const char *name, AttrKind kind) { return {name, kind, Take::kNoEffect}; }
constexpr AttrRead only(const char *name, AttrKind kind, Accepts accepts, const char *accepted) {
  return {name, kind, Take::kOnly, accepts, accepted};
}
constexpr AttrRead restates(const char *name, AttrKind kind, Restated computed) {
  return {name, kind, Take::kComputed, nullptr, nullptr, computed};
}

// Values that need nothing done (declared_reads.cpp says what each takes).
bool channels_last(const IRNode &, const ir::AttrValue &v);
bool is_false(const IRNode &, const ir::AttrValue &v);
bool is_six(const IRNode &, const ir::AttrValue &v);
bool input_count(const IRNode &node, const ir::AttrValue &v);
bool linear_input(const IRNode &, const ir::AttrValue &v);
bool recorded_shape(const IRNode &node, const ir::AttrValue &v);
bool training_only(const IRNode &, const ir::AttrValue &v);
bool same_padding_mode(const IRNode &node, const ir::AttrValue &v);
bool same_as_global(const IRNode &node, const ir::AttrValue &v);
bool unit_dilations(const IRNode &node, const ir::AttrValue &v);
// Values that restate what the handler computes.
std::string output_shape_noted(MMdnnImporter &self, const IRNode &node, const ir::AttrValue &v);
std::string last_axis(MMdnnImporter &self, const IRNode &node, const ir::AttrValue &v);
std::string softmax_dim(MMdnnImporter &self, const IRNode &node, const ir::AttrValue &v);
std::string coreml_pooled_shape(MMdnnImporter &self, const IRNode &node, const ir::AttrValue &v);
std::string conv_layout(MMdnnImporter &self, const IRNode &node, const ir::AttrValue &v);

// Channel-last data, the layout the handlers compute.
inline constexpr AttrRead kNhwc = only("data_format", K::kText, channels_last, "\"NHWC\"");
// MMdnn's TensorFlow frozen-graph parser notes a shape on most nodes.
inline constexpr AttrRead kShapeNoted = restates("shape", K::kInts, output_shape_noted);
// TensorFlow's padding mode, beside the auto_pad that says the same.
inline constexpr AttrRead kPaddingMode =
    only("padding", K::kText, same_padding_mode,
         "\"SAME\" beside an auto_pad SAME_UPPER or SAME_LOWER, or \"VALID\" beside auto_pad VALID");
// TensorFlow's "N": the number of inputs, which the handler counts itself.
inline constexpr AttrRead kInputCount = only("N", K::kInt, input_count, "the number of inputs");
inline constexpr AttrRead kKeepDims = read("keep_dims", K::kBool), kKeepdims = read("keepdims", K::kBool);
}  // namespace declare

// The entry of `op`, or null when the handler table has no such op.
const NodeReads *declared_reads(const std::string &op);
// What the handler of `op` reads, as the operator listing says it.
std::string reads_text(const std::string &op);

// Refuses a node that holds more than its op's entry declares: a data input
// beyond those read, an attribute no entry names (with a value), an attribute
// whose field does not convert to the kind read, and an attribute taken only
// at values that need nothing done that holds another.
void check_node_reads(const NodeReads &reads, const IRNode &node);

// After the handler: refuses a node whose attributes of kind kComputed hold
// something other than what the handler computed, and one whose recorded
// output shapes ("_output_shapes") differ from those its handler computed: output k is the record of the node's name
// (output 0) or of name + ":" + k. A recorded size of -1 or 0 is free; a
// record the handler did not make, or one without a shape, is not compared.
// For an element-wise op, shapes that differ in unit sizes alone (MMdnn's
// Caffe front end records [-1, 1, 1, n] for the in-place ReLU of an
// InnerProduct that computes [1, n]) hold the same values in the same order
// and are taken as the same.
void check_computed(MMdnnImporter &self, const NodeReads &reads, const IRNode &node);

}  // namespace kestrava::corvish
