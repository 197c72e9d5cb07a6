// A pad that feeds exactly one convolution is folded into the convolution's
// own padding.
#include <Python.h>

#include "../importer.hpp"
#include "kestrava/record_ops.hpp"

namespace kestrava::wenlor {

namespace {

// Python's comparison of v with 0 (op Py_EQ, Py_GE, ...), false on any
// error or ambiguous answer.
bool compares_with_zero(const py::handle &v, int op) {
  int r = PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), op);
  if (r < 0) {
    clear_own_error();
    return false;
  }
  return r == 1;
}

bool equals_zero(const py::handle &v) { return compares_with_zero(v, Py_EQ); }

bool four_entries(const py::dict &record, const char *key) {
  if (!record.contains(key)) return false;
  py::object v = record[key];
  return PyList_Check(v.ptr()) && PyList_GET_SIZE(v.ptr()) == 4;
}

// Only what the convolution can represent is folded: a zero fill value, no
// padding of the batch or channel dimension, and no negative amount (a pad
// layer's crop, which a convolution's padding of zeros cannot take off).
bool representable(const py::dict &pad) {
  if (!pad.contains("value") || !equals_zero(pad["value"])) return false;
  if (!four_entries(pad, "head") || !four_entries(pad, "tail")) return false;
  py::list head = pad["head"], tail = pad["tail"];
  for (size_t i = 1; i < 3; ++i)
    if (!compares_with_zero(head[i], Py_GE) || !compares_with_zero(tail[i], Py_GE)) return false;
  return equals_zero(head[0]) && equals_zero(head[3]) && equals_zero(tail[0]) && equals_zero(tail[3]);
}

}  // namespace

void TFLiteImporter::fold_padding() {
  OpGraph &g = graph();
  std::vector<std::string> folded;
  for (const std::string &name : g.node_names()) {
    py::dict pad = g.record(name);
    if (!records::key_is(pad, "op", "pad")) continue;
    if (g.out_degree(name) != 1) continue;
    std::string conv_name = g.successors(name)[0];
    py::dict conv = g.record(conv_name);
    if (!records::key_is(conv, "op", "conv")) continue;
    // The pad must feed the convolution's data input, not its filter or bias.
    if (!conv.contains("input") || !py::object(conv["input"]).equal(py::str(name))) continue;
    if (!representable(pad) || !four_entries(conv, "head") || !four_entries(conv, "tail")) continue;
    py::list pad_head = pad["head"], pad_tail = pad["tail"];
    py::list conv_head = conv["head"], conv_tail = conv["tail"];
    for (size_t i = 0; i < 4; ++i) {
      conv_head[i] = conv_head[i] + pad_head[i];
      conv_tail[i] = conv_tail[i] + pad_tail[i];
    }
    py::object source = pad["input"];
    conv["input"] = source;
    g.add_edge(source.cast<std::string>(), conv_name);
    folded.push_back(name);
  }
  g.remove_nodes_from(folded);
}

}  // namespace kestrava::wenlor
