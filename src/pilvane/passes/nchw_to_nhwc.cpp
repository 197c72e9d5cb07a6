// Every node tagged with a layout other than "none" and "nhwc" (other than
// transposes and graph inputs) is made to work in NHWC: a transpose to NHWC
// goes in front of each of its 4-D activation inputs, its axis-dependent keys
// are renumbered, and a transpose back to NCHW behind it feeds all its former
// consumers. The transpose cancellation that follows joins consecutive
// converted nodes directly.
//
// Every input gets its transpose, whatever its producer's tag: the node reads
// its input in ONNX's order as ONNX defines it, and only a converted node
// gives anything else, which its consumers never read directly (they read its
// transpose back). A producer tagged "nhwc" before this pass (a graph input
// declared NHWC, a model transpose that put the letters in that order) holds
// its values in ONNX's order like any other.
#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_set>

#include "common.hpp"
#include "kestrava/graph_outputs.hpp"

namespace kestrava::pilvane {

namespace {

const std::vector<int64_t> kToNhwc{0, 2, 3, 1};
const std::vector<int64_t> kToNchw{0, 3, 1, 2};

// The NHWC position of an NCHW axis.
int64_t nhwc_axis(int64_t axis, const std::string &node, const ONNXImporter &self) {
  for (int64_t i = 0; i < 4; ++i)
    if (kToNhwc[static_cast<size_t>(i)] == axis) return i;
  raise_value_error("NCHW to NHWC conversion of " + self.describe_output(node) + ": axis " + std::to_string(axis) +
                    " is not an axis of a 4-D value");
}

bool all_ones(const std::vector<int64_t> &shape) {
  for (int64_t d : shape)
    if (d != 1) return false;
  return true;
}

struct Converter {
  OpGraph &g;
  const ONNXImporter &self;

  // A transpose to NHWC in front of producer `p` for node `n`, added under
  // a fresh name made from `base`; returns its name.
  std::string input_transpose(const std::string &n, const std::string &p, const std::string &base) {
    const std::string name = g.fresh_name(base);
    py::dict pr = g.record(p);
    std::vector<int64_t> shape = int_vector(pr["output_shape"]);
    py::dict t = steps::new_record("transpose", pr["datatype"], py::str("nhwc"), int_list(passes::permuted(shape, kToNhwc)));
    t["input"] = pystr(p);
    t["axes"] = int_list(kToNhwc);
    steps::copy_quantisation(pr, t);
    // Per-channel quantisation follows its axis into NHWC.
    if (t.contains("quant_axis")) t["quant_axis"] = py::int_(nhwc_axis(py::object(t["quant_axis"]).cast<int64_t>(), n, self));
    if (pr.contains("np_tensor")) t["np_tensor"] = passes::transposed(pr["np_tensor"], kToNhwc);
    g.add_node(name, t);
    g.add_edge(p, name);
    return name;
  }

  // A value of fewer than four dimensions that a 4-D element-wise operation
  // broadcasts: ONNX aligns it with the last NCHW dimensions, so in NHWC it
  // has to become 4-D first and be transposed like the other operand.
  // Returns the name of the node that gives it in NHWC.
  std::string broadcast_input(const std::string &n, const std::string &p, const std::string &key) {
    py::dict pr = g.record(p);
    std::vector<int64_t> shape = int_vector(pr["output_shape"]);
    std::vector<int64_t> full(4 - shape.size(), 1);
    full.insert(full.end(), shape.begin(), shape.end());
    std::string source = p;
    if (pr.contains("np_tensor")) {
      // A constant: the transpose carries the reshaped, transposed value.
      const std::string name = g.fresh_name(n + "_pre_nchw_transpose_qx_" + key);
      py::object value = steps::numpy().attr("reshape")(pr["np_tensor"], int_list(full));
      py::dict t = steps::new_record("transpose", pr["datatype"], py::str("nhwc"),
                                     int_list(passes::permuted(full, kToNhwc)));
      t["input"] = pystr(p);
      t["axes"] = int_list(kToNhwc);
      steps::copy_quantisation(pr, t);
      t["np_tensor"] = passes::transposed(value, kToNhwc);
      g.add_node(name, t);
      g.add_edge(p, name);
      return name;
    }
    source = g.fresh_name(n + "_pre_nchw_reshape_qx_" + key);
    py::dict r = steps::new_record("reshape", pr["datatype"], py::str("none"), int_list(full));
    r["input"] = pystr(p);
    steps::copy_quantisation(pr, r);
    g.add_node(source, r);
    g.add_edge(p, source);
    return input_transpose(n, source, n + "_pre_nchw_transpose_qx_" + key);
  }

  // Points N's input at `replacement` instead of producer `p`.
  void swap_input(const std::string &n, py::dict rec, const std::string &p, const std::string &replacement) {
    g.add_edge(replacement, n);
    if (!passes::still_names(rec, p) && g.has_edge(p, n)) g.remove_edge(p, n);
  }

  void convert(const std::string &n) {
    py::dict rec = g.record(n);
    std::vector<int64_t> shape = int_vector(rec["output_shape"]);
    // The operands that broadcast: x and y of a two-input operation, the
    // slopes of a prelu.
    const bool prelu = passes::key_is(rec, "op", "prelu");
    const bool binary = (rec.contains("x") && rec.contains("y")) || prelu;
    std::vector<const char *> keys(std::begin(passes::kActivationKeys), std::end(passes::kActivationKeys));
    if (prelu) keys.push_back("scales");

    // Inputs.
    for (const char *key : keys) {
      if (!rec.contains(key)) continue;
      std::string p = passes::text_of(rec, key);
      py::dict pr = g.record(p);
      std::vector<int64_t> ps = int_vector(pr["output_shape"]);
      const bool operand = std::string_view(key) != "input";
      std::string t;
      if (ps.size() == 4)
        t = input_transpose(n, p, n + "_pre_nchw_transpose_qx_" + key);
      else if (binary && operand && !ps.empty() && ps.size() < 4 && !all_ones(ps))
        t = broadcast_input(n, p, key);
      else
        continue;
      rec[key] = pystr(t);
      swap_input(n, rec, p, t);
    }
    if (rec.contains("values")) {
      py::list values = rec["values"];
      for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(values)); ++i) {
        std::string p = values[static_cast<size_t>(i)].cast<std::string>();
        py::dict pr = g.record(p);
        if (py::len(pr["output_shape"]) != 4) continue;
        std::string t = input_transpose(n, p, n + "_pre_nchw_transpose_qx_values" + std::to_string(i));
        values[static_cast<size_t>(i)] = pystr(t);
        swap_input(n, rec, p, t);
      }
    }

    // The transpose back to NCHW behind the node. It gives the node's data
    // in NCHW, so its quantisation axis is the NCHW one.
    const std::string out = g.fresh_name(n + "_post_nchw_transpose_qx");
    py::dict o = steps::new_record("transpose", rec["datatype"], py::str("nchw"), int_list(shape));
    o["input"] = pystr(n);
    o["axes"] = int_list(kToNchw);
    steps::copy_quantisation(rec, o);
    if (rec.contains("quant_axis"))
      rec["quant_axis"] = py::int_(nhwc_axis(py::object(rec["quant_axis"]).cast<int64_t>(), n, self));
    if (rec.contains("np_tensor")) {
      o["np_tensor"] = rec["np_tensor"];
      rec["np_tensor"] = passes::transposed(rec["np_tensor"], kToNhwc);
    }
    g.add_node(out, o);

    // Axis-dependent keys.
    if (rec.contains("axes")) {
      std::vector<int64_t> axes = int_vector(rec["axes"]);
      for (int64_t &a : axes) a = nhwc_axis(a, n, self);
      std::sort(axes.begin(), axes.end());
      rec["axes"] = int_list(axes);
    }
    if (rec.contains("axis")) rec["axis"] = py::int_(nhwc_axis(py::object(rec["axis"]).cast<int64_t>(), n, self));
    // Per-dimension lists follow the data; a pad's head and tail are such
    // lists (a convolution's or pool's two spatial entries are not).
    for (const char *key : {"begin", "end", "strides", "head", "tail"}) {
      if (!rec.contains(key)) continue;
      if (py::len(rec[key]) != 4) continue;
      if ((key[0] == 'h' || key[0] == 't') && !passes::key_is(rec, "op", "pad")) continue;
      rec[key] = int_list(passes::permuted(int_vector(rec[key]), kToNhwc));
    }

    // Every consumer now reads the NCHW transpose, under every key that
    // named the node.
    for (const std::string &c : g.successors(n)) {
      passes::redirect(g.record(c), n, out);
      g.add_edge(out, c);
      g.remove_edge(n, c);
    }
    g.add_edge(n, out);
    rec["format"] = "nhwc";
    rec["output_shape"] = int_list(passes::permuted(shape, kToNhwc));
  }
};

}  // namespace

void ONNXImporter::clean_nchw_to_nhwc() {
  OpGraph &g = graph();
  Converter conv{g, *this};
  py::str none("none"), nhwc("nhwc");
  const GraphOutputs outputs(output_names);
  // Converting a node changes no other node's tag or op, so one walk over the
  // nodes that qualify at the start converts each of them once, in node order.
  for (const std::string &name : g.node_names()) {
    let_signals_in();
    py::dict rec = g.record(name);
    py::object format = rec["format"];
    if (format.equal(none) || format.equal(nhwc)) continue;
    if (passes::key_is(rec, "op", "transpose") || passes::key_is(rec, "op", "external")) continue;
    // Only 4-D values have an NCHW layout to convert; other ranks keep theirs.
    if (py::len(rec["output_shape"]) != 4) continue;
    conv.convert(name);
    // A graph output now gives its value in NHWC where the model gives it
    // in NCHW (its consumers read the transpose back). An output that takes
    // its name later, from a transpose of the model's own that undoes the
    // one back (clean_transpose), gives the model's order and is not marked.
    if (outputs.fixed(name)) rec[records::kChosenLayout] = nhwc;
  }
}

}  // namespace kestrava::pilvane
