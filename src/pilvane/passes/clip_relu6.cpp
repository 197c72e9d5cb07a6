// A clip between constant bounds that a bxn layer computes becomes that
// layer: [0, 6] a ReLU6, [0, +inf) a ReLU, (-inf, +inf) the identity (a
// reshape to its own shape). Any other clip of a float32 value of known
// shape between constant bounds (F.normalize's clamp of the norm to at
// least 1e-12) is the maximum with its lower bound, then the minimum with its
// upper one, each the reduction over a new first axis of the value stacked
// on a constant of the bound: exact, where no sum of bound and value is (the
// constants count against the budget of values made at conversion). Any
// other clip stays; the end of the import refuses it (check_writable).
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "kestrava/fold_limit.hpp"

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

// The first stage of max(x, bound) or min(x, bound) of the node `x` of
// shape `shape`: x seen as [1, shape], stacked on a constant [1, shape] of
// the bound; gives the name of the stack, which the maximum or minimum
// reduces over its first axis. Names are made from `base`.
std::string stacked_on_bound(OpGraph &g, const std::string &base, const std::string &x, const py::dict &like,
                             const std::vector<int64_t> &shape, double bound) {
  std::vector<int64_t> one = {1}, two = {2};
  one.insert(one.end(), shape.begin(), shape.end());
  two.insert(two.end(), shape.begin(), shape.end());
  const std::string lifted_name = g.fresh_name(base + "_value");
  py::dict lifted = steps::new_record("reshape", like["datatype"], py::str("none"), int_list(one));
  lifted["input"] = pystr(x);
  g.add_node(lifted_name, lifted);
  g.add_edge(x, lifted_name);
  const std::string constant_name = g.fresh_name(base);
  py::dict constant = steps::new_record("constant", like["datatype"], py::str("none"), int_list(one));
  constant["np_tensor"] = steps::numpy().attr("full")(int_list(one), bound, py::arg("dtype") = like["datatype"]);
  g.add_node(constant_name, constant);
  const std::string stacked_name = g.fresh_name(base + "_stacked");
  py::dict stacked = steps::new_record("concat", like["datatype"], py::str("none"), int_list(two));
  py::list values;
  values.append(pystr(lifted_name));
  values.append(pystr(constant_name));
  stacked["values"] = values;
  stacked["axis"] = 0;
  g.add_node(stacked_name, stacked);
  g.add_edge(lifted_name, stacked_name);
  g.add_edge(constant_name, stacked_name);
  return stacked_name;
}

// Makes `r` (the record of node `name`) the reduction `op` of `stack` over
// its first axis, of `shape`.
void reduce_stack(OpGraph &g, const std::string &name, py::dict r, const std::string &stack, const char *op,
                  const std::vector<int64_t> &shape) {
  r["op"] = op;
  r["input"] = pystr(stack);
  r["axes"] = int_list({0});
  r["format"] = "none";
  r["output_shape"] = int_list(shape);
  g.add_edge(stack, name);
}

// Whether the clip of record `r` can be computed so.
bool boundable(const py::dict &r) {
  if (!steps::numpy().attr("dtype")(r["datatype"]).equal(steps::numpy().attr("dtype")("float32"))) return false;
  for (int64_t d : int_vector(r["output_shape"]))
    if (d < 0) return false;
  return true;
}

}  // namespace

void ONNXImporter::clean_clip_to_relu6() {
  OpGraph &g = graph();
  for (const std::string &name : g.node_names()) {
    let_signals_in();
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
    if (!op) {
      if (!boundable(r)) continue;
      // The clip's record becomes that of its last reduction.
      const std::string input = passes::text_of(r, "input");
      const std::vector<int64_t> shape = int_vector(r["output_shape"]);
      // The constants of the bounds, one value per element each, are
      // values made at conversion like any folded one.
      const uint64_t bytes = folded_bytes(shape, 4), budget = fold_budget(model_bytes);
      const uint64_t made = (*low != -inf) + (*high != inf);
      if (bytes > budget / made)
        raise_value_error(describe_output(name) + ": its clip of a value of shape " + steps::shape_text(shape) +
                          " needs a constant of that shape for each bound (" + std::to_string(bytes) +
                          " bytes each), more in all than the " + std::to_string(budget) +
                          " bytes a value computed at conversion may take (64 times the model's " +
                          std::to_string(model_bytes) + " bytes, and at least 256 MiB)");
      for (const std::string &p : {input, lo, hi})
        if (g.has_edge(p, name)) g.remove_edge(p, name);
      std::string from = input;
      if (*low != -inf) {
        const std::string stack = stacked_on_bound(g, name + "_qx_clip_low", from, r, shape, *low);
        if (*high == inf) {
          reduce_stack(g, name, r, stack, "max_reduce", shape);
        } else {
          from = g.fresh_name(name + "_qx_clip_max");
          py::dict most = g.add_node(from, steps::new_record("max_reduce", r["datatype"], py::str("none"),
                                                             int_list(shape)));
          reduce_stack(g, from, most, stack, "max_reduce", shape);
        }
      }
      if (*high != inf)
        reduce_stack(g, name, r, stacked_on_bound(g, name + "_qx_clip_high", from, r, shape, *high), "min_reduce",
                     shape);
      for (const char *key : {"min", "max"}) passes::del_key(r, key);
      continue;
    }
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
