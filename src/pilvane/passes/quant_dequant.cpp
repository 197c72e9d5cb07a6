// Quantisation axis 1 becomes 0 on quantise and dequantise nodes with one
// scale (the axis of a single scale means nothing; per-channel scales keep
// the axis they quantise), and a dequantised tensor without quantisation of
// its own takes its dequantise node's.
#include "common.hpp"

namespace kestrava::pilvane {

namespace {

void axis_one_to_zero(py::dict record) {
  if (py::len(steps::numpy().attr("ravel")(record["quant_scale"])) > 1) return;
  if (py::object(record["quant_axis"]).equal(py::int_(1))) record["quant_axis"] = py::int_(0);
}

}  // namespace

void ONNXImporter::clean_quant_dequant() {
  OpGraph &g = graph();
  for (const std::string &name : g.node_names()) {
    let_signals_in();
    py::dict record = g.record(name);
    if (!passes::key_is(record, "op", "dequant")) continue;
    py::dict source = g.record(passes::text_of(record, "x"));
    axis_one_to_zero(record);
    if (source.contains("quant_scale") && source.contains("zero_point")) {
      // The file dequantises a tensor with the quantisation it carries: one
      // other than this node reads its codes with would compute something
      // else than the model (the codes rule gives such readers constants of
      // their own, or refuses them, before this pass).
      if (!steps::same_quantisation(source, record))
        raise_value_error(describe_output(name) + ": it reads the codes of '" + passes::text_of(record, "x") +
                          "' with another scale or zero point than they carry, which the file cannot follow");
      continue;
    }
    source["quant_scale"] = record["quant_scale"];
    source["zero_point"] = record["zero_point"];
    source["quant_axis"] = record["quant_axis"];
  }
  for (const std::string &name : g.node_names()) {
    let_signals_in();
    py::dict record = g.record(name);
    if (passes::key_is(record, "op", "quant")) axis_one_to_zero(record);
  }
}

}  // namespace kestrava::pilvane
