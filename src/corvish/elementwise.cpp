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

// Whether the IR records output shape 0 with every size known.
bool ir_shape_known(const IRNode &node) {
  const auto &shapes = attr(node, "_output_shapes").list().shape();
  if (shapes.empty()) return false;
  for (const auto &d : shapes.Get(0).dim())
    if (d.size() < 0) return false;
  return true;
}

// The output shape is the one the IR records. Where the IR leaves a size open
// (-1) and both inputs have shapes, the shapes are broadcast instead: the
// IR's -1 would otherwise become a size of 1 (wrong for any open size other
// than a batch of one).
void import_binary(MMdnnImporter &self, const IRNode &node, const std::string &op_name) {
  py::dict xr = self.get_node_from_graph(node, 0);
  std::string x = self.gen_name(input_ref(node, 0));
  py::dict yr = self.get_node_from_graph(node, 1);
  std::string y = self.gen_name(input_ref(node, 1));
  py::list shape;
  PyObject *xs = PyDict_GetItemString(xr.ptr(), "output_shape");
  PyObject *ys = PyDict_GetItemString(yr.ptr(), "output_shape");
  if (!ir_shape_known(node) && xs && ys)
    shape = calc_binary_shape(py::handle(xs), py::handle(ys));
  else
    shape = MMdnnImporter::get_output_shape(node, 0);
  add_node(self, node.name(),
           {{"op", to_pystr(op_name)}, {"x", to_pystr(x)}, {"y", to_pystr(y)}, {"output_shape", shape}});
  add_edge(self, x, node.name());
  add_edge(self, y, node.name());
}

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
PASS_ON(Dropout, "Reshape")
PASS_ON(Flatten, "Reshape")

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
