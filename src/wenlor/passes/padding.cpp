// Pads of zeros around height and width go into the convolutions reading
// them (kestrava/pad_folding.hpp, the rule of every importer).
#include "../importer.hpp"
#include "kestrava/graph_outputs.hpp"
#include "kestrava/pad_folding.hpp"

namespace kestrava::wenlor {

void TFLiteImporter::fold_padding() { pads::fold_into_convolutions(graph(), GraphOutputs(output_names), {1, 2}); }

}  // namespace kestrava::wenlor
