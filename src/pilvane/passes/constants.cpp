// Folded nodes become plain constants.
#include "common.hpp"

namespace kestrava::pilvane {

void ONNXImporter::clean_constants() {
  OpGraph &g = graph();
  for (const std::string &name : g.node_names()) {
    py::dict record = g.record(name);
    if (passes::key_is(record, "op", "constant")) continue;
    if (!record.contains("np_tensor")) continue;
    records::fold_to_constant(g, name, record);
  }
}

}  // namespace kestrava::pilvane
