// The last pass: only the outputs and what feeds them stay.
#include "common.hpp"
#include "kestrava/prune.hpp"

namespace kestrava::pilvane {

void ONNXImporter::prune_graph() { kestrava::prune_graph(graph(), output_names); }

}  // namespace kestrava::pilvane
