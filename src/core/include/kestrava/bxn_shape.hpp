// The sizes of a shape that a bxn file holds: int32 integers. The one check
// of that bound and its one text, for every step that refuses a shape for
// it (the ONNX importer's check of what it can write, the decomposition of
// mirrored padding, the writer's shapes).
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace kestrava {

constexpr int64_t kMaxShapeSize = std::numeric_limits<int32_t>::max();

inline bool beyond_bxn_shape(int64_t size) { return size > kMaxShapeSize; }

// "shape [1, 8589934596] holds the size 8589934596, larger than a bxn shape
// holds (2147483647)": the shape and the size as the caller shows them.
inline std::string beyond_bxn_shape_text(const std::string &shape, const std::string &size) {
  return "shape " + shape + " holds the size " + size + ", larger than a bxn shape holds (" +
         std::to_string(kMaxShapeSize) + ")";
}

}  // namespace kestrava
