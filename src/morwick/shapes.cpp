// Output-shape rules of two-input element-wise, fully-connected, split,
// concatenation and slice operations. Every value is handled as the Python
// object it is, so entries of any numeric type behave as in Python and the
// host's own errors (KeyError, IndexError, TypeError) reach the caller.
#include "shapes.hpp"

#include <Python.h>

#include "kestrava/pyhelpers.hpp"

namespace morwick {

namespace {

py::object steal(PyObject *o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::object get_item(const py::handle &container, const py::handle &key) {
  return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

py::object get_index(const py::handle &container, Py_ssize_t i) {
  return get_item(container, py::int_(i));
}

py::list copy_list(const py::handle &seq) {
  PyObject *l = PySequence_List(seq.ptr());
  if (!l) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(l);
}

py::object shape_of(const py::handle &record) { return get_item(record, py::str("output_shape")); }

bool equal(const py::handle &a, const py::handle &b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object add(const py::handle &a, const py::handle &b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object subtract(const py::handle &a, const py::handle &b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }

}  // namespace

// The output shape of a two-input element-wise operation: the operands are
// aligned at their last dimensions and each pair of sizes is broadcast as
// NumPy does (equal sizes stay, a 1 takes the other size, a dimension only one
// operand has is that operand's). -1, a size not yet known, meets only -1, 1
// and a missing dimension, and stays -1. Shapes that do not broadcast raise
// AssertionError whatever the interpreter's optimisation level: a shape that
// names no output is never returned.
py::list define_elementwise_binary_output_shape(const py::object &x, const py::object &y) {
  py::list x_dims = copy_list(shape_of(x));
  py::list y_dims = copy_list(shape_of(y));
  // The shorter shape is padded at its front with missing-dimension marks.
  if (x_dims.size() > y_dims.size()) {
    size_t diff = x_dims.size() - y_dims.size();
    for (size_t i = 0; i < diff; ++i) y_dims.insert(0, py::none());
  } else if (y_dims.size() > x_dims.size()) {
    size_t diff = y_dims.size() - x_dims.size();
    for (size_t i = 0; i < diff; ++i) x_dims.insert(0, py::none());
  }

  py::list out;
  py::int_ one(1);
  for (size_t i = 0; i < x_dims.size(); ++i) {
    py::object xd = x_dims[i], yd = y_dims[i];
    if (xd.is_none()) {
      out.append(yd);
    } else if (yd.is_none() || equal(xd, yd) || equal(yd, one)) {
      out.append(xd);
    } else if (equal(xd, one)) {
      out.append(yd);
    } else {
      std::string msg = "Binary operands could not be broadcast together with shapes " +
                        py::str(shape_of(x)).cast<std::string>() + ", " +
                        py::str(shape_of(y)).cast<std::string>();
      kestrava::raise_assertion_error(msg);
    }
  }
  return out;
}

py::list calc_binary_output(const py::object &node_x, const py::object &node_y) {
  return define_elementwise_binary_output_shape(node_x, node_y);
}

py::list fully_connected_shape(const py::object &node_input, const py::object &node_weights) {
  py::list out;
  py::list in = copy_list(shape_of(node_input));
  for (size_t i = 0; i + 1 < in.size(); ++i) out.append(in[i]);
  py::list w = copy_list(shape_of(node_weights));
  for (size_t i = 1; i < w.size(); ++i) out.append(w[i]);
  return out;
}

py::list split_shape(const py::object &begin, const py::object &end, const py::object &split_axis) {
  py::list out;
  Py_ssize_t n = PyObject_Length(end.ptr());
  if (n < 0) throw py::error_already_set();
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (equal(py::int_(i), split_axis))
      out.append(subtract(get_index(end, i), get_index(begin, i)));
    else
      out.append(get_index(end, i));
  }
  return out;
}

py::list concat_shape(const py::object &nodes, const py::object &axis) {
  py::list out = copy_list(shape_of(get_index(nodes, 0)));
  Py_ssize_t n = PyObject_Length(nodes.ptr());
  if (n < 0) throw py::error_already_set();
  for (Py_ssize_t i = 1; i < n; ++i) {
    py::object extra = get_item(shape_of(get_index(nodes, i)), axis);
    py::object sum = add(get_item(out, axis), extra);
    if (PyObject_SetItem(out.ptr(), axis.ptr(), sum.ptr()) < 0) throw py::error_already_set();
  }
  return out;
}

py::list slice_shape(const py::object &input_shape, const py::object &axes, const py::object &begin,
                     const py::object &end) {
  py::list out = copy_list(input_shape);
  Py_ssize_t n = PyObject_Length(axes.ptr());
  if (n < 0) throw py::error_already_set();
  py::int_ zero(0);
  for (Py_ssize_t k = 0; k < n; ++k) {
    py::object length = steal(PyNumber_Long(subtract(get_index(end, k), get_index(begin, k)).ptr()));
    int positive = PyObject_RichCompareBool(length.ptr(), zero.ptr(), Py_GT);
    if (positive < 0) throw py::error_already_set();
    if (positive && PySequence_SetItem(out.ptr(), k, length.ptr()) < 0) throw py::error_already_set();
  }
  return out;
}

}  // namespace morwick
