// Convolution filters: stored [out, kh, kw, in] (or [1, kh, kw, out] for a
// depthwise one), written as [kh, kw, in, out] (or [kh, kw, out, 1]); a
// grouped one [out, kh, kw, in per group] goes [kh, kw, out, in per group]
// and a depthwise one of one input channel [kh, kw, 1, out].
#include <unordered_set>

#include "../importer.hpp"
#include "kestrava/record_ops.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava::wenlor {

namespace {

const char *const kFilterWarning =
    "WARNING: The filter for node %s is not a                     constant, so we cannot guarantee the correct    "
    "                 filter shape. Additional op calculations may                     be needed.";

bool is_convolution(const py::dict &record) {
  if (!record.contains("op")) return false;
  py::object op = record["op"];
  return op.equal(py::str("conv")) || op.equal(py::str("transpose_conv"));
}

// Position of the stored quantisation axis of filter `filter` in the
// permutation `t_axis`.
py::int_ moved_axis(const py::object &q, const std::string &filter, const int *t_axis) {
  for (int i = 0; i < 4; ++i)
    if (q.equal(py::int_(t_axis[i]))) return py::int_(i);
  raise_value_error("the convolution filter " + filter + " is quantised along axis " +
                    py::repr(q).cast<std::string>() + ", but a filter has the axes 0 to 3");
}

// The stored axes in written order: [kh, kw, in, out] from [out, kh, kw, in],
// or with the first axis third (see filter_axis0_third).
constexpr int kAxis0Last[4] = {1, 2, 3, 0};
constexpr int kAxis0Third[4] = {1, 2, 0, 3};

// The name of a filter's copy in the written order, and the quantisation
// it carries over (its axis moved with the permutation).
std::string rearranged_name(const std::string &filt_name, const int *order) {
  return filt_name + (order == kAxis0Last ? "_qx_filter" : "_qx_filter_grouped");
}
void carry_quantisation(const py::dict &from, py::dict to, const std::string &filt_name, const int *order) {
  for (const char *k : {"quant_scale", "zero_point"})
    if (from.contains(k)) to[k] = from[k];
  if (from.contains("quant_axis")) to["quant_axis"] = moved_axis(from["quant_axis"], filt_name, order);
}

// A filter computed at run time (a graph input, another operator's result)
// reaches the convolution through a transpose into the written order, one
// per filter and order, shared by the convolutions that read it so.
void transpose_computed_filter(OpGraph &g, const std::string &conv, const std::string &filt_name, const int *order) {
  py::dict filt_node = g.record(filt_name);
  py::list stored = py::list(filt_node.contains("output_shape") ? filt_node["output_shape"] : py::list());
  if (py::len(stored) != 4)
    raise_value_error("the convolution " + conv + " reads the filter " + filt_name + " of shape " +
                      py::repr(stored).cast<std::string>() + ", but a filter has 4 dimensions");
  std::string t_name = rearranged_name(filt_name, order);
  if (!g.has_node(t_name)) {
    py::list axes, shape;
    for (int i = 0; i < 4; ++i) {
      axes.append(py::int_(order[i]));
      shape.append(stored[static_cast<size_t>(order[i])]);
    }
    py::dict attrs;
    attrs["op"] = "transpose";
    attrs["input"] = to_pystr(filt_name);
    attrs["axes"] = axes;
    attrs["output_shape"] = shape;
    if (filt_node.contains("datatype")) attrs["datatype"] = filt_node["datatype"];
    carry_quantisation(filt_node, attrs, filt_name, order);
    g.add_node(t_name, attrs);
    g.add_edge(filt_name, t_name);
  } else if (!records::key_is(g.record(t_name), "op", "transpose") ||
             py::str(g.record(t_name)["input"]).cast<std::string>() != filt_name) {
    raise_value_error("Cannot give the convolution " + conv + " its filter " + filt_name +
                      " in the written order: the graph already has a node named " + t_name);
  }
  g.record(conv)["filter"] = to_pystr(t_name);
  g.remove_edge(filt_name, conv);
  g.add_edge(t_name, conv);
}

}  // namespace

void TFLiteImporter::clean_filters() {
  OpGraph &g = graph();
  py::object np = py::module_::import("numpy");
  std::unordered_set<std::string> cleaned_filters;
  auto order_of = [&](const std::string &conv) -> const int * {
    return filter_axis0_third.count(conv) ? kAxis0Third : kAxis0Last;
  };
  for (const std::string &name : g.node_names()) {
    py::dict record = g.record(name);
    if (!is_convolution(record)) continue;
    std::string filt_name = py::str(record["filter"]).cast<std::string>();
    py::dict filt_node = g.record(filt_name);
    if (!records::key_is(filt_node, "op", "constant")) {
      warn_line(format_message(kFilterWarning, {name}));
      transpose_computed_filter(g, name, filt_name, order_of(name));
      continue;
    }
    if (cleaned_filters.count(filt_name)) continue;

    const int *order = order_of(name);
    py::tuple t_axis = py::make_tuple(order[0], order[1], order[2], order[3]);
    // A permuted view: the writer copies it straight into the file, so no
    // permuted copy is made.
    py::object new_tensor = np.attr("transpose")(filt_node["np_tensor"], t_axis);
    py::list new_shape;
    for (py::handle d : new_tensor.attr("shape")) new_shape.append(py::int_(d.cast<py::ssize_t>()));

    // A constant that also feeds something other than a convolution's filter,
    // or the filter of a convolution that lays it out otherwise, keeps its
    // stored layout for those consumers; the convolutions get a rearranged
    // copy of their own.
    std::vector<std::string> filter_users;
    bool other_users = false;
    for (const std::string &c : g.successors(filt_name)) {
      py::dict crec = g.record(c);
      if (is_convolution(crec) && crec.contains("filter") &&
          py::str(crec["filter"]).cast<std::string>() == filt_name && order_of(c) == order)
        filter_users.push_back(c);
      else
        other_users = true;
    }
    if (!other_users) {
      filt_node["np_tensor"] = new_tensor;
      filt_node["output_shape"] = new_shape;
      if (filt_node.contains("quant_axis"))
        filt_node["quant_axis"] = moved_axis(filt_node["quant_axis"], filt_name, order);
      cleaned_filters.insert(filt_name);
      continue;
    }
    std::string copy_name = rearranged_name(filt_name, order);
    if (g.has_node(copy_name))
      raise_value_error("Cannot give the convolutions of filter " + filt_name + " a rearranged copy: the graph "
                        "already has a node named " + copy_name);
    py::dict copy;
    copy["op"] = "constant";
    if (filt_node.contains("datatype")) copy["datatype"] = filt_node["datatype"];
    copy["output_shape"] = new_shape;
    copy["np_tensor"] = new_tensor;
    carry_quantisation(filt_node, copy, filt_name, order);
    if (filt_node.contains("format")) copy["format"] = filt_node["format"];
    g.add_node(copy_name, copy);
    for (const std::string &c : filter_users) {
      g.record(c)["filter"] = to_pystr(copy_name);
      g.remove_edge(filt_name, c);
      g.add_edge(copy_name, c);
    }
    // The stored filter itself stays as it is: convolutions that lay it out
    // otherwise still read it.
    cleaned_filters.insert(copy_name);
  }
}

}  // namespace kestrava::wenlor
