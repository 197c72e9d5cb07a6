// The quantised two-times nearest-neighbour upsampling chain (reshape to
// [N, C, H, 1, W, 1], dequantise, multiply by ones to [N, C, H, 2, W, 2] (an
// Expand), reshape to [N, C, 2H, 2W], quantise) becomes one resize on the
// quantised input. Any other chain converts node by node.
#include <unordered_set>

#include "common.hpp"
#include "kestrava/graph_outputs.hpp"

namespace kestrava::pilvane {

namespace {

// The only consumer of a node, or "" when it has none or several.
std::string only_consumer(const OpGraph &g, const std::string &name) {
  std::vector<std::string> s = g.successors(name);
  return s.size() == 1 ? s[0] : std::string();
}

// Whether a record holds a value every entry of which is exactly 1.
bool all_ones(const py::dict &r) {
  if (!r.contains("np_tensor")) return false;
  py::object v = r["np_tensor"];
  const std::string kind = py::str(v.attr("dtype").attr("kind")).cast<std::string>();
  if (kind != "f" && kind != "i" && kind != "u") return false;
  return steps::numpy().attr("all")(steps::numpy().attr("equal")(v, 1)).cast<bool>();
}

// The chain starting at reshape r1, or false when some part of some node
// differs from what the resize computes: each node is read whole (what it
// reads, its shape, its parameters), and none of the replaced nodes may be
// read by another node or be a graph output.
struct Chain {
  std::string x, r1, d, m, r2, q;
};

bool match(const OpGraph &g, const GraphOutputs &outputs, const std::string &r1, Chain &c) {
  py::dict a = g.record(r1);
  if (!passes::key_is(a, "op", "reshape") || a.contains("np_tensor")) return false;
  c.r1 = r1;
  c.x = passes::text_of(a, "input");
  py::dict x = g.record(c.x);
  std::vector<int64_t> s = int_vector(x["output_shape"]);
  if (s.size() != 4) return false;
  if (int_vector(a["output_shape"]) != std::vector<int64_t>{s[0], s[1], s[2], 1, s[3], 1}) return false;
  // Dequantised with the quantisation x's codes carry (the resize reads x
  // itself), one scale and zero point for all.
  c.d = only_consumer(g, r1);
  if (c.d.empty()) return false;
  py::dict d = g.record(c.d);
  if (!passes::key_is(d, "op", "dequant") || !passes::names(d, "x", r1)) return false;
  if (!steps::same_quantisation(x, d, true)) return false;
  // Multiplied by ones to [N, C, H, 2, W, 2]: each value twice along height
  // and width.
  c.m = only_consumer(g, c.d);
  if (c.m.empty()) return false;
  py::dict m = g.record(c.m);
  if (!passes::key_is(m, "op", "mul") || !passes::names(m, "x", c.d) || !m.contains("y")) return false;
  const std::string ones = passes::text_of(m, "y");
  if (ones == c.d || !g.has_node(ones) || !all_ones(g.record(ones))) return false;
  if (int_vector(m["output_shape"]) != std::vector<int64_t>{s[0], s[1], s[2], 2, s[3], 2}) return false;
  std::vector<int64_t> joined;
  if (!broadcast_shapes(int_vector(d["output_shape"]), int_vector(g.record(ones)["output_shape"]), joined) ||
      joined != int_vector(m["output_shape"]))
    return false;
  c.r2 = only_consumer(g, c.m);
  if (c.r2.empty()) return false;
  py::dict r2 = g.record(c.r2);
  if (!passes::key_is(r2, "op", "reshape") || !passes::names(r2, "input", c.m) || r2.contains("np_tensor")) return false;
  // Twice a size beyond 2^62 is no size: no match.
  auto twice = [](int64_t v) { return v < 0 ? v : steps::Checked::mul(2, v); };
  try {
    if (int_vector(r2["output_shape"]) != std::vector<int64_t>{s[0], s[1], twice(s[2]), twice(s[3])}) return false;
  } catch (const steps::SizeOverflow &) {
    return false;
  }
  c.q = only_consumer(g, c.r2);
  if (c.q.empty() || !passes::key_is(g.record(c.q), "op", "quant") || !passes::names(g.record(c.q), "x", c.r2))
    return false;
  for (const std::string *n : {&c.r1, &c.d, &c.m, &c.r2})
    if (outputs.fixed(*n)) return false;
  return true;
}

}  // namespace

void ONNXImporter::clean_expand_mul_to_resize_quant() {
  OpGraph &g = graph();
  const GraphOutputs outputs(output_names);
  bool rewrote = true;
  while (rewrote) {
    rewrote = false;
    for (const std::string &name : g.node_names()) {
      let_signals_in();
      Chain c;
      if (!match(g, outputs, name, c)) continue;
      py::dict q = g.record(c.q);
      q["input"] = pystr(c.x);
      passes::del_key(q, "x");
      q["op"] = "resize";
      q["mode"] = 0;
      q["align_corners"] = false;
      q["half_pixel_centers"] = false;
      // The pattern doubles dimensions 2 and 3 of the value as ONNX holds it:
      // its height and width, whatever its producer is tagged.
      q["format"] = "nchw";
      g.remove_nodes_from({c.r1, c.d, c.m, c.r2});
      g.add_edge(c.x, c.q);
      rewrote = true;
      break;
    }
  }
}

}  // namespace kestrava::pilvane
