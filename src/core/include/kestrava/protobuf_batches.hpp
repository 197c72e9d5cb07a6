// Protobuf messages of many fields (a model's graph of a million nodes)
// parsed and let go of a batch at a time, a pending signal's handler let in
// between the batches: each batch a call of the library short enough that a
// handler never waits long for it. For the importers that read protobuf
// (ONNX, MMdnn); the core itself links no protobuf.
#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message_lite.h>
#include <google/protobuf/repeated_ptr_field.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <type_traits>

#include "kestrava/pyhelpers.hpp"

namespace kestrava {

// Top-level fields parsed by one call of the library.
constexpr int kFieldsPerBatch = 4096;

// The message a length-delimited field of the one parsed is itself parsed
// into a batch at a time (an ONNX model's graph), by the field's number;
// null for a field parsed with those around it.
using InnerMessage = std::function<google::protobuf::MessageLite *(int field_number)>;

namespace protobuf_batches {

// Merges the fields of `bytes` into `m` in order, kFieldsPerBatch at a
// time, and the field `inner` names into its message the same way. A parse
// of concatenated fields is their merge, so `m` ends as one parse leaves
// it. False where the bytes do not split into fields or a batch does not
// parse. `depth`: how deep `m` lies in the message first parsed (the
// nesting limit counts from there, as one parse counts it).
inline bool merge_fields(google::protobuf::MessageLite &m, const uint8_t *bytes, int len, int depth,
                         const InnerMessage &inner) {
  namespace io = google::protobuf::io;
  using google::protobuf::internal::WireFormatLite;
  io::CodedInputStream fields(bytes, len);
  int start = 0, count = 0;
  auto merge = [&](int end) {
    if (end == start) return true;
    io::CodedInputStream batch(bytes + start, end - start);
    batch.SetRecursionLimit(io::CodedInputStream::GetDefaultRecursionLimit() - depth);
    const bool parsed = m.MergePartialFromCodedStream(&batch) && batch.ConsumedEntireMessage();
    start = end;
    count = 0;
    let_signals_in();
    return parsed;
  };
  for (;;) {
    const int at = fields.CurrentPosition();
    const uint32_t tag = fields.ReadTag();
    if (tag == 0) break;
    google::protobuf::MessageLite *sub = nullptr;
    if (inner && WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED)
      sub = inner(WireFormatLite::GetTagFieldNumber(tag));
    if (sub == nullptr) {
      if (!WireFormatLite::SkipField(&fields, tag)) return false;
      if (++count == kFieldsPerBatch && !merge(fields.CurrentPosition())) return false;
      continue;
    }
    uint32_t size = 0;
    if (!fields.ReadVarint32(&size)) return false;
    const int body = fields.CurrentPosition();
    if (size > static_cast<uint32_t>(len - body) || !fields.Skip(static_cast<int>(size))) return false;
    if (!merge(at) || !merge_fields(*sub, bytes + body, static_cast<int>(size), depth + 1, {})) return false;
    start = fields.CurrentPosition();
  }
  return fields.CurrentPosition() == len && merge(len);
}

}  // namespace protobuf_batches

// `m` as one parse of `data` gives it, made a batch at a time (see
// merge_fields). Bytes that do not split, or a batch that does not parse,
// get the verdict of one parse of the whole: false leaves `m` as that
// parse leaves it. `inner(message, field)`: the message of `message` a
// field is parsed into the same way, or null.
//
// The library is not written for an allocation that fails inside it: a
// message it was filling when std::bad_alloc came may not be destroyed (its
// destructor follows pointers it left unset). The parse fills a message of
// its own, moved into `m` once whole; one that memory ran out in is left
// as it is, never freed, and the bad_alloc goes on.
template <class Message, class Inner = std::nullptr_t>
bool parse_in_batches(Message &m, const void *data, int len, Inner inner = nullptr) {
  auto *filling = new Message();
  bool parsed = false;
  try {
    InnerMessage inner_of;
    if constexpr (!std::is_same_v<Inner, std::nullptr_t>)
      inner_of = [&](int field) -> google::protobuf::MessageLite * { return inner(*filling, field); };
    parsed = protobuf_batches::merge_fields(*filling, static_cast<const uint8_t *>(data), len, 0, inner_of) &&
             filling->IsInitialized();
    if (!parsed) {
      filling->Clear();
      parsed = filling->ParseFromArray(data, len);
    }
  } catch (const std::bad_alloc &) {
    throw;  // (`filling` left as it is)
  } catch (...) {
    delete filling;  // (a signal's handler raised between two batches: the message is whole)
    throw;
  }
  m.Swap(filling);
  delete filling;
  return parsed;
}

// The same, of a bytes object (a message a program gives, serialized):
// false for bytes that do not parse, or more than a message can be.
template <class Message, class Inner = std::nullptr_t>
bool parse_in_batches(Message &m, const py::bytes &data, Inner inner = nullptr) {
  char *buf = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &buf, &len) != 0) throw py::error_already_set();
  return len <= std::numeric_limits<int>::max() && parse_in_batches(m, buf, static_cast<int>(len), inner);
}

// Empties a repeated message field from its end, freeing kLetGoPiece of its
// messages at a time (see let_go_of).
template <class T>
void let_go_of(google::protobuf::RepeatedPtrField<T> &field) {
  while (!field.empty()) {
    const int count = field.size() < static_cast<int>(kLetGoPiece) ? field.size() : static_cast<int>(kLetGoPiece);
    field.DeleteSubrange(field.size() - count, count);
    settle_freed_blocks();
    let_signals_in();
  }
}

}  // namespace kestrava
