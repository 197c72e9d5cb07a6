// The initializers' raw bytes left in the model file: before the model is
// parsed, one light pass over the protobuf wire format finds where each
// initializer's raw_data lies (ModelProto.graph -> GraphProto.initializer ->
// TensorProto.raw_data) and writes the model again without those bytes, a
// copy the size of the graph alone. That copy is what the protobuf parser
// reads, so the parsed model holds no weights; tensor_array() makes its
// views over the file's bytes instead.
#include <cstring>

#include "importer.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava::pilvane {

namespace {

// Field numbers and wire types of the ONNX schema used here.
constexpr uint32_t kModelGraph = 7;         // ModelProto.graph
constexpr uint32_t kGraphInitializer = 5;   // GraphProto.initializer
constexpr uint32_t kTensorRawData = 9;      // TensorProto.raw_data
constexpr uint32_t kLengthDelimited = 2;

// A bounded reader of the wire format. Every failure (a truncated field, a
// group, a length past the end) gives up the pass: the model is then parsed
// whole, as it is, and the parser reports what is wrong with it.
struct Reader {
  const uint8_t *p;
  const uint8_t *end;

  bool varint(uint64_t &v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p == end) return false;
      uint8_t b = *p++;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }

  // One field: its number and wire type, and for a length-delimited field
  // its payload [body, body + size). `p` moves past the field.
  bool field(uint32_t &number, uint32_t &wire, const uint8_t *&body, size_t &size) {
    uint64_t key;
    if (!varint(key) || (key >> 3) == 0 || (key >> 3) > 0x1fffffff) return false;
    number = static_cast<uint32_t>(key >> 3);
    wire = static_cast<uint32_t>(key & 7);
    uint64_t v;
    switch (wire) {
      case 0: return varint(v);
      case 1: return skip(8);
      case 5: return skip(4);
      case kLengthDelimited:
        if (!varint(v) || v > static_cast<uint64_t>(end - p)) return false;
        body = p;
        size = static_cast<size_t>(v);
        p += size;
        return true;
      default: return false;  // groups (3, 4) and unknown wire types
    }
  }

  bool skip(size_t n) {
    if (static_cast<size_t>(end - p) < n) return false;
    p += n;
    return true;
  }
};

void put_varint(std::string &out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A message's fields copied to `out`, the length-delimited fields numbered
// `number` replaced by what `rewrite(body, size, into)` writes for them.
template <class Rewrite>
bool copy_fields(const uint8_t *begin, const uint8_t *end, uint32_t number, std::string &out, Rewrite rewrite) {
  Reader r{begin, end};
  while (r.p < end) {
    let_signals_in();  // (a graph's fields: a million nodes)
    const uint8_t *start = r.p;
    uint32_t n, wire;
    const uint8_t *body = nullptr;
    size_t size = 0;
    if (!r.field(n, wire, body, size)) return false;
    if (n != number || wire != kLengthDelimited) {
      out.append(reinterpret_cast<const char *>(start), static_cast<size_t>(r.p - start));
      continue;
    }
    std::string inner;
    if (!rewrite(body, size, inner)) return false;
    Reader key{start, end};
    uint64_t k;
    key.varint(k);
    out.append(reinterpret_cast<const char *>(start), static_cast<size_t>(key.p - start));
    put_varint(out, inner.size());
    out.append(inner);
  }
  return true;
}

}  // namespace

bool strip_initializer_data(const uint8_t *data, size_t size, std::string &stripped, std::vector<RawSpan> &spans) {
  spans.clear();
  stripped.clear();
  bool any = false;
  // An initializer without its raw_data; the last raw_data in the message
  // is the value, as the parser takes it.
  auto tensor = [&](const uint8_t *body, size_t n, std::string &out) {
    RawSpan span;
    Reader r{body, body + n};
    while (r.p < r.end) {
      const uint8_t *start = r.p;
      uint32_t f, wire;
      const uint8_t *raw = nullptr;
      size_t len = 0;
      if (!r.field(f, wire, raw, len)) return false;
      if (f == kTensorRawData && wire == kLengthDelimited)
        span = {true, static_cast<size_t>(raw - data), len};
      else
        out.append(reinterpret_cast<const char *>(start), static_cast<size_t>(r.p - start));
    }
    any = any || span.size > 0;
    spans.push_back(span);
    return true;
  };
  auto graph = [&](const uint8_t *body, size_t n, std::string &out) {
    return copy_fields(body, body + n, kGraphInitializer, out, tensor);
  };
  if (!copy_fields(data, data + size, kModelGraph, stripped, graph) || !any) {
    stripped.clear();
    spans.clear();
    return false;
  }
  return true;
}

}  // namespace kestrava::pilvane
