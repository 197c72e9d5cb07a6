// Pads of zeros around height and width go into the convolutions reading
// them (kestrava/pad_folding.hpp, the rule of every importer). The graph is
// still in ONNX's NCHW order here, and a convolution lists its padding for
// height and width alone.
#include "common.hpp"
#include "kestrava/graph_outputs.hpp"
#include "kestrava/pad_folding.hpp"

namespace kestrava::pilvane {

void ONNXImporter::clean_pad() { pads::fold_into_convolutions(graph(), GraphOutputs(output_names), {2, 3}); }

}  // namespace kestrava::pilvane
