// Graph inputs, identities and no-ops: the IR nodes that carry no computation.
#include "handler_steps.hpp"

namespace kestrava::corvish {

namespace {

// A graph input: its shape is the IR's first output shape, where a size the
// IR leaves open (-1) is 1, which a notice on stderr says; its element type
// is the one it declares, float32 when it declares none (one no bxn input
// holds, or a code the IR schema does not name, is refused). Two DataInput
// nodes of one name are one graph node: the first one holds.
void import_DataInput(MMdnnImporter &self, const IRNode &node) {
  // An input imported on demand (a reader comes first in the IR) comes again
  // in the main loop: it is one input, listed and noticed once.
  py::str name = to_pystr(node.name());
  if (self.input_nodes.contains(name) && self.graph().has_node(node.name())) return;
  const int code = attr_type(node, "dtype");
  py::object type = element_type(code);
  if (type.is_none())
    raise_value_error("DataInput node " + shown_name(node.name()) + " declares element type code " +
                      std::to_string(code) +
                      (ir::DataType_IsValid(code)
                           ? " (" + ir::DataType_Name(static_cast<ir::DataType>(code)) + "), which no bxn input holds"
                           : std::string(", which the IR schema does not name")));
  self.input_nodes.append(name);
  std::vector<int64_t> chosen = MMdnnImporter::output_shape(node, 0);
  std::vector<int64_t> declared;
  for (const auto &d : recorded_shapes(node).Get(0).dim()) declared.push_back(d.size());
  if (declared != chosen)
    warn_line("notice: MMdnn input '" + shown_name(node.name()) + "' has free sizes " + shape_text(declared) +
              ": it is converted with the fixed shape " + shape_text(chosen));
  py::list shape = int_list(chosen);
  py::dict record =
      add_node(self, node.name(), {{"op", py::str("external")}, {"shape", shape}, {"output_shape", copy_list(shape)}});
  if (!record.contains("datatype")) record["datatype"] = type;
}

void import_Identity(MMdnnImporter &self, const IRNode &node) {
  std::string name = node.name();
  if (self.strips_read(name)) name.resize(name.size() - self.node_name_read().size());
  if (data_input_count(node) == 0) raise_index_error("Identity node " + shown_name(node.name()) + " has no input");
  // A variable read (w/read of w) adds nothing: its consumers resolve to w.
  if (name == node.input(0)) return;
  Input in = fetch_input(self, node, 0);
  // An identity that resolves to a node of its own name would loop on itself.
  if (in.name == name) return;
  py::list shape = copy_list(record_item(in.record, "output_shape", in.name));
  add_node(self, name, {{"op", py::str("idn")}, {"x", to_pystr(in.name)}, {"output_shape", shape}});
  add_edge(self, in.name, name);
}

// Output k of an IdentityN is its input k: output 0 is the identity node,
// output k from 1 on an identity "name:k" of input k, where references to
// output k lead.
void import_IdentityN(MMdnnImporter &self, const IRNode &node) {
  self.call_own_op("Identity", node);
  for (int k = 1, n = data_input_count(node); k < n; ++k) {
    Input in = fetch_input(self, node, k);
    std::string name = node.name() + ":" + std::to_string(k);
    py::list shape = copy_list(record_item(in.record, "output_shape", in.name));
    add_node(self, name, {{"op", py::str("idn")}, {"x", to_pystr(in.name)}, {"output_shape", shape}});
    add_edge(self, in.name, name);
  }
}

void import_NoOp(MMdnnImporter &, const IRNode &) {}

using namespace declare;

const HandlerFamily kIdentityHandlers{
    {.name = "DataInput", .fn = HANDLER(import_DataInput),
     .reads = {.inputs = 0, .attrs = {only("shape", K::kShape, recorded_shape, "the shape the node records")}},
     .refuses = "an element type no bxn input holds"},
    {.name = "Identity", .fn = HANDLER(import_Identity)},
    {.name = "IdentityN", .fn = HANDLER(import_IdentityN), .reads = {.inputs = kAnyCount}},
    {.name = "NoOp", .fn = HANDLER(import_NoOp), .reads = {.inputs = 0}},
};

}  // namespace

}  // namespace kestrava::corvish
