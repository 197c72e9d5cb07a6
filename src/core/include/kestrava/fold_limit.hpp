// The largest value an importer may compute at import time: what a bxn file
// can hold (FlatBuffers addresses 2 GiB). Importers check a folded value's
// size against it before they allocate the value.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace kestrava {

constexpr uint64_t kMaxFoldedBytes = (uint64_t(1) << 31) - 1;

// Whether a value of `shape` and `itemsize` bytes per element fits in a bxn
// file. A size of 0 or less makes the value empty, which fits unless the
// other sizes multiply beyond what numpy can count (it refuses to make such
// an array even empty).
inline bool fits_in_bxn(const std::vector<int64_t> &shape, uint64_t itemsize) {
  uint64_t bytes = itemsize;
  bool empty = false, overflow = false;
  for (int64_t d : shape) {
    if (d <= 0) {
      empty = true;
      continue;
    }
    if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(d), &bytes)) overflow = true;
  }
  if (empty) return !overflow && bytes <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return !overflow && bytes <= kMaxFoldedBytes;
}

}  // namespace kestrava
