#include "numpy_types.hpp"

#include <Python.h>

#include "kestrava/pyhelpers.hpp"

namespace kestrava::numpy {

namespace {
py::module_ &np() {
  // Never destroyed: module-lifetime objects must not be released after the
  // interpreter has shut down.
  static py::module_ &mod = *new py::module_(py::module_::import("numpy"));
  return mod;
}
}  // namespace

bool is_ndarray(const py::handle &v) {
  static py::object &ndarray = *new py::object(np().attr("ndarray"));
  return py::isinstance(v, ndarray);
}

ElementKind element_kind(const py::handle &dtype_like) {
  static py::object &dtype_type = *new py::object(np().attr("dtype"));
  static py::object &generic = *new py::object(np().attr("generic"));
  py::object dt;
  if (py::isinstance(dtype_like, dtype_type)) {
    dt = py::reinterpret_borrow<py::object>(dtype_like);
  } else if (PyType_Check(dtype_like.ptr()) && PyObject_IsSubclass(dtype_like.ptr(), generic.ptr()) == 1) {
    dt = dtype_type(dtype_like);
  } else {
    return ElementKind::other;
  }
  std::string kind = dt.attr("kind").cast<std::string>();
  std::string order = dt.attr("byteorder").cast<std::string>();
  size_t size = dt.attr("itemsize").cast<size_t>();
  bool native = order == "=" || order == "|" || order == "<";
  if (!native || dt.attr("fields").ptr() != Py_None || dt.attr("subdtype").ptr() != Py_None) return ElementKind::other;
  if (kind == "i") {
    switch (size) {
      case 1: return ElementKind::i8;
      case 2: return ElementKind::i16;
      case 4: return ElementKind::i32;
      case 8: return ElementKind::i64;
    }
  } else if (kind == "u") {
    switch (size) {
      case 1: return ElementKind::u8;
      case 2: return ElementKind::u16;
      case 4: return ElementKind::u32;
      case 8: return ElementKind::u64;
    }
  } else if (kind == "f") {
    if (size == 4) return ElementKind::f32;
    if (size == 8) return ElementKind::f64;
  }
  return ElementKind::other;
}

size_t element_width(ElementKind k) {
  switch (k) {
    case ElementKind::i8:
    case ElementKind::u8: return 1;
    case ElementKind::i16:
    case ElementKind::u16: return 2;
    case ElementKind::i32:
    case ElementKind::u32:
    case ElementKind::f32: return 4;
    case ElementKind::i64:
    case ElementKind::u64:
    case ElementKind::f64: return 8;
    default: return 0;
  }
}

uint32_t copy_array_vector(BetterBuilder &b, const py::handle &array) {
  ElementKind kind = element_kind(array.attr("dtype"));
  size_t width = element_width(kind);
  if (width == 0) raise_value_error_with("Numpy NDArray has unsupported type:", array.attr("dtype"));
  py::object contiguous = py::reinterpret_borrow<py::object>(array);
  if (!array.attr("flags").attr("c_contiguous").cast<bool>()) contiguous = np().attr("ascontiguousarray")(array);
  Py_buffer view;
  if (PyObject_GetBuffer(contiguous.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
  size_t nbytes = static_cast<size_t>(view.len);
  size_t count = nbytes / width;
  try {
    b.start_vector(width, count, width);
    b.place_bytes(view.buf, nbytes);
  } catch (...) {
    PyBuffer_Release(&view);
    throw;
  }
  PyBuffer_Release(&view);
  return b.end_vector(count);
}

}  // namespace kestrava::numpy
