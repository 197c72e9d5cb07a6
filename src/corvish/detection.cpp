// Detection post-processing: TFLite_Detection_PostProcess is handed to
// kestrava_bxn.utils.gen_ssd_output, which builds its box decoder under names
// made from "ssd_post_process" by the graph's name rule (each head its own)
// and notes its boxes as this node's, for output discovery.
#include "layer_steps.hpp"

namespace kestrava::corvish {

namespace {

void import_TFLite_Detection_PostProcess(MMdnnImporter &self, const IRNode &node) {
  py::list scales;
  for (const char *key : {"y_scale", "x_scale", "w_scale", "h_scale"}) scales.append(py::float_(attr_f(node, key)));
  Input anchors = fetch_input(self, node, 2);
  py::object anchor_data = constant_data(node, anchors, "anchors");
  self.graph().remove_node(anchors.name);
  Input boxes = fetch_input(self, node, 0);
  py::object box_shape = record_item(boxes.record, "output_shape", boxes.name);
  try {
    py::module_::import("kestrava_bxn.utils")
        .attr("gen_ssd_output")(self.py_self(), to_pystr(boxes.name), box_shape, py::str("ssd_post_process"),
                                anchor_data, scales);
  } catch (py::error_already_set &e) {
    // (the decoder's refusal, named with the node it was for)
    add_error_note(e, node.op() + " node " + shown_name(node.name()));
    throw;
  }
}

using namespace declare;

// Detection post-processing decodes the boxes and passes the scores on: the
// selection settings belong to the step that follows on the device, which
// the file does not compute.
const HandlerFamily kDetectionHandlers{
    {.name = "TFLite_Detection_PostProcess", .fn = HANDLER(import_TFLite_Detection_PostProcess),
     .reads = {.inputs = 3,
               .attrs = {read("y_scale", K::kFloat), read("x_scale", K::kFloat), read("w_scale", K::kFloat),
                         read("h_scale", K::kFloat), no_effect("max_detections", K::kInt),
                         no_effect("max_classes_per_detection", K::kInt), no_effect("detections_per_class", K::kInt),
                         no_effect("use_regular_nms", K::kBool), no_effect("nms_score_threshold", K::kFloat),
                         no_effect("nms_iou_threshold", K::kFloat), no_effect("num_classes", K::kInt),
                         no_effect("_output_quantized", K::kBool),
                         no_effect("_support_output_type_float_in_quantized_op", K::kBool)}},
     .refuses = "anchors that are not a constant; box encodings that are not 4 values for each anchor; a scale "
                "of 0. It decodes the box encodings only and selects no detections: the outputs are the raw class "
                "scores and the decoded corner boxes"},
};

}  // namespace

}  // namespace kestrava::corvish
