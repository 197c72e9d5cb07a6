// Fused activations (outside convolutions) become nodes of their own: the
// operation moves to a fresh name made from "<name>_preact_qx" and the
// activation takes its name.
#include "../importer.hpp"
#include "kestrava/record_ops.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava::wenlor {

// Works in three passes: collect the nodes, relabel them together, then insert the activations. A
// node a feeding b ends as a_preact_qx -> a -> b, so b still reads from the name a.
void TFLiteImporter::expand_activations() {
  OpGraph &g = graph();
  struct Pending {
    std::string name, derived;
    py::dict record;
    py::object activation, datatype;
    py::list output_shape;
  };
  std::vector<Pending> pending;
  for (const std::string &name : g.node_names()) {
    let_signals_in();
    py::dict record = g.record(name);
    if (records::key_is(record, "op", "conv")) continue;
    if (!record.contains("activation")) continue;
    py::object act = record["activation"];
    if (act.equal(py::str("linear"))) continue;
    // The activation is held here because the record's own entry is overwritten with "linear"
    // before the new node is built.
    pending.push_back(
        {name, g.fresh_name(name + "_preact_qx"), record, act, record["datatype"], copy_list(record["output_shape"])});
  }
  if (pending.empty()) return;

  std::vector<std::pair<std::string, std::string>> renames;
  for (Pending &p : pending) {
    let_signals_in();
    p.record["activation"] = "linear";
    renames.emplace_back(p.name, p.derived);
  }
  g.relabel(renames);

  for (const Pending &p : pending) {
    let_signals_in();
    py::dict attrs;
    attrs["op"] = p.activation;
    attrs["x"] = to_pystr(p.derived);
    attrs["datatype"] = p.datatype;
    attrs["output_shape"] = p.output_shape;
    py::dict node = g.add_node(p.name, attrs);
    py::dict pre = g.record(p.derived);
    // The presence of quant_scale decides for all three keys, so a record that has it must also
    // carry zero_point and quant_axis.
    if (pre.contains("quant_scale")) {
      node["quant_scale"] = pre["quant_scale"];
      node["zero_point"] = pre["zero_point"];
      node["quant_axis"] = pre["quant_axis"];
    }
    for (const std::string &c : g.successors(p.derived)) {
      g.remove_edge(p.derived, c);
      g.add_edge(p.name, c);
    }
    // Added only after the consumers have moved; any earlier, the activation would be among the
    // successors and get an edge to itself.
    g.add_edge(p.derived, p.name);
  }
}

}  // namespace kestrava::wenlor
