// Convolution filters: stored [out, kh, kw, in] (or [1, kh, kw, out] for a
// depthwise one), written as [kh, kw, in, out] (or [kh, kw, out, 1]); a
// grouped one [out, kh, kw, in per group] goes [kh, kw, out, in per group]
// and a depthwise one of one input channel [kh, kw, 1, out]. The layouts and
// when a filter is laid out in place or read through a copy are the core's
// (kestrava/filter_layout.hpp), as for every importer.
#include <map>

#include "../importer.hpp"
#include "kestrava/filter_layout.hpp"
#include "kestrava/graph_outputs.hpp"
#include "kestrava/pyhelpers.hpp"
#include "kestrava/record_ops.hpp"

namespace kestrava::wenlor {

namespace {

const char *const kFilterWarning =
    "WARNING: The filter for node %s is not a                     constant, so we cannot guarantee the correct    "
    "                 filter shape. Additional op calculations may                     be needed.";

// A filter computed at run time (a graph input, another operator's result)
// reaches the convolution through a transpose into the written order, one
// per filter and order (`made` holds those made so far), shared by the
// convolutions that read it so.
using Transposes = std::map<std::pair<std::string, filters::Perm>, std::string>;
void transpose_computed_filter(OpGraph &g, filters::Layouts &layouts, Transposes &made, const std::string &conv,
                               const std::string &filt_name, const filters::Perm &order) {
  py::dict filt_node = g.record(filt_name);
  py::list stored = py::list(filt_node.contains("output_shape") ? filt_node["output_shape"] : py::list());
  if (py::len(stored) != 4)
    raise_value_error("the convolution " + cut_name(conv) + " reads the filter " + cut_name(filt_name) + " of shape " +
                      py::repr(stored).cast<std::string>() + ", but a filter has 4 dimensions");
  auto [at, first] = made.try_emplace({filt_name, order});
  if (first) {
    at->second = g.fresh_name(filt_name + (order == filters::Perm{1, 2, 3, 0} ? "_qx_filter" : "_qx_filter_grouped"));
    const std::string &t_name = at->second;
    py::list shape;
    for (int64_t a : order) shape.append(stored[static_cast<size_t>(a)]);
    py::dict attrs;
    attrs["op"] = "transpose";
    attrs["input"] = to_pystr(filt_name);
    attrs["axes"] = int_list(order);
    attrs["output_shape"] = shape;
    if (filt_node.contains("datatype")) attrs["datatype"] = filt_node["datatype"];
    for (const char *k : {"quant_scale", "zero_point", "quant_axis"})
      if (filt_node.contains(k)) attrs[k] = filt_node[k];
    py::dict made = g.add_node(t_name, attrs);
    filters::move_quant_axis(made, order, filt_name);
    g.add_edge(filt_name, t_name);
  }
  layouts.read_from(conv, g.record(conv), filt_name, at->second);
}

}  // namespace

void TFLiteImporter::clean_filters() {
  OpGraph &g = graph();
  const GraphOutputs outputs(output_names);
  // The stored layout is [O, H, W, I] ([I, H, W, O] for a depthwise filter,
  // whose first axis then holds the one input channel of a group): the
  // convolutions of filter_axis0_third take that first axis third.
  filters::Layouts layouts(
      g, outputs,
      [this](const std::string &conv, const py::dict &) {
        return filters::permutation("OHWI", filter_axis0_third.count(conv) ? "HWOI" : "HWIO");
      },
      [](const filters::Perm &perm) {
        return std::string(perm == filters::Perm{1, 2, 3, 0} ? "_qx_filter" : "_qx_filter_grouped");
      });
  Transposes transposes;
  for (const std::string &name : g.node_names()) {
    let_signals_in();
    py::dict record = g.record(name);
    if (!filters::is_convolution(record)) continue;
    std::string filt_name = py::str(record["filter"]).cast<std::string>();
    if (!records::key_is(g.record(filt_name), "op", "constant")) {
      warn_line(format_message(kFilterWarning, {name}));
      transpose_computed_filter(g, layouts, transposes, name, filt_name, layouts.perm_of(name, record));
      continue;
    }
    layouts.lay_out(name, record);
  }
}

}  // namespace kestrava::wenlor
