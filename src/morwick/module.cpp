// Module kestrava_bxn.morwick: stand-alone output-shape functions. It binds
// its six functions and nothing else (it needs no other module).
#include <pybind11/pybind11.h>

#include "shapes.hpp"

namespace py = pybind11;

PYBIND11_MODULE(morwick, m) {
  m.def("calc_binary_output", &morwick::calc_binary_output, py::arg("node_x"), py::arg("node_y"));
  m.def("define_elementwise_binary_output_shape", &morwick::define_elementwise_binary_output_shape, py::arg("x"),
        py::arg("y"));
  m.def("fully_connected_shape", &morwick::fully_connected_shape, py::arg("node_input"), py::arg("node_weights"));
  m.def("split_shape", &morwick::split_shape, py::arg("begin"), py::arg("end"), py::arg("split_axis"));
  m.def("concat_shape", &morwick::concat_shape, py::arg("nodes"), py::arg("axis"));
  m.def("slice_shape", &morwick::slice_shape, py::arg("input_shape"), py::arg("axes"), py::arg("begin"),
        py::arg("end"));
}
