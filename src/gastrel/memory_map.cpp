// Activation memory planner: sizes every planned node in blocks, lays the
// nodes out as steps in the layer loop's topological order, works out which
// buffers are live at each step, places them with the two strategies of
// memory_map_plan.cpp, keeps the smaller plan, writes each planned node's
// `block` key (after the reserved area), prints statistics and optionally
// draws the memory-map image.
//
// Inside, a planned node is an integer id (its position in topological order
// among planned nodes); names appear only where Python objects come in or go
// out.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "exporter.hpp"
#include "kestrava/checked_int.hpp"
#include "kestrava/opgraph.hpp"
#include "kestrava/pyhelpers.hpp"
#include "memory_map_plan.hpp"

namespace kestrava {

namespace {

using memplan::kUnplaced;
using memplan::Placement;
using memplan::StepLists;

constexpr size_t kMaxImageLayers = 768;

// ---- small Python helpers ----

bool is_text(py::handle h) { return PyUnicode_Check(h.ptr()); }

bool text_equals(py::handle h, const char *text) {
  return PyUnicode_Check(h.ptr()) && PyUnicode_CompareWithASCIIString(h.ptr(), text) == 0;
}

// The value under `key`; KeyError naming the key when the record lacks it.
py::object get_key(const py::dict &rec, const char *key) {
  PyObject *v = PyDict_GetItemString(rec.ptr(), key);
  if (!v) raise_key_error(std::string_view(key));
  return py::reinterpret_borrow<py::object>(v);
}

// An integer from any integer-like object (int, bool, NumPy integers);
// TypeError for other kinds, OverflowError beyond 64 bits.
int64_t as_int64(py::handle h) {
  try {
    return int64_of(h);
  } catch (py::error_already_set &error) {
    rethrow_unless_own(error);
    if (!error.matches(PyExc_OverflowError)) throw;
  }
  raise_overflow_error("integer too large for the memory planner");
}

int64_t checked_mul(int64_t a, int64_t b, const std::string &what) {
  try {
    return SizeChecked::mul(a, b);
  } catch (const SizeOverflow &) {
    raise_overflow_error(what);
  }
}

int64_t checked_add(int64_t a, int64_t b, const std::string &what) {
  try {
    return SizeChecked::add(a, b);
  } catch (const SizeOverflow &) {
    raise_overflow_error(what);
  }
}

std::string text_of(py::handle h) { return py::str(h).cast<std::string>(); }

// Node names are text: any other value names no node.
bool graph_has(const OpGraph &g, py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  Py_ssize_t len = 0;
  const char *s = PyUnicode_AsUTF8AndSize(name.ptr(), &len);
  if (!s) {
    PyErr_Clear();  // (its answer: a text with a lone surrogate names no node)
    return false;
  }
  return g.has_node(std::string_view(s, static_cast<size_t>(len)));
}

// The record of the node `name`; KeyError naming it when it is no node.
py::dict node_record(const OpGraph &g, py::handle name) {
  if (!graph_has(g, name)) raise_key_error(py::reinterpret_borrow<py::object>(name));
  return g.record(py::str(name).cast<std::string>());
}

// Follows `input` keys from a reshape's record to the first node that is
// not a reshape. A chain longer than the graph has nodes can only be a loop
// of reshapes naming each other, which no walk would ever leave.
py::object reshape_source(const OpGraph &g, const py::dict &rec, const std::string &name) {
  py::object cur = get_key(rec, "input");
  size_t hops = 0;
  const size_t limit = g.number_of_nodes();
  while (true) {
    py::dict r = node_record(g, cur);
    if (!text_equals(get_key(r, "op"), "reshape")) return cur;
    if (++hops > limit)
      raise_value_error(format_message("Reshape chain of node %s does not end: its inputs form a loop", {name}));
    cur = get_key(r, "input");
  }
}

// Looks `name` up in a dict of names; null handle when absent.
PyObject *dict_lookup(const py::dict &d, py::handle name) {
  PyObject *v = PyDict_GetItemWithError(d.ptr(), name.ptr());
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// ---- strategies seen from Python: names in, names out ----

struct NamedLayers {
  py::list names;  // id -> name object
  py::dict ids;    // name object -> id
  std::vector<int64_t> sizes;
};

NamedLayers read_layer_blocks(const py::object &layer_blocks) {
  NamedLayers out;
  py::object items = layer_blocks.attr("items")();
  for (auto item : items) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    py::object key = kv[0];
    const int64_t size = as_int64(kv[1]);
    out.ids[key] = py::int_(out.sizes.size());
    out.names.append(key);
    out.sizes.push_back(size);
  }
  return out;
}

// Step lists as ids. A name that is no layer raises KeyError when
// `strict`, and is kept as -1 (ignored by the strategy) otherwise.
StepLists read_layer_steps(const py::object &layer_steps, const NamedLayers &layers, bool strict) {
  StepLists steps;
  for (auto step : layer_steps) {
    for (auto name : step) {
      PyObject *v = dict_lookup(layers.ids, name);
      if (!v) {
        if (strict) raise_key_error(py::reinterpret_borrow<py::object>(name));
        steps.push(-1);
      } else {
        steps.push(static_cast<int32_t>(PyLong_AsLong(v)));
      }
    }
    steps.close_step();
  }
  return steps;
}

py::dict placement_dict(const Placement &p, const py::list &names) {
  py::dict out;
  for (int32_t id : p.order) out[names[static_cast<size_t>(id)]] = py::int_(p.start[id]);
  return out;
}

// Greedy placement with its failures turned into ValueErrors naming the layer.
Placement run_greedy(const StepLists &steps, const std::vector<int64_t> &sizes, int64_t total_blocks,
                     const std::function<std::string(int32_t)> &name_of) {
  Placement p;
  int32_t failed = -1, twice = -1;
  switch (memplan::greedy_step(steps, sizes, total_blocks, p, failed, twice, &let_signals_in)) {
    case memplan::GreedyStatus::ok:
      break;
    case memplan::GreedyStatus::bad_size:
      raise_value_error(format_message("Layer %s has %d blocks; every placed layer needs at least 1 block",
                                       {name_of(failed), std::to_string(sizes[failed])}));
    case memplan::GreedyStatus::no_room: {
      std::string message = format_message("Layer %s does not fit in an arena of total_blocks = %d",
                                           {name_of(failed), std::to_string(total_blocks)});
      // In the driver's lists a layer without a block is named once per
      // step, unless a record names it twice: a key naming a reshape of it
      // is listed without a test for repeats, so a node with a key naming a
      // reshape of itself (or a node further on named both directly and
      // through a reshape) is new twice in one step. Each copy is placed and
      // the last start kept, so that step, or a later one, can lack room
      // though the graph has no cycle and the arena holds every layer once.
      const char *why = " twice before it has a block and each copy takes room (a record names it twice, "
                        "as by a key naming a reshape of it)";
      if (twice == failed)
        message += std::string("; a step names it") + why;
      else if (twice >= 0)
        message += format_message("; a step names layer %s", {name_of(twice)}) + why;
      raise_value_error(message);
    }
  }
  return p;
}

// ---- the driver's working data ----

struct Plan {
  std::vector<py::str> names;   // planned id -> node name
  std::vector<py::dict> recs;   // planned id -> live record
  std::vector<int64_t> sizes;   // planned id -> size in blocks
  int64_t total_blocks = 0;
  // Node name -> code: planned id (>= 0); for a reshape, -2 - id of its
  // planned source, or -1 when its source is not planned.
  py::dict index;
  bool pruned = false;  // live lists pruned (else cumulative)
  StepLists steps;      // the pruned lists written out, where needed

  int32_t code_of(py::handle name) const {
    if (!PyUnicode_Check(name.ptr())) return INT32_MIN;
    PyObject *v = dict_lookup(index, name);
    return v ? static_cast<int32_t>(PyLong_AsLong(v)) : INT32_MIN;
  }
  size_t count() const { return sizes.size(); }
};

constexpr int32_t kReshapeOfUnplanned = -1;
bool is_planned_code(int32_t c) { return c >= 0; }
bool is_reshape_code(int32_t c) { return c != INT32_MIN && c < 0; }
// The planned node a reshape stands for, or -1.
int32_t reshape_target(int32_t c) { return c <= -2 ? -2 - c : -1; }

// The planned nodes that stay live to the last step as graph outputs.
std::vector<int32_t> output_ids_of(const Plan &plan, const py::object &orig_outputs) {
  std::vector<int32_t> ids;
  for (auto name : orig_outputs) {
    const int32_t c = plan.code_of(name);
    if (is_planned_code(c)) {
      ids.push_back(c);
    } else if (is_reshape_code(c) && reshape_target(c) >= 0) {
      // An output that is a reshape stands for its source, whose buffer
      // holds the output's data, so that buffer must outlive every step.
      ids.push_back(reshape_target(c));
    }
  }
  return ids;
}

// The head of each pruned live list: the step's own node, then its inputs,
// key by key in the record's order. The rest of the list (buffers still
// needed later, outputs, saved layers) follows from the heads.
StepLists step_heads(const Plan &plan) {
  const size_t S = plan.count();
  std::vector<int32_t> mark(S, -1);
  StepLists heads;
  for (size_t kk = 0; kk < S; ++kk) {
    let_signals_in();
    const int32_t k = static_cast<int32_t>(kk);
    auto list = [&](int32_t id) {
      heads.push(id);
      mark[id] = k;
    };
    list(k);
    for (auto kv : plan.recs[kk]) {
      py::handle key = kv.first;
      py::handle value = kv.second;
      if (text_equals(key, "op")) continue;
      if (text_equals(key, "values") && (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))) {
        for (auto entry : value) {
          const int32_t c = plan.code_of(entry);
          if (is_planned_code(c)) {
            list(c);
          } else if (is_reshape_code(c) && reshape_target(c) >= 0) {
            list(reshape_target(c));
          }
        }
      }
      if (is_text(value)) {
        const int32_t c = plan.code_of(value);
        if (is_reshape_code(c)) {
          if (reshape_target(c) >= 0) list(reshape_target(c));
        } else if (is_planned_code(c) && mark[c] != k) {
          list(c);
        }
      }
    }
    heads.close_step();
  }
  return heads;
}

// The pruned live lists written out whole: each step lists its head, the
// buffers still needed at a later step (at the last step: the outputs),
// then the saved layers. Their total length can grow with the square of
// the node count; only strategies written in Python, the image and graphs
// whose buffers are not live over unbroken runs of steps need them.
StepLists pruned_steps(const StepLists &heads, const std::vector<int32_t> &output_ids,
                       const std::vector<int32_t> &saved_ids) {
  const size_t S = heads.count();
  std::vector<int32_t> mark(S, -1);
  std::vector<int32_t> rev_ids;
  std::vector<size_t> rev_off{0};
  for (size_t kk = S; kk-- > 0;) {
    let_signals_in();
    const int32_t k = static_cast<int32_t>(kk);
    const size_t prev_begin = rev_off.size() >= 2 ? rev_off[rev_off.size() - 2] : 0;
    const size_t prev_end = rev_ids.size();
    auto list = [&](int32_t id) {
      rev_ids.push_back(id);
      mark[id] = k;
    };
    for (const int32_t *p = heads.begin(kk); p != heads.end(kk); ++p) list(*p);
    if (kk + 1 < S) {
      for (size_t i = prev_begin; i < prev_end; ++i) {
        const int32_t id = rev_ids[i];
        if (id <= k && mark[id] != k) list(id);
      }
    } else {
      for (int32_t id : output_ids)
        if (mark[id] != k) list(id);
    }
    for (int32_t id : saved_ids)
      if (mark[id] != k) list(id);
    rev_off.push_back(rev_ids.size());
  }
  // Steps were built from the last to the first.
  StepLists steps;
  steps.ids.reserve(rev_ids.size());
  for (size_t j = S; j-- > 0;) {
    steps.ids.insert(steps.ids.end(), rev_ids.begin() + static_cast<std::ptrdiff_t>(rev_off[j]),
                     rev_ids.begin() + static_cast<std::ptrdiff_t>(rev_off[j + 1]));
    steps.close_step();
  }
  return steps;
}

// Liveness of the pruned lists without writing them out. A node is live
// from its own step to the last step naming it in a head (to the end for
// an output, at every step for a saved layer), and also at any earlier
// step whose head names it (a record value naming a node further on).
// When every node is live over one unbroken run and no node is new twice
// in one step, the runs, the heads and the saved layers say all the
// strategies need.
struct Liveness {
  bool runs = true;
  std::vector<int64_t> first, last;
  StepLists fresh;            // per step: the nodes first live there, in list order
  std::vector<int64_t> extra;  // per step: sizes of head names listed more than once
};

Liveness liveness(const Plan &plan, const StepLists &heads, const std::vector<int32_t> &output_ids,
                  const std::vector<int32_t> &saved_ids) {
  const size_t S = plan.count();
  Liveness lv;
  lv.first.resize(S);
  lv.last.resize(S);
  for (size_t i = 0; i < S; ++i) lv.first[i] = lv.last[i] = static_cast<int64_t>(i);
  std::vector<int64_t> earliest(S, INT64_MAX), earlier_steps(S, 0), mark(S, -1);
  lv.extra.assign(S, 0);
  for (size_t k = 0; k < S; ++k) {
    if ((k & 4095) == 4095) let_signals_in();
    const int64_t kk = static_cast<int64_t>(k);
    for (const int32_t *p = heads.begin(k); p != heads.end(k); ++p) {
      const int32_t id = *p;
      if (mark[id] == kk) {
        lv.extra[k] = checked_add(lv.extra[k], plan.sizes[id], "memory plan too large");
        continue;
      }
      mark[id] = kk;
      if (id <= kk) {
        lv.last[id] = std::max(lv.last[id], kk);
      } else {
        earliest[id] = std::min(earliest[id], kk);
        ++earlier_steps[id];
      }
    }
  }
  for (int32_t id : output_ids) lv.last[id] = static_cast<int64_t>(S) - 1;
  std::vector<char> saved(S, 0);
  for (int32_t id : saved_ids) {
    saved[id] = 1;
    lv.first[id] = 0;
    lv.last[id] = static_cast<int64_t>(S) - 1;
  }
  for (size_t i = 0; i < S; ++i) {
    if (saved[i] || earlier_steps[i] == 0) continue;
    if (earlier_steps[i] != static_cast<int64_t>(i) - earliest[i]) lv.runs = false;
    lv.first[i] = earliest[i];
  }
  if (!lv.runs) return lv;

  // New nodes of each step: head names whose run begins there, then at
  // step 0 the saved layers not in its head.
  std::fill(mark.begin(), mark.end(), -1);
  for (size_t k = 0; k < S; ++k) {
    const int64_t kk = static_cast<int64_t>(k);
    for (const int32_t *p = heads.begin(k); p != heads.end(k); ++p) {
      const int32_t id = *p;
      if (lv.first[id] != kk) continue;
      if (mark[id] == kk) lv.runs = false;  // new twice in one step
      mark[id] = kk;
      lv.fresh.push(id);
    }
    if (k == 0)
      for (int32_t id : saved_ids)
        if (mark[id] != 0) {
          mark[id] = 0;
          lv.fresh.push(id);
        }
    lv.fresh.close_step();
  }
  return lv;
}

// The cumulative lists (step k lists planned nodes 0 .. k), materialised
// only where someone needs to see them.
StepLists cumulative_steps(size_t S) {
  StepLists steps;
  for (size_t k = 0; k < S; ++k) {
    for (size_t i = 0; i <= k; ++i) steps.push(static_cast<int32_t>(i));
    steps.close_step();
  }
  return steps;
}

// The largest sum of live sizes at one step, from the runs: a sweep over
// the steps, plus the names a head lists more than once.
int64_t lower_bound_blocks(const Plan &plan, const Liveness &lv) {
  const size_t S = plan.count();
  std::vector<int64_t> delta(S + 1, 0);
  for (size_t i = 0; i < S; ++i) {
    delta[static_cast<size_t>(lv.first[i])] += plan.sizes[i];
    delta[static_cast<size_t>(lv.last[i]) + 1] -= plan.sizes[i];
  }
  int64_t best = 0, live = 0;  // live never exceeds total_blocks
  for (size_t k = 0; k < S; ++k) {
    live += delta[k];
    best = std::max(best, checked_add(live, lv.extra[k], "memory plan too large"));
  }
  return best;
}

int64_t lower_bound_blocks(const Plan &plan) {
  if (!plan.pruned) return plan.total_blocks;  // the last step lists every node
  int64_t best = 0;
  for (size_t k = 0; k < plan.steps.count(); ++k) {
    int64_t sum = 0;
    for (const int32_t *p = plan.steps.begin(k); p != plan.steps.end(k); ++p)
      sum = checked_add(sum, plan.sizes[*p], "memory plan too large");
    best = std::max(best, sum);
  }
  return best;
}

// Python forms of the strategies' inputs (for strategies overridden in Python).
struct PyInputs {
  py::list layer_steps;
  py::dict layer_blocks;
  py::int_ total_blocks;
};

PyInputs python_inputs(const Plan &plan) {
  PyInputs in;
  const StepLists cumulative = plan.pruned ? StepLists{} : cumulative_steps(plan.count());
  const StepLists &steps = plan.pruned ? plan.steps : cumulative;
  for (size_t k = 0; k < steps.count(); ++k) {
    let_signals_in();
    py::list step;
    for (const int32_t *p = steps.begin(k); p != steps.end(k); ++p) step.append(plan.names[*p]);
    in.layer_steps.append(step);
  }
  for (size_t i = 0; i < plan.count(); ++i) in.layer_blocks[plan.names[i]] = py::int_(plan.sizes[i]);
  in.total_blocks = py::int_(plan.total_blocks);
  return in;
}

// A map returned by a strategy written in Python, as ids. Names that are
// not planned nodes have no size: KeyError.
Placement placement_from_python(const py::object &result, const Plan &plan) {
  Placement p;
  p.start.assign(plan.count(), kUnplaced);
  py::object items = result.attr("items")();
  for (auto item : items) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    const int32_t c = plan.code_of(kv[0]);
    if (!is_planned_code(c)) raise_key_error(py::reinterpret_borrow<py::object>(kv[0]));
    const int64_t s = as_int64(kv[1]);
    if (p.start[c] == kUnplaced) p.order.push_back(c);
    p.start[c] = s;
  }
  return p;
}

std::string format_fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// ---- the memory-map image ----

void draw_memory_map(const py::object &save_map, const Plan &plan, const Placement &kept, int64_t block_count) {
  py::module_ figure_mod = py::module_::import("matplotlib.figure");
  py::module_ agg = py::module_::import("matplotlib.backends.backend_agg");
  print_line("Saving Map...");
  const size_t S = plan.count();
  if (S > kMaxImageLayers) {
    print_line("Too many layers to generate the memory map image");
    return;
  }
  const StepLists cumulative = plan.pruned ? StepLists{} : cumulative_steps(S);
  const StepLists &steps = plan.pruned ? plan.steps : cumulative;

  // The colours of a generator seeded with 3, of the image's own: the
  // program's global generator is left as it is.
  py::object random = py::module_::import("numpy").attr("random").attr("RandomState")(3);

  // One colour per planned node, in order of first appearance, each
  // different from every colour given before.
  std::vector<std::array<uint8_t, 3>> colour(S);
  std::vector<char> coloured(S, 0);
  std::set<std::array<uint8_t, 3>> used;
  py::object randint = random.attr("randint");
  for (size_t k = 0; k < steps.count(); ++k)
    for (const int32_t *p = steps.begin(k); p != steps.end(k); ++p) {
      if (coloured[*p]) continue;
      std::array<uint8_t, 3> c{};
      do {
        py::object draw = randint(20, 255, py::arg("size") = 3);
        for (size_t i = 0; i < 3; ++i) c[i] = static_cast<uint8_t>(as_int64(draw[py::int_(i)]));
      } while (used.count(c));
      used.insert(c);
      colour[*p] = c;
      coloured[*p] = 1;
    }

  // Row per step, column per block, then turned so that blocks run down.
  py::array_t<uint8_t> picture(std::vector<py::ssize_t>{static_cast<py::ssize_t>(S),
                                                        static_cast<py::ssize_t>(block_count), 3});
  std::fill(picture.mutable_data(), picture.mutable_data() + picture.size(), uint8_t{0});
  auto px = picture.mutable_unchecked<3>();
  for (size_t k = 0; k < steps.count(); ++k)
    for (const int32_t *p = steps.begin(k); p != steps.end(k); ++p) {
      const int32_t id = *p;
      if (kept.start[id] == kUnplaced) raise_key_error(plan.names[id]);
      const int64_t from = std::max<int64_t>(kept.start[id], 0);
      const int64_t to = std::min<int64_t>(kept.start[id] + plan.sizes[id], block_count);
      for (int64_t col = from; col < to; ++col)
        for (py::ssize_t ch = 0; ch < 3; ++ch) px(static_cast<py::ssize_t>(k), col, ch) = colour[id][ch];
    }
  py::object image = picture.attr("swapaxes")(0, 1);

  py::object fig = figure_mod.attr("Figure")(py::arg("figsize") = py::make_tuple(8, 8));
  agg.attr("FigureCanvasAgg")(fig);
  py::object ax = fig.attr("add_subplot")();
  ax.attr("set_xlabel")("Time Step");
  ax.attr("set_ylabel")("Kilobytes");

  py::module_ os_path = py::module_::import("os.path");
  py::object path = save_map;
  if (py::module_::import("kestrava_bxn.utils").attr("isdir")(save_map).cast<bool>())
    path = os_path.attr("join")(save_map, "mem_map.png");

  py::list extent;
  extent.append(0);
  extent.append(py::int_(S));
  extent.append(py::int_(block_count));
  extent.append(0);
  // A plan without buffers has nothing to show: the image is the empty,
  // labelled axes (the plotting library refuses an empty picture).
  if (S > 0) ax.attr("imshow")(image, py::arg("aspect") = "auto", py::arg("extent") = extent);
  fig.attr("savefig")(path);
  print_line("Saved");
}

}  // namespace

py::dict KestravaExporter::greedy_step_map(const py::object &layer_steps, const py::object &layer_blocks,
                                           const py::object &total_blocks) {
  NamedLayers layers = read_layer_blocks(layer_blocks);
  const StepLists steps = read_layer_steps(layer_steps, layers, /*strict=*/true);
  const int64_t total = as_int64(total_blocks);
  Placement p = run_greedy(steps, layers.sizes, total,
                           [&](int32_t id) { return text_of(layers.names[static_cast<size_t>(id)]); });
  return placement_dict(p, layers.names);
}

py::dict KestravaExporter::largest_first_map(const py::object &layer_steps, const py::object &layer_blocks,
                                             const py::object &total_blocks) {
  NamedLayers layers = read_layer_blocks(layer_blocks);
  const StepLists steps = read_layer_steps(layer_steps, layers, /*strict=*/false);
  const int64_t total = as_int64(total_blocks);
  return placement_dict(memplan::largest_first(steps, layers.sizes, total, &let_signals_in), layers.names);
}

int64_t KestravaExporter::memory_map(OpGraph &g, int64_t block_size, const py::object &opt_map,
                                     const py::object &save_map, const py::object &save_layers) {
  if (block_size <= 0) raise_value_error("block_size must be a positive number of bytes");
  const bool optimise = PyObject_IsTrue(opt_map.ptr()) == 1;
  if (PyErr_Occurred()) throw py::error_already_set();

  // 1. Saved layers: names of nodes, each reshape replaced by its source.
  py::list saved;
  for (auto name : save_layers) {
    if (!graph_has(g, name)) {
      print_line("WARNING: specified saved layer " + quoted_name(text_of(name)) + " is not in graph");
      continue;
    }
    saved.append(name);
  }
  for (size_t i = 0; i < py::len(saved); ++i) {
    py::object cur = saved[i];
    size_t hops = 0;
    while (graph_has(g, cur)) {
      py::dict rec = node_record(g, cur);
      if (!text_equals(get_key(rec, "op"), "reshape")) break;
      if (++hops > g.number_of_nodes())
        raise_value_error(format_message("Reshape chain of node %s does not end: its inputs form a loop",
                                         {text_of(saved[i])}));
      cur = get_key(rec, "input");
    }
    saved[i] = cur;
  }

  // 2. Forward pass in the layer loop's order: sizes of planned nodes.
  const std::vector<std::string> order = g.topological_sort();
  const size_t n_nodes = g.number_of_nodes();
  py::object int8 = py::module_::import("numpy").attr("dtype")("int8");
  py::object uint8 = py::module_::import("numpy").attr("dtype")("uint8");
  Plan plan;
  std::vector<std::pair<py::str, py::object>> reshapes;  // reshape -> source name
  for (const std::string &name : order) {
    let_signals_in();
    py::dict rec = g.record(name);
    if (!rec.contains("op"))
      raise_layer_key_error(py::str("op"), "node " + quoted_name(name) + " has no op, which the memory planner needs");
    py::object op = get_key(rec, "op");
    if (text_equals(op, "constant") || text_equals(op, "copy")) continue;
    py::str pyname(name);
    // Built only for a message: nothing of it on the way of a node that plans.
    auto where = [&] { return "node " + quoted_name(name) + " (op " + quoted_name(text_of(op)) + ")"; };
    if (text_equals(op, "reshape")) {
      if (!rec.contains("input"))
        raise_layer_key_error(py::str("input"), where() + " has no 'input', the node whose memory it shares");
      reshapes.emplace_back(pyname, reshape_source(g, rec, name));
      continue;
    }
    if (!rec.contains("output_shape"))
      raise_layer_key_error(py::str("output_shape"), where() + " has no 'output_shape', which the memory planner needs");
    py::object shape = get_key(rec, "output_shape");
    int64_t elements = 1;
    auto too_large = [&]() {
      return "Output shape of node " + cut_name(name) + " is too large to plan: " + where() + " has the output shape " +
             shown_value(shape, 120) + ", whose element count is beyond 64 bits";
    };
    try {
      if (!PyList_Check(shape.ptr()) && !PyTuple_Check(shape.ptr()))
        raise_type_error("a value of type '" + std::string(Py_TYPE(shape.ptr())->tp_name) + "' is no list of sizes");
      for (auto dim_h : shape) {
        const int64_t dim = as_int64(dim_h);
        if (dim == 0)
          raise_value_error("Output shape of node " + cut_name(name) + " has a zero-size dimension " +
                            py::str(shape).cast<std::string>() + "; a tensor in a bxn file cannot be empty");
        if (dim < 0)
          raise_value_error(format_message(
              "Found negative value for output shape in node %s. Check that you are using the correct default shape.",
              {name}));
        if (__builtin_mul_overflow(elements, dim, &elements)) raise_overflow_error(too_large());
      }
    } catch (py::error_already_set &e) {
      rethrow_unless_own(e);
      if ((e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError)) &&
          py::str(e.value()).cast<std::string>().rfind("Output shape of node", 0) != 0) {
        e.value().attr("args") = py::make_tuple(to_pystr(
            where() + ": its output shape " + shown_value(shape, 120) +
            " is no shape the memory planner can size: its sizes must be integers of at most 64 bits (" +
            py::str(e.value()).cast<std::string>() + ")"));
      }
      throw;
    }
    int64_t bytes_per_element = 4;
    if (PyObject *dt = PyDict_GetItemString(rec.ptr(), "datatype")) {
      for (const py::object &narrow : {int8, uint8}) {
        const int eq = PyObject_RichCompareBool(dt, narrow.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) bytes_per_element = 1;
      }
    }
    int64_t bytes = 0;
    if (__builtin_mul_overflow(elements, bytes_per_element, &bytes)) raise_overflow_error(too_large());
    const int64_t blocks = bytes / block_size + (bytes % block_size != 0 ? 1 : 0);
    plan.index[pyname] = py::int_(plan.count());
    plan.names.push_back(pyname);
    plan.recs.push_back(rec);
    plan.sizes.push_back(blocks);
    plan.total_blocks = checked_add(plan.total_blocks, blocks, "memory plan too large: the activations of the "
                                                               "model's layers need more than 2^63 blocks");
  }
  if (plan.count() > static_cast<size_t>(INT32_MAX)) raise_overflow_error("too many planned nodes");
  // Reshapes stand for their sources (known only now: a source need not
  // come before its reshape in the walk).
  for (auto &rs : reshapes) {
    let_signals_in();
    const int32_t c = plan.code_of(rs.second);
    plan.index[rs.first] = py::int_(is_planned_code(c) ? -2 - c : kReshapeOfUnplanned);
  }
  std::vector<int32_t> saved_ids;
  for (auto name : saved) {
    const int32_t c = plan.code_of(name);
    if (is_planned_code(c)) saved_ids.push_back(c);
  }

  // 3. Liveness pruning. The strategies work from each node's run of live
  // steps; the lists are written out only for strategies written in
  // Python, for the image, and when the runs do not describe them.
  py::object py_largest_fn = optimise ? own_override("largest_first_map") : py::object();
  py::object py_greedy_fn = own_override("greedy_step_map");
  const bool py_largest = static_cast<bool>(py_largest_fn), py_greedy = static_cast<bool>(py_greedy_fn);
  Liveness lv;
  if (optimise) {
    const StepLists heads = step_heads(plan);
    const std::vector<int32_t> output_ids = output_ids_of(plan, graph.attr("orig_outputs"));
    lv = liveness(plan, heads, output_ids, saved_ids);
    plan.pruned = true;
    const bool image = !save_map.is_none() && plan.count() <= kMaxImageLayers;
    if (!lv.runs || py_largest || py_greedy || image) plan.steps = pruned_steps(heads, output_ids, saved_ids);
  }
  const bool by_runs = optimise && lv.runs;

  // 4. Lower bound.
  const int64_t min_blocks = by_runs ? lower_bound_blocks(plan, lv) : lower_bound_blocks(plan);

  // 5. Placement, through the writer's own strategies unless the writer
  // object's methods of those names are others (a subclass's, say).
  PyInputs py_in;
  if (py_largest || py_greedy) py_in = python_inputs(plan);
  auto name_of = [&](int32_t id) { return plan.names[id].cast<std::string>(); };

  Placement largest;
  int64_t largest_extent = 0;
  if (optimise) {
    if (py_largest)
      largest = placement_from_python(py_largest_fn(py_in.layer_steps, py_in.layer_blocks, py_in.total_blocks), plan);
    else if (by_runs)
      largest = memplan::largest_first_runs(plan.sizes, plan.total_blocks, lv.first, lv.last, &let_signals_in);
    else
      largest = memplan::largest_first(plan.steps, plan.sizes, plan.total_blocks, &let_signals_in);
    largest_extent = memplan::extent(largest, plan.sizes);
  }
  Placement greedy;
  if (py_greedy) {
    greedy = placement_from_python(
        py_greedy_fn(py_in.layer_steps, py_in.layer_blocks, py_in.total_blocks), plan);
  } else if (by_runs) {
    greedy = memplan::greedy_runs(lv.fresh, plan.sizes, plan.total_blocks, lv.first, lv.last, &let_signals_in);
  } else if (plan.pruned) {
    greedy = run_greedy(plan.steps, plan.sizes, plan.total_blocks, name_of);
  } else {
    greedy = memplan::greedy_cumulative(plan.sizes);
  }
  const int64_t greedy_extent = memplan::extent(greedy, plan.sizes);

  // 6. Choice: largest-first only when it needs fewer blocks.
  const bool use_largest = optimise && largest_extent < greedy_extent;
  const Placement &kept = use_largest ? largest : greedy;
  const int64_t block_count = use_largest ? largest_extent : greedy_extent;

  // 7. Block keys, counted after the reserved area.
  const int64_t reserved_bytes = checked_mul(static_cast<int64_t>(n_nodes) + 1, 128, "graph too large to plan");
  const int64_t reserved = reserved_bytes / block_size + (reserved_bytes % block_size != 0 ? 1 : 0);
  // Block numbers and the block count are 32-bit numbers in a bxn file:
  // an arena of more blocks cannot be written. The layer that needs the
  // most memory is named, since it is what makes the model too large.
  constexpr int64_t kMaxBlocks = std::numeric_limits<uint32_t>::max();
  int64_t arena_end = reserved;
  int32_t largest_id = -1;
  for (int32_t id : kept.order) {
    arena_end = std::max(arena_end, checked_add(checked_add(kept.start[id], reserved, "memory plan too large"),
                                                plan.sizes[id], "memory plan too large"));
    if (largest_id < 0 || plan.sizes[id] > plan.sizes[largest_id]) largest_id = id;
  }
  if (arena_end > kMaxBlocks && largest_id >= 0) {
    const py::dict &rec = plan.recs[largest_id];
    raise_value_error("node " + quoted_name(name_of(largest_id)) + " (op " + quoted_name(text_of(get_key(rec, "op"))) +
                      ") has the output shape " + py::str(get_key(rec, "output_shape")).cast<std::string>() +
                      ", whose " + std::to_string(plan.sizes[largest_id]) + " blocks of " +
                      std::to_string(block_size) + " bytes take the model's activation memory to " +
                      std::to_string(arena_end) + " blocks, more than the " + std::to_string(kMaxBlocks) +
                      " blocks a bxn file can number");
  }
  for (int32_t id : kept.order) {
    let_signals_in();
    plan.recs[id]["block"] = py::int_(kept.start[id] + reserved);
  }

  // 8. Statistics.
  if (optimise) {
    print_line(use_largest ? "Used Largest First Planning" : "Used Greedy Planning");
    print_line("Max Blocks: " + std::to_string(plan.total_blocks));
    print_line("Min Blocks: " + std::to_string(min_blocks));
    print_line("Current Blocks: " + std::to_string(block_count));
    const double saved_pct = plan.total_blocks == 0 ? 0.0
                                                    : static_cast<double>(plan.total_blocks - block_count) /
                                                          static_cast<double>(plan.total_blocks) * 100.0;
    const double above_pct =
        min_blocks == 0 ? 0.0 : static_cast<double>(block_count) / static_cast<double>(min_blocks) * 100.0 - 100.0;
    print_line("Memory Saved: " + format_fixed2(saved_pct));
    print_line("Percent Above Min: " + format_fixed2(above_pct));
  }

  // 9. Image.
  if (!save_map.is_none()) draw_memory_map(save_map, plan, kept, block_count);

  return block_count;
}

}  // namespace kestrava
