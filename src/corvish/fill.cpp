// Fill: folded at import time into one constant, whose dims come from the
// constant sub-graph that computes them.
#include <cmath>
#include <limits>
#include <unordered_set>

#include "handler_steps.hpp"
#include "values.hpp"

namespace kestrava::corvish {

namespace {

bool shape_is(const std::vector<int64_t> &s, std::initializer_list<std::vector<int64_t>> allowed) {
  for (const auto &a : allowed)
    if (s == a) return true;
  return false;
}

// The dims as computed: element 0 of the value of each record of the dims
// record's `_values` list (records that plug-ins write); else the value of
// the dims node itself, flattened (a constant, or a sub-graph the evaluators
// fold), whose sizes must be whole numbers as they stand.
py::list fill_dims(MMdnnImporter &self, const py::dict &dims_rec, const std::string &name) {
  py::list dims;
  if (dims_rec.contains("_values")) {
    size_t k = 0;
    for (py::handle entry : dims_rec["_values"]) {
      py::dict e = py::reinterpret_borrow<py::dict>(entry);
      py::object v = self.get_value(e, "entry " + std::to_string(k++) + " of the _values list of node " + shown_name(name));
      py::object first = numpy_module().attr("asarray")(v).attr("reshape")(-1).attr("tolist")()[py::int_(0)];
      // A plug-in's size is taken as an integer, a fraction cut toward zero.
      if (PyFloat_Check(first.ptr()) && std::isfinite(PyFloat_AsDouble(first.ptr()))) first = py::int_(first);
      dims.append(first);
    }
    return dims;
  }
  py::object v = numpy_module().attr("asarray")(self.get_value(dims_rec, "node " + shown_name(name))).attr("reshape")(-1);
  return v.attr("tolist")();
}

// Nodes upstream of `roots` (the roots included) that nothing outside the
// set needs: a node stays when one of its consumers is neither in the set
// nor `keep_consumer`.
std::vector<std::string> unshared_ancestors(OpGraph &g, const std::vector<std::string> &roots,
                                            const std::string &keep_consumer) {
  std::unordered_set<std::string> set;
  std::vector<std::string> order, stack;
  for (const auto &r : roots)
    if (g.has_node(r) && set.insert(r).second) stack.push_back(r);
  while (!stack.empty()) {
    std::string n = std::move(stack.back());
    stack.pop_back();
    order.push_back(n);
    for (auto &p : g.predecessors(n))
      if (set.insert(p).second) stack.push_back(std::move(p));
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto &n : order) {
      if (!set.count(n)) continue;
      for (const auto &c : g.successors(n))
        if (c != keep_consumer && !set.count(c)) {
          set.erase(n);
          changed = true;
          break;
        }
    }
  }
  std::vector<std::string> out;
  for (const auto &n : order)
    if (set.count(n)) out.push_back(n);
  return out;
}

void import_Fill(MMdnnImporter &self, const IRNode &node) {
  std::string name = self.gen_name(node.name());
  Input dims_in = fetch_input(self, node, 0);
  Input value_in = fetch_input(self, node, 1);
  std::vector<int64_t> value_shape = shape_of(value_in.record, value_in.name);
  std::vector<int64_t> dims_shape = shape_of(dims_in.record, dims_in.name);
  bool ok = shape_is(value_shape, {{}, {1}});
  if (ok) ok = dims_shape.size() == 1 || (dims_shape.size() == 2 && (dims_shape[0] == 1 || dims_shape[1] == 1));
  if (!ok) {
    // The checks do not stop the fill (the value and dims are read all the same).
    add_node(self, name, {{"op", py::str("constant")}});
    add_edge(self, dims_in.name, name);
    add_edge(self, value_in.name, name);
  }
  py::list computed;
  try {
    computed = fill_dims(self, dims_in.record, dims_in.name);
  } catch (py::error_already_set &e) {
    // What failed inside the evaluation is said of the node it served.
    if (e.matches(PyExc_Exception))
      add_error_note(e, "in the sizes of Fill node " + shown_name(node.name()) + ", computed from its dims input " +
                            shown_name(dims_in.name) + " when converting");
    throw;
  }
  std::vector<int64_t> dims;
  const std::string where = "Fill node " + shown_name(node.name()) + ": its dims input " + shown_name(dims_in.name);
  for (py::handle d : computed)
    dims.push_back(whole_value(d, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), where, "a size"));
  for (int64_t d : dims)
    if (d < 0) raise_value_error("Fill node " + shown_name(node.name()) + " gets the negative size " + std::to_string(d));
  auto count = storage_count(dims);
  if (!count || *count > (int64_t{1} << 31) / 4)
    raise_value_error("Fill node " + shown_name(node.name()) + " would make an array of shape " + shape_text(dims) +
                      ", whose sizes are beyond what a bxn file can hold");
  self.check_folded("Fill node " + shown_name(node.name()), dims, 4);
  py::module_ &np = numpy_module();
  py::object values = np.attr("asarray")(constant_data(node, value_in, "value")).attr("reshape")(-1);
  if (py::len(values) == 0)
    raise_value_error("Fill node " + shown_name(node.name()) + ": its value input " + shown_name(value_in.name) +
                      " holds no value");
  py::object value = values[py::int_(0)];
  py::object data = np.attr("full")(py::tuple(int_list(dims)), value, py::arg("dtype") = "float32");
  py::object dtype = record_item(value_in.record, "dtype", value_in.name);
  self.graph().remove_nodes_from(unshared_ancestors(self.graph(), {dims_in.name, value_in.name}, name));
  add_node(self, name,
           {{"op", py::str("constant")}, {"output_shape", int_list(dims)}, {"shape", int_list(dims)}, {"dtype", dtype},
            {"np_tensor", data}});
}

using namespace declare;

const HandlerFamily kFillHandlers{{.name = "Fill", .fn = HANDLER(import_Fill), .reads = {.inputs = 2},
                                   .refuses = "sizes or a value not computable at conversion"}};

}  // namespace

}  // namespace kestrava::corvish
