// The six shape functions of module morwick.
#pragma once

#include <pybind11/pybind11.h>

namespace morwick {

namespace py = pybind11;

// Takes Python objects and returns Python lists, so callers must hold the GIL. Every parameter is
// an untyped py::object, so the compiler won't catch swapped arguments: split_shape takes its axis
// last, slice_shape takes axes before begin and end.
py::list define_elementwise_binary_output_shape(const py::object &x, const py::object &y);
py::list calc_binary_output(const py::object &node_x, const py::object &node_y);
py::list fully_connected_shape(const py::object &node_input, const py::object &node_weights);
py::list split_shape(const py::object &begin, const py::object &end, const py::object &split_axis);
py::list concat_shape(const py::object &nodes, const py::object &axis);
py::list slice_shape(const py::object &input_shape, const py::object &axes, const py::object &begin,
                     const py::object &end);

}  // namespace morwick
