// The requested subgraph inputs become the graph's inputs.
#include "common.hpp"

namespace kestrava::pilvane {

// A missing input name ends the pass with the graph's inputs unchanged, while a missing output
// name only prints a warning.
void ONNXImporter::find_subgraph_inputs() {
  OpGraph &g = graph();
  bool inputs_found = records::all_in_graph(g, trim_input_names);
  bool outputs_found = records::all_in_graph(g, trim_output_names);
  if (!inputs_found)
    print_line("WARNING: Cannot find all provided subgraph input names in the graph, using model "
               "defaults.");
  if (!outputs_found)
    print_line("WARNING: Cannot find all provided subgraph output names in the graph, using model "
               "defaults.");
  if (!inputs_found) return;
  // An empty list counts as false and keeps the current input_names, which still go through
  // make_inputs_external; -1 means Python raised an error.
  int requested = PyObject_IsTrue(trim_input_names.ptr());
  if (requested < 0) throw py::error_already_set();
  if (requested) input_names = steps::copy_list(trim_input_names);
  records::make_inputs_external(g, input_names);
}

}  // namespace kestrava::pilvane
