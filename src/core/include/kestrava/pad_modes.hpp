// Reflected, symmetric, edge and wrapped padding, for every importer whose
// format has them: the bxn pad layer fills with one value only, so these are
// built from slices of the input joined to it by concatenations, one axis
// after the other (each axis pads the result of the one before, so the
// corners hold what the formats give them).
//
// Along an axis of n cells, padded row k before the data (k = 0 the one next
// to it) repeats cell k + 1 (reflect: the edge cell is not repeated; ONNX's
// and NNEF's "reflect", TensorFlow's REFLECT), cell k (symmetric: the edge
// cell is repeated; TensorFlow's SYMMETRIC, NNEF's "reflect-even") or cell 0
// (edge; ONNX's "edge", NNEF's "replicate"); row k after it repeats cell
// n - 2 - k, n - 1 - k or n - 1 alike. Wrapped padding (ONNX's "wrap",
// torch's "circular") continues the data as if the axis were a ring: the
// padded row at position i (from -before to n + after - 1) is cell i mod n,
// so the rows before the data are its last cells, those after it its first,
// and amounts beyond n repeat the whole axis. Negative amounts crop first, as
// ONNX Runtime does: one slice, and the padding is that of the cropped data.
//
// The work is linear in the amounts, and mostly less: an edge repeats one
// row, in blocks that double (a block of 2^k rows joins two blocks of
// 2^(k-1)), so p cells take about 2 log2(p) nodes; a wrap takes at most two
// slices, and repeats the whole axis in blocks that double alike; a
// reflection takes one slice per cell. No concatenation joins more than
// kJoinWidth parts, and a reflection's rows are sliced out of blocks sliced
// out of the input, so that no node has more than about sqrt(p) readers (the
// graph and its passes look at a node's neighbours for each neighbour). The
// result's sizes, and the slices a reflection takes, are checked before any
// node is made. Inline: pybind11 types keep a function out of the shared
// library's exported symbols.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kestrava/bxn_shape.hpp"
#include "kestrava/fold_limit.hpp"
#include "kestrava/opgraph.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava::pad_modes {

namespace py = pybind11;
using Dims = std::vector<int64_t>;

enum class Mode { reflect, symmetric, edge, wrap };

constexpr size_t kJoinWidth = 32;
// What one reflected row costs the conversion (its slice and concatenation
// part, their records and layers, a value the memory plan places), counted
// against the budget of what an import makes of a model of its size
// (kestrava::fold_budget): a model under 4 MiB reflects at most 65,536
// cells.
constexpr uint64_t kBytesPerReflectedRow = 4096;

// A refusal in the importer's words: called with what is wrong, it raises.
using Fail = std::function<void(const std::string &why)>;

namespace detail {

inline int64_t checked_add(int64_t a, int64_t b, const Fail &fail) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    fail("its sizes overflow 64-bit arithmetic (" + std::to_string(a) + " + " + std::to_string(b) + ")");
  return r;
}

inline std::string dims_text(const Dims &d) {
  std::string s = "[";
  for (size_t i = 0; i < d.size(); ++i) s += (i ? ", " : "") + std::to_string(d[i]);
  return s + "]";
}

struct Builder {
  OpGraph &g;
  const py::dict &extra;  // keys every made record carries (datatype, format ...)
  Dims axes, strides;
  std::map<std::pair<std::string, int64_t>, std::string> doubled;  // (unit, count) -> its block

  py::dict record(const char *op, const Dims &shape) {
    py::dict attrs;
    attrs["op"] = op;
    for (auto kv : extra) attrs[kv.first] = kv.second;
    attrs["output_shape"] = int_list(shape);
    return attrs;
  }

  // A slice of `source` under a fresh name made from `base`; gives its name.
  std::string slice(const std::string &base, const std::string &source, const Dims &from, const Dims &to) {
    const std::string name = g.fresh_name(base);
    Dims out(from.size());
    for (size_t d = 0; d < from.size(); ++d) out[d] = to[d] - from[d];
    py::dict attrs = record("slice", out);
    attrs["input"] = to_pystr(source);
    attrs["axes"] = int_list(axes);
    attrs["begin"] = int_list(from);
    attrs["end"] = int_list(to);
    attrs["strides"] = int_list(strides);
    g.add_node(name, attrs);
    g.add_edge(source, name);
    return name;
  }

  // A concatenation along `axis` of `parts` (each with its size along the
  // axis), named `name`, of `shape` but for the axis.
  void concat(const std::string &name, const std::vector<std::pair<std::string, int64_t>> &parts, int64_t axis,
              Dims shape) {
    shape[static_cast<size_t>(axis)] = 0;
    py::list values;
    for (const auto &[p, size] : parts) {
      values.append(to_pystr(p));
      shape[static_cast<size_t>(axis)] += size;
    }
    py::dict attrs = record("concat", shape);
    attrs["values"] = values;
    attrs["axis"] = axis;
    g.add_node(name, attrs);
    for (const auto &part : parts) g.add_edge(part.first, name);
  }

  // Joins `parts` in order under `name`: a tree of concatenations of at most
  // kJoinWidth parts each, its inner nodes named after `stem`.
  void join(std::vector<std::pair<std::string, int64_t>> parts, const std::string &name, const std::string &stem,
            int64_t axis, const Dims &shape) {
    for (int level = 0; parts.size() > kJoinWidth; ++level) {
      std::vector<std::pair<std::string, int64_t>> joined;
      for (size_t i = 0; i < parts.size(); i += kJoinWidth) {
        std::vector<std::pair<std::string, int64_t>> group(
            parts.begin() + static_cast<std::ptrdiff_t>(i),
            parts.begin() + static_cast<std::ptrdiff_t>(std::min(parts.size(), i + kJoinWidth)));
        const std::string part = g.fresh_name(stem + "_join" + std::to_string(level) + "_" + std::to_string(i / kJoinWidth));
        int64_t size = 0;
        for (const auto &p : group) size += p.second;
        concat(part, group, axis, shape);
        joined.emplace_back(part, size);
      }
      parts = std::move(joined);
    }
    concat(name, parts, axis, shape);
  }

  // One-row slices of the cells [lo, lo + count) of axis `axis` of `source`,
  // whose first row is cell `first`, entered in `rows` under their cells.
  // More than kJoinWidth cells are sliced in blocks of about sqrt(count)
  // first, each sliced in turn.
  void rows_of(const std::string &source, int64_t first, int64_t lo, int64_t count, int64_t axis, const Dims &shape,
               const std::string &stem, std::map<int64_t, std::string> &rows) {
    int64_t block = 1;
    if (count > static_cast<int64_t>(kJoinWidth))
      while (block * block < count) ++block;
    for (int64_t from = lo; from < lo + count; from += block) {
      const int64_t size = std::min(block, lo + count - from);
      Dims begin(shape.size(), 0), end = shape;
      begin[static_cast<size_t>(axis)] = from - first;
      end[static_cast<size_t>(axis)] = from - first + size;
      if (size == 1) {
        rows[from] = slice(stem + "_row" + std::to_string(from), source, begin, end);
        continue;
      }
      const std::string part =
          slice(stem + "_rows" + std::to_string(from) + "_" + std::to_string(size), source, begin, end);
      Dims part_shape = shape;
      part_shape[static_cast<size_t>(axis)] = size;
      rows_of(part, from, from, size, axis, part_shape, stem, rows);
    }
  }

  // `count` copies of the node `unit`, `rows` rows along `axis`, as blocks
  // whose numbers of copies are the powers of two that sum to `count`,
  // appended to `parts`; the doubled blocks get fresh names made from
  // `stem`, each made once for its unit.
  void repeated(const std::string &unit, int64_t rows, int64_t count, int64_t axis, const Dims &shape,
                const std::string &stem, std::vector<std::pair<std::string, int64_t>> &parts) {
    std::string block = unit;
    for (int64_t size = 1; size <= count; size *= 2) {
      if (size > 1) {
        auto [made, first] = doubled.try_emplace({unit, size});
        if (first) {
          made->second = g.fresh_name(stem + "_x" + std::to_string(size));
          concat(made->second, {{block, size / 2 * rows}, {block, size / 2 * rows}}, axis, shape);
        }
        block = made->second;
      }
      if (count & size) parts.emplace_back(block, size * rows);
      if (size > count / 2) break;  // (no doubling past the count, nor past 64 bits)
    }
  }
};

}  // namespace detail

// Builds in `g` the padding of node `input` (of shape `in`) by `head` before
// and `tail` after each axis in `mode`, as slices and concatenations whose
// records carry the keys of `extra`; the last of them is node `name`, the
// others get fresh names made from it ("<name>_qx_pad_axis<k>..."). Refusals go through
// `fail` (what cannot be padded so, a size beyond a bxn shape, more reflected
// cells than `model_bytes` may take). Returns false, making nothing, when no
// cell is added (a crop alone is the pad layer's, whatever the mode).
inline bool build(OpGraph &g, const std::string &name, const std::string &input, const Dims &in, const Dims &head,
                  const Dims &tail, Mode mode, const py::dict &extra, uint64_t model_bytes, const Fail &fail) {
  const int64_t r = static_cast<int64_t>(in.size());
  Dims axes(r), begin(r, 0), end = in, shape = in, padded_axes;
  bool crops = false;
  for (int64_t a = 0; a < r; ++a) {
    axes[a] = a;
    if (!head[a] && !tail[a]) continue;
    if (in[a] < 0) fail("pads a dimension whose size is not known");
    // (Negative amounts crop: checked, as an amount may be INT64_MIN.)
    if (head[a] == std::numeric_limits<int64_t>::min())
      fail("its sizes overflow 64-bit arithmetic (0 - " + std::to_string(head[a]) + ")");
    begin[a] = head[a] < 0 ? -head[a] : 0;
    end[a] = tail[a] < 0 ? detail::checked_add(in[a], tail[a], fail) : in[a];
    shape[a] = end[a] - begin[a];
    if (shape[a] < 0) fail("the pads crop dimension " + std::to_string(a) + " below zero");
    crops = crops || head[a] < 0 || tail[a] < 0;
    if (head[a] > 0 || tail[a] > 0) padded_axes.push_back(a);
  }
  if (padded_axes.empty()) return false;

  // What the result is, and what it takes, before anything is made.
  Dims result = shape;
  uint64_t reflected_rows = 0;
  for (int64_t a : padded_axes) {
    const int64_t before = std::max<int64_t>(head[a], 0), after = std::max<int64_t>(tail[a], 0);
    const int64_t most = std::max(before, after);
    if (mode == Mode::reflect && most >= shape[a])
      fail("reflects dimension " + std::to_string(a) + " of size " + std::to_string(shape[a]) + " by " +
           std::to_string(most) + " cells; a reflection pads fewer cells than the size");
    if (mode == Mode::symmetric && most > shape[a])
      fail("mirrors dimension " + std::to_string(a) + " of size " + std::to_string(shape[a]) + " by " +
           std::to_string(most) + " cells; a symmetric reflection pads at most the size");
    if (mode == Mode::edge && shape[a] == 0) fail("pads the edge of dimension " + std::to_string(a) + ", which is empty");
    if (mode == Mode::wrap && shape[a] == 0) fail("wraps dimension " + std::to_string(a) + ", which is empty");
    result[a] = detail::checked_add(detail::checked_add(shape[a], before, fail), after, fail);
    if (beyond_bxn_shape(result[a]))
      fail("its result of " + beyond_bxn_shape_text(detail::dims_text(result), std::to_string(result[a])));
    if (mode == Mode::reflect || mode == Mode::symmetric)
      reflected_rows += static_cast<uint64_t>(before) + static_cast<uint64_t>(after);
  }
  for (int64_t d : result)
    if (d == 0) fail("its shape " + detail::dims_text(result) + " holds a size of 0; a tensor in a bxn file cannot be empty");
  const uint64_t budget = fold_budget(model_bytes);
  if (reflected_rows > budget / kBytesPerReflectedRow)
    fail("reflects " + std::to_string(reflected_rows) + " cells, each a slice of its own: more than the " +
         std::to_string(budget / kBytesPerReflectedRow) + " a model of " + std::to_string(model_bytes) +
         " bytes may take (the conversion's budget of " + std::to_string(budget) + " bytes, " +
         std::to_string(kBytesPerReflectedRow) + " a cell)");

  detail::Builder build{g, extra, axes, Dims(r, 1)};
  std::string source = input;
  if (crops) source = build.slice(name + "_qx_pad_crop", input, begin, end);
  for (size_t k = 0; k < padded_axes.size(); ++k) {
    const int64_t a = padded_axes[k];
    const int64_t n = shape[a], before = std::max<int64_t>(head[a], 0), after = std::max<int64_t>(tail[a], 0);
    const std::string stem = name + "_qx_pad_axis" + std::to_string(a);
    const std::string joined = k + 1 == padded_axes.size() ? name : g.fresh_name(stem);
    // The rows of `source` along axis a, each sliced once however often the
    // concatenation repeats it (an edge, a cell both sides mirror): a
    // reflection reads cells 1 to `before` and n - 1 - `after` to n - 2, a
    // symmetric one cells 0 to `before` - 1 and n - `after` to n - 1, one
    // range where the two meet.
    std::map<int64_t, std::string> rows;
    std::vector<std::pair<std::string, int64_t>> parts;
    if (mode == Mode::wrap) {
      // Cell i mod n for i from -before: the last before % n cells, then
      // whole copies of the axis (the data among them), then the first
      // after % n cells.
      const int64_t head_rows = before % n, tail_rows = after % n;
      const int64_t copies = before / n + 1 + after / n;
      Dims from(shape.size(), 0), to = shape;
      if (head_rows) {
        from[static_cast<size_t>(a)] = n - head_rows;
        parts.emplace_back(build.slice(stem + "_wrap_head", source, from, to), head_rows);
        from[static_cast<size_t>(a)] = 0;
      }
      build.repeated(source, n, copies, a, shape, stem + "_wrap", parts);
      if (tail_rows) {
        to[static_cast<size_t>(a)] = tail_rows;
        parts.emplace_back(build.slice(stem + "_wrap_tail", source, from, to), tail_rows);
      }
    } else if (mode != Mode::edge) {
      const int64_t shift = mode == Mode::reflect ? 1 : 0;
      std::vector<std::pair<int64_t, int64_t>> ranges;  // [lo, hi]
      if (before) ranges.emplace_back(shift, before - 1 + shift);
      if (after) ranges.emplace_back(n - after - shift, n - 1 - shift);
      if (ranges.size() == 2 && ranges[1].first <= ranges[0].second + 1)
        ranges = {{std::min(ranges[0].first, ranges[1].first), std::max(ranges[0].second, ranges[1].second)}};
      for (const auto &[lo, hi] : ranges) build.rows_of(source, 0, lo, hi - lo + 1, a, shape, stem, rows);
      for (int64_t i = 0; i < before; ++i) parts.emplace_back(rows.at(before - 1 - i + shift), 1);
      parts.emplace_back(source, n);
      for (int64_t i = 0; i < after; ++i) parts.emplace_back(rows.at(n - 1 - shift - i), 1);
    } else {
      if (before) build.rows_of(source, 0, 0, 1, a, shape, stem, rows);
      if (after) build.rows_of(source, 0, n - 1, 1, a, shape, stem, rows);
      if (before) build.repeated(rows.at(0), 1, before, a, shape, rows.at(0), parts);
      parts.emplace_back(source, n);
      if (after) build.repeated(rows.at(n - 1), 1, after, a, shape, rows.at(n - 1), parts);
    }
    build.join(std::move(parts), joined, stem, a, shape);
    shape[a] = result[a];
    source = joined;
  }
  return true;
}

}  // namespace kestrava::pad_modes
