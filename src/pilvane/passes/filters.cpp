// Convolution filters from ONNX order [d0, d1, kh, kw] to the writer's
// [kh, kw, d1, d0] ([kh, kw, d0, d1] when grouped), once per filter. The
// permutation stays a strided view over the model's data; the writer walks it
// in tiles as it copies it into the file, so no permuted copy is made.
//
// A filter is laid out anew in place only where nothing else reads it: a
// filter that is also a graph output, or that another node reads (as data, or
// as the filter of a convolution taking the other layout), keeps the model's
// values for them, and the convolutions read a node of their own holding the
// permuted view (one per filter and layout). The layouts and that rule are
// the core's (kestrava/filter_layout.hpp), as for every importer; a filter
// dequantised from constant codes has its codes laid out so.
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "common.hpp"
#include "kestrava/filter_layout.hpp"
#include "kestrava/graph_outputs.hpp"

namespace kestrava::pilvane {

namespace {

using filters::Perm;

// The order a convolution takes its filter in: ONNX stores a convolution's
// filter [O, I / groups, kh, kw] and a transposed convolution's [I, O /
// groups, kh, kw].
Perm filter_perm(const py::dict &conv) {
  const bool transposed = passes::key_is(conv, "op", "transpose_conv");
  const bool grouped = !py::object(conv["groups"]).equal(py::int_(1));
  return filters::permutation(transposed ? "IOHW" : "OIHW", filters::written_layout(grouped, transposed));
}

struct Filters {
  OpGraph &g;
  const GraphOutputs &outputs;
  filters::Layouts &layouts;
  // Filters moved after their dequantisation -> the dequant node made of
  // the moved codes.
  std::unordered_map<std::string, std::string> moved;
  // Why the last filter asked for is no such chain, where it moves
  // dequantised constant codes all the same.
  std::string scattered;

  // A filter that moves dequantised constant codes (transposes and reshapes
  // of a dequant node over a constant: Transpose(DequantizeLinear(weights)),
  // as converters from frameworks of other filter layouts write it): the
  // same moves made on the constant codes, under a dequant node of its own,
  // which keeps the quantisation (a per-channel axis follows its moves). ""
  // where the filter is no such chain, or a reshape scatters per-channel
  // codes.
  std::string dequant_of_moved_codes(const std::string &filter) {
    scattered.clear();
    if (auto it = moved.find(filter); it != moved.end()) return it->second;
    std::vector<std::string> chain;
    std::string at = filter;
    for (;;) {
      py::dict r = g.record(at);
      if (passes::key_is(r, "op", "dequant")) break;
      if (r.contains("np_tensor") || !(passes::key_is(r, "op", "transpose") || passes::key_is(r, "op", "reshape")) ||
          !r.contains("input"))
        return "";
      chain.push_back(at);
      at = passes::text_of(r, "input");
      if (!g.has_node(at)) return "";
    }
    if (chain.empty()) return "";
    py::dict dq = g.record(at);
    const std::string codes_name = passes::text_of(dq, "x");
    if (!g.has_node(codes_name) || !g.record(codes_name).contains("np_tensor")) return "";
    py::dict codes_record = g.record(codes_name);
    py::object value = codes_record["np_tensor"];
    const bool per_channel = py::len(steps::numpy().attr("ravel")(dq["quant_scale"])) > 1;
    int64_t axis = dq.contains("quant_axis") ? py::cast<int64_t>(dq["quant_axis"]) : 0;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      py::dict r = g.record(*it);
      const std::vector<int64_t> old_shape = int_vector(value.attr("shape"));
      if (passes::key_is(r, "op", "transpose")) {
        const std::vector<int64_t> perm = int_vector(r["axes"]);
        value = steps::numpy().attr("transpose")(value, int_list(perm));
        for (size_t i = 0; i < perm.size(); ++i)
          if (perm[i] == axis) {
            axis = static_cast<int64_t>(i);
            break;
          }
        continue;
      }
      const std::vector<int64_t> shape = int_vector(r["output_shape"]);
      if (per_channel) {
        // The axis keeps its codes where the sizes before it multiply alike.
        int64_t before = 1, found = -1;
        for (int64_t i = 0; i < axis; ++i) before *= old_shape[static_cast<size_t>(i)];
        for (int64_t i = 0, product = 1; i < static_cast<int64_t>(shape.size()); product *= shape[static_cast<size_t>(i)], ++i)
          if (product == before && shape[static_cast<size_t>(i)] == old_shape[static_cast<size_t>(axis)]) found = i;
        if (found < 0) {
          scattered = "is made of the constant codes of " + quoted_name(codes_name) + ", which " + quoted_name(*it) +
                      " reshapes so that their per-channel scales lie along no axis";
          return "";
        }
        axis = found;
      }
      value = value.attr("reshape")(int_list(shape));
    }
    const std::string data = g.fresh_name(filter + "_codes");
    py::dict c = steps::new_record("constant", codes_record["datatype"], py::str("none"),
                                   int_list(int_vector(value.attr("shape"))));
    c["np_tensor"] = value;
    g.add_node(data, c);
    const std::string name = g.fresh_name(filter + "_dequantised");
    py::dict d = dq.attr("copy")();  // (the record itself stays as it is)
    d["x"] = pystr(data);
    d["output_shape"] = int_list(int_vector(value.attr("shape")));
    d["quant_axis"] = py::int_(per_channel ? axis : 0);
    d["format"] = py::str("none");
    g.add_node(name, d);
    g.add_edge(data, name);
    moved.emplace(filter, name);
    return name;
  }

  // Whether the codes under dequantise node `filter` may be laid out anew
  // in place: only dequantise nodes read them, as their codes, each read
  // only as the filter of convolutions taking it in `perm`, and neither is
  // a graph output.
  bool codes_exclusive(const std::string &data_name, const Perm &perm) {
    if (outputs.fixed(data_name)) return false;
    for (const std::string &d : g.successors(data_name)) {
      py::dict dr = g.record(d);
      if (!passes::key_is(dr, "op", "dequant") || !passes::names(dr, "x", data_name) ||
          filters::references(dr, data_name) != 1 || !layouts.only_filter_of(d, perm))
        return false;
    }
    return true;
  }

  // The dequantise node, over a laid-out copy of its codes, that
  // convolutions taking `filter` in `perm` read; the filter and its codes
  // stay as they were. One per filter and layout.
  std::string dequantised_copy(const std::string &filter, const std::string &data_name, const Perm &perm) {
    auto made = dequant_copies.find({filter, perm});
    if (made != dequant_copies.end()) return made->second;
    const std::string data = layouts.copy(data_name, perm);
    const std::string copy = g.fresh_name(filter + (perm == Perm{2, 3, 1, 0} ? "_filter" : "_filter_grouped"));
    py::dict c = g.add_node(copy, py::dict(g.record(filter)));
    c["x"] = pystr(data);
    c["output_shape"] = copy_list(g.record(data)["output_shape"]);
    filters::move_quant_axis(c, perm, filter);
    g.add_edge(data, copy);
    dequant_copies.emplace(std::make_pair(filter, perm), copy);
    return copy;
  }
  std::map<std::pair<std::string, Perm>, std::string> dequant_copies;
};

}  // namespace

void ONNXImporter::clean_filters() {
  OpGraph &g = graph();
  const GraphOutputs outputs(output_names);
  filters::Layouts layouts(
      g, outputs, [](const std::string &, const py::dict &conv) { return filter_perm(conv); },
      [](const Perm &perm) { return std::string(perm == Perm{2, 3, 1, 0} ? "_filter" : "_filter_grouped"); });
  Filters chains{g, outputs, layouts, {}, {}, {}};
  std::unordered_set<std::string> cleaned_filters;  // dequantised filters done
  for (const std::string &name : g.node_names()) {
    let_signals_in();
    py::dict conv = g.record(name);
    if (!filters::is_convolution(conv)) continue;
    std::string filter = passes::text_of(conv, "filter");
    py::dict f = g.record(filter);
    if (cleaned_filters.count(filter)) continue;
    Perm perm = filter_perm(conv);

    if (!f.contains("np_tensor") && !passes::key_is(f, "op", "dequant")) {
      const std::string dequantised = chains.dequant_of_moved_codes(filter);
      if (!dequantised.empty()) {
        conv["filter"] = pystr(dequantised);
        if (!passes::still_names(conv, filter) && g.has_edge(filter, name)) g.remove_edge(filter, name);
        g.add_edge(dequantised, name);
        filter = dequantised;
        f = g.record(filter);
        if (cleaned_filters.count(filter)) continue;
      }
    }

    // The node that holds the data: the filter itself, or the node under a
    // dequantise node. A value folded at import time (a reshaped or
    // transposed weight) is data like a constant's.
    std::string data_name = filter;
    py::dict data = f;
    bool dequant = passes::key_is(f, "op", "dequant");
    if (dequant) {
      data_name = passes::text_of(f, "x");
      data = g.record(data_name);
    }
    if (!data.contains("np_tensor")) {
      // Named as the model names it: a 1-D convolution reads its filter
      // reshaped to unit height.
      std::string shown = filter;
      for (py::dict r = f; !model_tensor(shown) && passes::key_is(r, "op", "reshape") && r.contains("input");
           r = g.record(shown)) {
        shown = passes::text_of(r, "input");
        data_name = shown;
        data = g.record(shown);
        dequant = passes::key_is(data, "op", "dequant");
        if (dequant) {
          data_name = passes::text_of(data, "x");
          data = g.record(data_name);
        }
      }
      if (!chains.scattered.empty())
        raise_value_error(describe_output(name) + ": its filter " + quoted_name(shown) + " " + chains.scattered +
                          ": the converter takes a convolution's filter only with one scale or one per output channel");
      const std::string source = passes::key_is(data, "op", "external")
                                     ? "is a graph input, known only at run time"
                                     : "is computed at run time, by " + describe_output(data_name);
      raise_value_error(describe_output(name) + ": its filter " + quoted_name(shown) + " " +
                        (dequant ? "dequantises " + quoted_name(data_name) + ", which " : std::string()) + source +
                        ": the converter takes a convolution's filter only as a constant (an initializer, or a "
                        "value computed from constants)");
    }

    if (!dequant) {
      layouts.lay_out(name, conv);
      continue;
    }
    if (!chains.codes_exclusive(data_name, perm)) {
      layouts.read_from(name, conv, filter, chains.dequantised_copy(filter, data_name, perm));
      continue;
    }
    // A permuted view: the writer copies it straight into the file. Codes
    // quantised in the model (a folded QuantizeLinear) carry their axis.
    layouts.permute_once(data_name, perm);
    f["output_shape"] = copy_list(data["output_shape"]);
    filters::move_quant_axis(f, perm, filter);
    cleaned_filters.insert(filter);
  }
}

}  // namespace kestrava::pilvane
