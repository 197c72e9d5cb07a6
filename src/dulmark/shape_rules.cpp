// NNEF's shape rules for its standard operations, the importer's own: each
// operation's result shapes from its arguments' shapes and its attributes,
// with NNEF's checks of them, one operation at a time in the graph's order,
// so that a failure names the operation. The importer's handlers compute
// every shape they use themselves: these rules only refuse a graph whose
// shapes NNEF itself refuses, with NNEF's own words for it.
//
// Shapes follow NNEF's rules as its tools state them: broadcasting aligns
// shapes at their first axis (the shorter is taken as padded with 1s at its
// end); divisions round towards negative infinity. The arithmetic is on
// checked 64-bit integers; a value of the model that would index a shape
// outside it is refused naming it.
#include <Python.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "handler_steps.hpp"
#include "kestrava/growing_table.hpp"
#include "importer.hpp"
#include "kestrava/checked_int.hpp"
#include "kestrava/limits.hpp"
#include "kestrava/window.hpp"
#include "tensor_codes.hpp"

namespace kestrava::dulmark {

using namespace steps;

namespace {

// A failed check of a rule: its text says what failed.
struct Failed {
  std::string why;
};
[[noreturn]] void fail(std::string why) { throw Failed{std::move(why)}; }
void check(bool ok, const std::function<std::string()> &why) {
  if (!ok) fail(why());
}

// Values as NNEF's messages write them: [1, 2], [(0, 0), (1, 1)], [[1], [2]].
std::string text(const Dims &d) {
  std::string out = "[";
  for (size_t i = 0; i < d.size(); ++i) out += (i ? ", " : "") + std::to_string(d[i]);
  return out + "]";
}
using Pairs = std::vector<std::pair<int64_t, int64_t>>;
std::string text(const Pairs &p) {
  std::string out = "[";
  for (size_t i = 0; i < p.size(); ++i)
    out += (i ? ", (" : "(") + std::to_string(p[i].first) + ", " + std::to_string(p[i].second) + ")";
  return out + "]";
}
std::string text(const std::vector<Dims> &shapes) {
  std::string out = "[";
  for (size_t i = 0; i < shapes.size(); ++i) out += (i ? ", " : "") + text(shapes[i]);
  return out + "]";
}
std::string num(int64_t v) { return std::to_string(v); }

// Checked arithmetic: a shape of the model beyond 64 bits is refused.
int64_t add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) fail("an extent of its result is beyond 64 bits");
  return r;
}
int64_t mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) fail("an extent of its result is beyond 64 bits");
  return r;
}
// Division and remainder rounding towards negative infinity (b != 0).
int64_t floordiv(int64_t a, int64_t b) {
  if (b == -1) return mul(a, -1);
  int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}
int64_t floormod(int64_t a, int64_t b) { return b == -1 ? 0 : a - floordiv(a, b) * b; }
int64_t volume(const Dims &d) {
  int64_t v = 1;
  for (int64_t x : d) v = mul(v, x);
  return v;
}
bool contains(const Dims &d, int64_t v) { return std::find(d.begin(), d.end(), v) != d.end(); }
bool all_in_range(const Dims &axes, int64_t rank) {
  return std::all_of(axes.begin(), axes.end(), [rank](int64_t a) { return 0 <= a && a < rank; });
}
Dims slice_of(const Dims &d, size_t begin, size_t end) {
  return Dims(d.begin() + std::min(begin, d.size()), d.begin() + std::min(end, d.size()));
}
Dims joined(std::initializer_list<Dims> parts) {
  Dims out;
  for (const Dims &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- arguments ---------------------------------------------------------------

// An argument's shape: a tensor's, a literal's ([]), or an array's shapes.
struct Arg {
  Dims shape;
  std::optional<std::vector<Dims>> items;  // an array of tensors
  const Dims &one() const {
    if (items) fail("an array of tensors is given where NNEF takes one tensor");
    return shape;
  }
  const std::vector<Dims> &many() const {
    if (!items) fail("one tensor is given where NNEF takes an array of tensors");
    return *items;
  }
};

// An operation's attributes, each read with the type its declaration gives
// it (the parser has checked them) and NNEF's default where it has none.
class Attribs {
 public:
  explicit Attribs(py::handle dict) : dict_(dict) {}
  bool has(const char *name) const { return value(name) != nullptr; }
  int64_t integer(const char *name, int64_t fallback = 0) const {
    PyObject *v = value(name);
    return v && PyLong_Check(v) ? to_int64(v) : fallback;
  }
  double real(const char *name, double fallback = 0) const {
    PyObject *v = value(name);
    return v && (PyFloat_Check(v) || PyLong_Check(v)) ? PyFloat_AsDouble(v) : fallback;
  }
  bool logical(const char *name) const {
    PyObject *v = value(name);
    return v && PyObject_IsTrue(v) == 1;
  }
  Dims integers(const char *name, Dims fallback = {}) const {
    PyObject *v = value(name);
    if (!v || !(PyList_Check(v) || PyTuple_Check(v))) return fallback;
    Dims out;
    for (py::handle e : py::handle(v)) out.push_back(PyLong_Check(e.ptr()) ? to_int64(e.ptr()) : 0);
    return out;
  }
  Pairs pairs(const char *name) const {
    PyObject *v = value(name);
    Pairs out;
    if (!v || !(PyList_Check(v) || PyTuple_Check(v))) return out;
    for (py::handle e : py::handle(v)) {
      const Dims two = PyTuple_Check(e.ptr()) || PyList_Check(e.ptr()) ? to_dims(e) : Dims{};
      out.emplace_back(two.size() > 0 ? two[0] : 0, two.size() > 1 ? two[1] : 0);
    }
    return out;
  }

 private:
  py::handle dict_;
  PyObject *value(const char *name) const {
    PyObject *v = PyDict_GetItemString(dict_.ptr(), name);  // (borrowed)
    return v == Py_None ? nullptr : v;
  }
  static int64_t to_int64(PyObject *v) {
    try {
      return int64_of(v);
    } catch (py::error_already_set &error) {
      rethrow_unless_own(error);
    }
    fail("an attribute is beyond 64 bits");
  }
};

// What a rule gives: one result's shape, or an array result's shapes.
struct Result {
  Dims shape;
  std::optional<std::vector<Dims>> items;
};
using Results = std::vector<Result>;
Results one(Dims d) { return {Result{std::move(d), std::nullopt}}; }

using Args = std::vector<Arg>;
const Arg &arg(const Args &args, size_t k) {
  static const Arg none;
  return k < args.size() ? args[k] : none;
}

// ---- the rules -------------------------------------------------------------

bool broadcast_compatible(const Dims &x, const Dims &y) {
  for (size_t i = 0; i < std::min(x.size(), y.size()); ++i)
    if (x[i] != y[i] && x[i] != 1 && y[i] != 1) return false;
  return true;
}
// Whether x broadcasts to y.
bool broadcastable(const Dims &x, const Dims &y) {
  for (size_t i = 0; i < std::min(x.size(), y.size()); ++i)
    if (x[i] != y[i] && x[i] != 1) return false;
  return true;
}
Dims broadcast(const Dims &x, const Dims &y) {
  check(broadcast_compatible(x, y),
        [&] { return "arguments are not broadcast compatible (" + text(x) + " vs " + text(y) + ")"; });
  Dims out(std::max(x.size(), y.size()));
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::max(i < x.size() ? x[i] : 1, i < y.size() ? y[i] : 1);
  return out;
}

Dims padded(const Dims &d, size_t rank) { return d.size() == rank ? d : joined({d, Dims(rank, 1)}); }

// The windows' sizes by the one window arithmetic (kestrava/window.hpp):
// without padding NNEF's automatic padding (ceil(input / stride) windows,
// input * stride for a transposed window), else the windows that fit (0 or
// less where none does, as NNEF's tools state it), or the transposed
// window's full result less the padding.
[[noreturn]] void beyond_64_bits() { fail("an extent of its result is beyond 64 bits"); }
using Arith = CheckedInt<beyond_64_bits>;

Dims downsize(const Dims &input, const Dims &kernel, const Pairs &padding, const Dims &stride, const Dims &dilation) {
  Dims out;
  if (padding.empty()) {
    for (size_t i = 0; i < std::min(input.size(), stride.size()); ++i)
      out.push_back(window::same_count<Arith>(input[i], stride[i]));
    return out;
  }
  const size_t n = std::min({input.size(), kernel.size(), padding.size(), stride.size(), dilation.size()});
  for (size_t i = 0; i < n; ++i)
    out.push_back(window::fitting<Arith>(input[i], padding[i].first, padding[i].second,
                                         window::extent<Arith>(kernel[i], dilation[i]), stride[i]));
  return out;
}
Dims upsize(const Dims &input, const Dims &kernel, const Pairs &padding, const Dims &stride, const Dims &dilation) {
  Dims out;
  if (padding.empty()) {
    for (size_t i = 0; i < std::min(input.size(), stride.size()); ++i) out.push_back(mul(input[i], stride[i]));
    return out;
  }
  const size_t n = std::min({input.size(), kernel.size(), padding.size(), stride.size(), dilation.size()});
  for (size_t i = 0; i < n; ++i) {
    const int64_t full =
        window::transposed_full<Arith>(input[i], window::extent<Arith>(kernel[i], dilation[i]), stride[i]);
    out.push_back(Arith::sub(Arith::sub(full, padding[i].first), padding[i].second));
  }
  return out;
}

void check_positive(const Dims &d, const char *name) {
  check(std::all_of(d.begin(), d.end(), [](int64_t x) { return x > 0; }),
        [&] { return std::string("'") + name + "' must be positive, found " + text(d); });
}

Dims pool(const Dims &input, const Attribs &a, bool transposed) {
  const size_t rank = input.size();
  const Dims size = a.integers("size");
  Dims stride = a.integers("stride"), dilation = a.integers("dilation"), output_shape = a.integers("output_shape");
  const Pairs padding = a.pairs("padding");
  check(size.size() == rank, [&] { return "expected kernel shape of rank " + num(rank) + ", found " + text(size); });
  check(padding.empty() || padding.size() == rank,
        [&] { return "expected 'padding' of length " + num(rank) + ", found " + text(padding); });
  check(stride.empty() || stride.size() == rank,
        [&] { return "expected 'stride' of length " + num(rank) + ", found " + text(stride); });
  check(dilation.empty() || dilation.size() == rank,
        [&] { return "expected 'dilation' of length " + num(rank) + ", found " + text(dilation); });
  check_positive(stride, "stride");
  check_positive(dilation, "dilation");
  stride = padded(stride, rank);
  dilation = padded(dilation, rank);
  if (!output_shape.empty()) {
    check(output_shape.size() == rank,
          [&] { return "expected 'output_shape' of length " + num(rank) + ", found " + text(output_shape); });
    check_positive(output_shape, "output_shape");
    const Dims expected = downsize(output_shape, size, padding, stride, dilation);
    check(input == expected, [&] {
      return "expected input shape " + text(expected) + " derived from 'output_shape' is incompatible with actual "
             "input shape " + text(input);
    });
    return output_shape;
  }
  return transposed ? upsize(input, size, padding, stride, dilation) : downsize(input, size, padding, stride, dilation);
}

// The convolutions read the batch and channel extents of their input and
// filters (entries 0 and 1).
void check_batch_and_channels(std::initializer_list<std::pair<const char *, const Dims *>> shapes) {
  for (const auto &[role, shape] : shapes)
    check(shape->size() >= 2, [&, role = role, shape = shape] {
      return std::string("its ") + role + " of shape " + text(*shape) + " has " + num(shape->size()) + " dimension" +
             (shape->size() == 1 ? "" : "s") +
             ", where a convolution reads its batch and channels (dimensions 0 and 1)";
    });
}

Dims conv(const Dims &input, const Dims &filter, const Dims &bias, const Attribs &a, bool transposed) {
  const int64_t rank = static_cast<int64_t>(input.size());
  const Pairs padding = a.pairs("padding");
  Dims stride = a.integers("stride"), dilation = a.integers("dilation"), output_shape = a.integers("output_shape");
  int64_t groups = a.integer("groups", 1);
  check(static_cast<int64_t>(filter.size()) == rank,
        [&] { return "expected filter shape of rank " + num(rank) + ", found " + text(filter); });
  check(padding.empty() || static_cast<int64_t>(padding.size()) == rank - 2,
        [&] { return "expected 'padding' of length " + num(rank - 2) + ", found " + text(padding); });
  check(stride.empty() || static_cast<int64_t>(stride.size()) == rank - 2,
        [&] { return "expected 'stride' of length " + num(rank - 2) + ", found " + text(stride); });
  check(dilation.empty() || static_cast<int64_t>(dilation.size()) == rank - 2,
        [&] { return "expected 'dilation' of rank " + num(rank - 2) + ", found " + text(dilation); });
  check_positive(stride, "stride");
  check_positive(dilation, "dilation");
  check(groups >= 0, [&] { return "'groups' must be non-negative, found " + num(groups); });
  check_batch_and_channels({{"input", &input}, {"filter", &filter}});
  if (groups == 0) {
    if (transposed && !output_shape.empty())
      check(output_shape.size() >= 2,
            [&] { return "expected 'output_shape' of length " + num(rank) + ", found " + text(output_shape); });
    groups = transposed && !output_shape.empty() ? output_shape[1] : input[1];
  }
  check(groups != 0, [&] { return std::string("'groups' (0) does not divide filter batch (") + num(filter[0]) + ")"; });
  if (transposed)
    check(filter[0] == input[1], [&] {
      return "filter batch (" + num(filter[0]) + ") does not match input channels (" + num(input[1]) + ")";
    });
  else
    check(mul(filter[1], groups) == input[1], [&] {
      return "filter channels (" + num(filter[1]) + ") times groups (" + num(groups) +
             ") does not match input channels (" + num(input[1]) + ")";
    });
  check(floormod(filter[0], groups) == 0,
        [&] { return "'groups' (" + num(groups) + ") does not divide filter batch (" + num(filter[0]) + ")"; });
  check(bias.size() <= 2, [&] { return "expected bias shape of rank at most 2, found " + text(bias); });
  if (bias.size() == 2) check(bias[0] == 1, [] { return std::string("'bias' batch dimension must be singular"); });
  if (!bias.empty()) {
    const int64_t channels = transposed ? mul(filter[1], groups) : filter[0];
    check(bias.back() == channels, [&] {
      return "'bias' channels (" + num(bias.back()) + ") does not match filter batch (" + num(channels) + ")";
    });
  }
  stride = padded(stride, static_cast<size_t>(rank - 2));
  dilation = padded(dilation, static_cast<size_t>(rank - 2));
  const Dims spatial = slice_of(input, 2, input.size()), kernel = slice_of(filter, 2, filter.size());
  if (!output_shape.empty()) {
    check(static_cast<int64_t>(output_shape.size()) == rank,
          [&] { return "expected 'output_shape' of length " + num(rank) + ", found " + text(output_shape); });
    check_positive(output_shape, "output_shape");
    check(output_shape[0] == input[0], [&] {
      return "output batch (" + num(output_shape[0]) + ") does not match input batch (" + num(input[0]) + ")";
    });
    check(output_shape[1] == mul(filter[1], groups), [&] {
      return "output channels (" + num(output_shape[1]) + ") does not match input channels (" + num(input[1]) +
             ") times groups (" + num(groups) + ")";
    });
    const Dims expected =
        joined({{input[0], filter[0]},
                downsize(slice_of(output_shape, 2, output_shape.size()), kernel, padding, stride, dilation)});
    check(input == expected, [&] {
      return "expected input shape " + text(expected) + " derived from 'output_shape' is incompatible with actual "
             "input shape " + text(input);
    });
    return output_shape;
  }
  if (transposed)
    return joined({{input[0], mul(filter[1], groups)}, upsize(spatial, kernel, padding, stride, dilation)});
  return joined({{input[0], filter[0]}, downsize(spatial, kernel, padding, stride, dilation)});
}

Dims separable(const Args &args, const Attribs &a, bool transposed) {
  const Dims &input = arg(args, 0).one(), &plane = arg(args, 1).one(), &point = arg(args, 2).one();
  check(point.size() < 2 || std::all_of(point.begin() + 2, point.end(), [](int64_t x) { return x == 1; }), [&] {
    return "point-wise filter must be singular in spatial dimensions, found " + text(point);
  });
  check_batch_and_channels({{"plane filter", &plane}, {"point filter", &point}});
  check(point[1] == plane[0], [&] {
    return "channel dimension of point-wise filter (" + num(point[1]) +
           ") does not equal batch dimension of depth-wise filter (" + num(plane[0]) + ")";
  });
  check(plane[1] == 1,
        [&] { return "channel dimension of plane-wise filter must be singular, found " + text(plane); });
  if (!transposed) check_batch_and_channels({{"input", &input}});
  const int64_t channels = transposed ? point[1] : input[1];
  const Dims filter = joined({{point[0], channels}, slice_of(plane, 2, plane.size())});
  return conv(input, filter, arg(args, 3).one(), a, transposed);
}

Dims reduce(const Dims &input, const Dims &axes) {
  const int64_t rank = static_cast<int64_t>(input.size());
  check(all_in_range(axes, rank), [&] { return "axes must be in range [0," + num(rank) + "), found " + text(axes); });
  Dims out(input);
  for (int64_t a : axes) out[static_cast<size_t>(a)] = 1;
  return out;
}

std::string missing_axis(const char *what, const Dims &values, int64_t axis, const Dims &input) {
  return std::string("its ") + what + " " + text(values) + " name axis " + num(axis) + ", which its input of shape " +
         text(input) + " does not have";
}

Dims reshape(const Dims &input, const Attribs &a) {
  const int64_t rank = static_cast<int64_t>(input.size());
  Dims shape = a.integers("shape");
  const int64_t start = a.integer("axis_start", 0);
  int64_t count = a.integer("axis_count", -1);
  check(std::all_of(shape.begin(), shape.end(), [](int64_t s) { return s >= -1; }),
        [&] { return "items in 'shape' must be >= -1, found " + text(shape); });
  check(std::count(shape.begin(), shape.end(), -1) <= 1,
        [&] { return "at most one item may be -1 in 'shape', found " + text(shape); });
  check(0 <= start && start <= rank,
        [&] { return "'axis_start' must be in range [0," + num(rank) + "], found " + num(start); });
  check(count >= -1, [&] { return "'axis_count' must be non-negative or -1, found " + num(count); });
  if (count == -1) count = rank - start;
  const int64_t end = add(start, count);
  check(end <= rank,
        [&] { return "'axis_start' + 'axis_count' (" + num(end) + ") must be in range [0," + num(rank) + "]"; });
  const Dims original = shape;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] != 0) continue;
    const int64_t at = start + static_cast<int64_t>(i);
    check(at < rank, [&] {
      return "its shape " + text(original) + " copies (0) the extent of axis " + num(at) +
             ", which its input of shape " +
             text(input) + " does not have";
    });
    shape[i] = input[static_cast<size_t>(at)];
  }
  const Dims range = slice_of(input, static_cast<size_t>(start), static_cast<size_t>(end));
  const std::string range_text = "'input[" + num(start) + ":" + num(end) + "]' (" + text(range) + ")";
  auto unknown = std::find(shape.begin(), shape.end(), -1);
  if (unknown != shape.end()) {
    const int64_t known = volume(shape);
    check(known != 0 && floormod(volume(range), known) == 0,
          [&] { return "volume of 'shape' (" + text(shape) + ") does not divide volume of " + range_text; });
    *unknown = floordiv(volume(range), mul(known, -1));
  } else {
    check(volume(shape) == volume(range),
          [&] { return "volume of 'shape' (" + text(shape) + ") does not equal volume of " + range_text; });
  }
  return joined({slice_of(input, 0, static_cast<size_t>(start)), shape, slice_of(input, static_cast<size_t>(end),
                                                                                   input.size())});
}

Dims transpose(const Dims &input, const Dims &axes) {
  Dims sorted(axes);
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); ++i)
    check(sorted[i] == static_cast<int64_t>(i), [&] {
      return "axes must be a permutation of [0.." + num(static_cast<int64_t>(axes.size()) - 1) + "], found " +
             text(axes);
    });
  for (int64_t a : axes)
    check(a < static_cast<int64_t>(input.size()), [&] { return missing_axis("axes", axes, a, input); });
  Dims out;
  for (int64_t a : axes) out.push_back(input[static_cast<size_t>(a)]);
  return joined({out, slice_of(input, axes.size(), input.size())});
}

Dims slice(const Dims &input, const Attribs &a) {
  const int64_t rank = static_cast<int64_t>(input.size());
  const Dims axes = a.integers("axes"), begin_given = a.integers("begin");
  Dims end = a.integers("end"), stride = a.integers("stride");
  if (stride.empty()) stride.assign(axes.size(), 1);
  // An end of 0 along an axis stepped by 1 is its extent (the ends are
  // taken with the axes, pair by pair; an axis from -rank counts from the
  // last, as NNEF's tools index it here).
  if (std::all_of(stride.begin(), stride.end(), [](int64_t s) { return s == 1; })) {
    Dims paired;
    for (size_t i = 0; i < std::min(axes.size(), end.size()); ++i) {
      if (end[i] != 0) {
        paired.push_back(end[i]);
        continue;
      }
      const int64_t x = axes[i];
      check(-rank <= x && x < rank, [&] { return missing_axis("axes", axes, x, input); });
      paired.push_back(input[static_cast<size_t>(x < 0 ? x + rank : x)]);
    }
    end = paired;
  }
  check(begin_given.size() == axes.size(), [&] {
    return "length of 'begin' (" + num(begin_given.size()) + ") does not equal length of 'axes' (" + num(axes.size()) +
           ")";
  });
  check(end.size() == axes.size(), [&] {
    return "length of 'end' (" + num(end.size()) + ") does not equal length of 'axes' (" + num(axes.size()) + ")";
  });
  check(stride.size() == axes.size(), [&] {
    return "length of 'stride' (" + num(begin_given.size()) + ") does not equal length of 'axes' (" +
           num(axes.size()) + ")";
  });
  check(all_in_range(axes, rank), [&] { return "'axes' must be in range [0," + num(rank) + "), found " + text(axes); });
  auto clamped = [&](const Dims &offsets) {
    Dims out;
    for (size_t i = 0; i < axes.size(); ++i) {
      const int64_t extent = input[static_cast<size_t>(axes[i])];
      const int64_t o = offsets[i] < 0 ? add(offsets[i], extent) : offsets[i];
      out.push_back(std::max<int64_t>(-1, std::min(extent, o)));
    }
    return out;
  };
  const Dims first = clamped(begin_given), last = clamped(end);
  check(!contains(stride, 0), [] { return std::string("'stride' must be non-zero"); });
  for (size_t i = 0; i < axes.size(); ++i) {
    const int64_t extent = input[static_cast<size_t>(axes[i])];
    const bool ok = stride[i] > 0 ? 0 <= first[i] && first[i] <= last[i] : last[i] <= first[i] && first[i] < extent;
    check(ok, [&] { return "slice range (" + text(first) + ":" + text(last) + ":" + text(stride) + ") is invalid"; });
  }
  Dims out(input);
  for (size_t i = 0; i < axes.size(); ++i) {
    const int64_t span = last[i] - first[i], s = stride[i];
    out[static_cast<size_t>(axes[i])] = s > 0 ? floordiv(add(span, s - 1), s) : floordiv(add(span, s + 1), s);
  }
  return out;
}

Dims concat(const std::vector<Dims> &values, int64_t axis) {
  check(!values.empty(), [] { return std::string("'values' must be non-empty"); });
  Dims shape = values[0];
  const int64_t rank = static_cast<int64_t>(shape.size());
  check(0 <= axis && axis < rank, [&] { return "'axis' must be in range [0," + num(rank) + "), found " + num(axis); });
  int64_t total = 0;
  for (const Dims &v : values) {
    check(v.size() == shape.size(), [&] { return "'values' must have the same rank, found " + text(values); });
    for (int64_t i = 0; i < rank; ++i)
      check(i == axis || v[i] == shape[i], [&] {
        return "shapes of 'values' must be identical for all dimensions other than 'axis' (" + num(axis) +
               "), found " + text(values);
      });
    total = add(total, v[static_cast<size_t>(axis)]);
  }
  shape[static_cast<size_t>(axis)] = total;
  return shape;
}

// The counts of results a value of the model asks for are bounded before
// the list is made: no graph lists a million results.
void check_result_count(const char *op, int64_t count) {
  check(count <= static_cast<int64_t>(kMaxItems),
        [&] { return std::string(op) + " gives " + num(count) + " results, more than any graph lists"; });
}

Results split(const Dims &value, const Attribs &a) {
  const int64_t rank = static_cast<int64_t>(value.size()), axis = a.integer("axis");
  const Dims ratios = a.integers("ratios");
  check(0 <= axis && axis < rank, [&] { return "axis must be in range [0," + num(rank) + "), found " + num(axis); });
  check_positive(ratios, "ratios");
  int64_t total = 0;
  for (int64_t r : ratios) total = add(total, r);
  const int64_t extent = value[static_cast<size_t>(axis)];
  check(total != 0 && floormod(extent, total) == 0, [&] {
    return "sum of 'ratios' (" + num(total) + ") does not divide input shape along dimension 'axis' (" + num(extent) +
           ")";
  });
  std::vector<Dims> shapes;
  for (int64_t r : ratios) {
    Dims d(value);
    d[static_cast<size_t>(axis)] = mul(extent / total, r);
    shapes.push_back(std::move(d));
  }
  return {Result{{}, std::move(shapes)}};
}

Dims roi(const Args &args, const Attribs &a) {
  const Dims &input = arg(args, 0).one(), &rois = arg(args, 1).one(), &batch_index = arg(args, 2).one();
  const size_t rank = input.size();
  const Dims output_size = a.integers("output_size");
  check(output_size.size() == rank - 2,
        [&] { return "expected 'output_size' of length " + num(rank - 2) + ", found " + text(output_size); });
  check_positive(output_size, "output_size");
  check(rois.size() == 2, [&] { return "'rois' must be of rank 2, found " + text(rois); });
  check(rois[1] == 4, [&] { return "'rois' must be of extent 4 along dimension 1, found " + text(rois); });
  check(batch_index.size() == 1, [&] { return "'batch_index' must be of rank 1, found " + text(batch_index); });
  check(batch_index[0] == rois[0], [&] {
    return "'batch_index' must be of same length as dimension 0 of rois; found " + text(batch_index) + " vs " +
           text(rois);
  });
  const Dims rate = a.integers("sampling_rate");
  if (!rate.empty()) {
    check(rate.size() == rank - 2,
          [&] { return "expected 'sampling_rate' of length " + num(rank - 2) + ", found " + text(rate); });
    check_positive(rate, "rate");
  }
  check(rank >= 2, [&] { return "its input of shape " + text(input) + " has no channels (dimension 1)"; });
  return joined({{rois[0], input[1]}, output_size});
}

void check_broadcast_to(const Dims &x, const Dims &to, const std::string &what, const char *onto) {
  check(broadcastable(x, to), [&] {
    return what + " shape " + text(x) + " cannot be broadcast to " + onto + " shape " + text(to);
  });
}

using Rule = std::function<Results(const Args &, const Attribs &)>;

Results unary(const Args &args, const Attribs &) { return one(arg(args, 0).one()); }
Results binary(const Args &args, const Attribs &) { return one(broadcast(arg(args, 0).one(), arg(args, 1).one())); }

const std::unordered_map<std::string, Rule> &rules() {
  static const std::unordered_map<std::string, Rule> table = [] {
    std::unordered_map<std::string, Rule> t;
    auto nullary = [](const Args &, const Attribs &a) { return one(a.integers("shape")); };
    for (const char *n : {"external", "variable", "constant"}) t[n] = nullary;
    for (const char *n : {"copy", "neg", "not", "rcp", "exp", "log", "sin", "cos", "tan", "asin", "acos", "atan",
                          "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "abs", "sign", "floor", "ceil", "round",
                          "sqr", "sqrt", "rsqr", "rsqrt", "log2", "sigmoid", "relu", "elu", "selu", "gelu", "silu",
                          "softabs", "softplus", "leaky_relu", "cast"})
      t[n] = unary;
    for (const char *n : {"add", "sub", "mul", "div", "pow", "min", "max", "lt", "le", "gt", "ge", "eq", "ne", "and",
                          "or"})
      t[n] = binary;
    t["prelu"] = [](const Args &args, const Attribs &) {
      const Dims &left = arg(args, 0).one(), &right = arg(args, 1).one();
      check(broadcastable(right, left), [&] {
        return "second argument shape (" + text(right) + ") cannot be broadcast to first argument shape (" +
               text(left) + ")";
      });
      return one(left);
    };
    auto ternary = [](const Args &args, const Attribs &) {
      return one(broadcast(arg(args, 0).one(), broadcast(arg(args, 1).one(), arg(args, 2).one())));
    };
    t["select"] = ternary;
    t["clamp"] = ternary;
    for (const bool transposed : {false, true}) {
      t[transposed ? "deconv" : "conv"] = [transposed](const Args &args, const Attribs &a) {
        return one(conv(arg(args, 0).one(), arg(args, 1).one(), arg(args, 2).one(), a, transposed));
      };
      t[transposed ? "separable_deconv" : "separable_conv"] = [transposed](const Args &args, const Attribs &a) {
        return one(separable(args, a, transposed));
      };
    }
    auto pooling = [](const Args &args, const Attribs &a) { return one(pool(arg(args, 0).one(), a, false)); };
    auto unpooling = [](const Args &args, const Attribs &a) { return one(pool(arg(args, 0).one(), a, true)); };
    for (const char *n : {"box", "avg_pool", "max_pool", "argmax_pool", "rms_pool"}) t[n] = pooling;
    for (const char *n : {"debox", "max_unpool", "avg_unpool"}) t[n] = unpooling;
    t["max_pool_with_index"] = [](const Args &args, const Attribs &a) {
      const Dims shape = pool(arg(args, 0).one(), a, false);
      return Results{Result{shape, std::nullopt}, Result{shape, std::nullopt}};
    };
    for (const bool transposed : {false, true})
      t[transposed ? "desample" : "sample"] = [transposed](const Args &args, const Attribs &a) {
        const Dims &input = arg(args, 0).one(), &index = arg(args, 1).one();
        check(index == input, [&] {
          return "'index' shape " + text(input) + " does not match 'input' shape " + text(index);
        });
        return one(pool(input, a, transposed));
      };
    auto reducing = [](const Args &args, const Attribs &a) {
      return one(reduce(arg(args, 0).one(), a.integers("axes")));
    };
    for (const char *n : {"sum_reduce", "min_reduce", "max_reduce", "mean_reduce", "argmin_reduce", "argmax_reduce",
                          "any_reduce", "all_reduce"})
      t[n] = reducing;
    auto normalizing = [](const Args &args, const Attribs &a) {
      const Dims &input = arg(args, 0).one();
      const int64_t rank = static_cast<int64_t>(input.size());
      const Dims axes = a.integers("axes"), size = a.integers("size");
      check(all_in_range(axes, rank),
            [&] { return "axes must be in range [0," + num(rank) + "), found " + text(axes); });
      if (!size.empty()) {
        check(static_cast<int64_t>(size.size()) == rank,
              [&] { return "expected 'size' of length " + num(rank) + ", found " + text(size); });
        check_positive(size, "size");
      }
      return one(input);
    };
    for (const char *n : {"local_response_normalization", "local_mean_normalization", "local_variance_normalization",
                          "local_contrast_normalization", "l1_normalization", "l2_normalization"})
      t[n] = normalizing;
    t["moments"] = [](const Args &args, const Attribs &a) {
      const Dims shape = reduce(arg(args, 0).one(), a.integers("axes"));
      return Results{Result{shape, std::nullopt}, Result{shape, std::nullopt}};
    };
    t["batch_normalization"] = [](const Args &args, const Attribs &a) {
      const Dims &input = arg(args, 0).one();
      const double epsilon = a.real("epsilon");
      check(epsilon >= 0, [&] {
        return "'epsilon' must be non-negative, found " + py::repr(py::float_(epsilon)).cast<std::string>();
      });
      const char *names[] = {"'mean'", "'variance'", "'offset'", "'scale'"};
      for (size_t k = 0; k < 4; ++k) check_broadcast_to(arg(args, k + 1).one(), input, names[k], "'input'");
      return one(input);
    };
    for (const bool up : {false, true}) {
      auto sampled = [up](const Args &args, const Attribs &a) {
        const Dims &input = arg(args, 0).one();
        const Dims factor = a.integers("factor");
        check(factor.size() + 2 == input.size(),
              [&] { return "expected 'factor' of length " + num(input.size()) + ", found " + text(factor); });
        Dims out(input.begin(), input.begin() + 2);
        for (size_t i = 0; i < factor.size(); ++i) {
          if (up) {
            out.push_back(mul(input[i + 2], factor[i]));
            continue;
          }
          check(factor[i] != 0 && floormod(input[i + 2], factor[i]) == 0, [&] {
            return "'factor' " + text(factor) + " does not divide spatial input shape " +
                   text(slice_of(input, 2, input.size()));
          });
          out.push_back(floordiv(input[i + 2], factor[i]));
        }
        return one(out);
      };
      const std::vector<std::string> names = up ? std::vector<std::string>{"nearest_upsample", "multilinear_upsample"}
                                                : std::vector<std::string>{"nearest_downsample", "area_downsample"};
      for (const std::string &n : names) t[n] = sampled;
    }
    t["reshape"] = [](const Args &args, const Attribs &a) { return one(reshape(arg(args, 0).one(), a)); };
    t["transpose"] = [](const Args &args, const Attribs &a) {
      return one(transpose(arg(args, 0).one(), a.integers("axes")));
    };
    t["squeeze"] = [](const Args &args, const Attribs &a) {
      const Dims &input = arg(args, 0).one();
      const Dims axes = a.integers("axes");
      const int64_t rank = static_cast<int64_t>(input.size());
      check(all_in_range(axes, rank),
            [&] { return "axes must be in range [0," + num(rank) + "), found " + text(axes); });
      Dims out;
      for (int64_t i = 0; i < rank; ++i)
        if (!contains(axes, i)) out.push_back(input[static_cast<size_t>(i)]);
      return one(out);
    };
    t["unsqueeze"] = [](const Args &args, const Attribs &a) {
      Dims out = arg(args, 0).one();
      const Dims axes = a.integers("axes");
      const int64_t rank = static_cast<int64_t>(out.size() + axes.size());
      check(all_in_range(axes, rank),
            [&] { return "axes must be in range [0," + num(rank) + "), found " + text(axes); });
      for (int64_t x : axes) out.insert(out.begin() + std::min<int64_t>(x, static_cast<int64_t>(out.size())), 1);
      return one(out);
    };
    t["stack"] = [](const Args &args, const Attribs &a) {
      const std::vector<Dims> &values = arg(args, 0).many();
      check(!values.empty(), [] { return std::string("'values' must be non-empty"); });
      const Dims &shape = values[0];
      const int64_t rank = static_cast<int64_t>(shape.size()) + 1, axis = a.integer("axis");
      check(0 <= axis && axis < rank,
            [&] { return "'axis' must be in range [0," + num(rank) + "), found " + num(axis); });
      for (const Dims &v : values)
        check(v == shape, [&] { return "shapes of 'values' must be identical, found " + text(values); });
      return one(joined({slice_of(shape, 0, static_cast<size_t>(axis)), {static_cast<int64_t>(values.size())},
                         slice_of(shape, static_cast<size_t>(axis), shape.size())}));
    };
    t["unstack"] = [](const Args &args, const Attribs &a) {
      const Dims &value = arg(args, 0).one();
      const int64_t rank = static_cast<int64_t>(value.size()), axis = a.integer("axis");
      check(0 <= axis && axis < rank,
            [&] { return "'axis' must be in range [0," + num(rank) + "), found " + num(axis); });
      const int64_t count = value[static_cast<size_t>(axis)];
      check_result_count("unstack", count);
      const Dims item = joined({slice_of(value, 0, static_cast<size_t>(axis)),
                                slice_of(value, static_cast<size_t>(axis) + 1, value.size())});
      return Results{Result{{}, std::vector<Dims>(static_cast<size_t>(std::max<int64_t>(count, 0)), item)}};
    };
    t["split"] = [](const Args &args, const Attribs &a) { return split(arg(args, 0).one(), a); };
    t["concat"] = [](const Args &args, const Attribs &a) {
      return one(concat(arg(args, 0).many(), a.integer("axis")));
    };
    t["slice"] = [](const Args &args, const Attribs &a) { return one(slice(arg(args, 0).one(), a)); };
    t["tile"] = [](const Args &args, const Attribs &a) {
      const Dims &input = arg(args, 0).one();
      const Dims repeats = a.integers("repeats");
      check(repeats.size() == input.size(),
            [&] { return "expected 'repeats' of length " + num(input.size()) + ", found " + text(repeats); });
      Dims out;
      for (size_t i = 0; i < input.size(); ++i) out.push_back(mul(input[i], repeats[i]));
      return one(out);
    };
    t["pad"] = [](const Args &args, const Attribs &a) {
      const Dims &input = arg(args, 0).one();
      const Pairs padding = a.pairs("padding");
      check(padding.size() == input.size(),
            [&] { return "expected 'padding' of length " + num(input.size()) + ", found " + text(padding); });
      Dims out;
      for (size_t i = 0; i < input.size(); ++i) out.push_back(add(add(padding[i].first, input[i]), padding[i].second));
      return one(out);
    };
    t["gather"] = [](const Args &args, const Attribs &a) {
      const Dims &input = arg(args, 0).one(), &indices = arg(args, 1).one();
      const int64_t rank = static_cast<int64_t>(input.size()), axis = a.integer("axis", 0);
      check(0 <= axis && axis < rank,
            [&] { return "'axis' must be in range [0," + num(rank) + "), found " + num(axis); });
      return one(joined({slice_of(input, 0, static_cast<size_t>(axis)), indices,
                         slice_of(input, static_cast<size_t>(axis) + 1, input.size())}));
    };
    t["matmul"] = [](const Args &args, const Attribs &a) {
      const Dims &A = arg(args, 0).one(), &B = arg(args, 1).one();
      const bool ta = a.logical("transposeA"), tb = a.logical("transposeB");
      check(A.size() == B.size(),
            [&] { return "argument rank mismatch (" + num(A.size()) + " vs " + num(B.size()) + ")"; });
      check(A.size() >= 2, [&] { return "rank of arguments must be at least 2, found " + num(A.size()); });
      const size_t n = A.size();
      const int64_t m = ta ? A[n - 1] : A[n - 2], k = tb ? B[n - 2] : B[n - 1];
      const int64_t ka = ta ? A[n - 2] : A[n - 1], kb = tb ? B[n - 1] : B[n - 2];
      check(ka == kb, [&] { return "inner dimensions must agree (" + num(ka) + " vs " + num(kb) + ")"; });
      return one(joined({broadcast(slice_of(A, 0, n - 2), slice_of(B, 0, n - 2)), {m, k}}));
    };
    t["linear"] = [](const Args &args, const Attribs &) {
      const Dims &input = arg(args, 0).one(), &filter = arg(args, 1).one(), &bias = arg(args, 2).one();
      check(input.size() == 2, [&] { return "rank of input must be 2, found " + num(input.size()); });
      check(filter.size() == 2, [&] { return "rank of filter must be 2, found " + num(filter.size()); });
      check(bias.size() <= 2, [&] { return "rank of bias must be at most 2, found " + num(bias.size()); });
      check(input[1] == filter[1], [&] {
        return "input channels (" + num(input[1]) + ") does not match filter channels (" + num(filter[1]) + ")";
      });
      if (bias.size() == 2) check(bias[0] == 1, [] { return std::string("'bias' batch dimension must be singular"); });
      if (!bias.empty())
        check(bias.back() == filter[0], [&] {
          return "'bias' channels (" + num(bias.back()) + ") does not match filter batch (" + num(filter[0]) + ")";
        });
      return one({input[0], filter[0]});
    };
    t["softmax"] = [](const Args &args, const Attribs &a) {
      const Dims &input = arg(args, 0).one();
      const int64_t rank = static_cast<int64_t>(input.size());
      const Dims axes = a.integers("axes", {1});
      check(all_in_range(axes, rank),
            [&] { return "axes must be in range [0," + num(rank) + "), found " + text(axes); });
      return one(input);
    };
    auto quantize = [](const Args &args, const Attribs &a) {
      const Dims &input = arg(args, 0).one();
      for (size_t k = 1; k < args.size(); ++k) check_broadcast_to(args[k].one(), input, "'min/max'", "'input'");
      if (a.has("bits"))
        check(a.integer("bits") > 0, [&] { return "'bits' must be positive, found " + num(a.integer("bits")); });
      return one(input);
    };
    for (const char *n : {"linear_quantize", "logarithmic_quantize", "min_max_linear_quantize",
                          "zero_point_linear_quantize"})
      t[n] = quantize;
    for (const char *n : {"avg_roi_pool", "max_roi_pool", "avg_roi_align", "max_roi_align", "roi_resample"})
      t[n] = [](const Args &args, const Attribs &a) { return one(roi(args, a)); };
    t["update"] = [](const Args &args, const Attribs &) {
      const Dims &variable = arg(args, 0).one(), &value = arg(args, 1).one();
      check(value == variable, [&] {
        return "shape of update value " + text(value) + " does not match shape of variable " + text(variable);
      });
      return one(variable);
    };
    t["copy_n"] = [](const Args &args, const Attribs &a) {
      const int64_t times = a.integer("times");
      check(times > 0, [&] { return "'times' must be positive, found " + num(times); });
      check_result_count("copy_n", times);
      return Results{Result{{}, std::vector<Dims>(static_cast<size_t>(times), arg(args, 0).one())}};
    };
    t["add_n"] = [](const Args &args, const Attribs &) {
      const std::vector<Dims> &values = arg(args, 0).many();
      check(!values.empty(), [] { return std::string("values must be non-empty"); });
      for (const Dims &v : values)
        check(v == values[0], [&] { return "shapes of values must be identical, found " + text(values); });
      return one(values[0]);
    };
    return t;
  }();
  return table;
}

bool is_sequence(const py::handle &v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// The names of an operation's results, as the graph lists them: "y",
// "a, b" or "[]" for an empty list.
std::string results_as_listed(const py::object &outputs) {
  std::string names;
  std::function<void(const py::handle &)> add_names = [&](const py::handle &v) {
    if (is_sequence(v)) {
      if (py::len(v) == 0) names += std::string(names.empty() ? "" : ", ") + "[]";
      for (py::handle n : v) add_names(n);
    } else {
      names += (names.empty() ? "" : ", ") + text_of(v);
    }
  };
  for (py::handle key : outputs) add_names(outputs[key]);
  return names;
}

}  // namespace

// The shapes of every operation of the graph, in order (importer.hpp).
void infer_checked_shapes(const py::object &graph) {
  const py::object identifier = py::module_::import("nnef").attr("Identifier");
  const py::object tensor_type = py::module_::import("nnef").attr("Tensor");
  py::object tensors = graph.attr("tensors");
  kestrava::GrowingTable<std::unordered_map<std::string, Dims>> shapes;  // the tensors' shapes, as they are worked out
  auto shape_of_tensor = [&](const py::handle &name) -> Dims {
    if (const auto *known = shapes.find(text_of(name))) return known->second;
    py::object shape = item(tensors, text_of(name).c_str()).attr("shape");
    return shape.is_none() ? Dims{} : to_dims(shape);
  };
  // An argument's shape: a tensor's, an array's of tensors, [] for a literal.
  auto argument = [&](const py::handle &v) {
    Arg a;
    if (py::isinstance(v, identifier)) {
      a.shape = shape_of_tensor(v);
    } else if (py::isinstance<py::array>(v)) {
      a.shape = to_dims(v.attr("shape"));
    } else if (PyList_Check(v.ptr())) {
      a.items.emplace();
      for (py::handle e : v) a.items->push_back(py::isinstance(e, identifier) ? shape_of_tensor(e) : Dims{});
    }
    return a;
  };
  // Gives each result its shape; an array result as many shapes as it lists.
  std::function<std::string(const py::handle &, const Result &)> set = [&](const py::handle &names,
                                                                             const Result &r) -> std::string {
    if (is_sequence(names)) {
      if (!r.items) return "it gives one shape where the graph lists an array of results";
      if (py::len(names) != r.items->size())
        return "it gives " + std::to_string(r.items->size()) + " results where the graph lists " +
               std::to_string(py::len(names));
      size_t k = 0;
      for (py::handle n : names) {
        const std::string why = set(n, Result{(*r.items)[k++], std::nullopt});
        if (!why.empty()) return why;
      }
      return "";
    }
    if (r.items) return "it gives " + std::to_string(r.items->size()) + " shapes where the graph lists one result";
    const std::string name = text_of(names);
    auto [entry, made] = shapes.try_emplace(name, r.shape);
    if (!made) entry->second = r.shape;
    py::object old = item(tensors, name.c_str());
    tensors[py::str(name)] =
        tensor_type(old.attr("name"), old.attr("dtype"), int_list(r.shape), old.attr("data"), old.attr("quantization"));
    return "";
  };
  size_t count = 0;
  for (py::handle handle : graph.attr("operations")) {
    if (++count % 4096 == 0) let_signals_in();
    py::object op = py::reinterpret_borrow<py::object>(handle);
    const std::string name = op_name(op);
    py::object outputs = op.attr("outputs");
    auto refuse = [&](const std::string &why) {
      // (A rule's text quotes the model's lists whole.)
      raise_value_error(readable("the shapes of NNEF operation " + cut_name(name) + " (" + results_as_listed(outputs) +
                                 ") cannot be inferred: " + why));
    };
    auto rule = rules().find(name);
    if (rule == rules().end())
      refuse("NNEF gives no shape function for it (a fragment the graph declares without a body)");
    Args args;
    py::object inputs = op.attr("inputs");
    for (py::handle key : inputs) args.push_back(argument(inputs[key]));
    Results results;
    try {
      results = rule->second(args, Attribs(op.attr("attribs")));
    } catch (const Failed &f) {
      refuse(f.why);
    }
    if (results.size() != py::len(outputs))
      refuse("it gives " + std::to_string(results.size()) + " results where the graph lists " +
             std::to_string(py::len(outputs)));
    size_t k = 0;
    for (py::handle key : outputs) {
      const std::string why = set(outputs[key], results[k++]);
      if (!why.empty()) refuse(why);
    }
  }
  kestrava::let_go_of(shapes);  // (a million shapes)
  // Each array of a tensor's quantisation (graph.quant) broadcasts to the
  // tensor, as NNEF's shape inference asserts, or lies along the one axis of
  // its extent (quantisation_extents).
  count = 0;
  for (auto entry : py::dict(tensors)) {
    if (++count % 4096 == 0) let_signals_in();
    py::object tensor = py::reinterpret_borrow<py::object>(entry.second);
    py::object quantization = tensor.attr("quantization");
    if (quantization.is_none() || tensor.attr("shape").is_none()) continue;
    const Dims shape = to_dims(tensor.attr("shape"));
    for (auto q : py::dict(quantization)) {
      if (!py::isinstance<py::array>(q.second)) continue;
      std::string why;
      quantisation_extents(to_dims(q.second.attr("shape")), shape, why);
      if (!why.empty())
        raise_value_error("the quantisation of NNEF tensor " + quoted_name(text_of(entry.first)) + " (" +
                          text_of(quantization["op-name"]) + "): its " + text_of(q.first) + " " + why);
    }
  }
}

}  // namespace kestrava::dulmark
