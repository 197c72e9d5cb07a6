// Softmax and log-softmax.
#include "layer_steps.hpp"

namespace kestrava::corvish {

namespace {

// The axis a softmax normalises: the IR's "axis" when the node carries one,
// else the last dimension (the channels of the channel-last IR, the one axis
// TensorFlow's and Keras' softmax use by default).
int64_t softmax_axis(const IRNode &node, int64_t rank) {
  if (rank == 0)
    raise_value_error(node.op() + " " + shown_name(node.name()) + ": its input is a scalar; a softmax normalises along an axis");
  if (node.attr().count("axis")) {
    int64_t axis = attr_i(node, "axis");
    if (axis < -rank || axis >= rank)
      raise_value_error("Softmax " + shown_name(node.name()) + ": axis " + std::to_string(axis) + " is out of range for rank " +
                        std::to_string(rank));
    return axis < 0 ? axis + rank : axis;
  }
  return rank - 1;
}

// A "softmax" node `name` over input 0 of `node`.
void add_softmax(MMdnnImporter &self, const IRNode &node, const std::string &name) {
  Input x = fetch_input(self, node, 0);
  py::list shape = copy_list(record_item(x.record, "output_shape", x.name));
  const int64_t axis = softmax_axis(node, static_cast<int64_t>(py::len(shape)));
  add_node(self, name,
           {{"op", py::str("softmax")}, {"x", to_pystr(x.name)}, {"output_shape", shape}, {"axes", int_list({axis})}});
  add_edge(self, x.name, name);
}

void import_Softmax(MMdnnImporter &self, const IRNode &node) { add_softmax(self, node, node.name()); }

// log(softmax(x)): the softmax under a fresh name made from the IR node's
// name + "_softmax", the logarithm under the IR node's own name, which its
// consumers read.
void import_Log_softmax(MMdnnImporter &self, const IRNode &node) {
  const std::string &name = node.name();
  const std::string softmax = self.graph().fresh_name(name + "_softmax");
  add_softmax(self, node, softmax);
  py::list shape = copy_list(record_item(self.graph().record(softmax), "output_shape", softmax));
  add_node(self, name, {{"op", py::str("log")}, {"x", to_pystr(softmax)}, {"output_shape", shape}});
  add_edge(self, softmax, name);
}

using namespace declare;

const HandlerFamily kSoftmaxHandlers{
    {.name = "Softmax", .fn = HANDLER(import_Softmax),
     .reads = {.attrs = {read("axis", K::kInt), restates("dim", K::kInt, softmax_dim), kShapeNoted}},
     .refuses = "a scalar"},
    {.name = "Log_softmax", .fn = HANDLER(import_Log_softmax), .reads = {.attrs = {read("axis", K::kInt)}}},
};

}  // namespace

}  // namespace kestrava::corvish
