// Layouts travel backwards from consumers to producers, so that the NCHW to
// NHWC conversion also treats the producers that feed NCHW operations.
#include "common.hpp"

namespace kestrava::pilvane {

namespace {

// The layout of a transpose's input: letter j of `format` goes to position
// axes[j]. Empty when `axes` is not a permutation of the letters' positions.
std::string undo_transpose(const std::string &format, const std::vector<int64_t> &axes) {
  if (axes.size() != format.size()) return {};
  std::string out(format.size(), '\0');
  for (size_t j = 0; j < axes.size(); ++j) {
    if (axes[j] < 0 || static_cast<size_t>(axes[j]) >= out.size() || out[axes[j]] != '\0') return {};
    out[axes[j]] = format[j];
  }
  return out;
}

// Whether a node cannot take a layout: the conversion to NHWC permutes a
// node's dimensions and renumbers its axis keys, which is exact only for a
// node whose result's dimensions are its input's, in order. A reshape
// regroups elements in ONNX's (NCHW) order (only one that changes no size can
// take a layout); a matrix product or a fully-connected node contracts the
// last dimensions, whatever they are; a reduction that drops dimensions has
// axes of an input of another rank.
bool reorders_elements(const OpGraph &g, const py::dict &producer) {
  if (passes::key_is(producer, "op", "matmul") || passes::key_is(producer, "op", "linear")) return true;
  const bool reshape = passes::key_is(producer, "op", "reshape");
  if (!reshape && !passes::key_is(producer, "op", "mean_reduce") && !passes::key_is(producer, "op", "sum_reduce") &&
      !passes::key_is(producer, "op", "max_reduce") && !passes::key_is(producer, "op", "min_reduce"))
    return false;
  if (!producer.contains("input")) return true;
  py::handle in = g.find_record(passes::text_of(producer, "input"));
  if (!in) return true;
  py::dict source = py::reinterpret_borrow<py::dict>(in);
  if (!source.contains("output_shape")) return true;
  if (reshape) return !py::object(source["output_shape"]).equal(producer["output_shape"]);
  return py::len(source["output_shape"]) != py::len(producer["output_shape"]);
}

}  // namespace

void ONNXImporter::back_propagate_format() {
  OpGraph &g = graph();
  std::vector<std::string> order = g.topological_sort();
  py::str none("none");
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    let_signals_in();
    py::dict a = g.record(*it);
    py::object format = a["format"];
    if (format.equal(none)) continue;
    if (a.contains("input")) {
      py::dict p = g.record(passes::text_of(a, "input"));
      if (!py::object(p["format"]).equal(none)) continue;
      if (!reorders_elements(g, p)) {
        if (passes::key_is(a, "op", "transpose")) {
          std::string undone = undo_transpose(format.cast<std::string>(), int_vector(a["axes"]));
          if (!undone.empty()) p["format"] = undone;
        } else {
          p["format"] = format;
        }
      }
    }
    if (a.contains("x") && a.contains("y")) {
      py::dict x = g.record(passes::text_of(a, "x")), y = g.record(passes::text_of(a, "y"));
      if (!py::object(x["format"]).equal(none) && !py::object(y["format"]).equal(none)) continue;
    }
    // Through `x` a tag is only replaced by one that converts the node as
    // the old one did: whether a node is converted decides how its layer
    // reads the data (a channels-last pool tagged "nhwc" pools dimensions 1
    // and 2 as they stand, a convolution tagged "nchw" needs its transposes),
    // so no consumer's tag may move a node between "nhwc" and the others.
    // Graph inputs and transposes are never converted: any tag fits them.
    if (a.contains("x")) {
      py::dict x = g.record(passes::text_of(a, "x"));
      py::object old = x["format"];
      py::str nhwc("nhwc");
      const bool kept = passes::key_is(x, "op", "external") || passes::key_is(x, "op", "transpose") ||
                        old.equal(nhwc) == format.equal(nhwc);
      if (!old.equal(none) && kept) x["format"] = format;
    }
  }
}

}  // namespace kestrava::pilvane
