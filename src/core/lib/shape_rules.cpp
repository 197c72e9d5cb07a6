#include "kestrava/shape_rules.hpp"

#include <algorithm>
#include <string>

namespace kestrava {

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
  auto text = [](const std::vector<int64_t> &shape) {
    std::string t = "[";
    for (size_t i = 0; i < shape.size(); ++i) t += (i ? ", " : "") + std::to_string(shape[i]);
    return t + "]";
  };
  raise_value_error("the shapes " + text(x) + " and " + text(y) + " do not broadcast");
}

}  // namespace kestrava
