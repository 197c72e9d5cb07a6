#include "numpy_types.hpp"

#include <Python.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kestrava/pyhelpers.hpp"

namespace kestrava::numpy {

namespace {
py::module_ &np() {
  // Never destroyed: module-lifetime objects must not be released after the
  // interpreter has shut down.
  static py::module_ &mod = *new py::module_(py::module_::import("numpy"));
  return mod;
}
}  // namespace

bool is_ndarray(const py::handle &v) {
  static py::object &ndarray = *new py::object(np().attr("ndarray"));
  return py::isinstance(v, ndarray);
}

namespace {

// One axis of a strided copy: its length and its byte stride in the source.
struct Axis {
  int64_t n;
  int64_t stride;
};

// The source's axes in output order, with length-1 axes dropped and
// neighbours that are one run in the source merged.
std::vector<Axis> copy_axes(const py::array &a) {
  std::vector<Axis> axes;
  for (py::ssize_t k = 0; k < a.ndim(); ++k) {
    Axis ax{static_cast<int64_t>(a.shape(k)), static_cast<int64_t>(a.strides(k))};
    if (ax.n == 1) continue;
    if (!axes.empty() && axes.back().stride == ax.n * ax.stride) {
      axes.back() = {axes.back().n * ax.n, ax.stride};
      continue;
    }
    axes.push_back(ax);
  }
  return axes;
}

// The transposition of a piece held in the buffer of strided_copy: buf's
// row j (pitch elements apart) holds run elements r of the output's last axis
// element j; output element (r, j) goes to dst + (row[r] + j) * W.
template <size_t W>
void transpose_scalar(const uint8_t *buf, int64_t pitch, int64_t r0, int64_t r1, int64_t nj, uint8_t *dst,
                      const int64_t *row) {
  for (int64_t r = r0; r < r1; ++r) {
    uint8_t *to = dst + row[r] * static_cast<int64_t>(W);
    const uint8_t *from = buf + r * static_cast<int64_t>(W);
    for (int64_t j = 0; j < nj; ++j, to += W, from += pitch * static_cast<int64_t>(W)) std::memcpy(to, from, W);
  }
}

#if defined(__SSE2__)
// The elements of E bytes of the low (or high) halves of a and b, taken in turn.
template <size_t E, bool High>
__m128i unpack(__m128i a, __m128i b) {
  if constexpr (E == 1) return High ? _mm_unpackhi_epi8(a, b) : _mm_unpacklo_epi8(a, b);
  if constexpr (E == 2) return High ? _mm_unpackhi_epi16(a, b) : _mm_unpacklo_epi16(a, b);
  if constexpr (E == 4) return High ? _mm_unpackhi_epi32(a, b) : _mm_unpacklo_epi32(a, b);
  if constexpr (E == 8) return High ? _mm_unpackhi_epi64(a, b) : _mm_unpacklo_epi64(a, b);
}

// Transposes N rows of N elements of W bytes (N = 16 / W, one register a
// row) in log2(N) rounds of interleaving neighbours, elements of W, 2W ...
// 8 bytes at a time: column c ends in x[bit-reversed c].
template <size_t E, size_t N>
void interleave_rounds(__m128i (&x)[N]) {
  __m128i y[N];
  for (size_t k = 0; k < N / 2; ++k) {
    y[k] = unpack<E, false>(x[2 * k], x[2 * k + 1]);
    y[k + N / 2] = unpack<E, true>(x[2 * k], x[2 * k + 1]);
  }
  for (size_t k = 0; k < N; ++k) x[k] = y[k];
  if constexpr (E < 8) interleave_rounds<2 * E, N>(x);
}

constexpr size_t bit_reversed(size_t c, size_t n) {
  size_t r = 0;
  for (size_t bit = 1; bit < n; bit <<= 1, c >>= 1) r = (r << 1) | (c & 1);
  return r;
}
#endif

// The piece's transposition in blocks of N x N elements, each one register
// a row, read and written 16 bytes at a time (what is left over element by
// element): the buffer's rows are read whole instead of an element from
// each of its cache lines in turn.
template <size_t W>
void transpose_piece(const uint8_t *buf, int64_t pitch, int64_t nr, int64_t nj, uint8_t *dst, const int64_t *row) {
  int64_t r = 0;
#if defined(__SSE2__)
  constexpr int64_t N = 16 / static_cast<int64_t>(W);
  constexpr int64_t w = static_cast<int64_t>(W);
  for (; r + N <= nr; r += N) {
    int64_t j = 0;
    for (; j + N <= nj; j += N) {
      __m128i x[N];
      for (int64_t k = 0; k < N; ++k)
        x[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + ((j + k) * pitch + r) * w));
      interleave_rounds<W, N>(x);
      for (int64_t c = 0; c < N; ++c)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + (row[r + c] + j) * w),
                         x[bit_reversed(static_cast<size_t>(c), N)]);
    }
    for (int64_t c = 0; c < N; ++c)
      for (int64_t k = j; k < nj; ++k)
        std::memcpy(dst + (row[r + c] + k) * w, buf + (k * pitch + r + c) * w, W);
  }
#endif
  transpose_scalar<W>(buf, pitch, r, nr, nj, dst, row);
}

// Copies a strided array into `dst` in row-major order. A last axis that is
// dense in the source goes row by row. Otherwise (a permuted filter reads its
// output's last axis a whole filter apart) the last axis is taken in blocks
// of kJ, and the source's dense run, the other axes whose elements lie next
// to each other there, in pieces of kRun: each piece is read as kJ
// contiguous runs into a small buffer and written out as kRun contiguous
// rows of kJ, so both sides use every cache line whole while it is in hand.
// The blocks go tile by tile, kTile by kTile elements, so that the pages and
// lines of a tile's rows, on both sides, are in hand while it is done (a
// dense layer's weights read a whole column of the output before the next).
// The other axes are counted around the tiles.
template <size_t W>
void strided_copy(const uint8_t *src, uint8_t *dst, const std::vector<Axis> &axes) {
  const size_t rank = axes.size();
  const Axis last = axes[rank - 1];
  const int64_t w = static_cast<int64_t>(W);
  if (rank == 1) {
    for (int64_t j = 0; j < last.n; ++j) std::memcpy(dst + j * w, src + j * last.stride, W);
    return;
  }
  // Output stride (in elements) of every axis.
  std::vector<int64_t> out_stride(rank, 1);
  for (size_t k = rank - 1; k-- > 0;) out_stride[k] = out_stride[k + 1] * axes[k + 1].n;
  if (last.stride == w) {
    const int64_t rows = out_stride[0] * axes[0].n / last.n;
    std::vector<int64_t> idx(rank, 0);
    const uint8_t *p = src;
    for (int64_t r = 0; r < rows; ++r) {
      std::memcpy(dst + r * last.n * w, p, static_cast<size_t>(last.n) * W);
      for (size_t k = rank - 1; k-- > 0;) {
        p += axes[k].stride;
        if (++idx[k] < axes[k].n) break;
        p -= axes[k].stride * axes[k].n;
        idx[k] = 0;
      }
    }
    return;
  }
  // The dense run: the other axes in the source's order, innermost first,
  // as long as each one's elements follow the previous run's end.
  std::vector<size_t> run;  // innermost first
  int64_t run_len = 1;
  for (;;) {
    size_t next = rank;
    for (size_t k = 0; k + 1 < rank; ++k)
      if (axes[k].stride == run_len * w && std::find(run.begin(), run.end(), k) == run.end()) next = k;
    if (next == rank) break;
    run.push_back(next);
    run_len *= axes[next].n;
  }
  std::vector<size_t> outer;
  for (size_t k = 0; k + 1 < rank; ++k)
    if (std::find(run.begin(), run.end(), k) == run.end()) outer.push_back(k);

  constexpr int64_t kJ = W >= 8 ? 16 : 128 / static_cast<int64_t>(W);
  constexpr int64_t kRun = 128;
  // A tile: kTile run elements by kTile elements of the last axis, its
  // source rows and output rows few enough that their pages stay in the
  // TLB and their lines in the cache while the tile is done.
  constexpr int64_t kTile = 256;
  alignas(64) uint8_t buf[kJ * kRun * W];
  int64_t row[kTile];  // the output element of each run element of the tile, at the last axis's 0
  std::vector<int64_t> idx(outer.size(), 0), digit(run.size(), 0);
  const uint8_t *s = src;
  int64_t o = 0;  // output element of the current outer position
  for (;;) {
    // Output element of the run's current element, its digits counted.
    int64_t at = 0;
    std::fill(digit.begin(), digit.end(), 0);
    for (int64_t t0 = 0; t0 < run_len; t0 += kTile) {
      const int64_t nt = (t0 + kTile < run_len ? t0 + kTile : run_len) - t0;
      for (int64_t r = 0; r < nt; ++r) {
        row[r] = o + at;
        for (size_t d = 0; d < run.size(); ++d) {
          at += out_stride[run[d]];
          if (++digit[d] < axes[run[d]].n) break;
          at -= out_stride[run[d]] * axes[run[d]].n;
          digit[d] = 0;
        }
      }
      for (int64_t jt = 0; jt < last.n; jt += kTile) {
        const int64_t jend = jt + kTile < last.n ? jt + kTile : last.n;
        for (int64_t j0 = jt; j0 < jend; j0 += kJ) {
          const int64_t nj = (j0 + kJ < jend ? j0 + kJ : jend) - j0;
          for (int64_t r0 = 0; r0 < nt; r0 += kRun) {
            const int64_t nr = (r0 + kRun < nt ? r0 + kRun : nt) - r0;
            for (int64_t j = 0; j < nj; ++j)
              std::memcpy(buf + j * kRun * w, s + (j0 + j) * last.stride + (t0 + r0) * w, static_cast<size_t>(nr) * W);
            transpose_piece<W>(buf, kRun, nr, nj, dst + j0 * w, row + r0);
          }
        }
      }
    }
    size_t k = outer.size();
    for (; k-- > 0;) {
      const size_t ax = outer[k];
      s += axes[ax].stride;
      o += out_stride[ax];
      if (++idx[k] < axes[ax].n) break;
      s -= axes[ax].stride * axes[ax].n;
      o -= out_stride[ax] * axes[ax].n;
      idx[k] = 0;
    }
    if (k == static_cast<size_t>(-1)) return;
  }
}

// The elements of a strided array of items `width` bytes wide, in row-major
// order (no axes: the one item).
void copy_elements(size_t width, const uint8_t *src, uint8_t *dst, const std::vector<Axis> &axes) {
  if (axes.empty()) {
    std::memcpy(dst, src, width);
    return;
  }
  switch (width) {
    case 1: strided_copy<1>(src, dst, axes); break;
    case 2: strided_copy<2>(src, dst, axes); break;
    case 4: strided_copy<4>(src, dst, axes); break;
    default: strided_copy<8>(src, dst, axes); break;
  }
}

}  // namespace

namespace {

// Arrays this large are copied only as the file is written (see
// BetterBuilder::defer_copy) when nothing can change their memory.
constexpr size_t kDeferredBytes = size_t(64) << 10;

// Whether nothing can change the array's elements: it views, through views
// that own nothing, a bytes object (a model file read whole) or a read-only
// memoryview of one.
bool unchangeable(const py::array &a) {
  if (a.writeable()) return false;
  py::object at = a;
  for (int depth = 0; depth < 64; ++depth) {
    if (is_ndarray(at)) {
      at = at.attr("base");  // (None where it owns its memory: another view can write it)
      continue;
    }
    if (PyBytes_CheckExact(at.ptr())) return true;
    if (PyMemoryView_Check(at.ptr())) {
      const Py_buffer *view = PyMemoryView_GET_BUFFER(at.ptr());
      return view->readonly && view->obj != nullptr && PyBytes_CheckExact(view->obj);
    }
    return false;
  }
  return false;
}

}  // namespace

uint32_t copy_array_vector(BetterBuilder &b, const py::handle &array) {
  ElementKind kind = element_kind(array.attr("dtype"));
  size_t width = element_width(kind);
  if (width == 0) raise_value_error_with("Numpy NDArray has unsupported type:", array.attr("dtype"));
  py::array a = py::reinterpret_borrow<py::array>(array);
  const size_t count = static_cast<size_t>(a.size());
  const size_t nbytes = count * width;
  if (nbytes >= kDeferredBytes && unchangeable(a)) {
    const auto *src = static_cast<const uint8_t *>(a.data());
    b.start_vector(width, count, width);
    if (a.flags() & py::array::c_style) {
      b.defer_copy(nbytes, a, src, nullptr);
    } else {
      std::vector<Axis> axes = copy_axes(a);
      b.defer_copy(nbytes, a, nullptr, [src, width, axes = std::move(axes)](uint8_t *dst) {
        copy_elements(width, src, dst, axes);
      });
    }
    return b.end_vector(count);
  }
  if (a.flags() & py::array::c_style) {
    Py_buffer view;
    if (PyObject_GetBuffer(a.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    try {
      b.start_vector(width, count, width);
      b.place_bytes(view.buf, static_cast<size_t>(view.len));
    } catch (...) {
      PyBuffer_Release(&view);
      throw;
    }
    PyBuffer_Release(&view);
    return b.end_vector(count);
  }
  // A strided view (a permuted filter, say): its elements are written
  // straight into the vector in row-major order, with no contiguous copy
  // made first.
  b.start_vector(width, count, width);
  if (count) {
    const auto *src = static_cast<const uint8_t *>(a.data());
    uint8_t *dst = b.reserve_bytes(nbytes);
    copy_elements(width, src, dst, copy_axes(a));
  }
  return b.end_vector(count);
}

}  // namespace kestrava::numpy
