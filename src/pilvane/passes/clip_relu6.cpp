// A clip between constant bounds that a bxn layer computes becomes that
// layer: [0, 6] a ReLU6, [0, +inf) a ReLU, (-inf, +inf) the identity (a
// reshape to its own shape). Any other clip stays; the end of the import
// refuses it (check_writable).
#include <cmath>
#include <limits>
#include <optional>

#include "common.hpp"

namespace kestrava::pilvane {

namespace {

// The value of a one-element constant bound (a constant, or a value folded
// at import) as a double; nullopt for a bound computed at run time or that
// is not one value.
std::optional<double> bound_value(const py::dict &r) {
  if (!r.contains("np_tensor")) return std::nullopt;
  if (!py::object(r["output_shape"]).equal(int_list({1}))) return std::nullopt;
  py::object flat = r["np_tensor"].attr("ravel")();
  if (py::len(flat) != 1) return std::nullopt;
  const std::string kind = py::str(flat.attr("dtype").attr("kind")).cast<std::string>();
  if (kind != "f" && kind != "i" && kind != "u") return std::nullopt;
  return py::float_(flat[py::int_(0)]).cast<double>();
}

}  // namespace

void ONNXImporter::clean_clip_to_relu6() {
  OpGraph &g = graph();
  for (const std::string &name : g.node_names()) {
    py::dict r = g.record(name);
    if (!passes::key_is(r, "op", "clip") || r.contains("np_tensor")) continue;
    std::string lo = passes::text_of(r, "min"), hi = passes::text_of(r, "max");
    std::optional<double> low = bound_value(g.record(lo)), high = bound_value(g.record(hi));
    if (!low || !high) continue;
    const double inf = std::numeric_limits<double>::infinity();
    const char *op = nullptr;
    if (*low == 0 && *high == 6) op = "relu6";
    else if (*low == 0 && *high == inf) op = "relu";
    else if (*low == -inf && *high == inf) op = "reshape";
    if (!op) continue;
    r["op"] = op;
    r[std::string(op) == "reshape" ? "input" : "x"] = r["input"];
    if (g.has_edge(lo, name)) g.remove_edge(lo, name);
    if (hi != lo && g.has_edge(hi, name)) g.remove_edge(hi, name);
    // The input itself may be a bound ("Clip(x, x)"): its edge stays.
    const std::string input = passes::text_of(r, "input");
    if (!g.has_edge(input, name)) g.add_edge(input, name);
    for (const char *key : {"min", "max"}) passes::del_key(r, key);
    if (std::string(op) != "reshape") passes::del_key(r, "input");
  }
}

}  // namespace kestrava::pilvane
