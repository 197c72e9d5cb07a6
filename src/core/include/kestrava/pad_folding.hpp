// Pad folding, for every importer: a pad of zeros around the height and
// width of a convolution's input becomes part of the convolution's own
// padding.
//
// A pad that is no graph output (GraphOutputs) is folded into each
// convolution (not a transposed one, whose padding crops its result) that
// reads it as its data input and under no other key,
// where the pad adds only zeros (its value missing, None or zero), only
// before and after the spatial axes, and no negative amount (a crop, which a
// convolution's padding of zeros cannot take off), and where the sums stay
// within 64 bits. The pad goes once nothing reads it; where other nodes read
// it, it stays for them. Inline:
// pybind11 types keep a function out of the shared library's exported
// symbols.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrava/filter_layout.hpp"
#include "kestrava/graph_outputs.hpp"
#include "kestrava/opgraph.hpp"
#include "kestrava/pyhelpers.hpp"
#include "kestrava/record_ops.hpp"

namespace kestrava::pads {

namespace py = pybind11;

namespace detail {

// The integers of a list or tuple, or nothing where an entry is no integer
// of 64 bits (a bool is none here). What an entry's own __index__ raises is
// the program's, and passes.
inline std::optional<std::vector<int64_t>> integers(const py::handle &v) {
  if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) return std::nullopt;
  std::vector<int64_t> out;
  for (py::handle e : v) {
    if (PyBool_Check(e.ptr()) || !PyIndex_Check(e.ptr())) return std::nullopt;
    try {
      out.push_back(int64_of(e));
    } catch (py::error_already_set &error) {
      rethrow_unless_own(error);  // (beyond 64 bits: no amount a pad folds)
      return std::nullopt;
    }
  }
  return out;
}

// Whether a pad adds zeros: no value, None, or a number or a NumPy array of
// numbers all equal to 0. A value of any other kind (an object of a
// plug-in's, whose comparison is its own code) counts as no zero, and the pad
// stays a layer. Nothing is caught: comparing numbers raises nothing of its
// own, so what comes meanwhile is the program's (a signal handler's
// exception) and passes as itself.
inline bool zero_fill(const py::dict &pad) {
  if (!pad.contains("value")) return true;
  py::object v = pad["value"];
  PyObject *p = v.ptr();
  if (p == Py_None) return true;
  // (a Python number's truth is read in C: no code of anyone's runs)
  if (PyLong_CheckExact(p) || PyBool_Check(p) || PyFloat_CheckExact(p)) return PyObject_Not(p) == 1;
  py::module_ &np = filters::numpy();
  const bool array = PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject *>(np.attr("ndarray").ptr())) ||
                     PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject *>(np.attr("generic").ptr()));
  if (!array) return false;
  const std::string kind = py::str(v.attr("dtype").attr("kind"));
  if (kind.size() != 1 || std::string_view("biuf").find(kind[0]) == std::string_view::npos) return false;
  return np.attr("all")(np.attr("equal")(v, 0)).cast<bool>();
}

// A list of the same kind (list or tuple) as `like`.
inline py::object same_kind(const py::handle &like, const std::vector<int64_t> &values) {
  py::list l = int_list(values);
  return PyTuple_Check(like.ptr()) ? py::object(py::tuple(l)) : py::object(l);
}

}  // namespace detail

// Folds the pads of the graph into the convolutions reading them, as above.
// `spatial` lists the pad's axes that a convolution's padding covers (its
// height and width: {1, 2} for NHWC data, {2, 3} for NCHW); a convolution
// lists its padding either for every axis of its input or for those axes
// alone, in their order.
inline void fold_into_convolutions(OpGraph &g, const GraphOutputs &outputs, const std::vector<size_t> &spatial) {
  for (const std::string &name : g.node_names()) {
    let_signals_in();
    py::handle found = g.find_record(name);
    if (!found || !filters::op_is(found, "pad") || outputs.fixed(name)) continue;
    py::dict pad = py::reinterpret_borrow<py::dict>(found);
    if (!pad.contains("input")) continue;
    if (!PyUnicode_Check(py::object(pad["input"]).ptr()) || !detail::zero_fill(pad)) continue;
    if (!pad.contains("head") || !pad.contains("tail")) continue;
    auto head = detail::integers(pad["head"]), tail = detail::integers(pad["tail"]);
    if (!head || !tail || head->size() != tail->size()) continue;
    const size_t rank = head->size();
    bool foldable = true;
    for (size_t a = 0; a < rank; ++a) {
      const bool is_spatial = std::find(spatial.begin(), spatial.end(), a) != spatial.end();
      foldable = foldable && (is_spatial ? (*head)[a] >= 0 && (*tail)[a] >= 0 : !(*head)[a] && !(*tail)[a]);
    }
    for (size_t a : spatial) foldable = foldable && a < rank;
    if (!foldable) continue;
    const std::string source = py::object(pad["input"]).cast<std::string>();

    bool folded = false;
    for (const std::string &c : g.successors(name)) {
      py::dict conv = g.record(c);
      if (!filters::op_is(conv, "conv") || !conv.contains("input") ||
          !py::object(conv["input"]).equal(py::str(name)) || filters::references(conv, name) != 1)
        continue;
      if (!conv.contains("head") || !conv.contains("tail")) continue;
      auto ch = detail::integers(conv["head"]), ct = detail::integers(conv["tail"]);
      if (!ch || !ct || ch->size() != ct->size()) continue;
      // Where each spatial axis's amounts go in the convolution's lists.
      std::vector<size_t> at;
      if (ch->size() == rank) {
        at = spatial;
      } else if (ch->size() == spatial.size()) {
        for (size_t k = 0; k < spatial.size(); ++k) at.push_back(k);
      } else {
        continue;
      }
      std::vector<int64_t> nh = *ch, nt = *ct;
      bool fits = true;
      for (size_t k = 0; k < spatial.size(); ++k) {
        fits = fits && !__builtin_add_overflow(nh[at[k]], (*head)[spatial[k]], &nh[at[k]]);
        fits = fits && !__builtin_add_overflow(nt[at[k]], (*tail)[spatial[k]], &nt[at[k]]);
      }
      if (!fits) continue;
      conv["head"] = detail::same_kind(conv["head"], nh);
      conv["tail"] = detail::same_kind(conv["tail"], nt);
      conv["input"] = pad["input"];
      g.remove_edge(name, c);
      g.add_edge(source, c);
      folded = true;
    }
    if (folded && g.out_degree(name) == 0) g.remove_node(name);
  }
}

}  // namespace kestrava::pads
