// BetterBuilder: the FlatBuffers builder of one bxn write. The C++ base does
// the work; the Python face (bound in module.cpp) offers the methods of the
// FlatBuffers Python builder, so generated kestrava.bxnx functions and writer
// plug-ins build on it directly. Every Python-facing operation checks its
// value range and nesting first: a value that does not fit is refused with
// OverflowError, never wrapped.
#pragma once

#include <flatbuffers/flatbuffers.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrava {

namespace py = pybind11;

// Allocates the builder's byte area inside Python bytes objects, so that the
// finished buffer becomes the result of Output() without a second copy.
class PyBytesAllocator : public flatbuffers::Allocator {
 public:
  ~PyBytesAllocator() override;
  uint8_t *allocate(size_t size) override;
  void deallocate(uint8_t *p, size_t size) override;
  // Hands the bytes object holding `area` over to the caller (new reference);
  // the allocator forgets it.
  PyObject *release(uint8_t *area);

 private:
  std::unordered_map<uint8_t *, PyObject *> blocks_;
};

struct PyBytesAllocatorHolder {
  PyBytesAllocator allocator_;
};

class BetterBuilder : private PyBytesAllocatorHolder, public flatbuffers::FlatBufferBuilder {
 public:
  explicit BetterBuilder(size_t initial_size = 1024);

  // ---- state ----
  bool is_nested() const { return nested; }
  bool is_finished() const { return finished; }
  size_t min_align() const { return minalign_; }
  uint32_t offset() const { return GetSize(); }
  // Position of the head inside the reserved area (the Python builder's Head()).
  size_t head() const { return buf_.capacity() - buf_.size(); }

  // ---- checks (raise the Python builder's nesting errors) ----
  void require_not_nested() const;
  void require_nested() const;
  void require_offset(uint32_t off) const;  // ValueError for an offset past the head

  // ---- objects ----
  void start_object(size_t numfields);
  uint32_t end_object();
  void slot(size_t slotnum);  // records the current offset for field `slotnum`

  // Vectors: element size, count and alignment as in the Python builder.
  void start_vector(size_t elem_size, size_t count, size_t alignment);
  uint32_t end_vector(size_t count);
  // Element count the open vector was started with.
  size_t started_vector_count() const { return vector_count_; }

  // Allocates the area of the initial size now rather than at the first
  // write (the writer does, so that running out of memory for it is told
  // as such).
  void make_area() { buf_.ensure_space(1); }

  uint32_t create_string(std::string_view text);
  uint32_t create_byte_vector(const uint8_t *data, size_t len);

  // Prepends (align, then write below the head). Typed C++ values: no range
  // check needed; use the checked converters below for outside values.
  template <typename T>
  void prepend(T value) {
    PushElement(value);
  }
  void prepend_uoffset_relative(uint32_t off);  // offset to a table/string/vector
  void prepend_soffset_relative(uint32_t off);

  // Slot adds. Without `force`, a value equal to `def` is left out.
  template <typename T>
  void add_scalar_slot(size_t slotnum, T value) {
    require_nested();
    TrackField(static_cast<flatbuffers::voffset_t>(4 + 2 * slotnum), PushElement(value));
  }
  void add_offset_slot(size_t slotnum, uint32_t off);

  // Place `nbytes` raw bytes below the head. The caller started the vector
  // (start_vector) so room and alignment are already made.
  void place_bytes(const void *data, size_t nbytes);
  // Makes room for `nbytes` bytes below the head and returns where they go,
  // for data the caller writes in place (as place_bytes, without a source
  // block to copy from).
  uint8_t *reserve_bytes(size_t nbytes);

  void prep(size_t size, size_t additional_bytes);
  void pad(size_t n);

  // Finishing.
  uint32_t finish(uint32_t root, const char *file_identifier);
  // Finish with a four-character identifier behind the root offset; returns
  // the head. ValueError "fid must be 4 chars" otherwise.
  size_t finish_with_file_identifier(uint32_t root, const py::object &fid);
  // The finished buffer. Taken once: the byte area itself becomes the
  // bytes object (no copy), and later calls return that same object.
  py::bytes output();
  // Raises when the builder is finished (nothing may be added any more).
  void require_open() const;

  // Makes room for `nbytes` bytes below the head, to be copied there only
  // when the bytes are taken (output()) or written from their source
  // straight into a file (file_source()): from `direct` (a contiguous
  // source), or by `fill` into where they go. `keep` holds the source
  // alive. Only for memory nothing can change meanwhile (see
  // numpy::copy_array_vector): the room itself is never touched otherwise,
  // so the pages of a large array's room are never made.
  void defer_copy(size_t nbytes, py::object keep, const uint8_t *direct, std::function<void(uint8_t *)> fill);
  // The finished buffer with the deferred copies not made: its tables can be
  // read, its deferred arrays not.
  const uint8_t *unfilled_data() const;
  size_t finished_size() const;
  // The finished buffer as an output file takes it, piece by piece: the
  // area's bytes, each deferred array from its source. `self` is this
  // builder's Python object, kept alive by the capsule returned.
  static py::object file_source(const py::object &self);

  bool force_defaults() const { return force_defaults_; }

 private:
  uint32_t table_start_ = 0;
  size_t vector_count_ = 0;  // element count given to the open vector's start
  py::object output_;  // the finished bytes, once taken

  struct DeferredCopy {
    size_t end;  // the builder's size once its room was made: it starts at (final size - end)
    size_t nbytes;
    const uint8_t *direct;
    std::function<void(uint8_t *)> fill;
    py::object keep;
  };
  std::vector<DeferredCopy> deferred_;  // in the order their room was made (last in the file first)
  void fill_deferred();
  struct FilePieces;
};

// Checked conversions of Python values to the builder's scalar kinds.
// Integers: TypeError for a non-integer, OverflowError outside the range.
// Floats: TypeError for a non-number; float32 overflow of a finite value is an
// OverflowError (infinities and NaN pass unchanged).
int64_t checked_int(py::handle v, int64_t lo, int64_t hi, const char *kind);
uint64_t checked_uint64(py::handle v);
float checked_float32(py::handle v);
double checked_float64(py::handle v);

inline int32_t to_int32(py::handle v) { return static_cast<int32_t>(checked_int(v, INT32_MIN, INT32_MAX, "int32")); }
inline uint32_t to_uint32(py::handle v) { return static_cast<uint32_t>(checked_int(v, 0, UINT32_MAX, "uint32")); }
inline int16_t to_int16(py::handle v) { return static_cast<int16_t>(checked_int(v, INT16_MIN, INT16_MAX, "int16")); }

}  // namespace kestrava
