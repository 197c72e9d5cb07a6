// Included before every translation unit: FlatBuffers checks its own
// invariants with FLATBUFFERS_ASSERT; here a failed check throws instead of
// aborting the interpreter.
#pragma once
#ifdef __cplusplus
#include <stdexcept>
namespace kestrava {
[[noreturn]] inline void flatbuffers_check_failed(const char *what) {
  throw std::logic_error(std::string("flatbuffers: internal check failed: ") + what);
}
}  // namespace kestrava
#define FLATBUFFERS_ASSERT(x) ((x) ? (void)0 : ::kestrava::flatbuffers_check_failed(#x))
#endif
