// The last pass: only the outputs and what feeds them stay, and the graph
// inputs: an input no operation reads stays an input of the file, so that
// the converted model takes the inputs the ONNX model takes.
#include "common.hpp"
#include "kestrava/prune.hpp"

namespace kestrava::pilvane {

void ONNXImporter::prune_graph() {
  OpGraph &g = graph();
  std::vector<std::string> kept;
  for (py::handle n : output_names)
    if (PyUnicode_Check(n.ptr())) kept.push_back(n.cast<std::string>());
  for (py::handle n : input_names) {
    if (!PyUnicode_Check(n.ptr())) continue;
    const std::string name = n.cast<std::string>();
    if (g.has_node(name) && passes::key_is(g.record(name), "op", "external")) kept.push_back(name);
  }
  kestrava::prune_graph(g, kept);
}

}  // namespace kestrava::pilvane
