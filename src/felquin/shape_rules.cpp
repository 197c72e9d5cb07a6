// What each layer type computes, as the runtime computes it: the Shape its
// inputs' Shapes and its parameters give. The reader's table names the rule
// of each type; it runs once the kinds and ranges of the layer's values are
// checked, and refuses a layer whose Shape is not what it computes or whose
// inputs it cannot compute from. A size of -1 (not known) matches any.
#include <algorithm>
#include <string>

#include "importer.hpp"
#include "kestrava/window.hpp"

namespace kestrava::shape_rules {

namespace {

using Dims = LayerValues::Dims;

std::string text(const Dims &d) { return LayerValues::text(d); }
std::string many(int64_t n, const char *thing) { return LayerValues::many(n, thing); }

// Numpy's broadcast of two Shapes, aligned at their ends; false when two
// sizes stand against each other that neither is 1.
bool broadcast(const Dims &x, const Dims &y, Dims &out, int64_t &dx, int64_t &dy) {
  const size_t r = std::max(x.size(), y.size());
  out.assign(r, 1);
  for (size_t i = 0; i < r; ++i) {
    const int64_t a = i + x.size() >= r ? x[i + x.size() - r] : 1;
    const int64_t b = i + y.size() >= r ? y[i + y.size() - r] : 1;
    if (a == b || b == 1) {
      out[i] = a;
    } else if (a == 1) {
      out[i] = b;
    } else if (a < 0 || b < 0) {
      out[i] = a < 0 ? b : a;
    } else {
      dx = a, dy = b;
      return false;
    }
  }
  return true;
}

// The size a window gives along one axis: the windows that fit in the input
// padded by `pad`, `stride` apart. The window spans (size - 1) * dilation + 1
// entries, which the padded input must hold.
int64_t window_out(const LayerValues &v, const char *axis, int64_t in, int64_t size, int64_t stride, int64_t dilation,
                   int64_t pad) {
  if (in < 0 || size < 0) return -1;
  using C = SizeChecked;
  try {
    const int64_t span = window::extent<C>(size, dilation);
    const int64_t out = window::count<C>(in, pad, 0, span, stride);
    if (out == 0)
      v.refuse("its window spans " + std::to_string(span) + " " + axis + ", more than the " +
               std::to_string(C::add(in, pad)) + " " + axis + " of its " + v.input_text(0) + " with its padding");
    return out;
  } catch (const SizeOverflow &) {
    v.refuse("its window of " + std::to_string(size) + " " + axis + " (dilation " + std::to_string(dilation) +
             ", padding " + std::to_string(pad) + ") over " + std::to_string(in) + " " + axis +
             " overflows 64-bit arithmetic");
  }
}

// One window list's entries for rows and columns: [height, width] or one
// entry per dimension.
std::pair<int64_t, int64_t> rows_cols(const Dims &list) {
  return list.size() == 2 ? std::make_pair(list[0], list[1]) : std::make_pair(list[1], list[2]);
}

// A window's padding before or after each dimension: none when there is no
// list or an empty one; a pooling's [height, width] stands for [0, height,
// width, 0].
Dims padding(const LayerValues &v, const char *name) {
  const Dims list = v.has(name) ? v.list(name) : Dims{};
  if (list.empty()) return Dims{0, 0, 0, 0};
  if (list.size() == 2) return Dims{0, list[0], list[1], 0};
  return list;
}

// The values a role's input holds, as a count its Shape gives.
void expect_count(const LayerValues &v, uint32_t k, const char *role, int64_t want, const std::string &what) {
  const Dims *x = v.input(k);
  if (!x || want < 0) return;
  const int64_t n = LayerValues::count(*x);
  if (n >= 0 && n != want)
    v.refuse("its " + std::string(role) + ", " + v.input_text(k) + ", holds " + many(n, "value") + ", where " +
             what);
}

}  // namespace

void same_as_input(const LayerValues &v) {
  if (const Dims *x = v.input(0)) v.expect(*x, "its " + v.input_text(0));
}

// A Shape without its dimensions of size 1: the values in the same order.
Dims without_ones(const Dims &d) {
  Dims out;
  for (int64_t n : d)
    if (n != 1) out.push_back(n);
  return out;
}

void elementwise(const LayerValues &v) {
  const Dims *x = v.input(0), *y = v.input(1);
  if (!x || !y) return;
  Dims out;
  int64_t a = 0, b = 0;
  if (!broadcast(*x, *y, out, a, b))
    v.refuse("its " + v.input_text(0) + " and " + v.input_text(1) + " do not broadcast: the sizes " +
             std::to_string(a) + " and " + std::to_string(b) + " stand against each other");
  // The values broadcast gives, in a Shape of other dimensions of size 1 (a
  // scalar plus a literal of the Shape [1], which the NNEF importer writes
  // with the scalar's Shape []).
  if (LayerValues::fits(without_ones(v.shape()), without_ones(out))) return;
  v.expect(out, "its " + v.input_text(0) + " and " + v.input_text(1));
}

// NumPy's matrix product: the last two dimensions multiply, the others
// broadcast; a 1-D operand is a row (the first) or a column (the second),
// whose dimension the result does not have. A transpose flag swaps an
// operand's last two dimensions, which a vector does not have.
void matmul(const LayerValues &v) {
  const Dims *a = v.input(0), *b = v.input(1);
  if (!a || !b) return;
  const bool ta = v.has("transpose_a"), tb = v.has("transpose_b");
  for (uint32_t k = 0; k < 2; ++k) {
    const size_t rank = v.input(k)->size();
    if (rank == 0)
      v.refuse("its " + v.input_text(k) +
               " is a single value: a matrix product reads vectors and matrices (values of 1 dimension or more)");
    if (rank == 1 && (k == 0 ? ta : tb))
      v.refuse("its " + v.input_text(k) + " is a vector, which its parameter '" +
               (k == 0 ? "transpose_a" : "transpose_b") + "' cannot transpose: it swaps the last two dimensions of a " +
               "matrix");
  }
  const bool a_row = a->size() == 1, b_column = b->size() == 1;
  const Dims am = a_row ? Dims{1, (*a)[0]} : *a, bm = b_column ? Dims{(*b)[0], 1} : *b;
  const size_t ra = am.size(), rb = bm.size();
  const int64_t m = am[ta ? ra - 1 : ra - 2], ka = am[ta ? ra - 2 : ra - 1];
  const int64_t kb = bm[tb ? rb - 1 : rb - 2], n = bm[tb ? rb - 2 : rb - 1];
  if (ka >= 0 && kb >= 0 && ka != kb)
    v.refuse("its " + v.input_text(0) + " and " + v.input_text(1) + " do not multiply: a row of the first holds " +
             many(ka, "value") + ", a column of the second " + std::to_string(kb) +
             (ta || tb ? " (as its transpose flags read them)" : ""));
  Dims out;
  int64_t x = 0, y = 0;
  if (!broadcast(Dims(am.begin(), am.end() - 2), Dims(bm.begin(), bm.end() - 2), out, x, y))
    v.refuse("the leading dimensions of its " + v.input_text(0) + " and " + v.input_text(1) +
             " do not broadcast: the sizes " + std::to_string(x) + " and " + std::to_string(y) +
             " stand against each other");
  if (!a_row) out.push_back(m);
  if (!b_column) out.push_back(n);
  v.expect(out, "its " + v.input_text(0) + " and " + v.input_text(1));
}

// A convolution over NHWC values: its filter [height, width, input channels,
// output channels], or [height, width, output channels, input channels /
// groups] for a grouped one; the bias one value per output channel.
void conv(const LayerValues &v) {
  const Dims &s = v.shape();
  const Dims *x = v.input(0);
  const int64_t groups = v.integer("groups");
  const int64_t cin = x ? (*x)[3] : -1, cout = s[3];
  if (cin >= 0 && cin % groups)
    v.refuse("its parameter 'groups' holds " + std::to_string(groups) + ", which does not divide the " +
             std::to_string(cin) + " channels of its " + v.input_text(0));
  if (cout >= 0 && cout % groups)
    v.refuse("its parameter 'groups' holds " + std::to_string(groups) + ", which does not divide the " +
             std::to_string(cout) + " channels of its Shape " + text(s));
  const Dims *k = v.input(1);
  if (!x || !k) return;
  const Dims filter = groups == 1 ? Dims{-1, -1, cin, cout} : Dims{-1, -1, cout, cin < 0 ? -1 : cin / groups};
  if (!LayerValues::fits(*k, filter) || (*k)[0] == 0 || (*k)[1] == 0)
    v.refuse("its filter, " + v.input_text(1) + ", is not [height, width, " + std::to_string(filter[2]) + ", " +
             std::to_string(filter[3]) + "], the filter of " + std::to_string(cin) + " input and " +
             std::to_string(cout) + " output channels" +
             (groups == 1 ? std::string() : " in " + std::to_string(groups) + " groups"));
  if (v.input_count() == 3) expect_count(v, 2, "bias", cout, "it holds one for each of the " + many(cout, "output channel"));
  const Dims strides = v.list("strides"), dilations = v.list("dilations");
  const Dims head = padding(v, "head"), tail = padding(v, "tail");
  const Dims want{(*x)[0],
                  window_out(v, "rows", (*x)[1], (*k)[0], strides[1], dilations[1], head[1] + tail[1]),
                  window_out(v, "columns", (*x)[2], (*k)[1], strides[2], dilations[2], head[2] + tail[2]), cout};
  v.expect(want, "its " + v.input_text(0) + " and filter " + text(*k));
}

void pool(const LayerValues &v) {
  const Dims *x = v.input(0);
  if (!x) return;
  const auto [kh, kw] = rows_cols(v.list("ksize"));
  const auto [sh, sw] = rows_cols(v.list("strides"));
  const Dims head = padding(v, "head"), tail = padding(v, "tail");
  const Dims want{(*x)[0], window_out(v, "rows", (*x)[1], kh, sh, 1, head[1] + tail[1]),
                  window_out(v, "columns", (*x)[2], kw, sw, 1, head[2] + tail[2]), (*x)[3]};
  v.expect(want, "its " + v.input_text(0));
}

void pad(const LayerValues &v) {
  const Dims *x = v.input(0);
  if (!x) return;
  const Dims head = v.list("head"), tail = v.list("tail");
  Dims want(x->size(), -1);
  for (size_t i = 0; i < x->size(); ++i) {
    if ((*x)[i] < 0) continue;
    want[i] = (*x)[i] + head[i] + tail[i];
    if (want[i] < 0)
      v.refuse("its parameters 'head' " + text(head) + " and 'tail' " + text(tail) + " take more than the " +
               std::to_string((*x)[i]) + " entries of axis " + std::to_string(i) + " of its " + v.input_text(0));
  }
  v.expect(want, "its " + v.input_text(0));
}

void concat(const LayerValues &v) {
  const Dims &s = v.shape();
  const size_t axis = static_cast<size_t>(LayerValues::axis(v.integer("axis"), s.size()));
  Dims want = s;
  int64_t joined = 0;
  for (uint32_t k = 0; k < v.input_count(); ++k) {
    const Dims *x = v.input(k);
    if (!x) return;
    if (x->size() != s.size())
      v.refuse("its " + v.input_text(k) + " has " + many(x->size(), "dimension") + ", where its Shape " +
               text(s) + " has " + std::to_string(s.size()) + ": a concatenation joins values of one rank");
    for (size_t i = 0; i < s.size(); ++i)
      if (i != axis && (*x)[i] >= 0 && s[i] >= 0 && (*x)[i] != s[i])
        v.refuse("its " + v.input_text(k) + " does not fit its Shape " + text(s) + " beside axis " +
                 std::to_string(axis) + ", which it joins along");
    joined = (*x)[axis] < 0 || joined < 0 ? -1 : joined + (*x)[axis];
  }
  want[axis] = joined;
  v.expect(want, "its inputs joined along axis " + std::to_string(axis));
}

void slice(const LayerValues &v) {
  const Dims *x = v.input(0);
  if (!x) return;
  const Dims axes = v.list("axes"), begin = v.list("head"), end = v.list("tail"), strides = v.list("strides");
  Dims want = *x;
  for (size_t k = 0; k < axes.size(); ++k) {
    const size_t a = static_cast<size_t>(LayerValues::axis(axes[k], x->size()));
    const int64_t n = (*x)[a];
    if (n < 0) {
      want[a] = -1;
      continue;
    }
    if (begin[k] > end[k] || end[k] > n)
      v.refuse("its parameters 'head' and 'tail' take [" + std::to_string(begin[k]) + ", " + std::to_string(end[k]) +
               ") of axis " + std::to_string(a) + " of its " + v.input_text(0) + ", which holds entries 0 to " +
               std::to_string(n - 1));
    want[a] = (end[k] - begin[k] + strides[k] - 1) / strides[k];
  }
  v.expect(want, "its " + v.input_text(0));
}

void transpose(const LayerValues &v) {
  const Dims *x = v.input(0);
  if (!x) return;
  Dims want;
  for (int64_t a : v.list("axes")) want.push_back((*x)[static_cast<size_t>(a)]);
  v.expect(want, "its " + v.input_text(0));
}

// A reduction gives its input without the reduced axes, or with them kept
// as sizes of 1.
void reduction(const LayerValues &v) {
  const Dims *x = v.input(0);
  if (!x) return;
  const Dims axes = v.list("axes");
  Dims dropped, kept = *x;
  for (size_t i = 0; i < x->size(); ++i) {
    bool reduced = false;
    for (int64_t a : axes) reduced = reduced || static_cast<size_t>(LayerValues::axis(a, x->size())) == i;
    if (reduced)
      kept[i] = 1;
    else
      dropped.push_back((*x)[i]);
  }
  if (!LayerValues::fits(v.shape(), dropped) && !LayerValues::fits(v.shape(), kept))
    v.refuse("its Shape " + text(v.shape()) + " is neither " + text(dropped) + " nor " + text(kept) +
             ", what it computes from its " + v.input_text(0) + " over the axes " + text(axes));
}

void reshape(const LayerValues &v) {
  const Dims *x = v.input(0);
  if (!x) return;
  const int64_t held = LayerValues::count(*x);
  if (held < 0) return;
  int64_t known = 1, unknown = 0;
  for (int64_t d : v.shape()) {
    if (d < 0)
      ++unknown;
    else if (__builtin_mul_overflow(known, d, &known))
      known = -1;
  }
  const bool fits = unknown == 0 ? known == held : unknown > 1 || (known > 0 && held % known == 0);
  if (!fits)
    v.refuse("its Shape " + text(v.shape()) + " holds " +
             (unknown ? "a multiple of " + many(known, "value") : many(known, "value")) + ", but its " +
             v.input_text(0) + " holds " + std::to_string(held) +
             ": a reshape keeps every value");
}

// The mean, variance, offset and scale hold one value, or one for each
// channel (the last axis); epsilon one value.
void batch_normalization(const LayerValues &v) {
  const Dims *x = v.input(0);
  if (!x) return;
  v.expect(*x, "its " + v.input_text(0));
  const int64_t channels = x->empty() ? 1 : x->back();
  static const char *const roles[] = {"mean", "variance", "offset", "scale"};
  for (uint32_t k = 1; k <= 4; ++k) {
    const Dims *p = v.input(k);
    const int64_t n = p ? LayerValues::count(*p) : -1;
    if (n >= 0 && channels >= 0 && n != 1 && n != channels)
      v.refuse("its " + std::string(roles[k - 1]) + ", " + v.input_text(k) + ", holds " + many(n, "value") +
               ", where it holds one, or one for each of the " + many(channels, "channel"));
  }
  expect_count(v, 5, "epsilon", 1, "it is one value");
}

// A GRU over time-major values [steps, batch, inputs], from a state of one
// value per unit (or per batch entry and unit), its weights as the MMdnn
// importer lays them out: W_ir [inputs + units, 2 units], b_ir [2 units],
// W_h [inputs, units], b_wh [units], R_h [units, units], b_rh [units].
void gru(const LayerValues &v) {
  const Dims *x = v.input(0), *r = v.input(6);
  if (!x || !r) return;
  if (x->size() != 3)
    v.refuse("its " + v.input_text(0) + " has " + many(x->size(), "dimension") +
             ", where a GRU layer reads [steps, batch, inputs]");
  if (r->size() != 2 || !LayerValues::fits(*r, Dims{(*r)[1], (*r)[0]}))
    v.refuse("its R_h, " + v.input_text(6) + ", is not [units, units]");
  const int64_t units = (*r)[0] >= 0 ? (*r)[0] : (*r)[1], n = (*x)[2];
  auto both = [](int64_t a, int64_t b, int64_t m) { return a < 0 || b < 0 ? -1 : m * a + b; };
  auto matrix = [&](uint32_t k, const char *role, const Dims &want) {
    const Dims *w = v.input(k);
    if (w && !LayerValues::fits(*w, want))
      v.refuse("its " + std::string(role) + ", " + v.input_text(k) + ", is not " + text(want));
  };
  matrix(2, "W_ir", Dims{both(n, units, 1), units < 0 ? -1 : 2 * units});
  matrix(4, "W_h", Dims{n, units});
  expect_count(v, 3, "b_ir", units < 0 ? -1 : 2 * units, "it holds two for each of the " + many(units, "unit"));
  expect_count(v, 5, "b_wh", units, "it holds one for each of the " + many(units, "unit"));
  expect_count(v, 7, "b_rh", units, "it holds one for each of the " + many(units, "unit"));
  if (const Dims *h = v.input(1)) {
    const int64_t held = LayerValues::count(*h), batch = (*x)[1];
    if (held >= 0 && units >= 0 && held != units && (batch < 0 || held != batch * units))
      v.refuse("its state, " + v.input_text(1) + ", holds " + many(held, "value") +
               ", where it holds one for each of the " + many(units, "unit") +
               (batch >= 0 ? " (or for each of them in each of the " + std::to_string(batch) + " batch entries)" : ""));
  }
  v.expect(Dims{(*x)[0], (*x)[1], units}, "its " + v.input_text(0) + " and R_h " + text(*r));
}

}  // namespace kestrava::shape_rules
