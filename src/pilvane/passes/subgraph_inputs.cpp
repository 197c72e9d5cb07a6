// The requested subgraph inputs become the graph's inputs.
#include "common.hpp"

namespace kestrava::pilvane {

namespace {

bool all_in_graph(const OpGraph &g, const py::object &names) {
  for (py::handle n : names)
    if (!PyUnicode_Check(n.ptr()) || !g.has_node(n.cast<std::string>())) return false;
  return true;
}

}  // namespace

void ONNXImporter::find_subgraph_inputs() {
  OpGraph &g = graph();
  bool inputs_found = all_in_graph(g, trim_input_names);
  bool outputs_found = all_in_graph(g, trim_output_names);
  if (!inputs_found)
    print_line("WARNING: Cannot find all provided subgraph input                names in the graph, using model "
               "defaults.");
  if (!outputs_found)
    print_line("WARNING: Cannot find all provided subgraph output                names in the graph, using model "
               "defaults.");
  if (!inputs_found) return;
  int requested = PyObject_IsTrue(trim_input_names.ptr());
  if (requested < 0) throw py::error_already_set();
  if (requested) input_names = steps::copy_list(trim_input_names);
  for (py::handle n : steps::copy_list(input_names)) {
    std::string name = n.cast<std::string>();
    py::dict record = g.record(name);
    if (passes::key_is(record, "op", "external")) continue;
    records::make_external(g, name, record);
  }
}

}  // namespace kestrava::pilvane
