// Module kestrava_bxn.morwick: stand-alone output-shape functions. It binds
// its six functions and nothing else (it needs no other module).
#include <pybind11/pybind11.h>

#include "kestrava/module.hpp"
#include "shapes.hpp"

namespace py = pybind11;

// Each function is bound directly, so Python errors raised inside it reach the caller unchanged.
// The py::arg names are part of the interface: renaming one breaks callers that pass it by
// keyword.
KESTRAVA_MODULE(morwick, m) {
  m.doc() = "Stand-alone output-shape rules. Shapes are lists of integers, -1 for a size not yet known; "
            "records are node records (any mapping with 'output_shape'). No function changes its arguments: "
            "each returns a new list.";
  // Forwards to the function below, but its keywords are node_x and node_y, not x and y.
  m.def("calc_binary_output", &morwick::calc_binary_output, py::arg("node_x"), py::arg("node_y"),
        "Output shape of a two-input element-wise operation from its operand records; the same as "
        "define_elementwise_binary_output_shape(node_x, node_y).");
  // Shapes [8, 1, 3] and [4, 1] give [8, 4, 3]: the shorter one is padded at the front, then sizes
  // are paired.
  m.def("define_elementwise_binary_output_shape", &morwick::define_elementwise_binary_output_shape, py::arg("x"),
        py::arg("y"),
        "Output shape of a two-input element-wise operation: the broadcast of the operands' output_shape lists "
        "(aligned at their last axes, sizes equal or one of them 1, as numpy.broadcast_shapes gives it; -1 "
        "meets only -1, 1 or a missing axis and stays -1). AssertionError when they do not broadcast, also "
        "under python -O.");
  // Input [2, 5, 8] with weights [8, 4] gives [2, 5, 4].
  m.def("fully_connected_shape", &morwick::fully_connected_shape, py::arg("node_input"), py::arg("node_weights"),
        "Output shape of a fully-connected layer: the input's output_shape without its last entry, followed by "
        "the weights' output_shape without its first entry (the two are not compared).");
  // With begin [0, 2, 0], end [4, 6, 3] and axis 1 the result is [4, 4, 3]. Axis -1 matches no
  // position, as it is compared with 0, 1, 2.
  m.def("split_shape", &morwick::split_shape, py::arg("begin"), py::arg("end"), py::arg("split_axis"),
        "Shape of one piece of a split: end, with end[split_axis] - begin[split_axis] at split_axis (a copy of "
        "end when split_axis names no position of it).");
  // Shapes [2, 3] and [2, 5] at axis 1 give [2, 8]; sizes at other axes are not compared.
  m.def("concat_shape", &morwick::concat_shape, py::arg("nodes"), py::arg("axis"),
        "Output shape of a concatenation: the first record's output_shape with the sizes of every record at "
        "axis added up (a negative axis counts from the end).");
  // Input [10, 20] with axes [0, 1], begin [2, 0] and end [7, 0] gives [5, 20], since a length of
  // 0 leaves its entry alone.
  m.def("slice_shape", &morwick::slice_shape, py::arg("input_shape"), py::arg("axes"), py::arg("begin"),
        py::arg("end"),
        "Output shape of a slice: input_shape, with entry k replaced by int(end[k] - begin[k]) for each slice "
        "position k of axes where that length is greater than 0.");
}
