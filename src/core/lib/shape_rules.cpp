#include "kestrava/shape_rules.hpp"

#include <algorithm>

namespace kestrava {

namespace {

// Product of the known (strictly positive) sizes; an empty shape gives 1.
// Computed in double so that huge shapes cannot overflow into a wrong pick.
double known_volume(const std::vector<int64_t> &shape) {
  double v = 1.0;
  for (int64_t d : shape)
    if (d > 0) v *= static_cast<double>(d);
  return v;
}

// Shapes that do not broadcast: the longer one, or between equal lengths the
// one with more known elements, the second winning a tie.
const std::vector<int64_t> &whole_pick(const std::vector<int64_t> &x, const std::vector<int64_t> &y) {
  if (x.size() != y.size()) return x.size() > y.size() ? x : y;
  return known_volume(x) > known_volume(y) ? x : y;
}

}  // namespace

bool broadcast_shapes(const std::vector<int64_t> &x, const std::vector<int64_t> &y, std::vector<int64_t> &out) {
  const size_t n = std::max(x.size(), y.size());
  out.assign(n, 1);
  for (size_t i = 0; i < n; ++i) {
    // Aligned from the last axis; a missing leading axis counts as 1.
    int64_t a = i < n - x.size() ? 1 : x[i - (n - x.size())];
    int64_t b = i < n - y.size() ? 1 : y[i - (n - y.size())];
    if (a < 0) a = -1;
    if (b < 0) b = -1;
    int64_t r;
    if (a == b || b == 1) {
      r = a;
    } else if (a == 1) {
      r = b;
    } else if (a == -1 || b == -1) {
      // An unknown size against a known size other than 1: the known size
      // (the unknown one is either 1 or equal to it).
      r = a == -1 ? b : a;
    } else {
      return false;
    }
    out[i] = r;
  }
  return true;
}

std::vector<int64_t> calc_binary_shape(const std::vector<int64_t> &x, const std::vector<int64_t> &y) {
  std::vector<int64_t> out;
  if (broadcast_shapes(x, y, out)) return out;
  return whole_pick(x, y);
}

}  // namespace kestrava
