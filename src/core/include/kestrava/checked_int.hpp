// 64-bit integer arithmetic of shape and padding computations that refuses
// to wrap: each user names the function that raises its own OverflowError.
#pragma once

#include <cstdint>

namespace kestrava {

template <void (*Overflow)()>
struct CheckedInt {
  static int64_t add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) Overflow();
    return r;
  }
  static int64_t sub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) Overflow();
    return r;
  }
  static int64_t mul(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) Overflow();
    return r;
  }
};

}  // namespace kestrava
