/*
 * Tells which model format a byte buffer holds from its contents alone, and words the refusal when
 * that is not the expected one. Two fixed signatures are tried first, then the first word of a
 * text, and last two walks over protobuf fields, which accept a buffer only when it parses to its
 * very end and holds the fields they look for. Wire carries the position through those walks, and
 * no state outlives a call.
 */
#include "kestrava/content_format.hpp"

#include <cstring>

namespace kestrava {

namespace {

// A bounded walk over protobuf wire-format fields.
struct Wire {
  // p moves forward and never passes end: what remains is checked before each move.
  const uint8_t *p, *end;

  // Seven bits per byte, the lowest group first: the bytes 0xAC 0x02 give 44 + (2 << 7) = 300.
  bool varint(uint64_t &v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p == end) return false;
      const uint8_t b = *p++;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    // Ten bytes are read (shifts 0 to 63) and the last still announces another.
    return false;
  }

  // The next field: its number and wire type, a length-delimited field's
  // payload. False at a field that does not walk.
  bool field(uint64_t &number, uint32_t &wire, const uint8_t *&body, size_t &size) {
    uint64_t key, v;
    if (!varint(key) || (key >> 3) == 0) return false;
    // A key of 0x3A (58) is field 7 with wire type 2.
    number = key >> 3;
    wire = static_cast<uint32_t>(key & 7);
    switch (wire) {
      case 0: return varint(v);
      case 1: return skip(8);
      case 5: return skip(4);
      case 2:
        if (!varint(v) || v > static_cast<uint64_t>(end - p)) return false;
        body = p;
        size = static_cast<size_t>(v);
        p += size;
        return true;
      default: return false;
    }
  }

  bool skip(size_t n) {
    if (static_cast<size_t>(end - p) < n) return false;
    p += n;
    return true;
  }
};

// ONNX ModelProto: ir_version (1, varint), opset_import (8) and graph (7)
// length-delimited, among the fields ONNX defines.
bool onnx_model(const uint8_t *data, size_t size) {
  Wire w{data, data + size};
  bool graph = false, ir_version = false, opset = false;
  while (w.p < w.end) {
    uint64_t n;
    uint32_t wire;
    const uint8_t *body = nullptr;
    size_t len = 0;
    if (!w.field(n, wire, body, len) || n > 25) return false;
    // This also keeps the two protobuf formats apart: mmdnn_graph needs a length-delimited field
    // 1, so no buffer passes both walks.
    if (n == 1 && wire != 0) return false;
    ir_version = ir_version || n == 1;
    graph = graph || (n == 7 && wire == 2);
    opset = opset || (n == 8 && wire == 2);
  }
  return graph || (ir_version && opset);
}

// MMdnn GraphDef: nodes (1) each with a name (1) and an op (2), and a
// version (2, varint).
bool mmdnn_graph(const uint8_t *data, size_t size) {
  Wire w{data, data + size};
  bool node = false;
  while (w.p < w.end) {
    uint64_t n;
    uint32_t wire;
    const uint8_t *body = nullptr;
    size_t len = 0;
    if (!w.field(n, wire, body, len)) return false;
    if (n == 2 && wire == 0) continue;
    if (n != 1 || wire != 2) return false;
    // A node's payload is walked as a message of its own, bounded by its length; one node that
    // fails refuses the whole buffer.
    Wire inner{body, body + len};
    bool name = false, op = false;
    while (inner.p < inner.end) {
      uint64_t m;
      uint32_t iw;
      const uint8_t *ib = nullptr;
      size_t il = 0;
      if (!inner.field(m, iw, ib, il) || m > 4 || iw != 2) return false;
      name = name || m == 1;
      op = op || m == 2;
    }
    if (!name || !op) return false;
    node = true;
  }
  // False for a buffer that holds a version and no node.
  return node;
}

// An NNEF graph text: "version" first, after white space and # comments.
bool nnef_text(const uint8_t *data, size_t size) {
  size_t i = 0;
  for (;;) {
    while (i < size && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) ++i;
    if (i < size && data[i] == '#') {
      while (i < size && data[i] != '\n') ++i;
      continue;
    }
    break;
  }
  static const char kWord[] = "version";
  const size_t n = sizeof(kWord) - 1;
  // i never exceeds size, so the difference cannot wrap. More than n bytes must remain because the
  // byte after the word is read too: a text that ends right after "version" is not accepted.
  return size - i > n && std::memcmp(data + i, kWord, n) == 0 &&
         (data[i + n] == ' ' || data[i + n] == '\t' || data[i + n] == '\n' || data[i + n] == '\r');
}

const char *format_name(ModelFormat f) {
  switch (f) {
    case ModelFormat::TFLite: return "a TensorFlow Lite model";
    case ModelFormat::Bxn: return "a bxn model file";
    case ModelFormat::Nnef: return "an NNEF graph";
    case ModelFormat::Onnx: return "an ONNX model";
    case ModelFormat::Mmdnn: return "an MMdnn IR graph";
    case ModelFormat::None: break;
  }
  return "";
}

const char *format_file(ModelFormat f) {
  switch (f) {
    case ModelFormat::TFLite: return "a .tflite file";
    case ModelFormat::Bxn: return "a .bxn file";
    case ModelFormat::Nnef: return "a .nnef file, or as its model's directory";
    case ModelFormat::Onnx: return "a .onnx file";
    case ModelFormat::Mmdnn: return "a .pb file";
    case ModelFormat::None: break;
  }
  return "";
}

}  // namespace

ModelFormat content_format(const uint8_t *data, size_t size) {
  if (size >= 8 && std::memcmp(data + 4, "TFL3", 4) == 0) return ModelFormat::TFLite;
  if (size >= 8 && std::memcmp(data + 4, "BXNx", 4) == 0) return ModelFormat::Bxn;
  if (nnef_text(data, size)) return ModelFormat::Nnef;
  if (size > 0 && onnx_model(data, size)) return ModelFormat::Onnx;
  if (size > 0 && mmdnn_graph(data, size)) return ModelFormat::Mmdnn;
  return ModelFormat::None;
}

// An empty result means no objection, which includes contents that no format claims.
std::string other_format_text(const uint8_t *data, size_t size, ModelFormat expected) {
  const ModelFormat f = content_format(data, size);
  if (f == ModelFormat::None || f == expected) return "";
  return std::string(format_name(f)) + ", not " + format_name(expected) + " (convert it as " + format_file(f) + ")";
}

}  // namespace kestrava
