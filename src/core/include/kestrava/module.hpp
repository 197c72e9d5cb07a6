// How every extension module of the package is made: KESTRAVA_MODULE(name, m)
// in place of PYBIND11_MODULE(name, m).
//
// Making a module registers its classes with pybind11, and a class can be
// registered once. A module's making runs calls that let a pending signal's
// handler run (the repr of a default argument pybind11 writes into a
// signature, an import): the program's exception there (a time limit, Ctrl-C)
// cuts the making short, and the import system makes the module afresh on the
// next import. So that it can, a making that fails takes the classes it
// registered off pybind11's registry again, as their deallocation would.
#pragma once

#include <pybind11/pybind11.h>

#include <iterator>
#include <string>
#include <typeindex>
#include <vector>

namespace kestrava {

namespace py = pybind11;

// Takes the classes of the module named `module` (their __module__) off
// pybind11's registry; the type objects stay as they are, unregistered.
inline void forget_classes(const std::string &module) noexcept {
  auto &internals = py::detail::get_internals();
  auto &local = py::detail::get_local_internals();
  std::vector<PyTypeObject *> made;
  for (const auto &entry : internals.registered_types_py) {
    PyObject *name = PyDict_GetItemString(entry.first->tp_dict, "__module__");  // (borrowed; no exception)
    if (name != nullptr && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, module.c_str()) == 0)
      made.push_back(entry.first);
  }
  for (PyTypeObject *type : made) {
    auto found = internals.registered_types_py.find(type);
    for (py::detail::type_info *info : found->second) {
      if (info->type != type) continue;
      const std::type_index index(*info->cpptype);
      internals.direct_conversions.erase(index);
      if (info->module_local) {
#if PYBIND11_INTERNALS_VERSION >= 12
        local.registered_types_cpp.erase(info->cpptype);
#else
        local.registered_types_cpp.erase(index);
#endif
      } else {
        internals.registered_types_cpp.erase(index);
#if PYBIND11_INTERNALS_VERSION >= 12
        internals.registered_types_cpp_fast.erase(info->cpptype);
        for (const std::type_info *alias : info->alias_chain) internals.registered_types_cpp_fast.erase(alias);
#endif
      }
    }
    internals.registered_types_py.erase(found);
    auto &cache = internals.inactive_override_cache;
    for (auto it = cache.begin(); it != cache.end();)
      it = it->first == reinterpret_cast<PyObject *>(type) ? cache.erase(it) : std::next(it);
  }
}

// Runs a module's making; where it fails, its classes are forgotten (see
// above) and the failure passes on as it is.
template <class Body>
void make_module(py::module_ &m, Body body) {
  try {
    body(m);
  } catch (...) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);  // (the exception pending, if any, kept through the lookup)
    const char *name = PyModule_GetName(m.ptr());
    std::string module = name != nullptr ? name : "";
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    if (!module.empty()) forget_classes(module);
    throw;
  }
}

}  // namespace kestrava

#define KESTRAVA_MODULE(name, variable)                                                \
  static void kestrava_make_##name(::pybind11::module_ &);                             \
  PYBIND11_MODULE(name, variable) { ::kestrava::make_module(variable, &kestrava_make_##name); } \
  static void kestrava_make_##name(::pybind11::module_ &variable)
