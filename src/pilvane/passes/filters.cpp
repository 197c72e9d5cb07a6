// Convolution filters from ONNX order [d0, d1, kh, kw] to the writer's
// [kh, kw, d1, d0] ([kh, kw, d0, d1] when grouped), once per filter. The
// permutation stays a strided view over the model's data; the writer walks it
// in tiles as it copies it into the file, so no permuted copy is made.
//
// A filter is laid out anew in place only where nothing else reads it: a
// filter that is also a graph output, or that another node reads (as data, or
// as the filter of a convolution taking the other layout), keeps the model's
// values for them, and the convolutions read a node of their own holding the
// permuted view (one per filter and layout).
#include <unordered_map>
#include <unordered_set>

#include "common.hpp"

namespace kestrava::pilvane {

namespace {

using Perm = std::vector<int64_t>;

bool is_convolution(const py::dict &r) {
  return passes::key_is(r, "op", "conv") || passes::key_is(r, "op", "transpose_conv");
}

// The order a convolution takes its filter in. A transposed convolution's
// filter [in, out/groups, kh, kw] becomes [kh, kw, in, out/groups] whatever
// the groups: the layout the transposed-convolution layer takes from every
// importer.
Perm filter_perm(const py::dict &conv) {
  bool grouped = !py::object(conv["groups"]).equal(py::int_(1));
  bool keep_order = grouped || passes::key_is(conv, "op", "transpose_conv");
  return keep_order ? Perm{2, 3, 0, 1} : Perm{2, 3, 1, 0};
}

// How many keys (or list entries) of a record name `name`.
int references(const py::dict &record, const std::string &name) {
  int n = 0;
  for (auto item : record) {
    if (passes::is_own_key(py::str(item.first).cast<std::string>())) continue;
    PyObject *v = item.second.ptr();
    if (PyUnicode_Check(v)) {
      n += py::reinterpret_borrow<py::str>(v).cast<std::string>() == name;
    } else if (PyList_Check(v)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
        PyObject *e = PyList_GET_ITEM(v, i);
        n += PyUnicode_Check(e) && py::reinterpret_borrow<py::str>(e).cast<std::string>() == name;
      }
    }
  }
  return n;
}

// The permuted view of a node's data, with its shape.
void permute_data(py::dict data, const Perm &perm) {
  py::object value = steps::numpy().attr("transpose")(data["np_tensor"], int_list(perm));
  data["np_tensor"] = value;
  data["output_shape"] = int_list(int_vector(value.attr("shape")));
}

// A filter's quantisation axis, moved with its axis.
void permute_quant_axis(py::dict f, const Perm &perm, const std::string &filter) {
  if (!f.contains("quant_axis")) return;
  int64_t axis = py::object(f["quant_axis"]).cast<int64_t>();
  int64_t pos = -1;
  for (size_t i = 0; i < perm.size(); ++i)
    if (perm[i] == axis) pos = static_cast<int64_t>(i);
  if (pos < 0) raise_value_error("quantisation axis " + std::to_string(axis) + " of filter '" + filter +
                                 "' is not an axis of a 4-D filter");
  f["quant_axis"] = py::int_(pos);
}

struct Filters {
  OpGraph &g;
  std::unordered_set<std::string> outputs;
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
          scattered = "is made of the constant codes of '" + codes_name + "', which '" + *it +
                      "' reshapes so that their per-channel scales lie along no axis";
          return "";
        }
        axis = found;
      }
      value = value.attr("reshape")(int_list(shape));
    }
    const std::string data = free_name(filter + "_codes");
    py::dict c = steps::new_record("constant", codes_record["datatype"], py::str("none"),
                                   int_list(int_vector(value.attr("shape"))));
    c["np_tensor"] = value;
    g.add_node(data, c);
    const std::string name = free_name(filter + "_dequantised");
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

  // Whether node `name` is read only as the filter of convolutions taking
  // it in `perm` (under no other key), and is no graph output.
  bool only_filter_of(const std::string &name, const Perm &perm) {
    if (outputs.count(name)) return false;
    for (const std::string &c : g.successors(name)) {
      py::dict cr = g.record(c);
      if (!is_convolution(cr) || !passes::names(cr, "filter", name) || references(cr, name) != 1 ||
          filter_perm(cr) != perm)
        return false;
    }
    return true;
  }

  // Whether the data of filter `filter` (the filter itself, or the node
  // under its dequantise node) may be laid out anew in place.
  bool exclusive(const std::string &filter, const std::string &data_name, bool dequant, const Perm &perm) {
    if (!dequant) return only_filter_of(filter, perm);
    if (outputs.count(data_name)) return false;
    for (const std::string &d : g.successors(data_name)) {
      py::dict dr = g.record(d);
      if (!passes::key_is(dr, "op", "dequant") || !passes::names(dr, "x", data_name) || references(dr, data_name) != 1 ||
          !only_filter_of(d, perm))
        return false;
    }
    return true;
  }

  std::string free_name(const std::string &base) {
    std::string n = base;
    for (int k = 1; g.has_node(n); ++k) n = base + "_" + std::to_string(k);
    return n;
  }

  // A node of its own holding `source`'s record, under a new name.
  std::string copy_node(const std::string &source, const std::string &base) {
    std::string name = free_name(base);
    g.add_node(name, py::dict(g.record(source)));
    return name;
  }

  // The filter node, laid out in `perm`, that convolutions read in place of
  // `filter` (and, for a dequantised one, its data), which stay as they were.
  std::string laid_out_copy(const std::string &filter, const std::string &data_name, bool dequant, const Perm &perm) {
    const std::string suffix = perm == Perm{2, 3, 1, 0} ? "_filter" : "_filter_grouped";
    // The data's copy is a plain constant (as clean_constants makes every
    // node holding a value): it reads no other node.
    if (!dequant) {
      std::string copy = copy_node(filter, filter + suffix);
      py::dict c = g.record(copy);
      records::fold_to_constant(g, copy, c);
      permute_data(c, perm);
      permute_quant_axis(c, perm, filter);
      return copy;
    }
    std::string data = copy_node(data_name, data_name + suffix);
    records::fold_to_constant(g, data, g.record(data));
    permute_data(g.record(data), perm);
    permute_quant_axis(g.record(data), perm, filter);
    std::string copy = copy_node(filter, filter + suffix);
    py::dict c = g.record(copy);
    c["x"] = pystr(data);
    c["output_shape"] = copy_list(g.record(data)["output_shape"]);
    permute_quant_axis(c, perm, filter);
    g.add_edge(data, copy);
    return copy;
  }
};

}  // namespace

void ONNXImporter::clean_filters() {
  OpGraph &g = graph();
  Filters filters{g, {}};
  for (py::handle o : output_names)
    if (PyUnicode_Check(o.ptr())) filters.outputs.insert(o.cast<std::string>());
  std::unordered_set<std::string> cleaned_filters;  // filter nodes done
  std::unordered_set<std::string> permuted_data;    // nodes whose data was permuted
  std::unordered_map<std::string, std::string> copies;  // filter and layout -> the node read instead
  for (const std::string &name : g.node_names()) {
    py::dict conv = g.record(name);
    if (!is_convolution(conv)) continue;
    std::string filter = passes::text_of(conv, "filter");
    py::dict f = g.record(filter);
    if (cleaned_filters.count(filter)) continue;
    Perm perm = filter_perm(conv);

    if (!f.contains("np_tensor") && !passes::key_is(f, "op", "dequant")) {
      const std::string dequantised = filters.dequant_of_moved_codes(filter);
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
      if (!filters.scattered.empty())
        raise_value_error(describe_output(name) + ": its filter '" + shown + "' " + filters.scattered +
                          ": the converter takes a convolution's filter only with one scale or one per output channel");
      const std::string source = passes::key_is(data, "op", "external")
                                     ? "is a graph input, known only at run time"
                                     : "is computed at run time, by " + describe_output(data_name);
      raise_value_error(describe_output(name) + ": its filter '" + shown + "' " +
                        (dequant ? "dequantises '" + data_name + "', which " : std::string()) + source +
                        ": the converter takes a convolution's filter only as a constant (an initializer, or a "
                        "value computed from constants)");
    }

    if (!filters.exclusive(filter, data_name, dequant, perm)) {
      const std::string key = filter + (perm == Perm{2, 3, 1, 0} ? "\n0" : "\n1");
      auto made = copies.find(key);
      const std::string copy =
          made != copies.end() ? made->second
                               : copies.emplace(key, filters.laid_out_copy(filter, data_name, dequant, perm)).first->second;
      conv["filter"] = pystr(copy);
      if (!passes::still_names(conv, filter) && g.has_edge(filter, name)) g.remove_edge(filter, name);
      g.add_edge(copy, name);
      continue;
    }
    if (!permuted_data.count(data_name)) {
      // A permuted view: the writer copies it straight into the file. Codes
      // quantised in the model (a folded QuantizeLinear) carry their axis.
      permute_data(data, perm);
      if (dequant) permute_quant_axis(data, perm, filter);
      permuted_data.insert(data_name);
    }
    if (dequant) f["output_shape"] = copy_list(data["output_shape"]);
    permute_quant_axis(f, perm, filter);
    cleaned_filters.insert(filter);
  }
}

}  // namespace kestrava::pilvane
