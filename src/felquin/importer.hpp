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
// layer may record, and the values of each that a layer of the type can
// hold: those the writer writes from a graph the importers make, which the
// runtime computes. A layer holding anything else is refused before its
// handler runs (check_layer_reads), naming the layer, its type, the part
// and its value: the reader passes over no part of a file and reads no value
// as something else, so a graph it reads is written again as a file that
// computes the same.
struct ParamRead {
  enum Value {
    kShape,       // a list in its Shape (there, if empty); no data
    kLayerShape,  // a list in its Shape equal to the layer's Shape; no data
    kPresence,    // nothing: its presence alone counts (no data, an empty Shape)
    kInteger,     // one int16 value
    kReal,        // one number in any numeric data vector (an array of one value: Shape [1], [] or [1, 1])
    kText,        // one string, one of `texts`
    kData,        // the values of a constant or variable, in one data vector
  };
  // How many entries a list holds.
  enum Entries {
    kAnyEntries,
    kPerDim,      // one for each dimension (of `of`)
    kPerDimOrHW,  // that, or the two [height, width] of a window
    kLikeAxes,    // one for each entry of the parameter "axes"
  };
  // The Shape whose dimensions the entries count, or whose axes they name.
  enum Of { kOwnShape, kInputShape };
  const char *name;
  Value value;
  bool required = true;
  std::vector<const char *> texts = {};  // kText: the texts it may hold
  bool only_zero = false;                // kInteger: the writer writes it back as 0 whatever it held
  // The values it may hold (lists: every entry):
  Entries entries = kAnyEntries;
  Of of = kOwnShape;
  bool has_least = false;
  int64_t least = 0;         // at least this
  bool has_outer = false;
  int64_t outer = 0;         // a list of one entry per dimension: this first and last (batch, channels)
  bool axes = false;         // axes of `of` (from -rank, as Python counts), none twice
  bool finite = false;       // kReal: no infinity or NaN
  bool empty_is_none = false;  // lists: an empty one stands for none (no padding), whatever its count

  ParamRead per_dim(Of shape = kOwnShape) const { return with([&](ParamRead &p) { p.entries = kPerDim, p.of = shape; }); }
  ParamRead per_dim_or_hw() const { return with([](ParamRead &p) { p.entries = kPerDimOrHW; }); }
  ParamRead like_axes() const { return with([](ParamRead &p) { p.entries = kLikeAxes; }); }
  ParamRead at_least(int64_t n) const { return with([&](ParamRead &p) { p.has_least = true, p.least = n; }); }
  ParamRead outer_entries(int64_t v) const { return with([&](ParamRead &p) { p.has_outer = true, p.outer = v; }); }
  ParamRead axes_of(Of shape) const { return with([&](ParamRead &p) { p.axes = true, p.of = shape; }); }
  ParamRead permutation_of(Of shape) const {
    return with([&](ParamRead &p) { p.entries = kPerDim, p.of = shape, p.axes = true, p.has_least = true, p.least = 0; });
  }
  ParamRead finite_number() const { return with([](ParamRead &p) { p.finite = true; }); }
  ParamRead or_empty() const { return with([](ParamRead &p) { p.empty_is_none = true; }); }

 private:
  template <class F>
  ParamRead with(F change) const {
    ParamRead p = *this;
    change(p);
    return p;
  }
};

// The values a parameter holds, in all its data vectors.
uint32_t data_count(const bxn::Tensor *t);

class LayerValues;
// What a layer type computes: given a layer whose parts hold values of the
// kinds and ranges its reads allow, refuses one whose Shape is not what it
// computes from its inputs' Shapes and its values (or whose inputs it
// cannot compute from).
using ShapeRule = void (*)(const LayerValues &);

struct LayerReads {
  static constexpr uint32_t kAnyCount = UINT32_MAX;
  bool makes_node = true;  // false: the layer is read as no node and nothing of it is looked at
  uint32_t min_inputs = 0, max_inputs = 0;
  bool by_position = false;   // the parameters stand in this order (optional ones last)
  std::vector<ParamRead> params = {};
  std::vector<std::pair<const char *, const char *>> together = {};  // present both or neither
  bool constant_data = false;  // the layer's Datatype, if any, names its data's element type; a PanelSize may be recorded
  bool data_layer = false;     // its Shape is that of values it holds: every size known
  uint32_t rank = 0;           // not 0: the dimensions of its Shape and of its input 0's
  ShapeRule shape = nullptr;   // what its Shape is, from its inputs and values
};
struct LayerEntry {
  LayerHandler handler;
  LayerReads reads;
};

// The reader's table: op name (the value of op_dict) -> handler and what it
// reads. The Python method of a handler is "import_" + op name.
const std::unordered_map<std::string, LayerEntry> &reader_table();

class BXNImporter {
  friend class LayerValues;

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
  // The values part of that check (values.cpp): its Shape's sizes and rank,
  // each parameter's values, the fields every layer may record and what its
  // type computes.
  void check_values(const LayerRef &l, const LayerReads &reads) const;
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
  // A convolution's stride or dilation list as its node holds it.
  py::list conv_window(const bxn::Tensor *t) const;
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

// A layer's values as the checks of its reads see them (values.cpp): its
// Shape, the Shapes of the layers its inputs refer to and its parameters by
// name, whose kinds the reads have checked.
class LayerValues {
 public:
  using Dims = std::vector<int64_t>;
  LayerValues(const BXNImporter &reader, const LayerRef &l);

  const Dims &shape() const { return shape_; }
  uint32_t input_count() const { return static_cast<uint32_t>(inputs_.size()); }
  // The Shape of the layer input k refers to; nullptr when that is no layer
  // read before this one (the handler refuses such an input) or has no
  // Shape.
  const Dims *input(uint32_t k) const;
  // "input 1 ('k') of Shape [3, 3, 2, 4]"
  std::string input_text(uint32_t k) const;
  bool has(const char *param) const;
  Dims list(const char *param) const;        // a parameter's Shape
  int64_t integer(const char *param) const;  // its 16-bit integer
  double real(const char *param) const;      // its number
  const bxn::Layer &layer() const { return *layer_.layer; }

  [[noreturn]] void refuse(const std::string &what) const;
  // Refuses a Shape other than `want` (-1, a size not known, matches any
  // size): "its Shape S is not W, what it computes from " + from.
  void expect(const Dims &want, const std::string &from) const;

  static std::string text(const Dims &dims);                     // "[1, 2]"
  static std::string many(int64_t n, const char *thing);          // "1 value", "2 values"
  static bool fits(const Dims &dims, const Dims &want);           // sizes equal where both are known
  static int64_t count(const Dims &dims);                         // its values; -1 when a size is not known
  static int64_t axis(int64_t a, size_t rank) { return a < 0 ? a + static_cast<int64_t>(rank) : a; }

 private:
  const bxn::Tensor *param(const char *name) const;
  const BXNImporter &reader_;
  LayerRef layer_;
  Dims shape_;
  std::vector<std::pair<bool, Dims>> inputs_;  // (a layer read before this one, its Shape)
};

// What each layer type computes (shape_rules.cpp), named in the reader's
// table.
namespace shape_rules {
void same_as_input(const LayerValues &v);
void elementwise(const LayerValues &v);
void matmul(const LayerValues &v);
void conv(const LayerValues &v);
void pool(const LayerValues &v);
void pad(const LayerValues &v);
void concat(const LayerValues &v);
void slice(const LayerValues &v);
void transpose(const LayerValues &v);
void reduction(const LayerValues &v);
void reshape(const LayerValues &v);
void batch_normalization(const LayerValues &v);
void gru(const LayerValues &v);
}  // namespace shape_rules

}  // namespace kestrava
