// Generic element-wise handlers and the one-line handlers that pass MMdnn
// operations on to them (or to the reduction and reshape handlers).
#include "handler_steps.hpp"
#include "kestrava/shape_rules.hpp"

namespace kestrava::corvish {

namespace {

void import_unary(MMdnnImporter &self, const IRNode &node, const std::string &op_name) {
  Input x = fetch_input(self, node, 0);
  py::list shape = copy_list(record_item(x.record, "output_shape"));
  add_node(self, node.name(), {{"op", to_pystr(op_name)}, {"x", to_pystr(x.name)}, {"output_shape", shape}});
  add_edge(self, x.name, node.name());
}

// The output shape is the broadcast of the inputs' shapes (NumPy's and
// TensorFlow's rule); inputs whose shapes do not broadcast are refused. Only
// where an input's record holds no shape (a plug-in's node) is the IR's
// record of the output shape taken.
void import_binary(MMdnnImporter &self, const IRNode &node, const std::string &op_name) {
  Input xi = fetch_input(self, node, 0);
  Input yi = fetch_input(self, node, 1);
  const std::string &x = xi.name, &y = yi.name;
  py::list shape;
  PyObject *xs = PyDict_GetItemString(xi.record.ptr(), "output_shape");
  PyObject *ys = PyDict_GetItemString(yi.record.ptr(), "output_shape");
  if (xs && ys) {
    std::vector<int64_t> a = ints_of(xs), b = ints_of(ys), out;
    if (!broadcast_shapes(a, b, out))
      raise_value_error(node.op() + " node " + shown_name(node.name()) + ": its inputs " + shown_name(x) + " of shape " +
                        shape_text(a) + " and " + shown_name(y) + " of shape " + shape_text(b) + " do not broadcast");
    shape = int_list(out);
  } else {
    shape = MMdnnImporter::get_output_shape(node, 0);
  }
  add_node(self, node.name(),
           {{"op", to_pystr(op_name)}, {"x", to_pystr(x)}, {"y", to_pystr(y)}, {"output_shape", shape}});
  add_edge(self, x, node.name());
  add_edge(self, y, node.name());
}

// Dropout passes its input on unchanged (at inference), Flatten makes it
// [batch, everything else] (Keras' Flatten: a one-dimensional input becomes
// [batch, 1]); both as a reshape to the shape computed from the input.
void add_reshape_of_input(MMdnnImporter &self, const IRNode &node, bool flatten) {
  Input x = fetch_input(self, node, 0);
  std::vector<int64_t> shape = shape_of(x.record);
  if (flatten) {
    if (shape.empty())
      raise_value_error("Flatten node " + shown_name(node.name()) + ": its input " + shown_name(x.name) + " is a scalar");
    auto rest = element_count({shape.begin() + 1, shape.end()});
    if (!rest) raise_value_error("Flatten node " + shown_name(node.name()) + ": the input's element count overflows");
    shape = {shape[0], *rest};
  }
  add_node(self, node.name(),
           {{"op", py::str("reshape")}, {"input", to_pystr(x.name)}, {"shape", int_list(shape)},
            {"output_shape", int_list(shape)}, {"maintain_format", py::bool_(false)}});
  add_edge(self, x.name, node.name());
}

void import_Dropout(MMdnnImporter &self, const IRNode &node) { add_reshape_of_input(self, node, false); }
void import_Flatten(MMdnnImporter &self, const IRNode &node) { add_reshape_of_input(self, node, true); }

// Leaky ReLU carries its negative slope: the IR's "alpha", else the default
// of TensorFlow's leaky_relu (0.2).
void import_Leaky_relu(MMdnnImporter &self, const IRNode &node) {
  self.call_own_generic("unary", node, "leaky_relu");
  double alpha = node.attr().count("alpha") ? attr_f(node, "alpha") : 0.2;
  self.graph().record(node.name())["alpha"] = py::float_(alpha);
}

#define UNARY(OP, NAME) \
  void import_##OP(MMdnnImporter &self, const IRNode &node) { self.call_own_generic("unary", node, NAME); }
#define BINARY(OP, NAME) \
  void import_##OP(MMdnnImporter &self, const IRNode &node) { self.call_own_generic("binary", node, NAME); }
#define REDUCE(OP, NAME) \
  void import_##OP(MMdnnImporter &self, const IRNode &node) { self.call_own_generic("reduce", node, NAME); }
#define PASS_ON(OP, TO) \
  void import_##OP(MMdnnImporter &self, const IRNode &node) { self.call_own_op(TO, node); }

// Cos, Elu and Sin have no bxn layer: the fallback reports them. Neg becomes a
// multiplication by -1 once the graph is built.
UNARY(Abs, "abs")
UNARY(Exp, "exp")
UNARY(Log, "log")
UNARY(Neg, "neg")
UNARY(Relu, "relu")
UNARY(Rsqrt, "rsqrt")
UNARY(Sigmoid, "sigmoid")
UNARY(Sqrt, "sqrt")
UNARY(Square, "sqr")
UNARY(Tanh, "tanh")
BINARY(Add, "add")
BINARY(AddV2, "add")
BINARY(Div, "div")
BINARY(Mul, "mul")
BINARY(Pow, "pow")
BINARY(RealDiv, "div")
BINARY(Sub, "sub")
REDUCE(Max, "max_reduce")
REDUCE(Mean, "mean_reduce")
REDUCE(Min, "min_reduce")
REDUCE(Prod, "prod_reduce")
REDUCE(Sum, "sum_reduce")
PASS_ON(BiasAdd, "Add")

const GenericFamily kGenericHandlers{
    {"unary", import_unary},
    {"binary", import_binary},
};

const HandlerFamily kElementwiseHandlers{
    {"Abs", import_Abs},         {"Add", import_Add},         {"AddV2", import_AddV2},
    {"BiasAdd", import_BiasAdd}, {"Div", import_Div},         {"Dropout", import_Dropout},
    {"Exp", import_Exp},         {"Flatten", import_Flatten}, {"Leaky_relu", import_Leaky_relu},
    {"Log", import_Log},         {"Max", import_Max},         {"Mean", import_Mean},
    {"Min", import_Min},         {"Mul", import_Mul},         {"Neg", import_Neg},
    {"Pow", import_Pow},         {"Prod", import_Prod},       {"RealDiv", import_RealDiv},
    {"Relu", import_Relu},       {"Rsqrt", import_Rsqrt},     {"Sigmoid", import_Sigmoid},
    {"Square", import_Square},   {"Sqrt", import_Sqrt},       {"Sub", import_Sub},
    {"Sum", import_Sum},         {"Tanh", import_Tanh},
};

}  // namespace

}  // namespace kestrava::corvish
