// Layer writers of the element-wise, reduction and reshaping operations.
//
// Each writer is one routine driven by per-op data: the layer type, the input
// keys in their order and, for some ops, one or two parameters. The builder
// sees, in order: the layer name, the Shape vector, the parameter tensors and
// the Params vector (when the op has parameters), the Inputs vector, and then
// what generate_layer adds.
#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "exporter.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava {

namespace {

using Op = bxn::Op;

inline uint8_t code(Op op) { return static_cast<uint8_t>(op); }

// Input keys of the two-input writers, by index.
constexpr const char *kKeyNames[] = {"x", "y", "scales"};
enum Key { kX = 0, kY = 1, kScales = 2 };

// One input under `x`, no parameters.
template <Op kOp>
uint32_t export_one_input(KestravaExporter &self, BetterBuilder &b, const py::object &, const py::dict &layers,
                          const py::str &name, const py::dict &node, const py::object &alt_name) {
  const uint32_t layer_name = layer_name_string(b, name, alt_name);
  const uint32_t layer_shape = output_shape_vector(b, node);
  const uint32_t layer_inputs = uint32_vector(b, {input_index(layers, node, "x")});
  return self.generate_layer(b, node, code(kOp), layer_name, layer_shape, layer_inputs);
}

// Two inputs, `x` first, no parameters.
template <Op kOp, Key kSecond>
uint32_t export_two_input(KestravaExporter &self, BetterBuilder &b, const py::object &, const py::dict &layers,
                          const py::str &name, const py::dict &node, const py::object &alt_name) {
  const uint32_t layer_name = layer_name_string(b, name, alt_name);
  const uint32_t layer_shape = output_shape_vector(b, node);
  const uint32_t first = input_index(layers, node, "x");
  const uint32_t second = input_index(layers, node, kKeyNames[kSecond]);
  const uint32_t layer_inputs = uint32_vector(b, {first, second});
  return self.generate_layer(b, node, code(kOp), layer_name, layer_shape, layer_inputs);
}

// Ops that no bxn layer type computes. Their layer would have type none,
// which no runtime computes and no reader reads back, so the write ends here,
// naming the node: the importers report cos, elu and sin as unsupported and
// write neg and add_n in their exact forms (a multiplication by -1, a chain
// of additions) before the graph reaches the writer. Each writer knows its
// own op, so the refusal never depends on the record's "op" (a plug-in or a
// direct call may give a record without one).
enum WithoutLayer { kAddN, kCos, kElu, kNeg, kSin };
constexpr const char *kWithoutLayerOps[] = {"add_n", "cos", "elu", "neg", "sin"};

template <WithoutLayer kOp>
uint32_t export_without_layer(KestravaExporter &, BetterBuilder &, const py::object &, const py::dict &,
                              const py::str &name, const py::dict &, const py::object &) {
  const char *how = kOp == kNeg    ? "write it as a multiplication by -1"
                    : kOp == kAddN ? "write it as a chain of additions"
                                   : "no bxn layer type computes it";
  raise_value_error("node " + quoted_name(name.cast<std::string>()) + " of op '" + kWithoutLayerOps[kOp] +
                    "' has no bxn layer: " + how);
}

// Sorts the node's own axes list in place, so that the graph keeps the
// ascending order after the write.
void sort_in_place(const py::object &axes) {
  py::object sort = optional_attr(axes, "sort");
  if (!sort) {
    raise_type_error("'" + std::string(py::str(py::type::handle_of(axes).attr("__name__"))) +
                     "' object cannot be sorted in place");
  }
  // (its axes are told integers first: a sort that fails says nothing of them)
  if (PyList_Check(axes.ptr()))
    for (auto axis : axes) int64_of(axis);
  sort();
}

// Reductions: axes sorted in place; Params [keep_dims = 0, axes]; input `input`.
template <Op kOp>
uint32_t export_reduction(KestravaExporter &self, BetterBuilder &b, const py::object &, const py::dict &layers,
                          const py::str &name, const py::dict &node, const py::object &alt_name) {
  const uint32_t layer_name = layer_name_string(b, name, alt_name);
  const uint32_t layer_shape = output_shape_vector(b, node);
  py::object axes = node_get(node, "axes");
  sort_in_place(axes);
  const uint32_t axes_t = self.export_tensor(b, "axes", axes, py::none());
  const uint32_t keep_dims = self.export_tensor(b, "keep_dims", py::none(), py::int_(0));
  const uint32_t layer_params = offset_vector(b, {keep_dims, axes_t});
  const uint32_t layer_inputs = uint32_vector(b, {input_index(layers, node, "input")});
  return self.generate_layer(b, node, code(kOp), layer_name, layer_shape, layer_inputs, layer_params);
}

// reshape, softmax, transpose: one shape-only parameter, one input.
enum ShapeParam { kTargetShape, kAxes };
enum InputKey { kInputX, kInputInput };

template <Op kOp, ShapeParam kParam, InputKey kInput>
uint32_t export_shape_param(KestravaExporter &self, BetterBuilder &b, const py::object &, const py::dict &layers,
                            const py::str &name, const py::dict &node, const py::object &alt_name) {
  const uint32_t layer_name = layer_name_string(b, name, alt_name);
  const uint32_t layer_shape = output_shape_vector(b, node);
  const uint32_t param = kParam == kTargetShape
                             ? self.export_tensor(b, "shape", node_get(node, "output_shape"), py::none())
                             : self.export_tensor(b, "axes", node_get(node, "axes"), py::none());
  const uint32_t layer_params = offset_vector(b, {param});
  const char *input_key = kInput == kInputX ? "x" : "input";
  const uint32_t layer_inputs = uint32_vector(b, {input_index(layers, node, input_key)});
  return self.generate_layer(b, node, code(kOp), layer_name, layer_shape, layer_inputs, layer_params);
}

}  // namespace

const LayerWriterFamily elementwise_layer_writers{
    // one input
    {.name = "abs", .fn = &export_one_input<Op::abs>},
    {.name = "dequant", .fn = &export_one_input<Op::dequant>},
    {.name = "exp", .fn = &export_one_input<Op::exp>},
    {.name = "log", .fn = &export_one_input<Op::log>},
    {.name = "quant", .fn = &export_one_input<Op::quant>},
    {.name = "relu", .fn = &export_one_input<Op::relu>},
    {.name = "relu6", .fn = &export_one_input<Op::relu6>},
    {.name = "sigmoid", .fn = &export_one_input<Op::sigmoid>},
    {.name = "sqrt", .fn = &export_one_input<Op::sqrt>},
    {.name = "tanh", .fn = &export_one_input<Op::tanh>},
    // two inputs
    {.name = "add", .fn = &export_two_input<Op::add, kY>},
    {.name = "div", .fn = &export_two_input<Op::divide, kY>},
    {.name = "mul", .fn = &export_two_input<Op::multiply, kY>},
    {.name = "pow", .fn = &export_two_input<Op::pow, kY>},
    {.name = "prelu", .fn = &export_two_input<Op::prelu, kScales>},
    {.name = "sqr", .fn = &export_two_input<Op::multiply, kX>},
    {.name = "sub", .fn = &export_two_input<Op::subtract, kY>},
    // no layer type computes them
    {.name = "add_n", .fn = &export_without_layer<kAddN>},
    {.name = "cos", .fn = &export_without_layer<kCos>},
    {.name = "elu", .fn = &export_without_layer<kElu>},
    {.name = "neg", .fn = &export_without_layer<kNeg>},
    {.name = "sin", .fn = &export_without_layer<kSin>},
    // reductions
    {.name = "max_reduce", .fn = &export_reduction<Op::reduce_max>},
    {.name = "mean_reduce", .fn = &export_reduction<Op::reduce_mean>},
    {.name = "min_reduce", .fn = &export_reduction<Op::reduce_min>},
    {.name = "prod_reduce", .fn = &export_reduction<Op::reduce_product>},
    {.name = "sum_reduce", .fn = &export_reduction<Op::reduce_sum>},
    // one shape-only parameter
    {.name = "reshape", .fn = &export_shape_param<Op::reshape, kTargetShape, kInputInput>},
    {.name = "softmax", .fn = &export_shape_param<Op::softmax, kAxes, kInputX>},
    {.name = "transpose", .fn = &export_shape_param<Op::shuffle, kAxes, kInputInput>},
};

}  // namespace kestrava
