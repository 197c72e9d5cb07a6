// Layer writers of the spatial and weighted operations: convolution,
// transposed convolution, pooling, dense/linear/matmul, batch normalisation,
// concat, pad, slice, resize, copy, GRU, leaky ReLU, swish and rsqrt.
//
// Every writer reads the node's keys in a fixed order (which decides the key
// error reported for a node that lacks several), creates its strings, tensors
// and vectors before the layer table, and hands the table to generate_layer,
// except the copy and GRU writers, which fill their table themselves.
#include <Python.h>

#include <cstdint>
#include <vector>

#include "exporter.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava {

namespace {

using Op = bxn::Op;

inline uint8_t code(Op op) { return static_cast<uint8_t>(op); }

// Python's int(value): integers of any width keep their value, booleans give
// 1 or 0, reals are cut toward zero, decimal texts are parsed; anything else
// raises the conversion's own error.
py::object to_int(const py::handle &value) {
  PyObject *result = PyNumber_Long(value.ptr());
  if (result == nullptr) throw_answer_about(value);
  return py::reinterpret_steal<py::object>(result);
}

// Python's truth test of a value.
bool truthy(const py::handle &value) {
  int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// Python's len(value) of the node's `key`; a value without a length (None
// where a list belongs) is a TypeError that names the key.
size_t length(const py::handle &value, const char *key) {
  // (told by the value's type: a length that fails is no answer about it)
  PySequenceMethods *sequence = Py_TYPE(value.ptr())->tp_as_sequence;
  PyMappingMethods *mapping = Py_TYPE(value.ptr())->tp_as_mapping;
  if (!(sequence && sequence->sq_length) && !(mapping && mapping->mp_length))
    raise_type_error(std::string("the node's '") + key + "' holds " +
                     py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>() + ", not a list");
  Py_ssize_t n = PyObject_Length(value.ptr());
  if (n < 0) throw py::error_already_set();
  return static_cast<size_t>(n);
}

// value[i], with the container's own IndexError when it is too short.
py::object item(const py::handle &value, long i) { return value[py::int_(i)]; }

// Convolution rule for stride and dilation lists: a list with as many entries
// as the output shape is used as it is; any other list becomes [1, h, w, 1]
// from its first two entries, each converted to an integer.
py::object widen_spatial(const py::object &values, size_t rank, const char *key) {
  const size_t n = length(values, key);
  if (n == rank) return values;
  // The container's IndexError, saying what the list should hold.
  if (n < 2)
    raise_index_error(std::string("the node's '") + key + "' holds " + py::repr(values).cast<std::string>() +
                      ": a convolution's " + key + " is [height, width] or has one entry for each of the " +
                      std::to_string(rank) + " dimensions of its output_shape");
  py::list widened;
  widened.append(py::int_(1));
  widened.append(to_int(item(values, 0)));
  widened.append(to_int(item(values, 1)));
  widened.append(py::int_(1));
  return widened;
}

// Average-pooling rule: a list whose entry count differs from the output
// shape's is wrapped in a leading and a trailing 1, entries unchanged.
py::object wrap_ones(const py::object &values, size_t rank, const char *key) {
  if (length(values, key) == rank) return values;
  py::list wrapped;
  wrapped.append(py::int_(1));
  for (py::handle v : values) wrapped.append(v);
  wrapped.append(py::int_(1));
  return wrapped;
}

bool has_key(const py::dict &node, const char *key) { return node.contains(key); }

bool is_key_error(py::error_already_set &e) { return e.matches(PyExc_KeyError); }

// A window's optional padding: when the node has both `head` and `tail`,
// both are written (head first) and go into the Params as tail, head.
void append_head_tail(KestravaExporter &self, BetterBuilder &b, const py::dict &node, std::vector<uint32_t> &params) {
  if (!has_key(node, "head") || !has_key(node, "tail")) return;
  const uint32_t head = self.export_tensor(b, "head", node["head"], py::none());
  const uint32_t tail = self.export_tensor(b, "tail", node["tail"], py::none());
  params.push_back(tail);
  params.push_back(head);
}

// The Inputs vector of a layer whose inputs stand under fixed keys, in order.
template <size_t N>
uint32_t inputs_by_keys(BetterBuilder &b, const py::dict &layers, const py::dict &node, const char *const (&keys)[N]) {
  std::vector<uint32_t> inputs;
  for (const char *key : keys) inputs.push_back(input_index(layers, node, key));
  return uint32_vector(b, inputs);
}

// ---------------------------------------------------------------------------
// Convolution and transposed convolution.

template <bool kConv>
uint32_t export_conv_like(KestravaExporter &self, BetterBuilder &b, const py::object &, const py::dict &layers,
                          const py::str &name, const py::dict &node, const py::object &alt_name) {
  const uint32_t layer_name = layer_name_string(b, name, alt_name);
  const uint32_t layer_shape = output_shape_vector(b, node);
  const size_t rank = length(node_get(node, "output_shape"), "output_shape");

  uint32_t dilations = 0;
  if (kConv) dilations = self.export_tensor(b, "dilations", widen_spatial(node_get(node, "dilation"), rank, "dilation"), py::none());
  const uint32_t strides = self.export_tensor(b, "strides", widen_spatial(node_get(node, "stride"), rank, "stride"), py::none());
  uint32_t groups = 0;
  if (kConv) {
    py::list group_list;
    group_list.append(node_get(node, "groups"));
    groups = self.export_tensor(b, "groups", py::none(), group_list);
  }
  py::object activation = has_key(node, "activation") ? py::object(node["activation"]) : py::str("linear");
  const uint32_t act = self.export_tensor(b, "activation", py::none(), activation);

  std::vector<uint32_t> params;  // file order
  params.push_back(act);
  if (kConv) {
    params.push_back(groups);
    params.push_back(dilations);
  }
  params.push_back(strides);
  append_head_tail(self, b, node, params);
  const uint32_t layer_params = offset_vector(b, params);

  std::vector<uint32_t> inputs;
  inputs.push_back(input_index(layers, node, "input"));
  inputs.push_back(input_index(layers, node, "filter"));
  // A bias that is missing or names no written layer leaves the layer
  // without a bias input; only a failed lookup is taken this way.
  try {
    inputs.push_back(input_index(layers, node, "bias"));
  } catch (py::error_already_set &e) {
    if (!is_key_error(e)) throw;
    rethrow_unless_own(e);
  } catch (py::key_error &) {
  }
  const uint32_t layer_inputs = uint32_vector(b, inputs);

  return self.generate_layer(b, node, code(kConv ? Op::conv2d : Op::deconv2d), layer_name, layer_shape, layer_inputs,
                             layer_params);
}

// ---------------------------------------------------------------------------
// Pooling.

template <bool kAvg>
uint32_t export_pool(KestravaExporter &self, BetterBuilder &b, const py::object &, const py::dict &layers,
                     const py::str &name, const py::dict &node, const py::object &alt_name) {
  const uint32_t layer_name = layer_name_string(b, name, alt_name);
  const uint32_t layer_shape = output_shape_vector(b, node);

  py::object window = node_get(node, "size");
  if (kAvg) window = wrap_ones(window, length(node_get(node, "output_shape"), "output_shape"), "size");
  const uint32_t ksize = self.export_tensor(b, "ksize", window, py::none());

  py::object stride = node_get(node, "stride");
  if (kAvg) stride = wrap_ones(stride, length(node_get(node, "output_shape"), "output_shape"), "stride");
  const uint32_t strides = self.export_tensor(b, "strides", stride, py::none());

  const uint32_t pooling = self.export_tensor(b, "pooling", py::none(), py::str(kAvg ? "AVERAGE" : "MAXIMUM"));

  std::vector<uint32_t> params{pooling, strides, ksize};  // file order
  append_head_tail(self, b, node, params);
  const uint32_t layer_params = offset_vector(b, params);
  const uint32_t layer_inputs = uint32_vector(b, {input_index(layers, node, "input")});
  return self.generate_layer(b, node, code(Op::pool2d), layer_name, layer_shape, layer_inputs, layer_params);
}

// ---------------------------------------------------------------------------
// Dense, linear and matrix product.

template <Op kOp>
uint32_t export_fully_connected(KestravaExporter &self, BetterBuilder &b, const py::object &, const py::dict &layers,
                                const py::str &name, const py::dict &node, const py::object &alt_name) {
  const uint32_t layer_name = layer_name_string(b, name, alt_name);
  const uint32_t layer_shape = output_shape_vector(b, node);
  py::object activation = has_key(node, "activation") ? py::object(node["activation"]) : py::str("linear");
  const uint32_t act = self.export_tensor(b, "activation", py::none(), activation);
  const uint32_t layer_params = offset_vector(b, {act});
  const uint32_t a = input_index(layers, node, "A");
  const uint32_t bm = input_index(layers, node, "B");
  const uint32_t bias = input_index(layers, node, "bias");
  const uint32_t layer_inputs = uint32_vector(b, {a, bm, bias});
  return self.generate_layer(b, node, code(kOp), layer_name, layer_shape, layer_inputs, layer_params);
}

// A matrix product's transpose flag: the text "True" or "False", as the
// importers write it, or a Python bool. Any other value (1, "true", None) is
// refused: read as "not set", it wrote a product of the untransposed operand.
bool transpose_flag(const py::dict &node, const char *key) {
  py::object flag = node_get(node, key);
  if (PyBool_Check(flag.ptr())) return flag.ptr() == Py_True;
  if (PyUnicode_Check(flag.ptr())) {
    if (flag.equal(py::str("True"))) return true;
    if (flag.equal(py::str("False"))) return false;
  }
  raise_value_error(std::string("the node's '") + key + "' holds " + py::repr(flag).cast<std::string>() +
                    ": a transpose flag is the text 'True' or 'False' (or a bool)");
}

uint32_t export_matmul(KestravaExporter &self, BetterBuilder &b, const py::object &, const py::dict &layers,
                       const py::str &name, const py::dict &node, const py::object &alt_name) {
  const uint32_t layer_name = layer_name_string(b, name, alt_name);
  const uint32_t layer_shape = output_shape_vector(b, node);
  const bool trans_a = transpose_flag(node, "transposeA");
  uint32_t ta = 0, tb = 0;
  if (trans_a) ta = self.export_tensor(b, "transpose_a", py::none(), py::str("true"));
  const bool trans_b = transpose_flag(node, "transposeB");
  if (trans_b) tb = self.export_tensor(b, "transpose_b", py::none(), py::str("true"));
  std::vector<uint32_t> params;  // file order: transpose_b, transpose_a
  if (trans_b) params.push_back(tb);
  if (trans_a) params.push_back(ta);
  const uint32_t layer_params = offset_vector(b, params);
  const uint32_t a = input_index(layers, node, "A");
  const uint32_t bm = input_index(layers, node, "B");
  const uint32_t layer_inputs = uint32_vector(b, {a, bm});
  return self.generate_layer(b, node, code(Op::matmul), layer_name, layer_shape, layer_inputs, layer_params);
}

// ---------------------------------------------------------------------------
// Copy and GRU: their tables carry Type, Name, Shape, Inputs and Block only.

uint32_t finish_plain_layer(BetterBuilder &b, Op op, uint32_t layer_name, uint32_t layer_shape, uint32_t layer_inputs,
                            const py::dict &node) {
  // Read the block before the table is opened, so a bad value leaves no
  // table open.
  bool with_block = has_key(node, "block");
  uint32_t block = with_block ? to_uint32(py::object(node["block"])) : 0;
  bxn::LayerBuilder layer(b);
  layer.add_Type(op);
  layer.add_Name(flatbuffers::Offset<flatbuffers::String>(layer_name));
  layer.add_Shape(flatbuffers::Offset<flatbuffers::Vector<int32_t>>(layer_shape));
  layer.add_Inputs(flatbuffers::Offset<flatbuffers::Vector<uint32_t>>(layer_inputs));
  if (with_block) layer.add_Block(block);
  return layer.Finish().o;
}

uint32_t export_copy(KestravaExporter &, BetterBuilder &b, const py::object &, const py::dict &layers,
                     const py::str &name, const py::dict &node, const py::object &alt_name) {
  const uint32_t layer_name = layer_name_string(b, name, alt_name);
  const uint32_t layer_shape = output_shape_vector(b, node);
  const uint32_t source = input_index(layers, node, "input");
  const uint32_t target = input_index(layers, node, "target");
  const uint32_t layer_inputs = uint32_vector(b, {target, source});
  return finish_plain_layer(b, Op::copy, layer_name, layer_shape, layer_inputs, node);
}

uint32_t export_cudnn_gru(KestravaExporter &, BetterBuilder &b, const py::object &, const py::dict &layers,
                          const py::str &name, const py::dict &node, const py::object &alt_name) {
  const uint32_t layer_name = layer_name_string(b, name, alt_name);
  const uint32_t layer_shape = output_shape_vector(b, node);
  static const char *const keys[] = {"input", "h", "w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh"};
  const uint32_t layer_inputs = inputs_by_keys(b, layers, node, keys);
  return finish_plain_layer(b, Op::gru, layer_name, layer_shape, layer_inputs, node);
}

// ---------------------------------------------------------------------------
// Pad, slice, resize.

uint32_t export_pad(KestravaExporter &self, BetterBuilder &b, const py::object &, const py::dict &layers,
                    const py::str &name, const py::dict &node, const py::object &alt_name) {
  const uint32_t layer_name = layer_name_string(b, name, alt_name);
  const uint32_t layer_shape = output_shape_vector(b, node);
  const uint32_t head = self.export_tensor(b, "head", py::list(node_get(node, "head")), py::none());
  const uint32_t tail = self.export_tensor(b, "tail", py::list(node_get(node, "tail")), py::none());
  const uint32_t value = self.export_tensor(b, "value", py::none(), node_get(node, "value"));
  std::vector<uint32_t> params{head, tail, value};  // file order
  if (has_key(node, "fusible")) params.push_back(self.export_tensor(b, "fusible", py::list(), py::none()));
  const uint32_t layer_params = offset_vector(b, params);
  const uint32_t layer_inputs = uint32_vector(b, {input_index(layers, node, "input")});
  return self.generate_layer(b, node, code(Op::pad), layer_name, layer_shape, layer_inputs, layer_params);
}

uint32_t export_slice(KestravaExporter &self, BetterBuilder &b, const py::object &, const py::dict &layers,
                      const py::str &name, const py::dict &node, const py::object &alt_name) {
  const uint32_t layer_name = layer_name_string(b, name, alt_name);
  const uint32_t layer_shape = output_shape_vector(b, node);
  py::object axes = node_get(node, "axes");
  const uint32_t axes_t = self.export_tensor(b, "axes", axes, py::none());
  const uint32_t head = self.export_tensor(b, "head", node_get(node, "begin"), py::none());
  const uint32_t tail = self.export_tensor(b, "tail", node_get(node, "end"), py::none());
  uint32_t strides;
  if (has_key(node, "strides")) {
    strides = self.export_tensor(b, "strides", node["strides"], py::none());
  } else {
    // One step of 1 for every listed axis.
    py::list ones;
    for (size_t i = 0, n = length(axes, "axes"); i < n; ++i) ones.append(py::int_(1));
    strides = self.export_tensor(b, "strides", ones, py::none());
  }
  const uint32_t layer_params = offset_vector(b, {axes_t, head, tail, strides});
  const uint32_t layer_inputs = uint32_vector(b, {input_index(layers, node, "input")});
  return self.generate_layer(b, node, code(Op::slice), layer_name, layer_shape, layer_inputs, layer_params);
}

uint32_t export_resize(KestravaExporter &self, BetterBuilder &b, const py::object &, const py::dict &layers,
                       const py::str &name, const py::dict &node, const py::object &alt_name) {
  const uint32_t layer_name = layer_name_string(b, name, alt_name);
  const uint32_t layer_shape = output_shape_vector(b, node);
  // The input comes before the parameters here.
  const uint32_t layer_inputs = uint32_vector(b, {input_index(layers, node, "input")});
  const uint32_t mode = self.export_tensor(b, "mode", py::none(), to_int(node_get(node, "mode")));
  const int align = truthy(node_get(node, "align_corners")) ? 1 : 0;
  const uint32_t align_t = self.export_tensor(b, "align_corners", py::none(), py::int_(align));
  const int half = truthy(node_get(node, "half_pixel_centers")) ? 1 : 0;
  const uint32_t half_t = self.export_tensor(b, "half_pixel_centers", py::none(), py::int_(half));
  const uint32_t layer_params = offset_vector(b, {mode, align_t, half_t});
  return self.generate_layer(b, node, code(Op::resize), layer_name, layer_shape, layer_inputs, layer_params);
}

// ---------------------------------------------------------------------------
// Batch normalisation and concat.

uint32_t export_batch_normalization(KestravaExporter &self, BetterBuilder &b, const py::object &,
                                    const py::dict &layers, const py::str &name, const py::dict &node,
                                    const py::object &alt_name) {
  const uint32_t layer_name = layer_name_string(b, name, alt_name);
  const uint32_t layer_shape = output_shape_vector(b, node);
  static const char *const keys[] = {"input", "mean", "variance", "offset", "scale", "epsilon"};
  const uint32_t layer_inputs = inputs_by_keys(b, layers, node, keys);
  return self.generate_layer(b, node, code(Op::batchnorm), layer_name, layer_shape, layer_inputs);
}

uint32_t export_concat(KestravaExporter &self, BetterBuilder &b, const py::object &, const py::dict &layers,
                       const py::str &name, const py::dict &node, const py::object &alt_name) {
  const uint32_t layer_name = layer_name_string(b, name, alt_name);
  const uint32_t layer_shape = output_shape_vector(b, node);
  const uint32_t axis = self.export_tensor(b, "axis", py::none(), to_int(node_get(node, "axis")));
  const uint32_t layer_params = offset_vector(b, {axis});
  std::vector<uint32_t> inputs;
  for (py::handle producer : node_get(node, "values")) inputs.push_back(layer_index_of(layers, producer));
  const uint32_t layer_inputs = uint32_vector(b, inputs);
  return self.generate_layer(b, node, code(Op::concat), layer_name, layer_shape, layer_inputs, layer_params);
}

// ---------------------------------------------------------------------------
// Leaky ReLU, swish, rsqrt: parameters are handed over exactly as stored.

uint32_t export_leaky_relu(KestravaExporter &self, BetterBuilder &b, const py::object &, const py::dict &layers,
                           const py::str &name, const py::dict &node, const py::object &alt_name) {
  const uint32_t layer_name = layer_name_string(b, name, alt_name);
  const uint32_t layer_shape = output_shape_vector(b, node);
  const uint32_t alpha = self.export_tensor(b, "alpha", py::none(), node_get(node, "alpha"));
  const uint32_t layer_params = offset_vector(b, {alpha});
  const uint32_t layer_inputs = uint32_vector(b, {input_index(layers, node, "x")});
  return self.generate_layer(b, node, code(Op::leaky_relu), layer_name, layer_shape, layer_inputs, layer_params);
}

uint32_t export_swish(KestravaExporter &self, BetterBuilder &b, const py::object &, const py::dict &layers,
                      const py::str &name, const py::dict &node, const py::object &alt_name) {
  const uint32_t layer_name = layer_name_string(b, name, alt_name);
  const uint32_t layer_shape = output_shape_vector(b, node);
  const uint32_t hard = self.export_tensor(b, "hard", py::none(), node_get(node, "hard"));
  const uint32_t beta = self.export_tensor(b, "beta", py::none(), node_get(node, "beta"));
  const uint32_t layer_params = offset_vector(b, {beta, hard});
  const uint32_t layer_inputs = uint32_vector(b, {input_index(layers, node, "x")});
  return self.generate_layer(b, node, code(Op::swish), layer_name, layer_shape, layer_inputs, layer_params);
}

uint32_t export_rsqrt(KestravaExporter &self, BetterBuilder &b, const py::object &, const py::dict &layers,
                      const py::str &name, const py::dict &node, const py::object &alt_name) {
  const uint32_t layer_name = layer_name_string(b, name, alt_name);
  const uint32_t layer_shape = output_shape_vector(b, node);
  const uint32_t layer_inputs = uint32_vector(b, {input_index(layers, node, "x")});
  py::object epsilon = has_key(node, "epsilon") ? py::object(node["epsilon"]) : py::float_(0.0);
  const uint32_t eps = self.export_tensor(b, "epsilon", py::none(), epsilon);
  const uint32_t layer_params = offset_vector(b, {eps});
  return self.generate_layer(b, node, code(Op::rsqrt), layer_name, layer_shape, layer_inputs, layer_params);
}

}  // namespace

const LayerWriterFamily spatial_layer_writers{
    {.name = "avg_pool", .fn = &export_pool<true>},
    {.name = "batch_normalization", .fn = &export_batch_normalization},
    {.name = "concat", .fn = &export_concat},
    {.name = "conv", .fn = &export_conv_like<true>},
    {.name = "copy", .fn = &export_copy},
    {.name = "cudnn_gru", .fn = &export_cudnn_gru},
    {.name = "dense", .fn = &export_fully_connected<Op::dense>},
    {.name = "leaky_relu", .fn = &export_leaky_relu},
    {.name = "linear", .fn = &export_fully_connected<Op::linear>},
    {.name = "matmul", .fn = &export_matmul},
    {.name = "max_pool", .fn = &export_pool<false>},
    {.name = "pad", .fn = &export_pad},
    {.name = "resize", .fn = &export_resize},
    {.name = "rsqrt", .fn = &export_rsqrt},
    {.name = "slice", .fn = &export_slice},
    {.name = "swish", .fn = &export_swish},
    {.name = "transpose_conv", .fn = &export_conv_like<false>},
};

}  // namespace kestrava
