// Module kestrava_bxn.felquin: the bxn model-file reader.
#include <pybind11/pybind11.h>

#include <string>

#include "importer.hpp"

namespace py = pybind11;
using kestrava::BXNImporter;

PYBIND11_MODULE(felquin, m) {
  py::module_::import("kestrava_bxn._core");
  py::module_::import("numpy");
  py::module_::import("kestrava.bxnx");

  m.doc() = "Reader of bxn model files.";
  py::class_<BXNImporter> cls(m, "BXNImporter");
  cls.def(py::init<const py::object &>(), py::arg("filename"))
      .def_readwrite("op_dict", &BXNImporter::op_dict)
      .def_readonly("layer_names", &BXNImporter::layer_names)
      .def_readonly("nx_graph", &BXNImporter::nx_graph)
      .def_readonly("model", &BXNImporter::model)
      .def("run", &BXNImporter::run)
      .def("create_nodes", &BXNImporter::create_nodes);
  for (const auto &entry : kestrava::reader_handlers()) {
    std::string op = entry.first;
    cls.def(("import_" + op).c_str(),
            [op](BXNImporter &self, const py::object &layer) { self.call_handler(op, layer); },
            py::arg("layer"));
  }
}
