// The graph-wide NCHW-to-NHWC rewrite, run once after the last operation:
// four-dimensional shapes and every layout-dependent parameter follow the
// new axis order, transposes that only change the layout go away, and
// convolution filters become HWIO.
#include <Python.h>

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "handler_steps.hpp"
#include "kestrava/filter_layout.hpp"
#include "kestrava/graph_outputs.hpp"
#include "kestrava/record_ops.hpp"
#include "window_steps.hpp"

namespace kestrava::dulmark {

using namespace steps;

namespace {

using Perm = std::array<int64_t, 4>;
constexpr Perm kToNhwc = {0, 2, 3, 1};  // NHWC position i holds NCHW axis kToNhwc[i]
constexpr Perm kIdentity = {0, 1, 2, 3};

// NCHW axis -> its NHWC position.
int64_t nhwc_position(int64_t axis) {
  switch (axis) {
    case 1: return 3;
    case 2: return 1;
    case 3: return 2;
    default: return axis;
  }
}

py::list nchw_to_nhwc(const py::object &l) { return NNEFImporter::convert_format(l, "nchw", "nhwc"); }

bool is_list_of(const py::handle &v, const Dims &want) {
  if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) return false;
  if (static_cast<size_t>(py::len(v)) != want.size()) return false;
  size_t i = 0;
  for (py::handle e : v) {
    if (!PyLong_Check(e.ptr()) || PyBool_Check(e.ptr()) || to_int(e) != want[i++]) return false;
  }
  return true;
}

size_t rank_of(const py::dict &r) {
  if (!r.contains("output_shape")) raise_key_error(std::string_view("output_shape"));
  return py::len(r["output_shape"]);
}

// Axis lists of a converted node name NHWC positions; reductions keep
// theirs sorted.
py::list remap_axes(const py::object &axes, bool sort) {
  Dims out;
  for (py::handle a : axes) out.push_back(nhwc_position(to_int(a)));
  if (sort) std::sort(out.begin(), out.end());
  return int_list(out);
}

// Every reference to `from` in a record (text values and entries of lists of
// names) now names `to`.
void replace_reference(py::dict record, const std::string &from, const std::string &to) {
  py::str from_s = to_pystr(from), to_s = to_pystr(to);
  for (auto kv : record) {
    if (py::str(kv.first).cast<std::string>() == "op") continue;
    py::handle v = kv.second;
    if (PyUnicode_Check(v.ptr())) {
      if (py::reinterpret_borrow<py::str>(v).equal(from_s)) record[kv.first] = to_s;
    } else if (PyList_Check(v.ptr())) {
      py::list l = py::reinterpret_borrow<py::list>(v);
      bool hit = false;
      for (py::handle e : l) hit = hit || (PyUnicode_Check(e.ptr()) && py::reinterpret_borrow<py::str>(e).equal(from_s));
      if (hit) {
        py::list copy;
        for (py::handle e : l)
          copy.append(PyUnicode_Check(e.ptr()) && py::reinterpret_borrow<py::str>(e).equal(from_s) ? to_s
                                                                                                  : py::reinterpret_borrow<py::object>(e));
        record[kv.first] = copy;
      }
    }
  }
}

// The ops whose size / stride lists (four entries) follow the layout.
const std::unordered_set<std::string> kSizeOps = {"avg_pool", "local_response_normalization", "max_pool",
                                                  "max_pool_with_index"};
const std::unordered_set<std::string> kStrideOps = {"avg_pool", "max_pool", "max_pool_with_index", "separable_conv"};
// Two-input ops whose operands broadcast: NNEF aligns an operand of fewer
// axes at the first axis, the written layers align it at the last.
const std::unordered_set<std::string> kBinaryOps = {"add", "mul", "sub", "div", "pow", "min", "max"};
// The keys under which an operation reads its parameters as one value per
// channel (the last axis of the data as written): the layers take them as
// vectors of that many values.
const std::unordered_map<std::string, std::vector<const char *>> kChannelKeys = {
    {"batch_normalization", {"mean", "variance", "offset", "scale"}},
    {"conv", {"bias"}},
    {"linear", {"bias"}},
    {"transpose_conv", {"bias"}},
    {"separable_conv", {"bias"}},
    {"separable_deconv", {"bias"}},
};
// Keys that name no data the operation computes on in the graph's layout:
// filters (rearranged by their own step) and the per-channel parameters.
const std::unordered_set<std::string> kNotDataKeys = {"filter", "plane_filter", "point_filter", "bias", "mean",
                                                      "variance", "offset", "scale", "epsilon"};
const std::unordered_set<std::string> kReductions = {"sum_reduce", "mean_reduce", "min_reduce", "max_reduce"};

// The broadcast operands of a node: x and y of a two-input op, the slopes of
// a prelu (whose x is never broadcast).
std::vector<const char *> broadcast_keys(const std::string &op) {
  if (op == "prelu") return {"scales"};
  if (kBinaryOps.count(op)) return {"x", "y"};
  return {};
}

// Whether `key` of a record names `node`.
bool names(const py::dict &r, const char *key, const std::string &node) {
  return r.contains(key) && PyUnicode_Check(py::object(r[key]).ptr()) && text_of(r[key]) == node;
}

class Rewrite {
 public:
  explicit Rewrite(NNEFImporter &imp) : imp_(imp), g_(imp.opgraph()) {
    outputs_ = GraphOutputs(imp.graph.attr("outputs"));
    for (py::handle i : imp.graph.attr("inputs")) inputs_.insert(text_of(i));
  }

  void run() {
    remove_identities();
    for (const std::string &name : g_.topological_sort()) {
      let_signals_in();
      if (!g_.has_node(name)) continue;
      py::dict r = g_.record(name);
      try {
        visit(name, r);
        if (g_.has_node(name)) channel_vectors(name, r);
      } catch (py::error_already_set &e) {
        // What fails here names the node (a lookup, a plug-in's record).
        rethrow_naming(e, "NNEF node " + quoted_name(name) + (r.contains("op") ? " (op " + text_of(r["op"]) + ")" : ""),
                       "cannot be laid out as NHWC");
      }
    }
    for (const auto &t : remove_) {
      let_signals_in();
      g_.remove_node(t);
    }
    std::unordered_set<std::string> removed(remove_.begin(), remove_.end());
    for (const auto &[from, to] : add_edges_)
      if (!removed.count(from) && !removed.count(to)) g_.add_edge(from, to);
    constants_to_nhwc();
    for (const auto &c : maybe_unread_) {
      let_signals_in();
      if (g_.has_node(c) && g_.out_degree(c) == 0 && !outputs_.fixed(c)) g_.remove_node(c);
    }
    mark_chosen_layouts();
  }

 private:
  void visit(const std::string &name, py::dict r) {
    std::string op = text_of(item(r, "op"));
    clean_names(r);
    read_marked_inputs(name, op, r);
    if (op == "transpose") return transpose(name, r);
    if (op == "external") {
      if (rank_of(r) == 4 && imp_.format_is_nchw()) {
        r["output_shape"] = nchw_to_nhwc(r["output_shape"]);
        converted_.insert(name);
      }
      return;
    }
    if (op == "constant") {
      // A constant of one value per channel ([1, n], [1, n, 1, 1] ...)
      // becomes [n] where every reader takes it so; any other reader sees
      // the rank it declares.
      if (outputs_.fixed(name) || !channel_vector_shape(r) || !read_per_channel_only(name)) return;
      Dims s = shape_of(r);
      if (s.size() == 1) return;
      py::list flat = int_list({s[1]});
      r["shape"] = flat;
      r["output_shape"] = copy_list(flat);
      r["np_tensor"] = item(r, "np_tensor").attr("reshape")(py::make_tuple(s[1]));
      flattened_.insert(name);
      return;
    }
    if (op == "conv" || op == "transpose_conv") {
      if (!imp_.nhwc_input_convs.count(name)) read_inputs_as_nhwc(name, r);
      own_filter(name, r);
      imp_.convert_conv(r, input_channels(r));
      converted_.insert(name);
      return;
    }
    if (op == "reshape") return reshape(name, r);
    if (rank_of(r) != 4) return align_operands(name, op, r);
    if (after_marked(name)) return;
    read_inputs_as_nhwc(name, r);
    convert_node(name, op, r);
  }

  // The graph inputs and outputs whose values the file holds in NHWC where
  // the model has them in NCHW: the four-dimensional ones converted to NHWC,
  // but for those left in the order their operation produced (after a
  // removed transpose) and the results of the model's own transpose to NHWC
  // (of data stored NHWC), which are the model's values as they stand. A
  // variable, a constant or a copy of one keeps the model's order.
  void mark_chosen_layouts() {
    const std::unordered_set<std::string> *const lists[] = {&inputs_, &outputs_.names()};
    for (const std::unordered_set<std::string> *names : lists)
      for (const std::string &name : *names) {
        if (!g_.has_node(name) || !converted_.count(name) || marked_.count(name) || own_order_.count(name)) continue;
        py::dict r = g_.record(name);
        if (r.contains("output_shape") && rank_of(r) == 4) r[records::kChosenLayout] = "nhwc";
      }
  }

  // A constant with data whose declared shape holds one value per channel:
  // [1, n] followed by extents of 1 only.
  static bool channel_vector_shape(const py::dict &r) {
    if (!r.contains("np_tensor") || !r.contains("shape") || !r.contains("output_shape")) return false;
    Dims s = shape_of(r);
    if (s.size() < 2 || s[0] != 1) return false;
    for (size_t i = 2; i < s.size(); ++i)
      if (s[i] != 1) return false;
    return true;
  }

  // Whether every reader of a constant takes it as one value per channel of
  // the data as written: as a per-channel parameter (a bias, a
  // normalisation's statistics), or as a broadcast operand of a result of
  // two or four dimensions, whose channels are its last axis (where [n]
  // broadcasts as NNEF's [1, n] does).
  bool read_per_channel_only(const std::string &name) {
    for (const auto &s : g_.successors(name)) {
      py::dict sr = g_.record(s);
      std::string op = sr.contains("op") ? text_of(sr["op"]) : std::string();
      const size_t rank = sr.contains("output_shape") ? rank_of(sr) : 0;
      // Under no other key than those.
      std::vector<const char *> accepted;
      auto channel = kChannelKeys.find(op);
      if (channel != kChannelKeys.end()) accepted = channel->second;
      if (rank == 4 || (rank == 2 && py::len(item(g_.record(name), "shape")) == 2))
        for (const char *k : broadcast_keys(op)) accepted.push_back(k);
      for (auto kv : sr) {
        const std::string key = py::str(kv.first).cast<std::string>();
        if (key == "op" || !names(sr, key.c_str(), name)) continue;
        if (std::none_of(accepted.begin(), accepted.end(), [&](const char *a) { return key == a; })) return false;
      }
      if (accepted.empty()) return false;
    }
    return true;
  }

  // The per-channel parameters of a layer are vectors of as many values as
  // the data as written has channels (its last axis): a parameter of
  // another shape holding that many values ([1, n], [1, n, 1, 1], an
  // operation's result ...) is read through a [n] view of it. The handlers
  // have refused parameters that vary along any other axis.
  void channel_vectors(const std::string &name, py::dict r) {
    if (!r.contains("op") || !r.contains("output_shape")) return;
    auto keys = kChannelKeys.find(text_of(r["op"]));
    if (keys == kChannelKeys.end()) return;
    Dims out = shape_of(r);
    if (out.empty()) return;
    const int64_t channels = out.back();
    for (const char *key : keys->second) {
      if (!r.contains(key) || !PyUnicode_Check(py::object(r[key]).ptr())) continue;
      const std::string p = text_of(r[key]);
      if (!g_.has_node(p)) continue;
      py::dict pr = g_.record(p);
      if (!pr.contains("output_shape")) continue;
      Dims s = shape_of(pr);
      if (s == Dims{channels} || product(s) != channels) continue;
      redirect(name, r, p, view_of(p, pr, {channels}));
    }
  }

  // Broadcast operands of a result that stays in NNEF order (any rank but
  // four): NNEF lines an operand of fewer axes up at the first axis, the
  // layer at the last, so the operand is read with trailing extents of 1.
  //
  // A four-dimensional operand stored NHWC is read in NNEF order first.
  void align_operands(const std::string &name, const std::string &op, py::dict r) {
    const size_t rank = rank_of(r);
    for (const char *key : broadcast_keys(op)) {
      if (!r.contains(key) || !PyUnicode_Check(py::object(r[key]).ptr())) continue;
      const std::string p = text_of(r[key]);
      if (!g_.has_node(p) || flattened_.count(p)) continue;
      py::dict pr = g_.record(p);
      if (!pr.contains("output_shape")) continue;
      Dims s = shape_of(pr);
      std::string source = p;
      if (s.size() == 4 && converted_.count(p) && !marked_.count(p) && !reads_as_marked(name, p)) {
        source = nnef_order_of(p, s);
        s = shape_of(g_.record(source));
      }
      if (s.size() >= rank || product(s) == 1) {
        if (source != p) redirect(name, r, p, source);
        continue;
      }
      Dims target = s;
      target.resize(rank, 1);
      redirect(name, r, p, view_of(source, g_.record(source), target));
    }
  }

  // Whether `consumer` reads `p` in place of a removed transpose (a marked
  // node whose data are p's as stored, in the transpose's NNEF order).
  bool reads_as_marked(const std::string &consumer, const std::string &p) {
    for (const auto &q : g_.predecessors(consumer)) {
      if (!marked_.count(q)) continue;
      auto b = bypassed_.find(q);
      if (q == p || (b != bypassed_.end() && b->second == p)) return true;
    }
    return false;
  }

  // Node `p`, four-dimensional and stored NHWC, in NNEF order: a transpose
  // back (a reshape where that moves no element), made once per node.
  std::string nnef_order_of(const std::string &p, const Dims &stored) {
    auto done = nnef_views_.find(p);
    if (done != nnef_views_.end()) return done->second;
    Dims nnef = {stored[0], stored[3], stored[1], stored[2]};
    std::string out = g_.fresh_name(p + "_nchw");
    if (moves_elements(nnef))
      add_transpose(out, p, {0, 3, 1, 2}, nnef);
    else
      add_reshape(imp_, out, p, nnef);
    nnef_views_.emplace(p, out);
    return out;
  }

  // The data of node `p` under another shape of the same elements in the
  // same order: a constant of its own (the data reshaped), or a reshape
  // node; made once per shape.
  std::string view_of(const std::string &p, py::dict pr, const Dims &shape) {
    const std::string key = p + '\n' + shape_text(int_list(shape));
    auto done = views_.find(key);
    if (done != views_.end()) return done->second;
    std::string out = g_.fresh_name(p + "_" + std::to_string(shape.size()) + "d");
    if (text_of(item(pr, "op")) == "constant" && pr.contains("np_tensor")) {
      py::dict attrs;
      attrs["op"] = "constant";
      attrs["shape"] = int_list(shape);
      attrs["output_shape"] = int_list(shape);
      py::object data = np().attr("ascontiguousarray")(item(pr, "np_tensor"));
      attrs["np_tensor"] = data.attr("reshape")(py::tuple(int_list(shape)));
      attrs["np_dtype"] = pr.contains("np_dtype") ? py::object(pr["np_dtype"]) : attrs["np_tensor"].attr("dtype");
      g_.add_node(out, attrs);
      maybe_unread_.insert(p);
    } else {
      add_reshape(imp_, out, p, shape);
    }
    views_.emplace(key, out);
    return out;
  }

  // Consumer `name` reads `to` wherever it read `from`.
  void redirect(const std::string &name, py::dict r, const std::string &from, const std::string &to) {
    replace_reference(r, from, to);
    if (g_.has_edge(from, name)) g_.remove_edge(from, name);
    g_.add_edge(to, name);
  }

  // A graph input left in its declared order (the model is not NCHW) holds
  // its data as NNEF lays it out, which the operations read as NCHW. A node
  // converted to NHWC reads it through a transpose to NHWC, made once per
  // input; without it, the node would take the declared order for NHWC.
  //
  // A four-dimensional constant holds its data in NNEF order too: a node
  // converted to NHWC that reads it as data is noted, and the constant is
  // converted once the walk is over (constants_to_nhwc).
  void read_inputs_as_nhwc(const std::string &name, py::dict r) {
    for (const auto &p : g_.predecessors(name)) {
      py::dict pr = g_.record(p);
      if (converted_.count(p)) continue;
      const std::string p_op = text_of(item(pr, "op"));
      if (p_op == "constant" && pr.contains("np_tensor") && rank_of(pr) == 4 && read_as_data(r, p)) {
        auto [pending, first] = nhwc_constants_.try_emplace(p);
        if (first) pending->second = {item(pr, "np_tensor"), shape_of(pr), {}};
        pending->second.readers.insert(name);
        continue;
      }
      if (p_op != "external" || rank_of(pr) != 4) continue;
      auto done = lifted_.find(p);
      std::string view;
      if (done != lifted_.end()) {
        view = done->second;
      } else {
        Dims nnef = shape_of(pr);
        Dims target = {nnef[0], nnef[2], nnef[3], nnef[1]};
        view = g_.fresh_name(p + "_nhwc");
        if (moves_elements(nnef))
          add_transpose(view, p, {0, 2, 3, 1}, target);
        else
          add_reshape(imp_, view, p, target);
        converted_.insert(view);
        lifted_.emplace(p, view);
      }
      replace_reference(r, p, view);
      g_.remove_edge(p, name);
      g_.add_edge(view, name);
    }
  }

  // The channels of a convolution's input: the last axis of data stored
  // NHWC, axis 1 of a constant still in NNEF order (converted once the walk
  // is over, constants_to_nhwc).
  int64_t input_channels(const py::dict &conv) {
    const std::string input = text_of(item(conv, "input"));
    const Dims s = shape_of(g_.record(input));
    if (s.size() != 4) raise_index_error("list index out of range");
    return nhwc_constants_.count(input) && !converted_.count(input) ? s[1] : s[3];
  }

  // Whether a record names `node` under a key of data the operation computes
  // on (not a filter or a per-channel parameter).
  static bool read_as_data(const py::dict &r, const std::string &node) {
    py::str target = to_pystr(node);
    for (auto kv : r) {
      const std::string key = py::str(kv.first).cast<std::string>();
      if (key == "op" || kNotDataKeys.count(key)) continue;
      py::handle v = kv.second;
      if (PyUnicode_Check(v.ptr()) && py::reinterpret_borrow<py::str>(v).equal(target)) return true;
      if (PyList_Check(v.ptr()))
        for (py::handle e : v)
          if (PyUnicode_Check(e.ptr()) && py::reinterpret_borrow<py::str>(e).equal(target)) return true;
    }
    return false;
  }

  // The four-dimensional constants that converted nodes read: a constant
  // that only they read is converted in place; one that is also read in
  // NNEF order (a reshape, a transpose, a node left in NNEF order) stays,
  // and the converted nodes read an NHWC copy of it.
  //
  // The data are those the constant held when a converted node first read
  // it: a step that rearranges a constant in place for another reader (a
  // convolution's filter) leaves the copy as it was.
  void constants_to_nhwc() {
    for (const auto &[c, pending] : nhwc_constants_) {
      if (!g_.has_node(c)) continue;
      const auto &readers = pending.readers;
      py::dict cr = g_.record(c);
      const Dims &nnef = pending.shape;
      Dims target = {nnef[0], nnef[2], nnef[3], nnef[1]};
      py::object nnef_data = pending.data.attr("reshape")(py::tuple(int_list(nnef)));
      py::object data = np().attr("ascontiguousarray")(nnef_data.attr("transpose")(py::make_tuple(0, 2, 3, 1)));
      bool only_converted = !outputs_.fixed(c) && item(cr, "np_tensor").is(pending.data);
      for (const auto &s : g_.successors(c)) only_converted = only_converted && readers.count(s);
      if (only_converted) {
        cr["output_shape"] = int_list(target);
        cr["np_tensor"] = data;
        continue;
      }
      const std::string copy = g_.fresh_name(c + "_nhwc");
      py::dict attrs;
      attrs["op"] = "constant";
      attrs["shape"] = int_list(target);
      attrs["output_shape"] = int_list(target);
      attrs["np_tensor"] = data;
      attrs["np_dtype"] = cr.contains("np_dtype") ? py::object(cr["np_dtype"]) : data.attr("dtype");
      g_.add_node(copy, attrs);
      for (const auto &reader : readers)
        if (g_.has_node(reader) && g_.has_edge(c, reader)) redirect(reader, g_.record(reader), c, copy);
    }
  }

  // Identities (NNEF's copy) go before the walk: their readers read the
  // source, and an identity that is a graph output gives the source its
  // name. One that copies a graph input or output to an output stays, as
  // the layer that holds the second name.
  void remove_identities() {
    for (const std::string &name : g_.topological_sort()) {
      let_signals_in();
      py::dict r = g_.record(name);
      if (!r.contains("identity")) continue;
      const std::string source = text_of(item(r, "input"));
      const bool output = outputs_.fixed(name);
      if (output && (outputs_.fixed(source) || inputs_.count(source))) {
        PyDict_DelItemString(r.ptr(), "identity");
        continue;
      }
      for (const auto &s : g_.successors(name)) {
        replace_reference(g_.record(s), name, source);
        g_.add_edge(source, s);
      }
      g_.remove_node(name);
      if (!output) continue;
      g_.relabel({{source, name}});
      for (const auto &s : g_.successors(name)) replace_reference(g_.record(s), source, name);
      if (imp_.nhwc_input_convs.erase(source)) imp_.nhwc_input_convs.insert(name);
    }
  }

  // Operations that compute the same whatever the axis order of their 4-D
  // operands, given axis parameters in that order: they can work on data
  // left in NNEF order after a removed transpose.
  bool layout_free(const std::string &op, const std::string &name) {
    static const std::unordered_set<std::string> kFree = {
        "abs", "add_n", "concat", "elu", "exp", "leaky_relu", "log", "neg", "pad", "relu", "relu6", "rsqrt",
        "sigmoid", "slice", "softmax", "softsign", "sqr", "sqrt", "tanh"};
    if (kFree.count(op) || kReductions.count(op)) return true;
    if (!kBinaryOps.count(op)) return false;
    // NNEF aligns an operand of fewer axes at the first axis, the layer at
    // the last: only operands of one element broadcast the same either way.
    for (const auto &p : g_.predecessors(name)) {
      py::dict pr = g_.record(p);
      if (!pr.contains("output_shape")) return false;
      Dims s = shape_of(pr);
      if (s.size() != 4 && product(s) != 1) return false;
    }
    return true;
  }

  // A node that reads marked nodes (data in NNEF order after a removed
  // transpose) either works on that order too, and is marked itself (see
  // after_marked), or reads each of them through a transpose to NHWC and is
  // converted like any other: convolutions and pooling windows take the
  // last axis as channels, and a node that also reads NHWC data cannot take
  // both orders at once.
  void read_marked_inputs(const std::string &name, const std::string &op, py::dict r) {
    std::vector<std::string> marked;
    bool reads_nhwc = false;
    for (const auto &p : g_.predecessors(name)) {
      if (marked_.count(p)) {
        marked.push_back(p);
      } else if (converted_.count(p) && rank_of(g_.record(p)) == 4) {
        reads_nhwc = true;
      }
    }
    if (marked.empty()) return;
    const bool keep = op == "transpose" || op == "reshape" || (!reads_nhwc && layout_free(op, name));
    for (const auto &p : marked) {
      auto b = bypassed_.find(p);
      const std::string source = b != bypassed_.end() ? b->second : p;
      if (keep) {
        // The removed transpose's data are its input's, as stored.
        if (b != bypassed_.end()) {
          replace_reference(r, p, source);
          add_edges_.emplace_back(source, name);
        }
        continue;
      }
      auto done = nhwc_views_.find(p);
      std::string view;
      if (done != nhwc_views_.end()) {
        view = done->second;
      } else {
        Dims nnef = shape_of(g_.record(p));
        view = add_transpose(g_.fresh_name(source + "_nhwc"), source, {0, 2, 3, 1}, {nnef[0], nnef[2], nnef[3], nnef[1]});
        converted_.insert(view);
        nhwc_views_.emplace(p, view);
      }
      replace_reference(r, p, view);
      g_.remove_edge(p, name);
      g_.add_edge(view, name);
    }
  }

  // Whether a node reads a marked one (a removed layout transpose or a node
  // after it). Edges still run from the removed transposes during the walk.
  bool reads_marked(const std::string &name) {
    for (const auto &p : g_.predecessors(name))
      if (marked_.count(p)) return true;
    return false;
  }

  // A node after a marked one keeps its order and is marked itself.
  bool after_marked(const std::string &name) {
    if (!reads_marked(name)) return false;
    marked_.insert(name);
    return true;
  }

  // A reshape reads and writes its elements in NNEF order. Where its input
  // is stored NHWC, a transpose back to NCHW comes first; where its result is
  // to be stored NHWC, the reshape produces the NNEF shape and a transpose
  // to NHWC takes over its name. Transposes that move no element are left
  // out.
  void reshape(const std::string &name, py::dict r) {
    bool out4 = rank_of(r) == 4;
    if (out4 && after_marked(name)) return;
    std::string input = text_of(item(r, "input"));
    bool in_nhwc = converted_.count(input) > 0 && g_.has_node(input) && !reads_marked(name);
    Dims out_nnef = shape_of(r);
    Dims in_nnef;
    if (in_nhwc) {
      Dims s = shape_of(g_.record(input));
      in_nnef = {s[0], s[3], s[1], s[2]};
    }
    if (in_nhwc && !(out4 && in_nnef == out_nnef) && moves_elements(in_nnef)) {
      std::string t = add_transpose(g_.fresh_name(name + "_nchw"), input, {0, 3, 1, 2}, in_nnef);
      r["input"] = to_pystr(t);
      if (g_.has_edge(input, name)) g_.remove_edge(input, name);
      g_.add_edge(t, name);
    }
    if (!out4) return;
    converted_.insert(name);
    if ((in_nhwc && in_nnef == out_nnef) || !moves_elements(out_nnef)) {
      r["output_shape"] = nchw_to_nhwc(r["output_shape"]);
      r["shape"] = copy_list(r["output_shape"]);
      return;
    }
    std::string p = add_reshape(imp_, g_.fresh_name(name + "_nnef"), text_of(r["input"]), out_nnef);
    for (const auto &pred : g_.predecessors(name)) g_.remove_edge(pred, name);
    g_.add_edge(p, name);
    r.clear();
    r["op"] = "transpose";
    r["input"] = to_pystr(p);
    r["axes"] = int_list({0, 2, 3, 1});
    r["output_shape"] = nchw_to_nhwc(int_list(out_nnef));
  }

  // A transpose node reading `input`, with its edge; returns its name.
  std::string add_transpose(const std::string &name, const std::string &input, const Dims &axes, const Dims &shape) {
    py::dict attrs;
    attrs["op"] = "transpose";
    attrs["input"] = to_pystr(input);
    attrs["axes"] = int_list(axes);
    attrs["output_shape"] = int_list(shape);
    g_.add_node(name, attrs);
    g_.add_edge(input, name);
    return name;
  }

  // Whether NCHW -> NHWC moves any element of a tensor of this NCHW shape.
  static bool moves_elements(const Dims &nchw) { return nchw[1] != 1 && !(nchw[2] == 1 && nchw[3] == 1); }

  // A convolution lays its filter out anew in place (convert_conv), in one
  // of two layouts: plain, or keeping NNEF's axis order (a grouped or a
  // transposed convolution). A filter constant that is also a graph output,
  // or that another operation reads, keeps its NNEF data for those, and the
  // convolutions reading it share a copy of their own per layout.
  // Convolutions of both layouts reading one filter: those of the layout
  // met first read it, the others a copy. (The handlers give every
  // convolution its group count; groups 0, from a plug-in's node, counts as
  // grouped here: over one channel it is plain, and reads a copy of its own
  // for nothing.)
  static bool is_convolution(const py::dict &r) {
    return r.contains("op") && (item(r, "op").equal(py::str("conv")) || item(r, "op").equal(py::str("transpose_conv")));
  }
  static bool keeps_order(const py::dict &r) {
    return item(r, "op").equal(py::str("transpose_conv")) || !py::object(item(r, "groups")).equal(py::int_(1));
  }
  void own_filter(const std::string &name, py::dict r) {
    const std::string f = text_of(item(r, "filter"));
    if (!g_.has_node(f)) return;
    const bool kept = keeps_order(r);
    const std::string key = f + (kept ? "\n1" : "\n0");
    auto made = filter_copies_.find(key);
    if (made != filter_copies_.end()) return read_filter_from(name, r, f, made->second);
    py::dict fr = g_.record(f);
    if (text_of(item(fr, "op")) != "constant" || !fr.contains("np_tensor")) return;
    bool shared = outputs_.fixed(f), mixed = false;
    for (const auto &s : g_.successors(f)) {
      py::dict sr = g_.record(s);
      const bool conv = is_convolution(sr);
      shared = shared || !conv || text_of(item(sr, "filter")) != f || text_of(item(sr, "input")) == f;
      mixed = mixed || (conv && sr.contains("groups") && keeps_order(sr) != kept);
    }
    if (!shared) {
      // The copy for the other layout is made now, while the filter holds
      // its NNEF data: this convolution lays it out anew.
      if (mixed) filter_copies_.emplace(f + (kept ? "\n0" : "\n1"), copy_of(f, fr, !kept));
      return;
    }
    read_filter_from(name, r, f, filter_copies_.emplace(key, copy_of(f, fr, kept)).first->second);
  }
  std::string copy_of(const std::string &f, const py::dict &fr, bool kept) {
    const std::string copy = g_.fresh_name(f + (kept ? "_grouped" : "_filter"));
    window::copy_constant(imp_, fr, copy);
    return copy;
  }
  void read_filter_from(const std::string &name, py::dict r, const std::string &f, const std::string &copy) {
    r["filter"] = to_pystr(copy);
    if (text_of(item(r, "input")) != f && g_.has_edge(f, name)) g_.remove_edge(f, name);
    g_.add_edge(copy, name);
  }
  std::unordered_map<std::string, std::string> filter_copies_;  // filter and layout -> the copy read

  // Record r made the identity of `source` (a reshape to its own shape).
  void become_identity(py::dict r, const std::string &source) {
    py::list shape = copy_list(item(g_.record(source), "output_shape"));
    r.clear();
    r["op"] = "reshape";
    r["input"] = to_pystr(source);
    r["shape"] = shape;
    r["output_shape"] = copy_list(shape);
  }

  // Text values other than the op name and the names of nodes get "_" for
  // every "/".
  void clean_names(py::dict r) {
    for (auto kv : r) {
      if (!PyUnicode_Check(kv.second.ptr())) continue;
      std::string key = py::str(kv.first).cast<std::string>();
      if (key == "op") continue;
      std::string v = py::str(kv.second).cast<std::string>();
      if (v.find('/') == std::string::npos || g_.has_node(v)) continue;
      std::replace(v.begin(), v.end(), '/', '_');
      r[kv.first] = to_pystr(v);
    }
  }

  void convert_node(const std::string &name, const std::string &op, py::dict r) {
    r["output_shape"] = nchw_to_nhwc(r["output_shape"]);
    converted_.insert(name);
    if (op == "concat" && r.contains("axis")) r["axis"] = py::int_(nhwc_position(to_int(r["axis"])));
    if (r.contains("shape")) r["shape"] = copy_list(r["output_shape"]);
    if (kSizeOps.count(op) && py::len(item(r, "size")) == 4) r["size"] = nchw_to_nhwc(r["size"]);
    if (kStrideOps.count(op) && py::len(item(r, "stride")) == 4) r["stride"] = nchw_to_nhwc(r["stride"]);
    if (op == "slice") convert_slice(r);
    if ((op == "softmax" || kReductions.count(op)) && r.contains("axes"))
      r["axes"] = remap_axes(r["axes"], kReductions.count(op) > 0);
    if (op == "pad") {
      for (const char *key : {"head", "tail"})
        if (r.contains(key) && py::len(r[key]) == 4) r[key] = nchw_to_nhwc(r[key]);
    }
    for (const char *key : broadcast_keys(op))
      if (r.contains(key) && PyUnicode_Check(r[key].ptr())) convert_operand(name, r, key);
  }

  // A broadcast operand of a node now NHWC: a four-dimensional one is NHWC
  // data already (converted, or a constant noted by read_inputs_as_nhwc);
  // an operand of fewer axes, which NNEF aligns at the first axis, is given
  // the NHWC shape that the writer's trailing alignment needs.
  void convert_operand(const std::string &consumer, py::dict c, const char *key) {
    std::string name = text_of(c[key]);
    py::dict o = g_.record(name);
    if (!o.contains("output_shape")) return;
    bool constant = o.contains("op") && text_of(o["op"]) == "constant";
    Dims s = shape_of(o);
    if (s.empty() || s.size() >= 4 || flattened_.count(name)) return;
    Dims nnef4 = s;
    nnef4.resize(4, 1);
    Dims target = {nnef4[0], nnef4[2], nnef4[3], nnef4[1]};
    Dims as_is(4 - s.size(), 1);
    as_is.insert(as_is.end(), s.begin(), s.end());
    if (as_is == target) return;
    std::string lifted = lift(name, o, constant, nnef4, target);
    c[key] = to_pystr(lifted);
    bool still_read = false;
    for (const char *k : {"x", "y", "scales"}) still_read = still_read || names(c, k, name);
    if (!still_read && g_.has_edge(name, consumer)) g_.remove_edge(name, consumer);
    g_.add_edge(lifted, consumer);
  }

  // The NHWC form of an operand with fewer axes, made once per operand.
  std::string lift(const std::string &name, py::dict o, bool constant, const Dims &nnef4, const Dims &target) {
    auto done = lifted_.find(name);
    if (done != lifted_.end()) return done->second;
    std::string out = g_.fresh_name(name + "_nhwc");
    py::dict attrs;
    if (constant && o.contains("np_tensor")) {
      py::object data = item(o, "np_tensor").attr("reshape")(py::tuple(int_list(nnef4)));
      attrs["op"] = "constant";
      attrs["shape"] = int_list(target);
      attrs["output_shape"] = int_list(target);
      attrs["np_tensor"] = np().attr("ascontiguousarray")(data.attr("transpose")(py::make_tuple(0, 2, 3, 1)));
      attrs["np_dtype"] = attrs["np_tensor"].attr("dtype");
      g_.add_node(out, attrs);
      maybe_unread_.insert(name);
    } else if (!moves_elements(nnef4)) {
      add_reshape(imp_, out, name, target);
    } else {
      add_transpose(out, add_reshape(imp_, g_.fresh_name(name + "_4d"), name, nnef4), {0, 2, 3, 1}, target);
    }
    lifted_.emplace(name, out);
    return out;
  }

  // Each (axis, begin, end) triple moves to the axis's NHWC position; the
  // triples are kept in axis order.
  void convert_slice(py::dict r) {
    py::object axes = item(r, "axes"), begin = item(r, "begin"), end = item(r, "end");
    size_t n = py::len(axes);
    if (static_cast<size_t>(py::len(begin)) < n || static_cast<size_t>(py::len(end)) < n) return;
    bool strided = r.contains("strides") && static_cast<size_t>(py::len(r["strides"])) >= n;
    py::object strides = strided ? py::object(r["strides"]) : py::object(py::list());
    struct Entry {
      int64_t axis;
      py::object b, e, s;
    };
    std::vector<Entry> t;
    for (size_t i = 0; i < n; ++i) {
      py::int_ k(i);
      t.push_back({nhwc_position(to_int(axes[k])), begin[k], end[k], strided ? py::object(strides[k]) : py::none()});
    }
    std::stable_sort(t.begin(), t.end(), [](const Entry &a, const Entry &b) { return a.axis < b.axis; });
    py::list na, nb, ne, ns;
    for (auto &x : t) {
      na.append(py::int_(x.axis));
      nb.append(x.b);
      ne.append(x.e);
      ns.append(x.s);
    }
    r["axes"] = na;
    r["begin"] = nb;
    r["end"] = ne;
    if (strided) r["strides"] = ns;
  }

  void transpose(const std::string &name, py::dict r) {
    py::object axes = item(r, "axes");
    if (rank_of(r) != 4 || !PyList_Check(axes.ptr())) return;
    std::string input = text_of(item(r, "input"));
    bool input_nhwc = converted_.count(input) > 0 && !reads_marked(name);
    if (input_nhwc && is_list_of(axes, {0, 2, 3, 1})) {
      // Already NHWC: the transpose goes, and the nodes after it keep the
      // order they have.
      if (outputs_.fixed(name) && g_.out_degree(name) == 0) {
        take_over_name(input, name, r);
        own_order_.insert(name);
        return;
      }
      if (outputs_.fixed(name)) {
        // An output that operations also read: the identity under its name,
        // whose data are in NNEF order for them, as a removed transpose's.
        become_identity(r, input);
        marked_.insert(name);
        return;
      }
      // Its readers are told apart when they are visited (read_marked_inputs).
      marked_.insert(name);
      remove_.push_back(name);
      bypassed_.emplace(name, input);
      return;
    }
    // Any other permutation, in terms of the data as stored: from the
    // stored input back to NNEF order, the operation's permutation, then to
    // NHWC.
    Dims perm = to_dims(axes);
    if (perm.size() != 4) return;
    for (int64_t p : perm)
      if (p < 0 || p > 3) return;
    Perm stored{};
    for (size_t i = 0; i < 4; ++i) {
      int64_t nnef_axis = perm[kToNhwc[i]];
      stored[i] = input_nhwc ? nhwc_position(nnef_axis) : nnef_axis;
    }
    converted_.insert(name);
    if (stored == kIdentity) {
      r["output_shape"] = nchw_to_nhwc(r["output_shape"]);
      // Data left in NNEF order (a graph input of an NHWC model, a
      // constant) that are the transpose's result as stored: a reader that
      // tells the order of its data by its input's name (a reshape, a
      // transpose, an output taking the name) or that also reads the input
      // itself would take them for NNEF data under the input's name. For
      // those the transpose becomes the identity.
      if (!converted_.count(input) && !bypass_keeps_order(name, input)) {
        py::list shape = copy_list(r["output_shape"]);
        r.clear();
        r["op"] = "reshape";
        r["input"] = to_pystr(input);
        r["shape"] = shape;
        r["output_shape"] = copy_list(shape);
        return;
      }
      if (outputs_.fixed(name)) {
        take_over_name(input, name, r);
        return;
      }
      bypass(name, input);
      return;
    }
    r["axes"] = int_list(Dims(stored.begin(), stored.end()));
    r["output_shape"] = nchw_to_nhwc(r["output_shape"]);
  }

  // Whether the readers of a transpose whose result, stored NHWC, is its
  // input left in NNEF order can read that input in its place: none tells
  // the order of its data by its input's name (a reshape, a transpose, a
  // result of another rank than four) or reads the input itself.
  bool bypass_keeps_order(const std::string &name, const std::string &input) {
    if (outputs_.fixed(name)) return false;
    for (const auto &s : g_.successors(name)) {
      py::dict sr = g_.record(s);
      const std::string op = sr.contains("op") ? text_of(sr["op"]) : std::string();
      // A result of another rank reads its operands in NNEF order.
      const bool four = sr.contains("output_shape") && rank_of(sr) == 4;
      if (op == "reshape" || op == "transpose" || !four || g_.has_edge(input, s)) return false;
    }
    return true;
  }

  // The consumers of transpose `name` read `input` instead; the transpose
  // itself goes once the walk is over.
  void bypass(const std::string &name, const std::string &input) {
    remove_.push_back(name);
    for (const auto &s : g_.successors(name)) {
      replace_reference(g_.record(s), name, input);
      add_edges_.emplace_back(input, s);
    }
  }

  // An output transpose goes at once and its producer takes its name; the
  // producer's other consumers follow the new name. A producer that is a
  // graph input or output keeps its own name: the transpose becomes the
  // identity (a reshape to the same shape), the layer of the second name.
  void take_over_name(const std::string &producer, const std::string &name, py::dict r) {
    if (inputs_.count(producer) || outputs_.fixed(producer)) {
      become_identity(r, producer);
      if (converted_.count(producer)) converted_.insert(name);
      if (marked_.count(producer)) marked_.insert(name);
      return;
    }
    g_.remove_node(name);
    g_.relabel({{producer, name}});
    for (const auto &s : g_.successors(name)) replace_reference(g_.record(s), producer, name);
    // Edges still to be added for an earlier bypass follow the new name.
    for (auto &[from, to] : add_edges_) {
      if (from == producer) from = name;
      if (to == producer) to = name;
    }
    for (auto &[t, source] : bypassed_)
      if (source == producer) source = name;
    for (auto &[c, pending] : nhwc_constants_)
      if (pending.readers.erase(producer)) pending.readers.insert(name);
    if (converted_.count(producer)) converted_.insert(name);
    if (marked_.count(producer)) marked_.insert(name);
  }

  NNEFImporter &imp_;
  OpGraph &g_;
  // The graph outputs: no step here folds, permutes or drops one.
  GraphOutputs outputs_;
  std::unordered_set<std::string> inputs_;
  std::unordered_set<std::string> marked_;     // 4-D nodes left in the order their operation produced
  std::unordered_set<std::string> converted_;  // 4-D nodes whose data are now NHWC
  // Outputs of the model's own transpose to NHWC of data stored NHWC: the
  // model's values as they stand, under the transpose's name.
  std::unordered_set<std::string> own_order_;
  std::unordered_set<std::string> flattened_;  // [1, n] constants made [n]
  std::unordered_map<std::string, std::string> lifted_;
  std::unordered_map<std::string, std::string> views_;  // node and shape -> its view of that shape
  // Four-dimensional constants that converted nodes read as data: their data
  // and NNEF shape then, and those nodes.
  struct PendingConstant {
    py::object data;
    Dims shape;
    std::unordered_set<std::string> readers;
  };
  std::map<std::string, PendingConstant> nhwc_constants_;
  // Constants some readers now read through a copy: removed once no node reads them.
  std::unordered_set<std::string> maybe_unread_;
  std::unordered_map<std::string, std::string> bypassed_;    // removed layout transpose -> its input
  std::unordered_map<std::string, std::string> nhwc_views_;  // marked node -> its transpose to NHWC
  std::unordered_map<std::string, std::string> nnef_views_;  // converted node -> its transpose to NNEF order
  std::vector<std::string> remove_;
  std::vector<std::pair<std::string, std::string>> add_edges_;
};

}  // namespace

void NNEFImporter::convert_operations() { Rewrite(*this).run(); }

void NNEFImporter::convert_variable(py::dict node) {
  py::object shape = item(node, "shape");
  if (py::len(shape) != 2 || to_int(shape[py::int_(0)]) != 1) return;
  py::list flat;
  flat.append(shape[py::int_(1)]);
  node["shape"] = flat;
  node["np_tensor"] = item(node, "np_tensor")[py::int_(0)];
  if (node.contains("output_shape")) node["output_shape"] = flat;
}

namespace {

// The writer's layout of a convolution's filter: a plain convolution takes
// [kh, kw, in, out] (OIHW moved by (2, 3, 1, 0)); a grouped one, depthwise
// included, [kh, kw, out, in / groups] and a transposed one [kh, kw, in,
// out / groups]: both keep the order of NNEF's first two axes (2, 3, 0, 1).
bool keeps_filter_order(const py::dict &conv, int64_t groups) {
  return item(conv, "op").equal(py::str("transpose_conv")) || groups != 1;
}

}  // namespace

void NNEFImporter::convert_conv(py::dict node) {
  py::dict input = opgraph().record(text_of(item(node, "input")));
  convert_conv(node, to_int(py::object(item(input, "output_shape"))[py::int_(3)]));
}

void NNEFImporter::convert_conv(py::dict node, int64_t channels) {
  OpGraph &g = opgraph();
  const std::string filter_name = text_of(item(node, "filter"));
  py::dict filter = g.record(filter_name);
  node["output_shape"] = nchw_to_nhwc(item(node, "output_shape"));
  // Groups 0 is one group per input channel.
  const int64_t given = to_int(item(node, "groups"));
  const int64_t groups = given == 0 ? channels : given;
  const bool keep_order = keeps_filter_order(node, groups);

  // A filter shared by several convolutions is laid out once; the later
  // ones see the shape it had then. (The rewrite gives convolutions of the
  // other layout a copy of their own.)
  auto seen = converted_filters_.find(filter.ptr());
  Dims laid;
  if (seen == converted_filters_.end()) {
    Dims s = to_dims(item(filter, "shape"));
    if (s.size() < 4) raise_index_error("list index out of range");
    // NNEF stores a filter [O, I / groups, kh, kw] (a transposed
    // convolution's [I, O / groups, kh, kw]); the layouts are the core's.
    const bool transposed = item(node, "op").equal(py::str("transpose_conv"));
    const filters::Perm perm =
        filters::permutation(transposed ? "IOHW" : "OIHW", filters::written_layout(groups != 1, transposed));
    for (int64_t a : perm) laid.push_back(s[static_cast<size_t>(a)]);
    // A permuted view: the writer copies it straight into the file, so no
    // permuted copy is made.
    filters::permute_data(filter, perm, filter_name);
    filter["shape"] = int_list(laid);
    filter["output_shape"] = int_list(laid);
    converted_filters_.emplace(filter.ptr(), FilterLayout{py::object(filter), laid, keep_order});
  } else {
    if (seen->second.keeps_order != keep_order)
      raise_assertion_error("the filter " + quoted_name(filter_name) + " is read in two layouts (plain and grouped or "
                            "transposed) by convolutions that share its record");
    laid = seen->second.shape;
  }
  // What the layer computes of the filter: [kh, kw, in, out] over all the
  // input channels; [kh, kw, out, in / groups] and [kh, kw, in, out /
  // groups] over groups of them.
  const bool transposed = item(node, "op").equal(py::str("transpose_conv"));
  bool fits;
  if (transposed) {
    fits = groups > 0 && laid[2] == channels && channels % groups == 0;
  } else if (keep_order) {
    fits = groups > 0 && laid[3] * groups == channels && laid[2] % groups == 0;
  } else {
    fits = laid[2] == channels;
  }
  if (!fits)
    raise_assertion_error("the filter " + quoted_name(filter_name) + " of shape " + shape_text(int_list(laid)) +
                          " (as the layer takes it) does not fit " + std::to_string(groups) + " group" +
                          (groups == 1 ? "" : "s") + " over " + std::to_string(channels) + " input channels");
  node["groups"] = py::int_(groups);
}

}  // namespace kestrava::dulmark
