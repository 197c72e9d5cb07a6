// The largest value an importer may compute at import time: what a bxn file
// can hold (FlatBuffers addresses 2 GiB). Importers check a folded value's
// size against it before they allocate the value.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrava {

constexpr uint64_t kMaxFoldedBytes = (uint64_t(1) << 31) - 1;

// Whether a value of `shape` (a size of 0 or less makes it empty) and `itemsize`
// bytes per element fits in a bxn file; false also when the size overflows.
inline bool fits_in_bxn(const std::vector<int64_t> &shape, uint64_t itemsize) {
  for (int64_t d : shape)
    if (d <= 0) return true;  // an empty value
  uint64_t bytes = itemsize;
  for (int64_t d : shape)
    if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(d), &bytes)) return false;
  return bytes <= kMaxFoldedBytes;
}

}  // namespace kestrava
