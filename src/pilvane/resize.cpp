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
#include "kestrava/integer_arithmetic.hpp"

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

// The source coordinate of output position x by ONNX's formulas, in the
// precision T, dividing by the scale or (recip) multiplying by its inverse
// (1/scale, or in/out for a sizes input): ONNX Runtime computes these in
// float or double depending on the path, and the picked pixel can depend on
// which.
template <typename T>
T onnx_coord_t(const std::string &c, const Axis &a, int64_t x, bool recip) {
  const T xr = static_cast<T>(x), half = static_cast<T>(0.5);
  const T s = a.scale_given ? static_cast<T>(a.scale) : static_cast<T>(a.out) / static_cast<T>(a.in);
  const T inv = a.scale_given ? T(1) / static_cast<T>(a.scale) : static_cast<T>(a.in) / static_cast<T>(a.out);
  auto unscale = [&](T v) { return recip ? v * inv : v / s; };
  const T len_out = static_cast<T>(a.out), len_in = static_cast<T>(a.in);
  if (c == "asymmetric") return unscale(xr);
  if (c == "tf_half_pixel_for_nn") return unscale(xr + half);
  if (c == "align_corners") return a.out == 1 ? T(0) : xr * (len_in - 1) / (len_out - 1);
  if (c == "pytorch_half_pixel") return a.out > 1 ? unscale(xr + half) - half : T(0);
  return unscale(xr + half) - half;  // half_pixel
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

int64_t floor_q(const Q &v) {
  return static_cast<int64_t>(v.n >= 0 ? v.n / v.d : -((-v.n + v.d - 1) / v.d));
}
int64_t ceil_q(const Q &v) { return -floor_q(Q(-v.n, v.d)); }

int64_t clamp_index(int64_t i, const Axis &a) { return std::max<int64_t>(0, std::min<int64_t>(i, a.in - 1)); }

// The source pixel ONNX takes for output position x, from a coordinate in
// float or double. Operator set 10 has no nearest_mode: ONNX Runtime rounds
// down when enlarging and up when shrinking ("simple"). Every rounding of a
// negative coordinate ends at pixel 0.
template <typename T>
int64_t onnx_nearest_t(const std::string &c, const std::string &rule, const Axis &a, int64_t x, bool recip) {
  const T v = onnx_coord_t<T>(c, a, x, recip);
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
    i = v == std::floor(v) + static_cast<T>(0.5) ? static_cast<int64_t>(std::floor(v))
                                                 : static_cast<int64_t>(std::round(v));
  return clamp_index(i, a);
}

// Whether an exact coordinate lies next to, but not on, a rounding boundary
// of the rule (whole numbers for floor and ceil, halves for the rounding
// rules): within 1e-5 of it, where a scale that float cannot hold (1/7 is
// held as 0.142857149...) leaves a coordinate meant to be on it. ONNX
// Runtime's own arithmetic then decides the side, and it does not always
// decide as correctly rounded float or double would.
bool next_to_boundary(const Q &v, const std::string &rule) {
  const bool halves = rule == "round_prefer_floor" || rule == "round_prefer_ceil";
  const Q b = halves ? Q(floor_q(v)) + Q(1, 2) : Q(floor_q(v + Q(1, 2)));
  Q dist = v - b;
  if (dist.n < 0) dist.n = -dist.n;
  if (dist.n == 0) return false;
  const i128 mag = b.n < 0 ? -b.n : b.n;
  // dist < 1e-5 * (1 + |b|)
  return dist.n * 100000 * b.d < (b.d + mag) * dist.d;
}

// The same pick from the exact coordinate.
int64_t onnx_nearest_q(const std::string &c, const std::string &rule, const Axis &a, const Q &s, int64_t x) {
  const Q v = onnx_coord_q(c, a, s, x);
  const Q half(1, 2);
  int64_t i;
  if (rule == "floor")
    i = floor_q(v);
  else if (rule == "ceil" || (rule == "simple" && a.scale < 1))
    i = ceil_q(v);
  else if (rule == "simple")
    i = floor_q(v);  // cut toward zero: only negative coordinates differ, and they clamp to 0
  else if (rule == "round_prefer_floor")
    i = ceil_q(v - half);
  else  // round_prefer_ceil
    i = floor_q(v + half);
  return clamp_index(i, a);
}

// ---- the layer's sampling ---------------------------------------------------------

// The source pixel the layer takes, in float as TensorFlow's kernel does.
int64_t layer_nearest_f(Flags f, const Axis &a, int64_t x) {
  const float scale = f == Flags::align_corners && a.out > 1
                          ? static_cast<float>(a.in - 1) / static_cast<float>(a.out - 1)
                          : static_cast<float>(a.in) / static_cast<float>(a.out);
  const float v = f == Flags::half_pixel ? (static_cast<float>(x) + 0.5f) * scale : static_cast<float>(x) * scale;
  return clamp_index(f == Flags::align_corners ? static_cast<int64_t>(std::round(v))
                                               : static_cast<int64_t>(std::floor(v)),
                     a);
}

// The source coordinate the layer takes, exactly: for nearest sampling
// half-pixel centres add 0.5 and take none off; bilinear takes it off.
Q layer_coord_q(Flags f, const Axis &a, int64_t x, bool nearest) {
  if (f == Flags::align_corners && a.out > 1) return Q(x) * Q(a.in - 1, a.out - 1);
  if (f == Flags::half_pixel) return (Q(x) + Q(1, 2)) * Q(a.in, a.out) - Q(nearest ? 0 : 1, 2);
  return Q(x) * Q(a.in, a.out);
}

int64_t layer_nearest_q(Flags f, const Axis &a, int64_t x) {
  const Q v = layer_coord_q(f, a, x, true);
  return clamp_index(f == Flags::align_corners ? floor_q(v + Q(1, 2)) : floor_q(v), a);
}

// Whether the layer under flags f samples axis a as ONNX does. Linear
// sampling compares the interpolation coordinates exactly, clamped to the
// input as both sides clamp them (a rounding of the coordinate moves the
// result by a rounding). Nearest sampling compares the picked pixels, and
// only where the pick is certain: where the exact coordinate falls on (or
// next to) a rounding boundary that float, double or exact arithmetic,
// dividing or multiplying, put on different sides, either side may be
// taken, and the position matches none.
bool same_sampling(Flags f, const Axis &a, int mode_code, const std::string &coord, const std::string &rule,
                   const Q &exact_scale) {
  for (int64_t x = 0; x < a.out; ++x) {
    if (mode_code == 0) {
      if (next_to_boundary(onnx_coord_q(coord, a, exact_scale, x), rule)) return false;
      const int64_t want = onnx_nearest_q(coord, rule, a, exact_scale, x);
      for (bool recip : {false, true})
        if (onnx_nearest_t<float>(coord, rule, a, x, recip) != want ||
            onnx_nearest_t<double>(coord, rule, a, x, recip) != want)
          return false;
      if (layer_nearest_q(f, a, x) != want || layer_nearest_f(f, a, x) != want) return false;
    } else if (!(clamp_q(onnx_coord_q(coord, a, exact_scale, x), a.in) ==
                 clamp_q(layer_coord_q(f, a, x, false), a.in))) {
      return false;
    }
  }
  return true;
}

// Operator set 10's Resize (kSet10) samples "asymmetric"ally and has no
// attribute for it; it reads its scales from input 1.
template <bool kSet10>
void import_Resize(ONNXImporter &self, const onnx_pb::NodeProto &proto) {
  Node node(self, proto);
  Input x = node.input(0);
  std::vector<int64_t> in = shape_of(x.record);
  constexpr bool opset10 = kSet10;
  std::string coord = node.attr_string("coordinate_transformation_mode", opset10 ? "asymmetric" : "half_pixel");
  const double cubic = node.attr_float("cubic_coeff_a", -0.75);
  const int64_t exclude = node.attr_int("exclude_outside", 0);
  const double extrap = node.attr_float("extrapolation_value", 0.0);
  std::string mode = node.attr_string("mode", "nearest");
  std::string nearest_mode = node.attr_string("nearest_mode", "round_prefer_floor");

  // Both give-ups below once ended the handler without a node, leaving a
  // bare key error to whichever node read its output: refuse here instead.
  if (coord == "tf_crop_and_resize") node.fail("coordinate_transformation_mode 'tf_crop_and_resize' is not supported");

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
    if (!has_value(sizes.record)) node.fail("the sizes input " + quoted_name(sizes.name) + " is computed at run time");
    std::vector<int64_t> given = const_ints(node, 3, "sizes");
    have_sizes = !given.empty();
    if (have_sizes) {
      if (given.size() != axes.size())
        node.fail("has " + std::to_string(given.size()) + " sizes for " + std::to_string(axes.size()) +
                  " dimensions");
      const std::string policy = node.attr_string("keep_aspect_ratio_policy", "stretch");
      if (policy != "stretch") node.fail("keep_aspect_ratio_policy " + quoted_text(policy) + " is not supported");
      for (size_t k = 0; k < axes.size(); ++k) out[axes[k]] = given[k];
    }
  }
  if (!have_sizes) {
    Input sc = node.input(scales_at);
    if (!has_value(sc.record)) node.fail("the scales input " + quoted_name(sc.name) + " is computed at run time");
    if (py::str(sc.record["np_tensor"].attr("dtype").attr("kind")).cast<std::string>() != "f")
      node.fail("the scales input " + quoted_name(sc.name) + " does not hold real numbers");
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
      if (in[a] < 0) {
        out[a] = s == 1.0f ? in[a] : -1;
        continue;
      }
      // A size past 2^62 (a scale of 1e30) is refused before it is converted.
      if (!(static_cast<double>(s) * static_cast<double>(in[a]) < 0x1p62) || !(s * static_cast<float>(in[a]) < 0x1p62f))
        node.fail("scale " + py::repr(f).cast<std::string>() + " makes an output size beyond what can be counted");
      // ONNX defines the size as floor(scale * size); ONNX Runtime takes the
      // product in float, which can round up to the next whole number (5/3
      // on 3 rows: 4 by the definition, 5 in ONNX Runtime). Such a model
      // has no one output shape.
      out[a] = static_cast<int64_t>(std::floor(static_cast<double>(s) * static_cast<double>(in[a])));
      const int64_t in_float = static_cast<int64_t>(s * static_cast<float>(in[a]));
      if (in_float != out[a])
        node.fail("the scale " + py::repr(f).cast<std::string>() + " on size " + std::to_string(in[a]) + " gives " +
                  std::to_string(out[a]) + " by ONNX's definition but " + std::to_string(in_float) +
                  " in ONNX Runtime");
    }
  }
  for (int64_t s : out)
    if (s == 0 || s < -1) node.fail("an output size must be positive");

  int mode_code = 0;
  // Interpolated integers: ONNX rounds each sample to the integer type
  // (ONNX Runtime and ONNX's reference even differ in how); the layer gives
  // the real sample.
  if (mode != "nearest" && x.record.contains("datatype") && is_integer_dtype(x.record["datatype"]))
    node.fail("interpolates " + element_type_text(x.record["datatype"]) + " values (mode " + quoted_text(mode) +
              "); the resize layer gives real samples, not the integers the format rounds them to");
  if (mode == "linear")
    mode_code = 1;
  else if (mode != "nearest")
    node.fail("mode " + quoted_text(mode) + " cannot be computed by the resize layer (nearest and linear only)");
  if (!known_coord(coord)) node.fail("coordinate_transformation_mode " + quoted_text(coord) + " is not supported");
  const std::string rule = opset10 ? "simple" : nearest_mode;
  // How ONNX Runtime rounds half_pixel_symmetric's offset before picking a
  // pixel could not be pinned down (it picks differently from the formula
  // in float, double or exact arithmetic): not guessed.
  if (mode_code == 0 && coord == "half_pixel_symmetric")
    node.fail("mode 'nearest' with coordinate_transformation_mode 'half_pixel_symmetric' and nearest_mode " +
              quoted_text(nearest_mode) + " is not supported");
  if (mode_code == 0 && !opset10 && rule != "round_prefer_floor" && rule != "round_prefer_ceil" &&
      rule != "floor" && rule != "ceil")
    node.fail("nearest_mode " + quoted_text(nearest_mode) + " is not supported");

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
  // The sampling is checked position by position below; a size from the
  // model is not allowed to make that check run for ever.
  constexpr int64_t kMaxSide = 1 << 16;
  if (out[h] > kMaxSide || out[w] > kMaxSide || in[h] > kMaxSide || in[w] > kMaxSide)
    node.fail("the spatial sizes " + shape_text(in) + " to " + shape_text(out) + " exceed " +
              std::to_string(kMaxSide));
  if (mode_code == 1 && node.attr_flag("antialias", false) && (out[h] < in[h] || out[w] < in[w]))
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
    std::string what = "mode " + quoted_text(mode) + " with coordinate_transformation_mode " + quoted_text(coord);
    if (mode_code == 0) what += opset10 ? " (operator set 10)" : " and nearest_mode " + quoted_text(nearest_mode);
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

const HandlerFamily resize_family{
    // Operator set 10 has mode only; 18 adds the last three.
    {.name = "Resize", .fn = HANDLER(import_Resize<true>),
     .reads = {.inputs = 2, .attrs = {string_attr("mode")}, .passes_codes = 1}, .versions = {.before = 11},
     .refuses = "scales computed at run time, not real, not positive or not one per dimension; a scale whose "
                "output size ONNX Runtime computes otherwise than ONNX defines it (the floor of scale x size), or "
                "an output size of 0; a mode other than `nearest` and `linear`; an input that is not 4-D, or a "
                "resize of another dimension than height and width; spatial sizes not known at conversion, or "
                "above 65,536; a sampling of pixels that none of the layer's settings (asymmetric, align corners, "
                "half pixel) reproduces"},
    {.name = "Resize", .fn = HANDLER(import_Resize<false>),
     .reads = {.inputs = 4,
               .attrs = {string_attr("mode"), string_attr("coordinate_transformation_mode"),
                         float_attr("cubic_coeff_a"), int_attr("exclude_outside"), float_attr("extrapolation_value"),
                         string_attr("nearest_mode"), int_attr("antialias").from_set(18),
                         ints_attr("axes").from_set(18), string_attr("keep_aspect_ratio_policy").from_set(18)},
               .passes_codes = 1},
     .versions = {.since = 11},
     .refuses = "sizes or scales computed at run time; scales not real, not positive or not one per resized "
                "dimension, sizes not one per resized dimension, `axes` naming one axis twice; a scale whose "
                "output size ONNX Runtime computes otherwise than ONNX defines it (the floor of scale x size), or "
                "an output size of 0; `keep_aspect_ratio_policy` other than `stretch`; "
                "coordinate_transformation_mode `tf_crop_and_resize`; mode `nearest` with `half_pixel_symmetric`, "
                "or a `nearest_mode` other than the four roundings; `antialias` when shrinking; a mode other than "
                "`nearest` and `linear`; an input that is not 4-D, or a resize of another dimension than height and "
                "width; spatial sizes not known at conversion, or above 65,536; a sampling of pixels that none of "
                "the layer's settings (asymmetric, align corners, half pixel) reproduces"},
};

}  // namespace

}  // namespace kestrava::pilvane
