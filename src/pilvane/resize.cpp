// Resize: ONNX's sampling attributes mapped onto the resize layer's mode
// (0 nearest, 1 bilinear) and its two coordinate flags; the output shape is
// worked out at import from the scales or sizes input.
//
// The resize layer samples as TensorFlow's resize kernels do (scale in/out,
// or (in-1)/(out-1) with align_corners; half_pixel_centers shifts by half a
// pixel; nearest picks floor, or round with align_corners). ONNX describes
// its sampling with a coordinate transformation and a rounding rule. Rather
// than trusting a table of names, the handler works out, for each spatial
// axis, which source pixel (nearest) or source coordinate (linear) ONNX
// takes for every output position, and which the layer takes under each of
// its three flag settings, and writes the first setting that gives the same
// on both axes. A resize no setting reproduces is refused.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "family_steps.hpp"

namespace kestrava::pilvane {

namespace {

using namespace fam;

// The layer's three sampling settings, in the order they are tried after the
// one named by the ONNX mode.
enum class Flags { asymmetric, align_corners, half_pixel };

const char *flags_text(Flags f) {
  switch (f) {
    case Flags::align_corners: return "align_corners";
    case Flags::half_pixel: return "half_pixel_centers";
    default: return "asymmetric";
  }
}

// One spatial axis: the input and output sizes and ONNX's scale factor
// (the given factor, or out/in for a sizes input), as a float the way ONNX
// Runtime holds it and as an exact fraction.
struct Axis {
  int64_t in, out;
  float scale;
  bool scale_given;
};

// ---- exact fractions, for the linear coordinates ---------------------------

using i128 = __int128;

i128 gcd128(i128 a, i128 b) {
  if (a < 0) a = -a;
  if (b < 0) b = -b;
  while (b != 0) {
    i128 t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// A fraction n/d with d > 0, kept in lowest terms. The values met here are
// sizes, positions and float32 scales between 2^-40 and 2^40, so the
// intermediate products stay far inside 128 bits.
struct Q {
  i128 n = 0, d = 1;
  Q() = default;
  Q(i128 num, i128 den = 1) : n(num), d(den) {
    if (d < 0) n = -n, d = -d;
    i128 g = gcd128(n, d);
    if (g > 1) n /= g, d /= g;
  }
  friend Q operator+(Q a, Q b) { return Q(a.n * b.d + b.n * a.d, a.d * b.d); }
  friend Q operator-(Q a, Q b) { return Q(a.n * b.d - b.n * a.d, a.d * b.d); }
  friend Q operator*(Q a, Q b) { return Q(a.n * b.n, a.d * b.d); }
  friend Q operator/(Q a, Q b) { return Q(a.n * b.d, a.d * b.n); }
  friend bool operator<(Q a, Q b) { return a.n * b.d < b.n * a.d; }
  friend bool operator==(Q a, Q b) { return a.n == b.n && a.d == b.d; }
};

// The exact value of a positive float32, or false outside 2^-40 .. 2^40.
bool exact_float(float f, Q &q) {
  int e = 0;
  const double m = std::frexp(static_cast<double>(f), &e);  // f = m * 2^e, 0.5 <= m < 1
  if (e < -40 || e > 40) return false;
  const i128 mant = static_cast<i128>(std::ldexp(m, 24));  // exact: a float has 24 bits
  e -= 24;
  q = e >= 0 ? Q(mant * (static_cast<i128>(1) << e)) : Q(mant, static_cast<i128>(1) << -e);
  return true;
}

Q clamp_q(Q v, int64_t in) {
  if (v < Q(0)) return Q(0);
  if (Q(in - 1) < v) return Q(in - 1);
  return v;
}

// ---- ONNX's sampling ------------------------------------------------------------

bool known_coord(const std::string &c) {
  return c == "half_pixel" || c == "pytorch_half_pixel" || c == "align_corners" || c == "asymmetric" ||
         c == "tf_half_pixel_for_nn" || c == "half_pixel_symmetric";
}

// The source coordinate of output position x, computed in float as ONNX
// Runtime computes it (the nearest pixel then follows from it).
float onnx_coord_f(const std::string &c, const Axis &a, int64_t x) {
  const float xr = static_cast<float>(x), s = a.scale;
  const float len_out = static_cast<float>(a.out), len_in = static_cast<float>(a.in);
  if (c == "asymmetric") return xr / s;
  if (c == "tf_half_pixel_for_nn") return (xr + 0.5f) / s;
  if (c == "align_corners") return a.out == 1 ? 0.0f : xr * (len_in - 1) / (len_out - 1);
  if (c == "pytorch_half_pixel") return a.out > 1 ? (xr + 0.5f) / s - 0.5f : 0.0f;
  if (c == "half_pixel_symmetric") {
    const float adjustment = len_out / (s * len_in);
    const float offset = len_in / 2 * (1 - adjustment);
    return offset + (xr + 0.5f) / s - 0.5f;
  }
  return (xr + 0.5f) / s - 0.5f;  // half_pixel
}

// The same coordinate, exactly.
Q onnx_coord_q(const std::string &c, const Axis &a, const Q &s, int64_t x) {
  const Q half(1, 2);
  if (c == "asymmetric") return Q(x) / s;
  if (c == "tf_half_pixel_for_nn") return (Q(x) + half) / s;
  if (c == "align_corners") return a.out == 1 ? Q(0) : Q(x) * Q(a.in - 1, a.out - 1);
  if (c == "pytorch_half_pixel" && a.out == 1) return Q(0);
  Q v = (Q(x) + half) / s - half;
  if (c == "half_pixel_symmetric") v = v + Q(a.in, 2) * (Q(1) - Q(a.out) / (s * Q(a.in)));
  return v;
}

// The source pixel ONNX takes for output position x. Operator set 10 has no
// nearest_mode: ONNX Runtime rounds down when enlarging and up when
// shrinking ("simple").
int64_t onnx_nearest(const std::string &c, const std::string &rule, const Axis &a, int64_t x) {
  const float v = onnx_coord_f(c, a, x);
  int64_t i;
  if (rule == "floor")
    i = static_cast<int64_t>(std::floor(v));
  else if (rule == "ceil")
    i = static_cast<int64_t>(std::ceil(v));
  else if (rule == "round_prefer_ceil")
    i = static_cast<int64_t>(std::round(v));
  else if (rule == "simple")
    i = a.scale < 1 ? static_cast<int64_t>(std::ceil(v)) : static_cast<int64_t>(v);
  else  // round_prefer_floor
    i = v == static_cast<float>(static_cast<int64_t>(v)) + 0.5f ? static_cast<int64_t>(std::floor(v))
                                                                  : static_cast<int64_t>(std::round(v));
  return std::max<int64_t>(0, std::min<int64_t>(i, a.in - 1));
}

// ---- the layer's sampling ---------------------------------------------------------

float layer_scale(Flags f, const Axis &a) {
  if (f == Flags::align_corners && a.out > 1)
    return static_cast<float>(a.in - 1) / static_cast<float>(a.out - 1);
  return static_cast<float>(a.in) / static_cast<float>(a.out);
}

// The source pixel the layer takes, in float as TensorFlow's kernel does.
int64_t layer_nearest(Flags f, const Axis &a, int64_t x) {
  const float scale = layer_scale(f, a);
  const float v = f == Flags::half_pixel ? (static_cast<float>(x) + 0.5f) * scale : static_cast<float>(x) * scale;
  int64_t i = f == Flags::align_corners ? static_cast<int64_t>(std::round(v)) : static_cast<int64_t>(std::floor(v));
  i = std::min<int64_t>(i, a.in - 1);
  return std::max<int64_t>(0, i);
}

// The source coordinate the layer interpolates at, exactly.
Q layer_coord_q(Flags f, const Axis &a, int64_t x) {
  if (f == Flags::align_corners && a.out > 1) return Q(x) * Q(a.in - 1, a.out - 1);
  if (f == Flags::half_pixel) return (Q(x) + Q(1, 2)) * Q(a.in, a.out) - Q(1, 2);
  return Q(x) * Q(a.in, a.out);
}

// Whether the layer under flags f samples axis a as ONNX does. Nearest
// compares the picked pixels; linear the interpolation coordinates, both
// clamped to the input as both sides clamp them.
bool same_sampling(Flags f, const Axis &a, int mode_code, const std::string &coord, const std::string &rule,
                   const Q &exact_scale) {
  for (int64_t x = 0; x < a.out; ++x) {
    if (mode_code == 0) {
      if (onnx_nearest(coord, rule, a, x) != layer_nearest(f, a, x)) return false;
    } else if (!(clamp_q(onnx_coord_q(coord, a, exact_scale, x), a.in) == clamp_q(layer_coord_q(f, a, x), a.in))) {
      return false;
    }
  }
  return true;
}

std::string shape_text(const std::vector<int64_t> &s) {
  std::string t = "[";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + "]";
}

void import_Resize(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  std::vector<int64_t> in = shape_of(x.record);

  // Operator set 10 samples "asymmetric"ally and has no attribute for it.
  const bool opset10 = node.opset() < 11;
  std::string coord = node.attr_string("coordinate_transformation_mode", opset10 ? "asymmetric" : "half_pixel");
  const double cubic = node.attr_float("cubic_coeff_a", -0.75);
  const int64_t exclude = node.attr_int("exclude_outside", 0);
  const double extrap = node.attr_float("extrapolation_value", 0.0);
  std::string mode = node.attr_string("mode", "nearest");
  std::string nearest_mode = node.attr_string("nearest_mode", "round_prefer_floor");

  // Both give-ups below once ended the handler without a node, leaving a
  // bare key error to whichever node read its output: refuse here instead.
  if (coord == "tf_crop_and_resize") {
    warn_line("WARNING: We do not currently support                 crop and resize.");
    node.fail("coordinate_transformation_mode 'tf_crop_and_resize' is not supported");
  }

  // Sizes (input 3) when given, else scales (input 2; input 1 before set 11).
  // From set 18 the attribute axes says which dimensions they cover.
  const size_t scales_at = opset10 ? 1 : 2;
  std::vector<int64_t> axes(in.size());
  std::iota(axes.begin(), axes.end(), 0);
  if (auto listed = node.attr_ints("axes")) {
    axes.clear();
    for (int64_t ax : *listed) {
      const int64_t a = normalize_axis(ax, static_cast<int64_t>(in.size()), node.describe());
      if (std::find(axes.begin(), axes.end(), a) != axes.end()) node.fail("attribute 'axes' repeats an axis");
      axes.push_back(a);
    }
  }
  std::vector<int64_t> out = in;
  std::vector<float> scales(in.size(), 1.0f);
  std::vector<bool> scale_given(in.size(), false);
  bool have_sizes = false;
  if (node.has_input(3)) {
    Input sizes = node.input(3);
    if (!has_value(sizes.record)) {
      warn_line("WARNING: Unable to determine sizes tensor. Please contact support.");
      node.fail("the sizes input '" + sizes.name + "' is computed at run time");
    }
    std::vector<int64_t> given = const_ints(node, 3, "sizes");
    have_sizes = !given.empty();
    if (have_sizes) {
      if (given.size() != axes.size())
        node.fail("has " + std::to_string(given.size()) + " sizes for " + std::to_string(axes.size()) +
                  " dimensions");
      const std::string policy = node.attr_string("keep_aspect_ratio_policy", "stretch");
      if (policy != "stretch") node.fail("keep_aspect_ratio_policy '" + policy + "' is not supported");
      for (size_t k = 0; k < axes.size(); ++k) out[axes[k]] = given[k];
    }
  }
  if (!have_sizes) {
    Input sc = node.input(scales_at);
    if (!has_value(sc.record)) node.fail("the scales input '" + sc.name + "' is computed at run time");
    py::object v = sc.record["np_tensor"].attr("ravel")().attr("tolist")();
    if (py::len(v) != axes.size())
      node.fail("has " + std::to_string(py::len(v)) + " scales for " + std::to_string(axes.size()) + " dimensions");
    size_t k = 0;
    for (py::handle f : v) {
      const float s = f.cast<float>();
      if (!(s > 0) || !std::isfinite(s)) node.fail("scales must be positive");
      const int64_t a = axes[k++];
      scales[a] = s;
      scale_given[a] = true;
      // ONNX Runtime multiplies in float and cuts toward zero.
      out[a] = in[a] < 0 ? (s == 1.0f ? in[a] : -1) : static_cast<int64_t>(s * static_cast<float>(in[a]));
    }
  }
  for (int64_t s : out)
    if (s == 0 || s < -1) node.fail("an output size must be positive");

  int mode_code = 0;
  if (mode == "linear")
    mode_code = 1;
  else if (mode != "nearest")
    node.fail("mode '" + mode + "' cannot be computed by the resize layer (nearest and linear only)");
  if (!known_coord(coord)) node.fail("coordinate_transformation_mode '" + coord + "' is not supported");
  const std::string rule = opset10 ? "simple" : nearest_mode;
  if (mode_code == 0 && !opset10 && rule != "round_prefer_floor" && rule != "round_prefer_ceil" &&
      rule != "floor" && rule != "ceil")
    node.fail("nearest_mode '" + nearest_mode + "' is not supported");

  // The layer resizes the two spatial dimensions of a 4-D tensor and keeps
  // the others.
  py::object format = spatial_format(x);
  if (in.size() != 4) node.fail("resizes a " + std::to_string(in.size()) + "-D tensor; the resize layer takes 4-D");
  const bool nhwc = format.equal(py::str("nhwc"));
  const size_t h = nhwc ? 1 : 2, w = nhwc ? 2 : 3;
  for (size_t i = 0; i < 4; ++i)
    if (i != h && i != w && out[i] != in[i])
      node.fail("resizes dimension " + std::to_string(i) + " (" + shape_text(in) + " to " + shape_text(out) +
                "); the resize layer resizes height and width only");
  if (in[h] < 0 || in[w] < 0 || out[h] < 0 || out[w] < 0)
    node.fail("the spatial sizes " + shape_text(in) + " to " + shape_text(out) + " are not known at conversion");
  if (mode_code == 1 && node.attr_int("antialias", 0) != 0 && (out[h] < in[h] || out[w] < in[w]))
    node.fail("antialias when shrinking is not supported by the resize layer");

  std::vector<Axis> spatial;
  std::vector<Q> exact;
  for (size_t i : {h, w}) {
    Axis a{in[i], out[i], scale_given[i] ? scales[i] : static_cast<float>(out[i]) / static_cast<float>(in[i]),
           scale_given[i]};
    Q q(out[i], in[i]);
    if (a.scale_given && !exact_float(a.scale, q)) node.fail("a scale is out of range");
    spatial.push_back(a);
    exact.push_back(q);
  }

  // The setting ONNX's mode names comes first; identity-like resizes match
  // several, and then the named one is written.
  Flags named = Flags::asymmetric;
  if (coord == "align_corners") named = Flags::align_corners;
  else if (coord == "half_pixel" || coord == "pytorch_half_pixel" || coord == "tf_half_pixel_for_nn" ||
           coord == "half_pixel_symmetric")
    named = Flags::half_pixel;
  std::vector<Flags> order{named};
  for (Flags f : {Flags::asymmetric, Flags::half_pixel, Flags::align_corners})
    if (f != named) order.push_back(f);
  bool found = false;
  Flags flags = named;
  for (Flags f : order) {
    if (same_sampling(f, spatial[0], mode_code, coord, rule, exact[0]) &&
        same_sampling(f, spatial[1], mode_code, coord, rule, exact[1])) {
      flags = f;
      found = true;
      break;
    }
  }
  if (!found) {
    std::string what = "mode '" + mode + "' with coordinate_transformation_mode '" + coord + "'";
    if (mode_code == 0) what += opset10 ? " (operator set 10)" : " and nearest_mode '" + nearest_mode + "'";
    node.fail(what + " from " + shape_text(in) + " to " + shape_text(out) +
              " samples pixels the resize layer cannot (it samples as " + flags_text(Flags::asymmetric) + ", " +
              flags_text(Flags::align_corners) + " or " + flags_text(Flags::half_pixel) + ")");
  }

  py::dict attrs;
  attrs["op"] = "resize";
  attrs["input"] = pystr(x.name);
  attrs["mode"] = mode_code;
  attrs["align_corners"] = py::bool_(flags == Flags::align_corners);
  attrs["half_pixel_centers"] = py::bool_(flags == Flags::half_pixel);
  attrs["cubic_coeff_a"] = cubic;
  attrs["exclude_outside"] = exclude;
  attrs["extrap_value"] = extrap;
  attrs["nearest_mode"] = pystr(nearest_mode);
  attrs["datatype"] = x.record["datatype"];
  attrs["format"] = format;
  attrs["output_shape"] = int_list(out);
  node.add(attrs, {x.name});
}

const HandlerFamily resize_family("resize", {
                                                {"Resize", import_Resize},
                                            });

}  // namespace

}  // namespace kestrava::pilvane
