// The operation table: NNEF operation name -> handler. Each handler family
// fills it from its own file through a HandlerFamily object (importer.hpp),
// so the table is the union of the families; a name missing here goes to
// import_unknown. The dispatch calls every handler through one guard, so
// that any failure inside it names the operation.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "handler_steps.hpp"
#include "importer.hpp"

namespace kestrava::dulmark {

namespace {

std::unordered_map<std::string, OpHandler> &table() {
  static auto *t = new std::unordered_map<std::string, OpHandler>();
  return *t;
}

std::vector<std::string> &duplicates() {
  static auto *d = new std::vector<std::string>();
  return *d;
}

std::vector<FamilyBinder> &binders() {
  static auto *b = new std::vector<FamilyBinder>();
  return *b;
}

}  // namespace

HandlerFamily::HandlerFamily(std::initializer_list<HandlerEntry> entries) {
  for (const HandlerEntry &e : entries) {
    // Two families claiming one operation is a build mistake: the module
    // refuses to load (module.cpp).
    if (!table().emplace(e.name, e.fn).second) duplicates().push_back(e.name);
  }
}

FamilyBindings::FamilyBindings(FamilyBinder binder) { binders().push_back(binder); }

namespace {

// The first result of an operation, the name of the node it makes.
std::string first_result(const py::object &operation) {
  py::object outputs = steps::op_outputs(operation);
  for (py::handle key : outputs) {
    py::object v = outputs[key];
    if (steps::is_tensor(v)) return steps::text_of(v);
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()))
      for (py::handle n : v)
        if (steps::is_tensor(n)) return steps::text_of(n);
  }
  return "no result";
}

// Every handler of the table runs through this: what it raises names its
// operation (steps::raise_naming). The handler is the one registered for the
// operation's name.
void run_handler(NNEFImporter &self, const py::object &operation) {
  const auto it = table().find(steps::op_name(operation));
  try {
    try {
      it->second(self, operation);
    } catch (py::builtin_exception &e) {
      // A C++ exception of pybind11's (a failed cast ...): as Python sees it.
      e.set_error();
      throw py::error_already_set();
    }
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_Exception) || caused_by_interrupt(e) || steps::says_what_failed(e)) throw;
    steps::raise_naming(e, "NNEF operation " + steps::op_name(operation) + " (" + first_result(operation) + ")",
                        "cannot be converted");
  }
}

}  // namespace

OpHandler find_handler(const std::string &op_name) {
  return table().count(op_name) ? run_handler : nullptr;
}

std::vector<HandlerEntry> registered_handlers() {
  std::vector<HandlerEntry> out;
  for (const auto &[name, fn] : table()) out.push_back({name.c_str(), fn});
  std::sort(out.begin(), out.end(), [](const HandlerEntry &a, const HandlerEntry &b) {
    return std::string_view(a.name) < std::string_view(b.name);
  });
  return out;
}

const std::vector<FamilyBinder> &registered_binders() { return binders(); }

const std::vector<std::string> &duplicate_handlers() { return duplicates(); }

}  // namespace kestrava::dulmark
