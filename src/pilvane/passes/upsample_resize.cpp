// The quantised two-times nearest-neighbour upsampling chain (reshape to
// [N, C, H, 1, W, 1], dequantise, multiply by the Expand's ones, reshape to
// [N, C, 2H, 2W], quantise) becomes one resize on the quantised input.
#include "common.hpp"

namespace kestrava::pilvane {

namespace {

// The only consumer of a node, or "" when it has none or several.
std::string only_consumer(const OpGraph &g, const std::string &name) {
  std::vector<std::string> s = g.successors(name);
  return s.size() == 1 ? s[0] : std::string();
}

bool ends_with(const std::string &s, const std::string &suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The chain starting at reshape r1, or false when some link does not match.
struct Chain {
  std::string x, r1, d, m, r2, q;
};

bool match(const OpGraph &g, const std::string &r1, Chain &c) {
  py::dict a = g.record(r1);
  if (!passes::key_is(a, "op", "reshape")) return false;
  c.r1 = r1;
  c.x = passes::text_of(a, "input");
  std::vector<int64_t> s = int_vector(g.record(c.x)["output_shape"]);
  if (s.size() != 4) return false;
  if (int_vector(a["output_shape"]) != std::vector<int64_t>{s[0], s[1], s[2], 1, s[3], 1}) return false;
  c.d = only_consumer(g, r1);
  if (c.d.empty() || !passes::key_is(g.record(c.d), "op", "dequant")) return false;
  c.m = only_consumer(g, c.d);
  if (c.m.empty()) return false;
  py::dict m = g.record(c.m);
  if (!passes::key_is(m, "op", "mul") || !ends_with(passes::text_of(m, "y"), "_qx_ones")) return false;
  c.r2 = only_consumer(g, c.m);
  if (c.r2.empty()) return false;
  py::dict r2 = g.record(c.r2);
  if (!passes::key_is(r2, "op", "reshape")) return false;
  // Twice a size beyond 2^62 is no size: no match.
  auto twice = [](int64_t v) { return v < 0 ? v : steps::Checked::mul(2, v); };
  try {
    if (int_vector(r2["output_shape"]) != std::vector<int64_t>{s[0], s[1], twice(s[2]), twice(s[3])}) return false;
  } catch (const steps::SizeOverflow &) {
    return false;
  }
  c.q = only_consumer(g, c.r2);
  return !c.q.empty() && passes::key_is(g.record(c.q), "op", "quant");
}

}  // namespace

void ONNXImporter::clean_expand_mul_to_resize_quant() {
  OpGraph &g = graph();
  bool rewrote = true;
  while (rewrote) {
    rewrote = false;
    for (const std::string &name : g.node_names()) {
      Chain c;
      if (!match(g, name, c)) continue;
      py::dict q = g.record(c.q);
      py::dict x = g.record(c.x);
      q["input"] = pystr(c.x);
      passes::del_key(q, "x");
      q["op"] = "resize";
      q["mode"] = 0;
      q["align_corners"] = false;
      q["half_pixel_centers"] = false;
      q["format"] = x["format"];
      g.remove_nodes_from({c.r1, c.d, c.m, c.r2});
      g.add_edge(c.x, c.q);
      rewrote = true;
      break;
    }
  }
}

}  // namespace kestrava::pilvane
