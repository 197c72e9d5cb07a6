// The bytes of an output file given piece by piece, for a writer that holds
// them in more than one place (its own byte area, and the arrays of large
// constants it copies from only as the file is written). Handed to
// _core.write_new_file in a capsule of this name, in place of a buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrava {

inline constexpr const char kOutputSourceCapsule[] = "kestrava.output_source";

struct OutputSource {
  size_t size = 0;  // the bytes in all
  // The next piece from the first byte on: its bytes (valid until the next
  // call) and their count; 0 after the last. Called without the
  // interpreter's lock: it calls nothing of Python's.
  size_t (*next)(OutputSource *self, const uint8_t **bytes) = nullptr;
};

}  // namespace kestrava
