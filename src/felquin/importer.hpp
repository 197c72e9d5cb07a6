// BXNImporter: reads a bxn model file back into an OpGraph.
//
// The file is read whole into one Python bytes object and checked with the
// FlatBuffers verifier before any field is touched. Every layer is then read
// in place through the generated C++ accessors; constant data become numpy
// views over the same bytes (no copy), which keep the bytes alive.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bxn_generated.h"
#include "kestrava/opgraph.hpp"

namespace kestrava {

namespace py = pybind11;
namespace bxn = ::kestrava::bxnx;

class BXNImporter;

// One layer being read: its table and its position in the model's Layers.
struct LayerRef {
  const bxn::Layer *layer;
  uint32_t index;
};

using LayerHandler = std::function<void(BXNImporter &, const LayerRef &)>;

// kestrava_bxn.felquin.LayerReadError: a KeyError (the lookup of a layer
// type or a layer index failed) whose text says what is wrong with which
// layer; its `key` holds the code or index looked up.
py::object layer_read_error_type();
[[noreturn]] void raise_layer_read_error(const py::object &key, const std::string &text);

// A layer that one routine reads from data, the form most layer types share:
// its inputs in order under their keys, then its parameters by position,
// each of one kind. The record holds "op", the inputs, the parameters and
// last "output_shape"; an edge runs from each input.
struct PlainLayer {
  enum Kind {
    kList,        // the parameter's Shape as a list
    kInt,         // its int16 value
    kReal,        // its real (or int16) value
    kLayerShape,  // no parameter: the layer's own Shape again
  };
  struct Param {
    const char *key;
    uint32_t position;
    Kind kind;
  };
  const char *op;
  std::vector<const char *> inputs;
  std::vector<Param> params;
};

// What a layer type's handler reads of its layer: its inputs, its
// parameters (by name, each holding one kind of value) and the fields every
// layer may record. A layer holding anything else is refused before its
// handler runs (check_layer_reads), naming the layer, its type and the
// part: the reader passes over no part of a file, so a graph it reads is
// written again as a file that computes the same.
struct ParamRead {
  enum Value {
    kShape,       // a list in its Shape (there, if empty); no data
    kLayerShape,  // a list in its Shape equal to the layer's Shape; no data
    kPresence,    // nothing: its presence alone counts (no data, an empty Shape)
    kInteger,     // one int16 value
    kReal,        // one float32 or int16 value
    kText,        // one string, one of `texts`
    kData,        // the values of a constant or variable, in one data vector
  };
  const char *name;
  Value value;
  bool required = true;
  std::vector<const char *> texts = {};  // kText: the texts it may hold
  bool only_zero = false;                // kInteger: the writer writes it back as 0 whatever it held
};
struct LayerReads {
  static constexpr uint32_t kAnyCount = UINT32_MAX;
  bool makes_node = true;  // false: the layer is read as no node and nothing of it is looked at
  uint32_t min_inputs = 0, max_inputs = 0;
  bool by_position = false;   // the parameters stand in this order (optional ones last)
  std::vector<ParamRead> params = {};
  std::vector<std::pair<const char *, const char *>> together = {};  // present both or neither
  bool constant_data = false;  // the layer's Datatype, if any, names its data's element type; a PanelSize may be recorded
};

struct LayerEntry {
  LayerHandler handler;
  LayerReads reads;
};

// The reader's table: op name (the value of op_dict) -> handler and what it
// reads. The Python method of a handler is "import_" + op name.
const std::unordered_map<std::string, LayerEntry> &reader_table();

class BXNImporter {
 public:
  explicit BXNImporter(const py::object &filename);

  // ---- fields, in constructor order ----
  py::dict op_dict;      // layer-type code -> op name
  py::dict layer_names;  // layer index -> node name
  py::object nx_graph;   // the OpGraph being built (Python object)
  py::object model;      // kestrava.bxnx.Model over the file's bytes

  py::object run();
  void create_nodes();

  // Python-facing handler call: `layer` is a kestrava.bxnx.Layer of this
  // reader's model (model.Layers(i)).
  void call_handler(const std::string &op_name, const py::object &layer);

  // ---- handlers (one per op_dict entry; families in layers_*.cpp) ----
  void import_external(const LayerRef &l);
  void import_constant(const LayerRef &l);
  void import_variable(const LayerRef &l);
  void import_pad(const LayerRef &l);
  void import_concat(const LayerRef &l);
  void import_slice(const LayerRef &l);
  void import_matmul(const LayerRef &l);
  void import_conv(const LayerRef &l);
  void import_pool(const LayerRef &l);
  // The table-driven layer types (see PlainLayer); returns the node's name.
  py::str read_plain(const LayerRef &l, const PlainLayer &spec);

 private:
  // ---- common layer-reading steps ----
  OpGraph &graph() const;
  // Step 1: the layer's name, strictly decoded (UnicodeDecodeError).
  py::str node_name(const LayerRef &l) const;
  // Step 2: the layer's Shape as a list of integers (absent -> []).
  py::list output_shape(const LayerRef &l) const;
  // Number of entries of Inputs / Params (absent -> 0).
  uint32_t inputs_length(const LayerRef &l) const;
  uint32_t params_length(const LayerRef &l) const;
  // Step 3: node name of input k (IndexError past the end, KeyError for an
  // index without a name).
  py::str input_name(const LayerRef &l, uint32_t k) const;
  // Step 4: parameter k (IndexError past the end).
  const bxn::Tensor *param(const LayerRef &l, uint32_t k) const;
  // The layer holds what its type's handler reads and nothing else, or is
  // refused (ValueError naming the layer, its type and the part).
  void check_layer_reads(const LayerRef &l, const LayerReads &reads) const;
  // A parameter's name, strictly decoded; false when it has none.
  bool param_name(const bxn::Tensor *t, std::string &out) const;
  // Step 6 value kinds.
  py::list param_list(const bxn::Tensor *t) const;      // Shape as list (absent -> [])
  py::object param_array(const bxn::Tensor *t) const;   // Shape as int32 view (absent -> empty)
  py::object param_int(const LayerRef &l, const bxn::Tensor *t, const char *what) const;
  py::object param_real(const LayerRef &l, const bxn::Tensor *t, const char *what) const;
  py::str param_text(const LayerRef &l, const bxn::Tensor *t, const char *what) const;
  // Name in layer_names for a layer index (KeyError carrying the index,
  // noted with `what` refers to it: "input 0 of layer 3 ('x')").
  py::str resolve(int64_t index, const std::string &what) const;
  // Window lists in the form their writer writes back as stored (ValueError
  // for a list that writer does not write).
  py::list conv_window(const LayerRef &l, const bxn::Tensor *t, const char *what) const;
  py::list pool_window(const LayerRef &l, const py::list &stored, const char *what) const;
  // Constant data of a parameter: a read-only numpy view over the file,
  // flat in stored order.
  py::object param_data(const bxn::Tensor *t) const;

  // ---- shared handler bodies ----
  // Adds the node of layer `l` with the handler's keys, followed by what
  // every layer may record beside them (its element type, quantisation and
  // panel size), under the keys the writer writes them from.
  void add_node(const LayerRef &l, const py::str &name, py::dict attrs);
  void layer_fields(const LayerRef &l, py::dict &attrs) const;
  void add_edge(const py::str &producer, const py::str &consumer);
  py::dict record(const py::str &name);
  void data_layer(const LayerRef &l, const char *op);

  // Message context "layer <i> ('<name>')".
  std::string where(const LayerRef &l) const;
  // A layer that holds more or other than its handler reads: "layer <i>
  // ('<name>', type <member>): <what>".
  [[noreturn]] void refuse_layer(const LayerRef &l, const std::string &what) const;
  // A layer-type code without a handler: LayerReadError saying which layer
  // and which type, carrying the code.
  [[noreturn]] void raise_unreadable_type(const LayerRef &ref, int code) const;
  // View of `count` elements of `dtype` at pointer `p` inside the file.
  py::object view(const void *p, size_t count, const char *dtype) const;

  // Position of a layer table inside the buffer -> layer index (built on
  // the first Python-facing handler call).
  std::unordered_map<size_t, uint32_t> layer_positions_;

  py::bytes buffer_;
  const uint8_t *base_ = nullptr;
  size_t size_ = 0;
  const bxn::Model *root_ = nullptr;
};

}  // namespace kestrava
