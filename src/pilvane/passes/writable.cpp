// The last step of the import: every node left in the graph can be written
// as a bxn layer that computes it. What cannot is refused here, naming the
// ONNX node, what it holds or does, and why: a cast to another element type
// at run time, a clip no bxn layer computes, an element type no layer or
// constant holds, a size beyond what a bxn file addresses.
#include <climits>
#include <utility>
#include <unordered_map>

#include "common.hpp"
#include "kestrava/bxn_shape.hpp"
#include "kestrava/element_types.hpp"

namespace kestrava::pilvane {

namespace {

// The largest tensor a bxn file's activation memory addresses: 2^32 blocks
// of 1 KiB, numbered in 32 bits.
constexpr uint64_t kMaxActivationBytes = uint64_t(1) << 42;

// The ONNX name of a numpy element type ("FLOAT16"); numpy's own for one
// ONNX has no code for.
std::string onnx_name_of(const py::handle &dtype) {
  py::object d = steps::numpy().attr("dtype")(dtype);
  for (auto item : onnx_type_map())
    if (py::reinterpret_borrow<py::object>(item.second).equal(d)) return onnx_type_name(item.first.cast<int64_t>());
  return py::str(d).cast<std::string>();
}

// A clip bound as a refusal shows it: its value, or where it comes from.
std::string bound_text(OpGraph &g, const std::string &name) {
  if (!g.has_node(name)) return quoted_name(name);
  py::dict r = g.record(name);
  if (!r.contains("np_tensor")) return quoted_name(name) + " (computed at run time)";
  py::object flat = r["np_tensor"].attr("ravel")();
  if (py::len(flat) != 1) return quoted_name(name) + " (" + std::to_string(py::len(flat)) + " values)";
  return py::repr(flat[py::int_(0)].attr("item")()).cast<std::string>();
}

}  // namespace

void ONNXImporter::check_writable() {
  OpGraph &g = graph();
  std::unordered_map<std::string, bool> initializer;
  for (const auto &init : onnx_graph->initializer()) initializer.emplace(init.name(), true);

  // Every output the file is to give has a node: a handler gives only the
  // outputs it computes.
  for (py::handle o : output_names) {
    if (!PyUnicode_Check(o.ptr())) continue;
    const std::string out = o.cast<std::string>();
    if (g.has_node(out)) continue;
    for (const auto &node : onnx_graph->node())
      for (int k = 0; k < node.output_size(); ++k)
        if (node.output(k) == out)
          raise_value_error("graph output " + quoted_name(out) + " is output " + std::to_string(k) + " of " +
                            node_label(node) +
                            ", which this importer does not compute");
    raise_value_error("graph output " + quoted_name(out) + " is no graph input, initializer or output of a node");
  }

  for (const std::string &name : g.node_names()) {
    let_signals_in();
    py::dict r = g.record(name);
    const bool external = passes::key_is(r, "op", "external");
    const bool constant = passes::key_is(r, "op", "constant");
    std::string what;
    if (external) {
      what = "graph input " + quoted_name(name);
    } else if (initializer.count(name)) {
      what = "initializer " + quoted_name(name);
    } else {
      what = describe_output(name);
    }
    // "<what>: <text>", or "<what> <text>" for a text that says what it is.
    const auto fail = [&](const std::string &text) { raise_value_error(what + ": " + text); };
    const auto fail_is = [&](const std::string &text) { raise_value_error(what + " " + text); };

    if (passes::key_is(r, "op", "cast")) {
      const std::string from = r.contains("x") && g.has_node(passes::text_of(r, "x"))
                                   ? onnx_name_of(g.record(passes::text_of(r, "x"))["datatype"])
                                   : std::string("its input's");
      fail("casts " + from + " values to " + onnx_name_of(r["datatype"]) +
           " at run time; no bxn layer converts element types");
    }
    if (passes::key_is(r, "op", "clip"))
      fail("clips to [" + bound_text(g, passes::text_of(r, "min")) + ", " + bound_text(g, passes::text_of(r, "max")) +
           "]; a clip converts only to [0, 6] (ReLU6), to [0, inf) (ReLU), or between bounds known at conversion "
           "of float32 values");

    if (constant && r.contains("np_tensor")) {
      // Held as the element types _core states: narrowed where every value
      // stays what it is (its datatype with it), refused otherwise.
      py::object dtype = r["np_tensor"].attr("dtype");
      element_types::Held held = element_types::hold_constant(r["np_tensor"]);
      if (!held.fault.empty()) {
        std::string reader;
        for (const std::string &c : g.successors(name)) {
          reader = ", read by " + describe_output(c);
          break;
        }
        if (!held.type_refused) raise_value_error(what + reader + (reader.empty() ? " " : ", ") + held.fault);
        fail_is("holds " + onnx_name_of(dtype) + " values" + reader +
                "; a bxn constant holds only INT8, UINT8, INT16, INT32 and FLOAT values");
      }
      if (!held.data.is(r["np_tensor"])) {
        r["np_tensor"] = held.data;
        if (r.contains("datatype")) r["datatype"] = held.data.attr("dtype");
      }
    } else if (r.contains("datatype") && !r["datatype"].is_none() && !element_types::layer_holds(r["datatype"])) {
      fail_is((external ? "has the element type " : "computes values of the element type ") + onnx_name_of(r["datatype"]) +
           ", which no bxn layer holds");
    }

    if (!r.contains("output_shape")) continue;
    std::vector<int64_t> shape = int_vector(r["output_shape"]);
    uint64_t bytes = 4;
    if (r.contains("datatype") && !r["datatype"].is_none())
      bytes = steps::numpy().attr("dtype")(r["datatype"]).attr("itemsize").cast<uint64_t>();
    bool too_large = false;
    for (int64_t d : shape) {
      if (d == 0 && !constant)
        fail("its shape " + steps::shape_text(shape) + " holds a size of 0; a tensor in a bxn file cannot be empty");
      if (beyond_bxn_shape(d)) fail("its " + beyond_bxn_shape_text(steps::shape_text(shape), std::to_string(d)));
      if (d > 0 && __builtin_mul_overflow(bytes, static_cast<uint64_t>(d), &bytes)) too_large = true;
    }
    if (too_large || bytes >= kMaxActivationBytes)
      fail("its value of shape " + steps::shape_text(shape) + " needs " +
           (too_large ? std::string("more than 2^64") : std::to_string(bytes)) +
           " bytes, more than the 4 TiB a bxn file's activation memory addresses");
  }
}

}  // namespace kestrava::pilvane
