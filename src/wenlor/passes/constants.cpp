// Folded nodes become plain constants.
#include "../importer.hpp"
#include "common.hpp"

namespace kestrava::wenlor {

void TFLiteImporter::modify_to_constants() {
  OpGraph &g = graph();
  for (const std::string &name : g.node_names()) {
    py::dict record = g.record(name);
    if (passes::key_is(record, "op", "constant")) continue;
    if (!record.contains("np_tensor")) continue;
    record["op"] = "constant";
    passes::keep_only(record, {"op", "datatype", "np_tensor", "output_shape", "quant_scale", "zero_point",
                               "quant_axis", "format"});
    for (const std::string &producer : g.predecessors(name)) g.remove_edge(producer, name);
  }
}

}  // namespace kestrava::wenlor
