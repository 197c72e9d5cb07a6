// KestravaExporter: writes a ModelGraph as a bxn model file.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bxn_generated.h"
#include "builder.hpp"
#include "kestrava/opgraph.hpp"
#include "kestrava/registry.hpp"

namespace kestrava {

namespace py = pybind11;
namespace bxn = ::kestrava::bxnx;

class KestravaExporter;

// A layer writer: (writer, builder, ModelGraph, layers map, node name, node
// record, alt_name or None) -> offset of the one Layer table it wrote.
using LayerWriterFn = uint32_t (*)(KestravaExporter &self, BetterBuilder &builder, const py::object &graph,
                                   const py::dict &layers, const py::str &name, const py::dict &node,
                                   const py::object &alt_name);

struct LayerWriterEntry {
  const char *name = "";  // graph op name; the Python method is "export_" + name
  LayerWriterFn fn = nullptr;
};

// The writer's table of layer writers, on the core registry
// (kestrava/registry.hpp): each family registers its writers at the end of
// its file (layer.cpp: external, constant, variable; layers_spatial.cpp:
// conv, pool, dense, copy, gru ...; layers_elementwise.cpp: add, relu,
// reductions, reshape ...), and the module seals the table when it loads,
// refusing an op registered twice.
using LayerWriters = Registry<LayerWriterEntry>;
using LayerWriterFamily = Registration<LayerWriterEntry>;

// A running layer index shared by the pipeline and the SVM head (Python
// sees an iterator: next(counter) -> 0, 1, 2 ...).
struct LayerCounter {
  uint32_t next_value = 0;
  uint32_t next() { return next_value++; }
};

class KestravaExporter {
 public:
  // Fields, in constructor order (stored exactly as given).
  py::object graph;
  py::object name;
  py::object mem_map;
  py::object opt_map;
  py::object save_map;
  py::object save_layers;
  py::object copy_layers;
  py::object svm;
  py::object ext_constants;
  py::object labels;
  py::object input_names;
  py::object output_names;
  py::object normalization;
  py::list user_ops;  // plug-in objects
  py::handle self_ref;  // the Python wrapper that owns this object (borrowed)

  // Calls f on every Python reference the writer holds (for the garbage
  // collector); self_ref is borrowed and not among them.
  template <class F>
  void for_each_reference(F &&f) {
    for (py::object *o : {&graph, &name, &mem_map, &opt_map, &save_map, &save_layers, &copy_layers, &svm,
                          &ext_constants, &labels, &input_names, &output_names, &normalization,
                          static_cast<py::object *>(&user_ops)})
      f(*o);
  }

  // The Python object of this writer (for plug-in calls and bound methods).
  py::object py_self() const;
  // The writer object's attribute `method` when it is something other than
  // the class's own method of that name (a Python subclass's method, or one
  // set on the object); null when it is the class's own or there is none.
  py::object own_override(const char *method) const;

  // ---- the ModelGraph's parts ----
  OpGraph &opgraph() const;            // graph.jz_nx_graph
  py::object tensor_dict() const;      // graph.tensor_dict

  // ---- services ----
  void add_copy();
  void validate_model();
  uint32_t export_tensor(BetterBuilder &b, const std::string &tensor_name, const py::object &shape,
                         const py::object &data);
  uint32_t generate_layer(BetterBuilder &b, const py::dict &node, uint8_t op, uint32_t name, uint32_t shape,
                          uint32_t inputs = 0, uint32_t params = 0);
  uint32_t export_external_constant(BetterBuilder &b, const py::object &layer_name, const py::object &np_array);
  // Memory planner; returns the block count.
  int64_t memory_map(OpGraph &g, int64_t block_size, const py::object &opt_map, const py::object &save_map,
                     const py::object &save_layers);
  py::dict greedy_step_map(const py::object &layer_steps, const py::object &layer_blocks,
                           const py::object &total_blocks);
  py::dict largest_first_map(const py::object &layer_steps, const py::object &layer_blocks,
                             const py::object &total_blocks);
  // SVM head: appends its layers to `layers` and `layers_map` itself.
  void export_svm(BetterBuilder &b, const py::object &graph, const py::dict &layers_map, LayerCounter &layer_index,
                  py::list &layers, const py::object &svm_dir);
  py::bytes run();
  // run()'s work, up to the finished builder (a BetterBuilder object):
  // its large constant arrays are copied only when its bytes are taken.
  py::object build();

 private:
  // export_tensor's work; `in_shape` is true while the shape is written.
  uint32_t export_tensor_table(BetterBuilder &b, const std::string &tensor_name, const py::object &shape,
                               const py::object &data, bool &in_shape);
  size_t expected_file_size() const;
  size_t constant_bytes() const;
  // build()'s work; `making` follows what it is making, for the note of a
  // MemoryError of its own.
  py::object build_file(struct Making &making);
};

// ---- helpers shared by the layer writers ----

// A string as the FlatBuffers builder's CreateString makes it: text as
// UTF-8, bytes as they are; any other value is a TypeError.
uint32_t create_string_of(BetterBuilder &b, const py::handle &value);
// Layer name string: alt_name when given and not empty, else the node name.
uint32_t layer_name_string(BetterBuilder &b, const py::str &name, const py::object &alt_name);
// int32 vector of a list of integers (e.g. output_shape), in list order.
uint32_t int32_vector(BetterBuilder &b, const py::handle &values);
// Shape vector of the node's output_shape (KeyError when missing).
uint32_t output_shape_vector(BetterBuilder &b, const py::dict &node);
// uint32 vector of layer indices.
uint32_t uint32_vector(BetterBuilder &b, const std::vector<uint32_t> &values);
// Vector of offsets (tables or strings), in the given order.
uint32_t offset_vector(BetterBuilder &b, const std::vector<uint32_t> &offsets);
// Layer index recorded in `layers` for the node named under `key` of `node`
// (KeyError for a missing key or a name without a layer).
uint32_t input_index(const py::dict &layers, const py::dict &node, const char *key);
// Layer index of one producer name (KeyError when it has no layer).
uint32_t layer_index_of(const py::dict &layers, const py::handle &producer);
// The value under `key` (KeyError naming the key when missing).
py::object node_get(const py::dict &node, const char *key);
// Element type of a numpy array / dtype -> Datatype member (KeyError when the
// type has none, saying so by the type's name).
int8_t datatype_of(const py::handle &dtype);
// The name of an element type as NumPy gives it ("float16"), else its repr.
std::string element_type_name(const py::handle &dtype);
// The repr of a value for a message, cut after `limit` characters.
std::string shown_value(const py::handle &v, size_t limit);
// What makes a shape no bxn shape ("shape [...] holds the size ..., larger
// than a bxn shape holds (2147483647)", or that its sizes are no int32
// integers), after its conversion failed.
std::string shape_fault(const py::handle &shape);

// The key error of the writer: a KeyError (its args the key looked up)
// whose text says which node needed it and why, in place of the bare key.
py::object layer_key_error_type();
[[noreturn]] void raise_layer_key_error(const py::object &key, const std::string &text);
// Ends the write of one node's layer with the failure `e`, restated as
// "node 'N' (op 'O'): what is wrong": the descriptions the writer noted on
// the error (or its own text) become its text; a KeyError becomes a
// layer key error with that text. Interrupts and memory errors pass as
// they are, noted with the node.
[[noreturn]] void rethrow_for_node(py::error_already_set &e, const std::string &where, const std::string &detail);

}  // namespace kestrava
