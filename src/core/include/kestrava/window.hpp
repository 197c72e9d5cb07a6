// Sliding-window arithmetic and rules, the one version every importer
// computes its convolutions, transposed convolutions and poolings with.
//
// One spatial axis at a time: a window of `extent` cells (its taps spread by
// the dilation) moves by `stride` over `in` cells padded by `before` and
// `after`. The functions take the checked arithmetic to compute in (a
// CheckedInt, whose Overflow the caller names), so a result beyond 64 bits
// is refused in the caller's own words. Strides are 1 or more: a caller
// refuses any other first.
//
// The rules (groups, padding, output padding) give what is wrong as a phrase
// ("" when the rule holds) that the importer refuses the node with, naming
// it as its format does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "kestrava/checked_int.hpp"

namespace kestrava::window {

// One spatial axis of a window: how many windows fit, and the padding
// before and after the data.
struct Axis {
  int64_t out = 0, before = 0, after = 0;
};

// The cells a window of `taps` taps spaced `dilation` apart spans.
template <class C>
int64_t extent(int64_t taps, int64_t dilation) {
  return C::add(C::mul(C::sub(taps, 1), dilation), 1);
}

// The input cells a window of `in` cells padded by `before` and `after` holds.
template <class C>
int64_t padded(int64_t in, int64_t before, int64_t after) {
  return C::add(C::add(in, before), after);
}

// Where padding that does not halve puts its odd cell.
enum class Odd { after, before };

// The padding (before + after) that `out` windows need beyond the `in`
// cells, the first starting `before` cells in front of the data: the
// padding after the data their last window reaches, plus `before`. Negative
// where the windows leave cells at the end unread.
template <class C>
int64_t reach(int64_t out, int64_t in, int64_t extent, int64_t stride) {
  return C::sub(C::add(C::mul(C::sub(out, 1), stride), extent), in);
}

// TensorFlow's SAME (the odd cell after), ONNX's SAME_UPPER (after) and
// SAME_LOWER (before), NNEF's automatic padding: ceil(in / stride) windows
// and the padding they need, split in two, never below 0 (a stride longer
// than the window leaves cells unread rather than starting inside the data).
template <class C>
int64_t same_count(int64_t in, int64_t stride) {
  return C::div_ceil(in, stride);
}
template <class C>
Axis same(int64_t in, int64_t extent, int64_t stride, Odd odd = Odd::after) {
  Axis a;
  a.out = same_count<C>(in, stride);
  const int64_t total = reach<C>(a.out, in, extent, stride);
  if (total > 0) {
    a.before = odd == Odd::after ? total / 2 : total - total / 2;
    a.after = total - a.before;
  }
  return a;
}

// floor((padded - extent) / stride) + 1 as it stands: the windows that fit
// over `in` cells padded by `before` and `after`, 0 or less where not one
// does (NNEF's shape rule states that value, as its tools compute it, and
// judges it after). count() is this, bounded, with ceil_mode and unknown
// sizes.
template <class C>
int64_t fitting(int64_t in, int64_t before, int64_t after, int64_t extent, int64_t stride) {
  return C::add(C::div_floor(C::sub(padded<C>(in, before, after), extent), stride), 1);
}

// How many windows fit over `in` cells padded by `before` and `after`
// (TensorFlow's VALID is this without padding): floor((padded - extent) /
// stride) + 1; under ONNX's ceil_mode rounded up, less a last window that
// would start in the padding after the data. 0 where not one window fits;
// under ceil_mode a window larger than the padded input by less than its
// stride is the one window, clipped to the input (clipped_extent). An
// unknown input size (below 0) gives an unknown count, -1.
template <class C>
int64_t count(int64_t in, int64_t before, int64_t after, int64_t extent, int64_t stride, bool ceil_mode = false) {
  if (in < 0) return -1;
  const int64_t span = C::sub(padded<C>(in, before, after), extent);
  if (span < 0 && !(ceil_mode && span > -stride)) return 0;
  int64_t o = C::add(ceil_mode ? C::div_ceil(span, stride) : C::div_floor(span, stride), 1);
  if (ceil_mode && C::mul(o - 1, stride) >= C::add(in, before)) --o;
  return o;
}

// The extent a window reads of a padded input: its own, or the padded input
// where it is larger (the one window of ceil_mode over a smaller input).
template <class C>
int64_t clipped_extent(int64_t in, int64_t before, int64_t after, int64_t extent) {
  return std::min(extent, padded<C>(in, before, after));
}

// The full result of a transposed window over `in` cells, before any
// padding is cut from it: (in - 1) * stride + extent + output_padding.
template <class C>
int64_t transposed_full(int64_t in, int64_t extent, int64_t stride, int64_t output_padding = 0) {
  return C::add(C::add(C::mul(C::sub(in, 1), stride), extent), output_padding);
}

// ---- the rules every window operator holds ------------------------------------

// A convolution's groups each take in_channels / groups input channels and
// give out_channels / groups outputs: a count below 1, or one that does not
// divide both, leaves a filter no layout computes. A channel count below 0
// is not known and not checked.
inline std::string groups_fault(int64_t groups, int64_t in_channels, int64_t out_channels) {
  const std::string g = std::to_string(groups);
  if (groups < 1) return "its group count " + g + " is not 1 or more";
  if (in_channels >= 0 && in_channels % groups != 0)
    return "its group count " + g + " does not divide the input's " + std::to_string(in_channels) + " channels";
  if (out_channels >= 0 && out_channels % groups != 0)
    return "its group count " + g + " does not divide its " + std::to_string(out_channels) + " output channels";
  return "";
}

// Padding adds cells around the data; a negative amount would crop it,
// which no window's padding does (the formats refuse it, and no layer
// computes it).
inline const char *const kPaddingAddsCells = "a window's padding adds cells, it never removes them";
inline std::string pads_fault(int64_t before, int64_t after) {
  if (before >= 0 && after >= 0) return "";
  return "its padding " + std::to_string(before) + " before and " + std::to_string(after) + " after is negative; " +
         kPaddingAddsCells;
}

// The padding before the data alone, for a window whose padding after
// states something else where it is negative (a transposed window's output
// reaching past its full result, as NNEF writes ONNX's output_padding).
inline std::string pad_before_fault(int64_t before) {
  if (before >= 0) return "";
  return "its padding " + std::to_string(before) + " before is negative; " + kPaddingAddsCells;
}

// A transposed window's output padding adds cells after the result, fewer
// than the stride (or the dilation, where larger): beyond that the added
// cells are a whole further window, which the input does not give.
inline std::string output_padding_fault(int64_t output_padding, int64_t stride, int64_t dilation = 1) {
  const std::string v = std::to_string(output_padding);
  if (output_padding < 0)
    return "its output_padding " + v + " is negative; output padding adds cells after the result, it never removes "
           "them";
  const int64_t limit = std::max(stride, dilation);
  if (output_padding >= limit)
    return "its output_padding " + v + " must be below the stride" + (dilation > stride ? " or the dilation" : "") +
           " (" + std::to_string(limit) + ")";
  return "";
}

// A pooling window that holds no cell of the data lies wholly in the
// padding: it pools nothing (its maximum is -inf, its mean over the cells of
// the data 0 / 0), which no pooling layer computes. Over an axis (`axis`
// names it: "height") of `in` cells, `out` windows of `extent` cells moving
// by `stride`, the first starting `before` cells in front of the data: only
// the first and the last can miss the data. A pooling whose padding counts
// as cells (an average that counts it) pools padding cells there and is not
// checked. An unknown size (below 0) is not checked.
template <class C>
std::string empty_window_fault(const std::string &axis, int64_t in, int64_t before, int64_t after, int64_t extent,
                               int64_t stride, int64_t out) {
  if (in < 0 || out <= 0) return "";
  const bool first = before >= extent;
  if (!first && C::sub(C::mul(C::sub(out, 1), stride), before) < in) return "";
  const auto cells = [](int64_t n) { return std::to_string(n) + (n == 1 ? " cell" : " cells"); };
  return std::string("its ") + (first ? "first" : "last") + " window of the " + axis + " (" + cells(extent) +
         ", stride " + std::to_string(stride) + ", padding " + std::to_string(before) + " before and " +
         std::to_string(after) + " after " + cells(in) + " of data) lies wholly in the padding: it pools no cell";
}

}  // namespace kestrava::window
