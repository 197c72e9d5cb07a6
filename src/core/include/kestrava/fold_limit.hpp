// The largest value an importer may compute at import time: what a bxn file
// can hold (FlatBuffers addresses 2 GiB). Importers check a folded value's
// size against it before they allocate the value.
#pragma once

#include <algorithm>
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

// A folded value far larger than the model it is computed from (a few
// hundred bytes of Expand or constant text asking for a gigabyte) is refused
// before it is made: the budget is 64 times the model's size in bytes (the
// files it is read from), and never less than 256 MiB, nor more than a bxn
// file can hold.
constexpr uint64_t kFoldBudgetFloor = uint64_t(256) << 20;
constexpr uint64_t kFoldBudgetPerModelByte = 64;

inline uint64_t fold_budget(uint64_t model_bytes) {
  uint64_t scaled = model_bytes > kMaxFoldedBytes / kFoldBudgetPerModelByte ? kMaxFoldedBytes
                                                                            : model_bytes * kFoldBudgetPerModelByte;
  return std::min(kMaxFoldedBytes, std::max(kFoldBudgetFloor, scaled));
}

// The size in bytes of a value of `shape` and `itemsize` bytes per element,
// negative sizes counted as 0; UINT64_MAX when the product overflows.
inline uint64_t folded_bytes(const std::vector<int64_t> &shape, uint64_t itemsize) {
  uint64_t bytes = itemsize;
  for (int64_t d : shape) {
    if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(d < 0 ? 0 : d), &bytes))
      return std::numeric_limits<uint64_t>::max();
  }
  return bytes;
}

}  // namespace kestrava
