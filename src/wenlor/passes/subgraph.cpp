// Output pruning and the subgraph boundary reset.
#include <Python.h>

#include "../importer.hpp"
#include "kestrava/record_ops.hpp"
#include "kestrava/prune.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava::wenlor {

// Everything the outputs read stays, and so does every model input: one that
// no operation reads stays an input of the converted model (TensorFlow Lite
// takes its value and reads none of it), so that the converted model takes
// the inputs the source model takes.
void TFLiteImporter::prune_graph() {
  py::list kept = copy_list(output_names);
  for (py::handle n : input_names) kept.append(n);
  kestrava::prune_graph(graph(), kept);
}

void TFLiteImporter::find_subgraph() {
  OpGraph &g = graph();
  bool inputs_in_graph = records::all_in_graph(g, trim_input_names);
  bool outputs_in_graph = records::all_in_graph(g, trim_output_names);
  if (!inputs_in_graph || !outputs_in_graph) {
    print_line(
        "WARNING: Cannot find all provided subgraph input                 and output names in the graph, using full "
        "graph.");
    return;
  }
  if (PyObject_IsTrue(trim_input_names.ptr()) == 1) input_names = copy_list(trim_input_names);
  records::make_inputs_external(g, input_names);
  if (PyObject_IsTrue(trim_output_names.ptr()) == 1) output_names = copy_list(trim_output_names);
}

}  // namespace kestrava::wenlor
