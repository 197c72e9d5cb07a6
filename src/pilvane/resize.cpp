// Resize: ONNX's sampling attributes mapped onto the resize layer's mode
// (0 nearest, 1 bilinear) and its two coordinate flags; the output shape is
// worked out at import from the scales or sizes input.
#include <cmath>

#include "family_steps.hpp"

namespace kestrava::pilvane {

namespace {

using namespace fam;

void import_Resize(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  std::vector<int64_t> in = shape_of(x.record);

  // Operator set 10 samples "asymmetric"ally and has no attribute for it.
  std::string coord = node.attr_string("coordinate_transformation_mode", node.opset() < 11 ? "asymmetric" : "half_pixel");
  const double cubic = node.attr_float("cubic_coeff_a", -0.75);
  const int64_t exclude = node.attr_int("exclude_outside", 0);
  const double extrap = node.attr_float("extrapolation_value", 0.0);
  std::string mode = node.attr_string("mode", "nearest");
  std::string nearest_mode = node.attr_string("nearest_mode", "round_prefer_floor");

  if (coord == "tf_crop_and_resize") {
    warn_line("WARNING: We do not currently support                 crop and resize.");
    return;
  }

  // Sizes (input 3) when given, else scales (input 2; input 1 before set 11).
  const size_t scales_at = node.opset() < 11 ? 1 : 2;
  std::vector<int64_t> out;
  bool have_sizes = false;
  if (node.has_input(3)) {
    Input sizes = node.input(3);
    if (!has_value(sizes.record)) {
      warn_line("WARNING: Unable to determine sizes tensor. Please contact support.");
      return;
    }
    out = const_ints(node, 3, "sizes");
    have_sizes = !out.empty();
  }
  if (!have_sizes) {
    Input scales = node.input(scales_at);
    if (!has_value(scales.record)) node.fail("the scales input '" + scales.name + "' is computed at run time");
    py::object v = scales.record["np_tensor"].attr("ravel")().attr("tolist")();
    if (py::len(v) != in.size())
      node.fail("has " + std::to_string(py::len(v)) + " scales for " + std::to_string(in.size()) + " dimensions");
    out.clear();
    size_t i = 0;
    for (py::handle f : v) {
      const double s = f.cast<double>();
      if (!(s > 0) || !std::isfinite(s)) node.fail("scales must be positive");
      out.push_back(in[i] < 0 ? (s == 1.0 ? in[i] : -1) : static_cast<int64_t>(std::floor(s * in[i])));
      ++i;
    }
  }
  if (out.size() != in.size())
    node.fail("has " + std::to_string(out.size()) + " sizes for " + std::to_string(in.size()) + " dimensions");
  for (int64_t s : out)
    if (s == 0 || s < -1) node.fail("an output size must be positive");

  int mode_code = 0;
  if (mode == "linear") mode_code = 1;
  else if (mode != "nearest")
    warn_line(format_message("WARNING: Mode %s is unsupported,                 defaulting to NEAREST", {mode}));
  // pytorch_half_pixel differs from half_pixel only for outputs of size 1.
  const bool half_pixel = coord == "half_pixel" || coord == "pytorch_half_pixel";
  const bool align = coord == "align_corners";

  py::dict attrs;
  attrs["op"] = "resize";
  attrs["input"] = pystr(x.name);
  attrs["mode"] = mode_code;
  attrs["align_corners"] = py::bool_(align);
  attrs["half_pixel_centers"] = py::bool_(half_pixel);
  attrs["cubic_coeff_a"] = cubic;
  attrs["exclude_outside"] = exclude;
  attrs["extrap_value"] = extrap;
  attrs["nearest_mode"] = pystr(nearest_mode);
  attrs["datatype"] = x.record["datatype"];
  attrs["format"] = spatial_format(x);
  attrs["output_shape"] = int_list(out);
  node.add(attrs, {x.name});
}

const HandlerFamily resize_family("resize", {
                                                {"Resize", import_Resize},
                                            });

}  // namespace

}  // namespace kestrava::pilvane
