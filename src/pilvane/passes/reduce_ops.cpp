// A mean, sum or maximum that keeps its reduced dimensions becomes one that
// drops them followed by a reshape back to the kept shape, under the
// reduction's name.
#include <algorithm>

#include "common.hpp"

namespace kestrava::pilvane {

void ONNXImporter::clean_reduce_ops() {
  OpGraph &g = graph();
  // Rewritten nodes move to the end of the node order and lose keep_dims, so
  // one walk over the names as they stand visits each mean once, in the
  // order in which rescanning from the first node would.
  for (const std::string &name : g.node_names()) {
    let_signals_in();
    if (!g.has_node(name)) continue;
    py::dict r = g.record(name);
    const char *tag = passes::key_is(r, "op", "sum_reduce")    ? "_sum_reduction_qx"
                      : passes::key_is(r, "op", "mean_reduce") ? "_mean_reduction_qx"
                      : passes::key_is(r, "op", "max_reduce")  ? "_max_reduction_qx"
                                                               : nullptr;
    if (!tag || !r.contains("keep_dims")) continue;
    if (!py::object(r["keep_dims"]).cast<bool>()) {
      passes::del_key(r, "keep_dims");
      continue;
    }
    const std::string reduced = g.fresh_name(name + tag);
    g.relabel({{name, reduced}});
    py::dict rr = g.record(reduced);
    py::list kept_shape = copy_list(rr["output_shape"]);
    std::vector<int64_t> axes = int_vector(rr["axes"]);
    std::sort(axes.begin(), axes.end());
    py::list shape = copy_list(kept_shape);
    for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
      if (*it < 0 || *it >= static_cast<int64_t>(py::len(shape)))
        raise_index_error("axis " + std::to_string(*it) + " of the reduction of " + describe_output(name) + " is out of range");
      if (PySequence_DelItem(shape.ptr(), static_cast<Py_ssize_t>(*it)) < 0) throw py::error_already_set();
    }
    py::dict reshape = steps::new_record("reshape", rr["datatype"], rr["format"], copy_list(kept_shape));
    reshape["input"] = pystr(reduced);
    // The reshape gives the value under the mean's name, in its order.
    if (rr.contains(records::kChosenLayout)) {
      reshape[records::kChosenLayout] = rr[records::kChosenLayout];
      passes::del_key(rr, records::kChosenLayout);
    }
    g.add_node(name, reshape);
    rr["output_shape"] = shape;
    passes::del_key(rr, "keep_dims");
    rr["format"] = "none";
    for (const std::string &c : g.successors(reduced)) {
      g.remove_edge(reduced, c);
      g.add_edge(name, c);
    }
    g.add_edge(reduced, name);
  }
}

}  // namespace kestrava::pilvane
