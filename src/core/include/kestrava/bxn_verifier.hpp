// The one check of a bxn file's bytes before any of them is read, made by
// every reader of the package (the bxn reader, the summary of a written
// file): the FlatBuffers verifier of the bxn schema.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "bxn_generated.h"

namespace kestrava {

// Whether buf holds a bxn file (with its file identifier when
// require_identifier). The verifier counts every table it visits, and each
// one is reached through a 4-byte offset of its own (or is the root): a
// buffer of n bytes leads it to at most n / 4 + 1 tables. That is its limit
// here (never below the verifier's default), so that every file the writer
// makes passes, whatever its number of layers and tensors, and the work of
// the check stays bounded by the buffer's size. A buffer of 2 GiB or more is
// no bxn file.
inline bool verify_bxn(const uint8_t *buf, size_t len, bool require_identifier) {
  if (len >= FLATBUFFERS_MAX_BUFFER_SIZE) return false;
  flatbuffers::Verifier::Options opts;
  opts.max_tables = static_cast<flatbuffers::uoffset_t>(std::max<size_t>(opts.max_tables, len / 4 + 1));
  flatbuffers::Verifier verifier(buf, len, opts);
  return verifier.VerifyBuffer<bxnx::Model>(require_identifier ? bxnx::ModelIdentifier() : nullptr);
}

}  // namespace kestrava
