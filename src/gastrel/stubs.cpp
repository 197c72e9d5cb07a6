// Placeholders for parts of the writer that live in their own files. Each is
// a weak symbol: the real definition, when linked, takes its place.
#include "exporter.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava {

// Lets the writer link when an optional part is absent: the two layer-writer lists come back
// empty, so a loop over them adds nothing, and the exporter methods raise. The list is a
// function-local static because the caller gets a reference, which must outlive the call.
__attribute__((weak)) const std::vector<LayerWriterEntry> &spatial_layer_writers() {
  static const std::vector<LayerWriterEntry> none;
  return none;
}

__attribute__((weak)) const std::vector<LayerWriterEntry> &elementwise_layer_writers() {
  static const std::vector<LayerWriterEntry> none;
  return none;
}

// There is no return after the raise, so raise_value_error must not come back; otherwise control
// would run off the end of a function that owes a value.
__attribute__((weak)) int64_t KestravaExporter::memory_map(OpGraph &, int64_t, const py::object &, const py::object &,
                                                           const py::object &) {
  raise_value_error("memory planning is not available in this build");
}

__attribute__((weak)) py::dict KestravaExporter::greedy_step_map(const py::object &, const py::object &,
                                                                 const py::object &) {
  raise_value_error("memory planning is not available in this build");
}

__attribute__((weak)) py::dict KestravaExporter::largest_first_map(const py::object &, const py::object &,
                                                                   const py::object &) {
  raise_value_error("memory planning is not available in this build");
}

// Raises before the builder, the layer map, the counter or the list is touched, so a refused head
// adds nothing to them.
__attribute__((weak)) void KestravaExporter::export_svm(BetterBuilder &, const py::object &, const py::dict &,
                                                        LayerCounter &, py::list &, const py::object &) {
  raise_value_error("the SVM head is not available in this build");
}

}  // namespace kestrava
