// Pairs of consecutive transposes that undo each other are removed, the
// NCHW-to-NHWC transposes that directly follow a graph input are folded into its
// declared shape, and a pair's producer takes over a graph-output name (or
// gives it through an identity layer, when it cannot take it).
#include <unordered_map>
#include <unordered_set>

#include "common.hpp"
#include "kestrava/graph_outputs.hpp"

namespace kestrava::pilvane {

namespace {

bool is_transpose(const py::dict &r) { return passes::key_is(r, "op", "transpose"); }

// Whether transpose b undoes transpose a.
bool cancels(const std::vector<int64_t> &a, const std::vector<int64_t> &b) {
  if (a.size() != b.size()) return false;
  std::vector<int64_t> c = passes::permuted(a, b);
  for (size_t i = 0; i < c.size(); ++i)
    if (c[i] != static_cast<int64_t>(i)) return false;
  return true;
}

// Points every consumer of `from` at `to`, under every key that named it.
void move_consumers(OpGraph &g, const std::string &from, const std::string &to) {
  for (const std::string &c : g.successors(from)) {
    passes::redirect(g.record(c), from, to);
    g.add_edge(to, c);
  }
}

// Node `name`: the identity of `source` (a reshape to its own shape; a
// constant's value is carried along and folded as any other).
void add_identity(OpGraph &g, const std::string &name, const std::string &source) {
  py::dict sr = g.record(source);
  py::dict r = steps::new_record("reshape", sr["datatype"], py::str("none"), copy_list(sr["output_shape"]));
  r["input"] = pystr(source);
  steps::copy_quantisation(sr, r);
  if (sr.contains("np_tensor")) r["np_tensor"] = sr["np_tensor"];
  g.add_node(name, r);
  g.add_edge(source, name);
}

}  // namespace

void ONNXImporter::clean_transpose() {
  OpGraph &g = graph();
  // No pair is removed through a graph output: its producer takes over the
  // output's name, or gives it through an identity.
  const GraphOutputs outputs(output_names);
  // producer -> the graph-output name it takes at the end, in the order
  // the pairs were found
  std::vector<std::string> pending_order;
  std::unordered_map<std::string, std::string> pending;

  // Stage 1: cancelling pairs. A scan goes on after a cancellation (a pair
  // that a cancellation forms with an earlier transpose is found by the next
  // scan), so the stage is linear in the graph for every level of nesting.
  bool changed = true;
  while (changed) {
    changed = false;
    for (const std::string &t1 : g.topological_sort()) {
      let_signals_in();
      if (!g.has_node(t1)) continue;
      py::dict r1 = g.record(t1);
      if (!is_transpose(r1)) continue;
      std::vector<int64_t> a = int_vector(r1["axes"]);
      std::string p = passes::text_of(r1, "input");
      for (const std::string &t2 : g.successors(t1)) {
        py::dict r2 = g.record(t2);
        if (!is_transpose(r2)) continue;
        if (!cancels(a, int_vector(r2["axes"]))) continue;
        changed = true;
        // The graph-output name T2 gives (its own, or one it was to take).
        std::string out;
        if (outputs.fixed(t2)) {
          out = t2;
        } else if (auto it = pending.find(t2); it != pending.end()) {
          out = it->second;
          pending.erase(it);
        }
        // The pair's producer gives the output's value, as it stands. It
        // takes the output's name at the end when nothing else refers to it;
        // otherwise (it is itself a graph input or output, or read by other
        // nodes, or takes another output's name) the output gets a layer of
        // its own under its name: the identity of P.
        bool identity = false;
        if (!out.empty()) {
          py::dict pr = g.record(p);
          bool free_name = g.out_degree(p) == 1 && !passes::key_is(pr, "op", "external") && !pending.count(p) &&
                           !passes::list_holds(input_names, p) && !outputs.fixed(p);
          if (free_name) {
            pending.emplace(p, out);
            pending_order.push_back(p);
          } else {
            identity = true;
          }
        }
        // T2's consumers read P directly, under every key that named T2.
        move_consumers(g, t2, p);
        g.remove_node(t2);
        if (identity) add_identity(g, out, p);
        if (g.out_degree(t1) == 0 && !outputs.fixed(t1) && !pending.count(t1))
          g.remove_node(t1);
      }
    }
  }

  // Stage 2: the layout transposes after a graph input are folded into its
  // shape: the input is then declared, and takes its values, in NHWC order.
  // Only the NCHW-to-NHWC transpose is folded: any other permutation would
  // leave an input that takes its values in an order that neither ONNX's
  // model nor the NHWC convention gives (and that a shape like [1, 3, 3, 3]
  // cannot even show), so such a transpose stays a layer.
  const std::vector<int64_t> to_nhwc{0, 2, 3, 1};
  std::vector<std::string> folded;
  for (const std::string &i : g.node_names()) {
    let_signals_in();
    py::dict ir = g.record(i);
    if (!passes::key_is(ir, "op", "external")) continue;
    std::vector<std::string> consumers = g.successors(i);
    if (consumers.empty()) continue;
    bool fold = true;
    std::vector<int64_t> axes;
    for (size_t k = 0; k < consumers.size() && fold; ++k) {
      py::dict t = g.record(consumers[k]);
      if (!is_transpose(t) || outputs.fixed(consumers[k]) ||
          pending.count(consumers[k]) || !passes::names(t, "input", i)) {
        fold = false;
        break;
      }
      std::vector<int64_t> ax = int_vector(t["axes"]);
      if (k == 0) axes = ax;
      fold = ax == axes;
    }
    if (!fold || axes != to_nhwc) continue;
    ir["output_shape"] = int_list(passes::permuted(int_vector(ir["output_shape"]), axes));
    ir["format"] = "nhwc";
    ir[records::kChosenLayout] = "nhwc";
    for (const std::string &t : consumers) {
      move_consumers(g, t, i);
      folded.push_back(t);
    }
  }
  g.remove_nodes_from(folded);

  // Stage 3: producers take over output names. Every key and name list that
  // still names a renamed producer follows it.
  std::vector<std::pair<std::string, std::string>> renames;
  std::unordered_map<std::string, std::string> new_name;
  for (const std::string &p : pending_order) {
    auto it = pending.find(p);
    if (it == pending.end() || !g.has_node(p) || g.has_node(it->second)) continue;
    renames.emplace_back(p, it->second);
    new_name.emplace(p, it->second);
  }
  if (renames.empty()) return;
  g.relabel(renames);
  for (const std::string &n : g.node_names()) {
    let_signals_in();
    py::dict r = g.record(n);
    for (const auto &[from, to] : renames)
      if (passes::still_names(r, from)) passes::redirect(r, from, to);
  }
  for (py::list *names : {&input_names, &output_names})
    for (size_t k = 0; k < py::len(*names); ++k) {
      py::handle e = (*names)[k];
      if (!PyUnicode_Check(e.ptr())) continue;
      auto it = new_name.find(e.cast<std::string>());
      if (it != new_name.end()) (*names)[k] = pystr(it->second);
    }
}

}  // namespace kestrava::pilvane
