// Steps the weighted layer handlers share on top of handler_steps.hpp: the
// weight entry of an IR node (or its placeholder arrays), NumPy calls, and
// reading window attributes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "handler_steps.hpp"

namespace kestrava::corvish::layers {

// Whether the importer holds a weight file with any entry.
inline bool has_weights(MMdnnImporter &self) {
  return self.weights && PyDict_Check(self.weights.ptr()) && PyDict_Size(self.weights.ptr()) > 0;
}

// The weight file's dictionary of arrays for one IR node.
struct WeightEntry {
  py::dict arrays;
  std::string node;  // the IR node's name
  std::string file;  // the weight file's path
};

inline std::string weight_file_text(MMdnnImporter &self) {
  return self.weights_path.empty() ? std::string("the weights given") : "the weight file " + shown_path(self.weights_path);
}

// The weight entry of an IR node: ValueError naming the node and the weight
// file when a weight file is loaded but holds nothing for it, or something
// else than a dictionary of arrays. Only called when has_weights().
inline WeightEntry weight_entry(MMdnnImporter &self, const std::string &node_name) {
  py::object entry = weights_of(self, node_name);
  const std::string file = weight_file_text(self);
  if (entry.is_none())
    raise_value_error("IR node " + shown_name(node_name) + " has no entry in " + file);
  if (!py::isinstance<py::dict>(entry))
    raise_value_error("IR node " + shown_name(node_name) + ": " + file + " holds a " +
                      shown_name(py::str(py::type::of(entry).attr("__name__")).cast<std::string>()) +
                      " for it, not a dictionary of arrays");
  return {py::reinterpret_borrow<py::dict>(entry), node_name, file};
}

// The numeric array entry[key]: ValueError naming the node, the key and the
// weight file when the entry lacks it or it is no numeric array.
inline py::object entry_item(const WeightEntry &entry, const char *key) {
  PyObject *v = PyDict_GetItemString(entry.arrays.ptr(), key);
  if (!v)
    raise_value_error("IR node " + shown_name(entry.node) + " has no '" + key + "' array in " + entry.file);
  py::object a = py::reinterpret_borrow<py::object>(v);
  const bool numeric = py::isinstance<py::array>(a) && std::string("biuf").find(py::str(a.attr("dtype").attr("kind"))
                                                                                        .cast<std::string>()) !=
                                                          std::string::npos;
  if (!numeric)
    raise_value_error("IR node " + shown_name(entry.node) + ": its '" + key + "' in " + entry.file +
                      " is not an array of numbers");
  return a;
}

inline py::tuple shape_tuple(const std::vector<int64_t> &shape) { return py::tuple(int_list(shape)); }

// Checks, before an array of `shape` is made for `node` (as `what`), that
// the sizes are not negative and that the array (of 8-byte values at most)
// stays within what a bxn file can hold, 2 GiB, and within the budget for
// values made when converting.
inline void check_made_array(MMdnnImporter &self, const IRNode &node, const char *what,
                             const std::vector<int64_t> &shape) {
  std::string sizes = "[";
  for (size_t i = 0; i < shape.size(); ++i) sizes += (i ? ", " : "") + std::to_string(shape[i]);
  sizes += "]";
  for (int64_t s : shape)
    if (s < 0)
      raise_value_error(node.op() + " " + shown_name(node.name()) + ": its " + what + " would have the negative size " +
                        std::to_string(s) + " (shape " + sizes + ")");
  auto n = storage_count(shape);
  if (!n || *n > (int64_t{1} << 31) / 8)
    raise_value_error(node.op() + " " + shown_name(node.name()) + ": its " + what + " of shape " + sizes +
                      " would be larger than a bxn file can hold");
  self.check_folded(node.op() + " " + shown_name(node.name()) + ": its " + what, shape, 8);
}

// Placeholder values for a weighted layer imported without weights (see
// MMdnnImporter::placeholder_values): the node is noted in missing_weights.
inline py::object random_sample(MMdnnImporter &self, const IRNode &node, const char *what,
                                 const std::vector<int64_t> &shape) {
  check_made_array(self, node, what, shape);
  return self.placeholder_values(node, shape);
}
inline py::object ones(MMdnnImporter &self, const IRNode &node, const char *what, int64_t n) {
  check_made_array(self, node, what, {n});
  return numpy_module().attr("ones")(n);
}
inline py::object zeros(MMdnnImporter &self, const IRNode &node, const char *what, int64_t n) {
  check_made_array(self, node, what, {n});
  return numpy_module().attr("zeros")(n);
}

// The dimensions of an array (anything with a shape).
inline std::vector<int64_t> array_shape(const py::handle &array) { return ints_of(array.attr("shape")); }

// Height and width of a window attribute given per NHWC dimension ([1, h, w,
// 1]: a window moves over height and width only) or as the pair itself;
// `fallback` when the attribute is absent.
inline std::pair<int64_t, int64_t> spatial_pair(const IRNode &node, const char *name, int64_t fallback) {
  std::vector<int64_t> v = attr_list_i(node, name);
  if (v.empty()) return {fallback, fallback};
  if (v.size() == 4 && (v[0] != 1 || v[3] != 1))
    raise_value_error(node.op() + " " + shown_name(node.name()) + ": its " + shown_name(name) + " attribute " +
                      shape_text(v) + " spans the batch or channel dimension; only height and width can be");
  if (v.size() == 4) return {v[1], v[2]};
  if (v.size() == 2) return {v[0], v[1]};
  raise_value_error("IR node " + shown_name(node.name()) + ": the " + shown_name(name) + " attribute has " + std::to_string(v.size()) +
                    " entries; expected 4 (one per NHWC dimension) or 2 (height and width)");
}

// The first IR node that reads output `port` (1 or more) of the node `name`,
// or "" when none does. Used only by the few handlers whose op has several
// outputs, once per node.
inline std::string port_reader(MMdnnImporter &self, const std::string &name, int port) {
  const std::string wanted = name + ":" + std::to_string(port);
  for (const IRNode &n : self.ir_graph().node())
    for (const std::string &ref : n.input()) {
      std::string r = ref;
      if (!r.empty() && r[0] == '^') continue;  // a control dependency reads no value
      if (r == wanted) return n.name();
    }
  return "";
}

// Whether an array of `shape` holds one value per channel of `channels`: its
// last dimension is the channels and any other has size 1 ([C], [1, C], ...),
// so that it adds along the channels whichever way it is read.
inline bool per_channel(const std::vector<int64_t> &shape, int64_t channels) {
  if (shape.empty() || shape.back() != channels) return false;
  for (size_t i = 0; i + 1 < shape.size(); ++i)
    if (shape[i] != 1) return false;
  return true;
}

}  // namespace kestrava::corvish::layers
