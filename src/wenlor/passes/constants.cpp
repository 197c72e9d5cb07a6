// Folded nodes become plain constants.
#include "../importer.hpp"
#include "kestrava/record_ops.hpp"

namespace kestrava::wenlor {

void TFLiteImporter::modify_to_constants() {
  OpGraph &g = graph();
  for (const std::string &name : g.node_names()) {
    py::dict record = g.record(name);
    if (records::key_is(record, "op", "constant")) continue;
    if (!record.contains("np_tensor")) continue;
    records::fold_to_constant(g, name, record);
  }
}

}  // namespace kestrava::wenlor
