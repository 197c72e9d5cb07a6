// A clip between the constant bounds 0 and 6 is a ReLU6.
#include "common.hpp"

namespace kestrava::pilvane {

namespace {

// A one-element constant whose value equals `bound` (in any element type).
bool is_bound(const py::dict &r, long bound) {
  if (!passes::key_is(r, "op", "constant")) return false;
  if (!py::object(r["output_shape"]).equal(int_list({1}))) return false;
  py::object first = r["np_tensor"].attr("ravel")()[py::int_(0)];
  int eq = PyObject_RichCompareBool(first.ptr(), py::int_(bound).ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq != 0;
}

}  // namespace

void ONNXImporter::clean_clip_to_relu6() {
  OpGraph &g = graph();
  for (const std::string &name : g.node_names()) {
    py::dict r = g.record(name);
    if (!passes::key_is(r, "op", "clip")) continue;
    std::string lo = passes::text_of(r, "min"), hi = passes::text_of(r, "max");
    py::dict low = g.record(lo), high = g.record(hi);
    if (!passes::key_is(low, "op", "constant") || !passes::key_is(high, "op", "constant")) continue;
    if (!is_bound(low, 0) || !is_bound(high, 6)) continue;
    r["op"] = "relu6";
    r["x"] = r["input"];
    if (g.has_edge(lo, name)) g.remove_edge(lo, name);
    if (hi != lo && g.has_edge(hi, name)) g.remove_edge(hi, name);
    for (const char *key : {"input", "min", "max"}) passes::del_key(r, key);
  }
}

}  // namespace kestrava::pilvane
