// 64-bit integer arithmetic of shape, size and padding computations that
// refuses to wrap: the one such arithmetic of every module. Each user names
// the function called on a result beyond 64 bits: one that raises its own
// OverflowError, or throw_size_overflow, whose SizeOverflow the caller
// catches to refuse in its own words (naming the node it computes for).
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
  // The divisions take a divisor other than 0 (a caller refuses 0 in its
  // own words first; here it counts as an overflow, never as a crash);
  // INT64_MIN / -1 overflows.
  static void check_divisor(int64_t a, int64_t b) {
    if (b == 0 || (b == -1 && a == INT64_MIN)) Overflow();
  }
  // Real division truncated toward zero (C++'s a / b).
  static int64_t div_trunc(int64_t a, int64_t b) {
    check_divisor(a, b);
    return a / b;
  }
  // Real division rounded down (Python's a // b).
  static int64_t div_floor(int64_t a, int64_t b) {
    check_divisor(a, b);
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
  }
  // Real division rounded up.
  static int64_t div_ceil(int64_t a, int64_t b) {
    check_divisor(a, b);
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) == (b < 0))) ++q;
    return q;
  }
  // Python's a % b (the sign of b).
  static int64_t mod_floor(int64_t a, int64_t b) { return sub(a, mul(div_floor(a, b), b)); }
};

// What throw_size_overflow throws: a caller that computes for a node of a
// model catches it and refuses the node, saying where.
struct SizeOverflow {};
[[noreturn]] inline void throw_size_overflow() { throw SizeOverflow{}; }
using SizeChecked = CheckedInt<throw_size_overflow>;

}  // namespace kestrava
