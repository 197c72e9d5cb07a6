// A convolution's dilation, as every importer writes it.
//
// The conv2d layer applies a dilation itself: a convolution keeps its filter
// as the model gives it and writes the dilation to the layer. The deconv2d
// layer has none: a transposed convolution's filter is spread, dilation - 1
// zeros between neighbouring taps along each kernel axis (a kernel of k taps
// becomes (k - 1) * d + 1 cells), and its layer runs undilated. Both compute
// what the dilated operator computes; the first keeps the filter's size and
// its multiplications.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kestrava/opgraph.hpp"

namespace kestrava::dilation {

namespace py = pybind11;

// Whether the layer of `op` ("conv", "transpose_conv") applies a dilation;
// where it does not, the filter is spread (spread_filter) and the node's
// dilation is 1 on every axis.
KESTRAVA_API bool layer_applies(const std::string &op);

// The shape of `filter_shape` spread by `axes` ((kernel axis, dilation)
// pairs, dilations of 1 or more): each kernel size k becomes (k - 1) * d + 1,
// a size of 0 stays 0. Computed on checked integers: a size beyond 64 bits
// throws SizeOverflow (kestrava/checked_int.hpp), for the caller to refuse in
// its own words, as it does a spread filter beyond its fold budget.
KESTRAVA_API std::vector<int64_t> spread_shape(const std::vector<int64_t> &filter_shape,
                                               const std::vector<std::pair<int, int64_t>> &axes);

// A new array of `filter`'s type and layout (a numpy array) holding its taps
// spread along `axes` as above, zeros between them. The caller has checked
// the size (spread_shape) against what it may make.
KESTRAVA_API py::object spread_filter(const py::object &filter, const std::vector<std::pair<int, int64_t>> &axes);

}  // namespace kestrava::dilation
