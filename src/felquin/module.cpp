// Module kestrava_bxn.felquin: the bxn model-file reader.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "kestrava/module.hpp"
#include "importer.hpp"
#include "kestrava/pyhelpers.hpp"

namespace py = pybind11;
using kestrava::BXNImporter;

// Binds the layer reader to Python as one class, whose methods come partly from fixed definitions
// and partly from the reader table. A caller constructs it with a path, then calls run() to have
// the layers turned into graph nodes; the other fields are exposed for reading, and op_dict can
// also be replaced. Adding an entry to the table is enough to give its layer type a Python method.
KESTRAVA_MODULE(felquin, m) {
  // The imported modules are not kept here: an import that fails throws, which ends the load
  // before the class is registered.
  py::module_::import("kestrava_bxn._core");
  py::module_::import("numpy");
  py::module_::import("kestrava.bxnx");

  m.doc() = "Reader of bxn model files.";
  m.attr("LayerReadError") = kestrava::layer_read_error_type();
  py::class_<BXNImporter> cls(m, "BXNImporter",
                              "Reads a bxn model file back into an OpGraph: construct it with the file's path, "
                              "call run().");
  // The factory's unique_ptr hands the new reader over to its Python object; if the constructor
  // throws, no object is made.
  cls.def(py::init([](const py::object &filename) {
            return kestrava::own_memory([&] { return std::make_unique<BXNImporter>(filename); });
          }),
          py::arg("filename"), py::call_guard<kestrava::Busy>(),
          "Reads the whole file and checks it with the FlatBuffers verifier (ValueError when it fails).")
      .def_readwrite("op_dict", &BXNImporter::op_dict)
      .def_readonly("layer_names", &BXNImporter::layer_names)
      .def_readonly("nx_graph", &BXNImporter::nx_graph)
      .def_readonly("model", &BXNImporter::model)
      .def("run", kestrava::own_memory_of(&BXNImporter::run), py::call_guard<kestrava::Busy>(),
           "Reads every layer into a node of nx_graph and returns the graph. A layer of a type the reader does "
           "not read, or one that refers to a layer not read before it (or to itself), stops it with a "
           "LayerReadError (a KeyError) that says which layer and why, carrying the type code or the index as its "
           "key. A layer that holds more or other than its type's handler reads (a parameter, text or input it does "
           "not know, a value of another kind, a name another layer has), or a value no layer of its type holds "
           "(a window of no rows, an axis its input does not have, a Shape other than what it computes from its "
           "inputs) stops it with a ValueError naming the layer, its type, the part and its value.")
      .def("create_nodes", &BXNImporter::create_nodes, "The layer walk of run().");
  // Types that make no node get a method too: "conv" gives import_conv, and "svm" gives
  // import_svm, whose handler does nothing.
  for (const auto &entry : kestrava::reader_table()) {
    std::string op = entry.first;
    // The lambda holds its own copy of op, since it outlives this loop pass; pybind11 copies the
    // name and doc text during def, so these temporaries may end with the statement.
    cls.def(("import_" + op).c_str(),
            [op](BXNImporter &self, const py::object &layer) { self.call_handler(op, layer); },
            py::arg("layer"), ("Reads one layer of type '" + op + "' (a Layer of this reader's model).").c_str());
  }
}
