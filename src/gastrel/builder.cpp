#include "builder.hpp"

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "kestrava/output_source.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava {

namespace {

[[noreturn]] void raise_builder_error(const char *cls, const std::string &message) {
  // The FlatBuffers Python builder's own error classes, so plug-ins that
  // catch them keep working; RuntimeError when the package is missing.
  // (Looked up among the modules loaded, which the API loads when it is
  // imported: nothing is imported here.)
  py::object type = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
  PyObject *module = PyImport_GetModule(py::str("flatbuffers.builder").ptr());
  if (module == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (module != nullptr) {
    py::object found = optional_attr(module, cls);
    Py_DECREF(module);
    if (found) type = found;
  }
  PyErr_SetObject(type.ptr(), to_pystr(message).ptr());
  throw_as_own();
}

}  // namespace

PyBytesAllocator::~PyBytesAllocator() {
  for (auto &kv : blocks_) Py_XDECREF(kv.second);
}

uint8_t *PyBytesAllocator::allocate(size_t size) {
  if (size > static_cast<size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
  PyObject *b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!b) throw_as_own();  // (its MemoryError: an allocation of the writer's own, which runs no Python code)
  auto *p = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(b));
  blocks_[p] = b;
  // No huge-page advice on the area: with the kernel's default settings an
  // advised area is compacted into huge pages while it is first written,
  // which stalled one write in three by up to 0.3 s for a saving of 0.02 s
  // at best (bench/README.md, "Writer").
  return p;
}

void PyBytesAllocator::deallocate(uint8_t *p, size_t) {
  auto it = blocks_.find(p);
  if (it == blocks_.end()) return;  // handed over by release()
  Py_DECREF(it->second);
  blocks_.erase(it);
}

PyObject *PyBytesAllocator::release(uint8_t *area) {
  auto it = blocks_.find(area);
  if (it == blocks_.end()) return nullptr;
  PyObject *b = it->second;
  blocks_.erase(it);
  return b;
}

BetterBuilder::BetterBuilder(size_t initial_size)
    : flatbuffers::FlatBufferBuilder(initial_size, &allocator_, false) {}

void BetterBuilder::require_open() const {
  if (finished) raise_builder_error("IsNestedError", "The builder is finished");
}

void BetterBuilder::require_not_nested() const {
  if (nested) raise_builder_error("IsNestedError", "An object is already open: objects cannot be nested");
  if (finished) raise_builder_error("IsNestedError", "The builder is finished");
}

void BetterBuilder::require_nested() const {
  if (!nested) raise_builder_error("IsNotNestedError", "No object is open");
}

void BetterBuilder::require_offset(uint32_t off) const {
  if (off > GetSize()) raise_value_error("offset " + std::to_string(off) + " lies beyond the builder's head");
}

void BetterBuilder::start_object(size_t numfields) {
  require_not_nested();
  if (numfields > 32767) raise_value_error("too many fields in a table");
  table_start_ = StartTable();
}

uint32_t BetterBuilder::end_object() {
  require_nested();
  return EndTable(table_start_);
}

void BetterBuilder::slot(size_t slotnum) {
  require_nested();
  TrackField(static_cast<flatbuffers::voffset_t>(4 + 2 * slotnum), GetSize());
}

void BetterBuilder::start_vector(size_t elem_size, size_t count, size_t alignment) {
  require_not_nested();
  if (elem_size == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > 16)
    raise_value_error("bad vector element size or alignment");
  if (count > (std::numeric_limits<uint32_t>::max() / 2) / elem_size)
    raise_value_error("vector too large for a FlatBuffer");
  nested = true;
  vector_count_ = count;
  PreAlign<flatbuffers::uoffset_t>(count * elem_size);
  PreAlign(count * elem_size, alignment);
}

uint32_t BetterBuilder::end_vector(size_t count) {
  if (!nested) raise_builder_error("IsNotNestedError", "EndVector without StartVector");
  if (count > std::numeric_limits<uint32_t>::max()) raise_overflow_error("vector length out of range");
  return EndVector(count);
}

uint32_t BetterBuilder::create_string(std::string_view text) {
  require_not_nested();
  return CreateString(text.data(), text.size()).o;
}

uint32_t BetterBuilder::create_byte_vector(const uint8_t *data, size_t len) {
  require_not_nested();
  start_vector(1, len, 1);
  place_bytes(data, len);
  return end_vector(len);
}

void BetterBuilder::prepend_uoffset_relative(uint32_t off) {
  require_open();
  require_offset(off);
  Align(sizeof(flatbuffers::uoffset_t));
  require_offset(off);
  buf_.push_small(static_cast<flatbuffers::uoffset_t>(GetSize() - off + sizeof(flatbuffers::uoffset_t)));
}

void BetterBuilder::prepend_soffset_relative(uint32_t off) {
  require_open();
  require_offset(off);
  Align(sizeof(flatbuffers::soffset_t));
  require_offset(off);
  buf_.push_small(static_cast<flatbuffers::soffset_t>(GetSize() - off + sizeof(flatbuffers::soffset_t)));
}

void BetterBuilder::add_offset_slot(size_t slotnum, uint32_t off) {
  require_nested();
  prepend_uoffset_relative(off);
  TrackField(static_cast<flatbuffers::voffset_t>(4 + 2 * slotnum), GetSize());
}

void BetterBuilder::place_bytes(const void *data, size_t nbytes) {
  require_open();
  if (nbytes) buf_.push(static_cast<const uint8_t *>(data), nbytes);
}

uint8_t *BetterBuilder::reserve_bytes(size_t nbytes) {
  require_open();
  return buf_.make_space(nbytes);
}

void BetterBuilder::prep(size_t size, size_t additional_bytes) {
  require_open();
  if (size == 0 || (size & (size - 1)) != 0 || size > 16) raise_value_error("bad alignment");
  PreAlign(additional_bytes, size);
}

void BetterBuilder::pad(size_t n) {
  require_open();
  buf_.fill(n);
}

uint32_t BetterBuilder::finish(uint32_t root, const char *file_identifier) {
  require_not_nested();
  require_offset(root);
  Finish(flatbuffers::Offset<void>(root), file_identifier);
  return GetSize();
}

size_t BetterBuilder::finish_with_file_identifier(uint32_t root, const py::object &fid) {
  if (fid.is_none() || !py::isinstance<py::str>(fid) || py::len(fid) != kFileIdentifierLength)
    raise_value_error("fid must be 4 chars");
  std::string bytes = fid.cast<std::string>();  // UTF-8, the interpreter's default encoding
  if (bytes.size() != kFileIdentifierLength)
    // Four characters that are not all single-byte would push the
    // identifier past byte 7, where no reader looks for it.
    raise_value_error("fid must be 4 chars");
  finish(root, bytes.c_str());
  return head();
}

void BetterBuilder::defer_copy(size_t nbytes, py::object keep, const uint8_t *direct,
                               std::function<void(uint8_t *)> fill) {
  reserve_bytes(nbytes);
  deferred_.push_back(DeferredCopy{GetSize(), nbytes, direct, std::move(fill), std::move(keep)});
}

void BetterBuilder::fill_deferred() {
  const size_t size = GetSize();
  for (auto &d : deferred_) {
    uint8_t *to = buf_.data() + (size - d.end);
    if (d.direct) {
      // In pieces, a pending signal handler of the program running between
      // them (what it raises ends the copy, which a later call makes again).
      constexpr size_t kPiece = size_t(64) << 20;
      for (size_t at = 0; at < d.nbytes; at += kPiece) {
        if (at > 0) let_signals_in();
        std::memcpy(to + at, d.direct + at, std::min(kPiece, d.nbytes - at));
      }
    } else {
      d.fill(to);
    }
  }
  deferred_.clear();
}

const uint8_t *BetterBuilder::unfilled_data() const { return output_ ? nullptr : buf_.data(); }

size_t BetterBuilder::finished_size() const { return GetSize(); }

// The pieces of a finished builder's file, in order: the area's bytes up to
// the next deferred array, that array from its source (a strided one copied
// into a buffer of the pieces' own first), and so on.
struct BetterBuilder::FilePieces : OutputSource {
  py::object self;  // the builder: its area and the deferred arrays' sources stay alive
  const uint8_t *data = nullptr;
  std::vector<DeferredCopy> *deferred = nullptr;
  size_t at = 0;
  size_t left = 0;  // deferred arrays not yet given; the next is (*deferred)[left - 1]
  std::unique_ptr<uint8_t[]> staging;

  static size_t next_piece(OutputSource *source, const uint8_t **bytes) {
    auto *p = static_cast<FilePieces *>(source);
    if (p->at >= p->size) return 0;
    size_t until = p->size;
    if (p->left > 0) {
      const DeferredCopy &d = (*p->deferred)[p->left - 1];
      const size_t start = p->size - d.end;
      if (start == p->at) {
        if (d.direct) {
          *bytes = d.direct;
        } else {
          d.fill(p->staging.get());
          *bytes = p->staging.get();
        }
        --p->left;
        p->at += d.nbytes;
        return d.nbytes;
      }
      until = start;
    }
    *bytes = p->data + p->at;
    const size_t n = until - p->at;
    p->at = until;
    return n;
  }
};

py::object BetterBuilder::file_source(const py::object &self) {
  BetterBuilder &b = self.cast<BetterBuilder &>();
  if (!b.finished) raise_builder_error("BuilderNotFinishedError", "Builder not finished");
  auto p = std::make_unique<FilePieces>();
  p->self = self;
  p->next = &FilePieces::next_piece;
  if (b.output_) {  // (the bytes were taken: they are the one piece)
    p->data = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(b.output_.ptr()));
    p->size = static_cast<size_t>(PyBytes_GET_SIZE(b.output_.ptr()));
  } else {
    p->data = b.buf_.data();
    p->size = b.GetSize();
    p->deferred = &b.deferred_;
    p->left = b.deferred_.size();
    size_t staging = 0;
    for (const auto &d : b.deferred_)
      if (!d.direct) staging = std::max(staging, d.nbytes);
    if (staging) {
      p->staging.reset(new (std::nothrow) uint8_t[staging]);
      if (!p->staging) throw std::bad_alloc();
    }
  }
  PyObject *capsule = PyCapsule_New(static_cast<OutputSource *>(p.get()), kOutputSourceCapsule, [](PyObject *c) {
    delete static_cast<FilePieces *>(static_cast<OutputSource *>(PyCapsule_GetPointer(c, kOutputSourceCapsule)));
  });
  if (!capsule) throw py::error_already_set();
  p.release();
  return py::reinterpret_steal<py::object>(capsule);
}

py::bytes BetterBuilder::output() {
  if (!finished) raise_builder_error("BuilderNotFinishedError", "Builder not finished, Incorrect use of Output() before Finish()");
  if (output_) return py::reinterpret_borrow<py::bytes>(output_);
  fill_deferred();
  uint8_t *area = buf_.scratch_data();
  size_t size = GetSize();
  PyObject *b = allocator_.release(area);
  if (!b) {
    output_ = py::bytes(reinterpret_cast<const char *>(buf_.data()), size);
  } else {
    // The finished buffer sits at the end of the area: move it to the front
    // and cut the object to its length. The builder never touches the area
    // again (it is finished, and the allocator no longer owns it).
    std::memmove(area, buf_.data(), size);
    if (!resize_bytes(&b, static_cast<Py_ssize_t>(size))) throw py::error_already_set();
    output_ = py::reinterpret_steal<py::object>(b);
  }
  return py::reinterpret_borrow<py::bytes>(output_);
}

// ---- checked conversions ----

int64_t checked_int(py::handle v, int64_t lo, int64_t hi, const char *kind) {
  if (PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
    raise_type_error(std::string("bad number ") + py::repr(v).cast<std::string>() + " for type " + kind);
  py::int_ i = index_of(v);
  int64_t x = 0;
  bool fits = true;
  try {
    x = int64_of(i);
  } catch (py::error_already_set &error) {
    rethrow_unless_own(error);  // (beyond 64 bits)
    fits = false;
  }
  if (!fits || x < lo || x > hi)
    raise_overflow_error(std::string("value ") + py::str(i).cast<std::string>() + " out of range for " + kind);
  return x;
}

uint64_t checked_uint64(py::handle v) {
  if (PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
    raise_type_error(std::string("bad number ") + py::repr(v).cast<std::string>() + " for type uint64");
  py::int_ i = index_of(v);
  // (an exact int's value, read in C: an error here is its answer, beyond
  // the 64 bits or below zero)
  unsigned long long x = PyLong_AsUnsignedLongLong(i.ptr());
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise_overflow_error("value " + py::str(i).cast<std::string>() + " out of range for uint64");
  }
  return x;
}

double checked_float64(py::handle v) {
  if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()))
    raise_type_error("bad number " + py::repr(v).cast<std::string>() + " for a float");
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

float checked_float32(py::handle v) {
  double d = checked_float64(v);
  // Finite values that round beyond the largest float32 overflow;
  // infinities and NaN are stored as they are.
  if (std::isfinite(d) && std::fabs(d) >= 0x1.ffffffp127) raise_overflow_error("float too large to pack with f format");
  return static_cast<float>(d);
}

}  // namespace kestrava
