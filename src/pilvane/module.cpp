#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(pilvane, m) {
  py::module_::import("kestrava_bxn._core");
}
