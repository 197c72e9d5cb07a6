// Graph inputs, identities and no-ops: the IR nodes that carry no computation.
#include "handler_steps.hpp"

namespace kestrava::corvish {

namespace {

void import_DataInput(MMdnnImporter &self, const IRNode &node) {
  self.input_nodes.append(to_pystr(node.name()));
  py::list shape = MMdnnImporter::get_output_shape(node, 0);
  add_node(self, node.name(), {{"op", py::str("external")}, {"shape", shape}, {"output_shape", copy_list(shape)}});
}

void import_Identity(MMdnnImporter &self, const IRNode &node) {
  std::string name = node.name();
  const std::string &read = self.node_name_read();
  if (name.size() >= read.size() && !read.empty() && name.compare(name.size() - read.size(), read.size(), read) == 0)
    name.resize(name.size() - read.size());
  if (node.input_size() == 0) raise_index_error("Identity node " + shown_name(node.name()) + " has no input");
  // A variable read (w/read of w) adds nothing: its consumers resolve to w.
  if (name == node.input(0)) return;
  Input in = fetch_input(self, node, 0);
  // An identity that resolves to a node of its own name would loop on itself.
  if (in.name == name) return;
  py::list shape = copy_list(record_item(in.record, "output_shape"));
  add_node(self, name, {{"op", py::str("idn")}, {"x", to_pystr(in.name)}, {"output_shape", shape}});
  add_edge(self, in.name, name);
}

// Output k of an IdentityN is its input k: output 0 is the identity node,
// output k from 1 on an identity "name:k" of input k, where references to
// output k lead.
void import_IdentityN(MMdnnImporter &self, const IRNode &node) {
  self.call_own_op("Identity", node);
  for (int k = 1; k < node.input_size(); ++k) {
    Input in = fetch_input(self, node, k);
    std::string name = node.name() + ":" + std::to_string(k);
    py::list shape = copy_list(record_item(in.record, "output_shape"));
    add_node(self, name, {{"op", py::str("idn")}, {"x", to_pystr(in.name)}, {"output_shape", shape}});
    add_edge(self, in.name, name);
  }
}

void import_NoOp(MMdnnImporter &, const IRNode &) {}

const HandlerFamily kIdentityHandlers{
    {"DataInput", import_DataInput},
    {"Identity", import_Identity},
    {"IdentityN", import_IdentityN},
    {"NoOp", import_NoOp},
};

}  // namespace

}  // namespace kestrava::corvish
