// A permuted, C-contiguous copy of a 4-D array (filters to the writer's
// layout, constants to NHWC). numpy's own copy walks the output in order and
// reads the input with the stride of the output's last axis, which for a
// filter [out, in, kh, kw] -> [kh, kw, in, out] is a whole filter apart: a
// cache miss per element. Here the output's last axis is taken in short
// blocks and the next axis is walked inside each block, so both sides move
// through memory in short runs. Other arrays go through numpy.
#include <pybind11/numpy.h>

#include <cstring>

#include "passes/common.hpp"

namespace kestrava::pilvane {

namespace {

template <size_t kSize>
void permute4(const uint8_t *src, uint8_t *dst, const int64_t out_dims[4], const int64_t in_strides[4]) {
  constexpr int64_t kBlock = 16;
  const int64_t n0 = out_dims[0], n1 = out_dims[1], n2 = out_dims[2], n3 = out_dims[3];
  const int64_t s0 = in_strides[0], s1 = in_strides[1], s2 = in_strides[2], s3 = in_strides[3];
  for (int64_t a = 0; a < n0; ++a)
    for (int64_t b = 0; b < n1; ++b) {
      const uint8_t *base = src + a * s0 + b * s1;
      uint8_t *out = dst + ((a * n1 + b) * n2) * n3 * static_cast<int64_t>(kSize);
      for (int64_t d0 = 0; d0 < n3; d0 += kBlock) {
        const int64_t d1 = d0 + kBlock < n3 ? d0 + kBlock : n3;
        for (int64_t c = 0; c < n2; ++c) {
          const uint8_t *row = base + c * s2;
          uint8_t *o = out + (c * n3 + d0) * static_cast<int64_t>(kSize);
          for (int64_t d = d0; d < d1; ++d, o += kSize) std::memcpy(o, row + d * s3, kSize);
        }
      }
    }
}

}  // namespace

py::object transpose_copy(const py::handle &value, const std::vector<int64_t> &perm) {
  py::module_ &np = steps::numpy();
  if (perm.size() == 4 && py::isinstance<py::array>(value)) {
    py::array in = py::reinterpret_borrow<py::array>(value);
    const size_t item = static_cast<size_t>(in.itemsize());
    const bool simple = in.ndim() == 4 && (in.flags() & py::array::c_style) &&
                        (item == 1 || item == 2 || item == 4 || item == 8) &&
                        !in.dtype().attr("hasobject").cast<bool>();
    bool valid = true;
    for (int64_t p : perm) valid = valid && p >= 0 && p < 4;
    if (simple && valid) {
      int64_t out_dims[4], in_strides[4];
      std::vector<py::ssize_t> shape(4);
      for (int k = 0; k < 4; ++k) {
        out_dims[k] = in.shape(perm[k]);
        in_strides[k] = in.strides(perm[k]);
        shape[k] = static_cast<py::ssize_t>(out_dims[k]);
      }
      py::array out(in.dtype(), shape);
      const auto *src = static_cast<const uint8_t *>(in.data());
      auto *dst = static_cast<uint8_t *>(out.mutable_data());
      switch (item) {
        case 1: permute4<1>(src, dst, out_dims, in_strides); break;
        case 2: permute4<2>(src, dst, out_dims, in_strides); break;
        case 4: permute4<4>(src, dst, out_dims, in_strides); break;
        default: permute4<8>(src, dst, out_dims, in_strides); break;
      }
      return std::move(out);
    }
  }
  return np.attr("ascontiguousarray")(np.attr("transpose")(value, int_list(perm)));
}

}  // namespace kestrava::pilvane
