#include "kestrava/shape_rules.hpp"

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

}  // namespace

int calc_binary_shape_pick(const std::vector<int64_t> &x, const std::vector<int64_t> &y) {
  if (x.size() > y.size()) return 0;
  if (y.size() > x.size()) return 1;
  return known_volume(x) > known_volume(y) ? 0 : 1;
}

std::vector<int64_t> calc_binary_shape(const std::vector<int64_t> &x, const std::vector<int64_t> &y) {
  return calc_binary_shape_pick(x, y) == 0 ? x : y;
}

}  // namespace kestrava
