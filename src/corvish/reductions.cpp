// Reductions and sums: the reduction handler that the one-line handlers of
// Max, Mean, Min, Prod and Sum pass their node to, and AddN.
#include <algorithm>
#include <cctype>
#include <set>

#include "kestrava/exact_rewrites.hpp"
#include "kestrava/integer_arithmetic.hpp"
#include "layer_steps.hpp"

namespace kestrava::corvish {

namespace {

using namespace layers;

// A reduction over the axes that input 1 (a constant) lists, under the IR
// node's name, with the shape the operation defines (the reduced axes
// dropped, a scalar [] when none remains, or kept as size 1 when the node
// keeps its dimensions). A mean or
// maximum over the height and width of a 4-D input becomes a global average
// or maximum pool; a pool keeps four dimensions, so when the reduction drops
// them the pool is named after the IR node and its op, and a reshape under
// the IR node's name gives its consumers the reduced shape.
//
// The IR writes Max and Min two ways: as the reduction (the tensor and its
// axes, a constant) and as the element-wise maximum or minimum of two or more
// tensors (Caffe's Eltwise MAX). The inputs tell them apart (the axes are
// one constant of integers); the element-wise form has no bxn layer and is
// refused.
void import_reduce(MMdnnImporter &self, const IRNode &node, const std::string &op_name) {
  const std::string &name = node.name();
  const std::string who = node.op() + " node " + shown_name(name);
  const int inputs_given = data_input_count(node);
  if (inputs_given < 2)
    raise_value_error(who + " has no axes input (input 1): the reduced axes must be given as a constant");
  Input x = fetch_input(self, node, 0);
  Input axes_in = fetch_input(self, node, 1);
  const bool elementwise_op = op_name == "max_reduce" || op_name == "min_reduce";
  const bool axes_constant = PyDict_Contains(axes_in.record.ptr(), py::str("np_tensor").ptr()) == 1;
  // Axes are integers: a constant of real numbers is the other operand.
  const bool real_constant =
      axes_constant &&
      std::string("iu").find(py::str(numpy_module().attr("asarray")(axes_in.record["np_tensor"]).attr("dtype").attr("kind"))
                                 .cast<std::string>()) == std::string::npos;
  if (elementwise_op && (inputs_given > 2 || !axes_constant || real_constant)) {
    std::string inputs;
    for (int64_t i = 0; i < inputs_given && i < 4; ++i) inputs += (i ? ", " : "") + shown_name(input_ref(node, i));
    if (inputs_given > 4) inputs += ", ...";
    raise_value_error(who + " takes the element-wise " + (op_name == "max_reduce" ? "maximum" : "minimum") + " of " +
                      std::to_string(inputs_given) + " tensors (" + inputs +
                      "), which no bxn layer computes (only the reduction over constant axes converts)");
  }
  if (op_name == "mean_reduce" && x.record.contains("datatype") && !x.record.contains("np_tensor") &&
      is_integer_dtype(x.record["datatype"]))
    raise_value_error(who + ": " + runtime_integer_mean(x.name, py::str(x.record["datatype"]).cast<std::string>()));
  std::vector<int64_t> in_shape = shape_of(x.record, x.name);
  const int64_t rank = static_cast<int64_t>(in_shape.size());
  std::vector<int64_t> raw = int32_values(node, axes_in, "axes");

  // Axes count from the end when negative: -rank up to rank - 1 are valid.
  bool in_range = true;
  for (int64_t a : raw) in_range = in_range && a >= -rank && a < rank;
  if (!in_range || std::set<int64_t>(raw.begin(), raw.end()).size() != raw.size())
    shape_failure(self, name, {x.name},
                  node.op() + " node " + shown_name(name) + ": its axes " + values_text(raw) +
                      " are not distinct dimensions of its input " + shape_text(in_shape));

  std::vector<int64_t> axes;
  for (int64_t a : raw) {
    int64_t n = a < 0 ? a + rank : a;
    if (std::find(axes.begin(), axes.end(), n) == axes.end()) axes.push_back(n);
  }
  std::sort(axes.begin(), axes.end());
  self.graph().remove_node(axes_in.name);

  std::vector<int64_t> kept = in_shape, reduced;
  for (int64_t a : axes) kept[static_cast<size_t>(a)] = 1;
  const bool keep = attr_b(node, "keep_dims") || attr_b(node, "keepdims");
  if (keep) {
    reduced = kept;
  } else {
    for (int64_t i = 0; i < rank; ++i)
      if (std::find(axes.begin(), axes.end(), i) == axes.end()) reduced.push_back(in_shape[static_cast<size_t>(i)]);
  }

  const bool pool = rank == 4 && axes == std::vector<int64_t>{1, 2} &&
                    (op_name == "mean_reduce" || op_name == "max_reduce");
  const bool reshaped = pool && reduced.size() != 4;
  std::string op_lower = node.op();
  for (char &c : op_lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string reduce_name = reshaped ? self.graph().fresh_name(name + "_" + op_lower) : name;

  if (pool) {
    add_node(self, reduce_name,
             {{"op", py::str(op_name == "mean_reduce" ? "avg_pool" : "max_pool")},
              {"input", to_pystr(x.name)},
              {"size", int_list({1, in_shape[1], in_shape[2], 1})},
              {"stride", int_list({1, 1, 1, 1})},
              {"dilation", int_list({1, 1, 1, 1})},
              {"output_shape", int_list(kept)}});
  } else {
    add_node(self, reduce_name,
             {{"op", to_pystr(op_name)}, {"input", to_pystr(x.name)}, {"axes", int_list(axes)},
              {"output_shape", int_list(reduced)}});
  }
  add_edge(self, x.name, reduce_name);
  if (reshaped) {
    add_node(self, name,
             {{"op", py::str("reshape")},
              {"input", to_pystr(reduce_name)},
              {"shape", int_list(reduced)},
              {"output_shape", int_list(reduced)},
              {"maintain_format", py::bool_(false)}});
    add_edge(self, reduce_name, name);
  }
}

// The element-wise sum of any number of inputs of one shape. The bxn format has no layer
// that sums a list of inputs, so two or more inputs become a chain of
// additions whose last one bears the IR node's name: (((a + b) + c) + ...). A single input passes
// through a reshape to its own shape; no input at all gives an empty add_n
// node, which nothing joins.
void import_AddN(MMdnnImporter &self, const IRNode &node) {
  const std::string &name = node.name();
  std::vector<std::string> values;
  py::list shape;
  std::vector<int64_t> first;
  for (int64_t i = 0, n = data_input_count(node); i < n; ++i) {
    Input in = fetch_input(self, node, i);
    std::vector<int64_t> s = shape_of(in.record, in.name);
    if (i == 0) {
      shape = copy_list(record_item(in.record, "output_shape", in.name));
      first = s;
    } else if (s != first) {
      raise_value_error("AddN node " + shown_name(name) + ": its inputs have different shapes (" + shown_name(values[0]) +
                        " " + shape_text(first) + ", " + shown_name(in.name) + " " + shape_text(s) +
                        "); AddN sums values of one shape");
    }
    values.push_back(in.name);
  }
  if (values.empty()) {
    add_node(self, name, {{"op", py::str("add_n")}, {"values", py::list()}, {"output_shape", shape}});
    return;
  }
  if (values.size() == 1) {
    add_node(self, name,
             {{"op", py::str("reshape")}, {"input", to_pystr(values[0])}, {"shape", copy_list(shape)},
              {"output_shape", shape}, {"maintain_format", py::bool_(false)}});
    add_edge(self, values[0], name);
    return;
  }
  rewrites::add_sum_chain(self.graph(), name, values, shape);
}

const GenericFamily kReduceHandlers{{.name = "reduce", .fn = HANDLER(import_reduce)}};
using namespace declare;

const HandlerFamily kSumHandlers{
    {.name = "AddN", .fn = HANDLER(import_AddN), .reads = {.inputs = kAnyCount, .attrs = {kInputCount}},
     .refuses = "inputs of different shapes"},
};

}  // namespace

}  // namespace kestrava::corvish
