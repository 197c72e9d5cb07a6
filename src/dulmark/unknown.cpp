// The fallback for operations that neither a plug-in nor the importer
// handles: the operation is reported (unsupported_ops, the log of
// unsupported operations) and passed through, so that the operations after
// it still find their inputs.
#include "handler_steps.hpp"

namespace kestrava::dulmark {

using namespace steps;

namespace {

// The tensor passed through: the "input" parameter when it names a tensor,
// else the first tensor name among the inputs (in a list too); empty when
// the operation reads no tensor.
std::string passed_input(const py::object &op) {
  py::object inputs = op_inputs(op);
  if (has_item(inputs, "input") && is_tensor(item(inputs, "input"))) return text_of(item(inputs, "input"));
  for (py::handle key : inputs) {
    py::object v = inputs[key];
    if (is_tensor(v)) return text_of(v);
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()))
      for (py::handle n : v)
        if (is_tensor(n)) return text_of(n);
  }
  return {};
}

// The parser's inferred shape of a tensor, or an empty list.
py::list inferred_shape(NNEFImporter &self, const std::string &tensor) {
  py::object tensors = self.graph.attr("tensors");
  if (!has_item(tensors, tensor.c_str())) return py::list();
  py::object shape = item(tensors, tensor.c_str()).attr("shape");
  return shape.is_none() ? py::list() : copy_list(shape);
}

}  // namespace

namespace {

void pass_through(NNEFImporter &self, const py::object &operation);

}  // namespace

// What fails while an operation is passed through (a plug-in's record the
// input lacks a shape in ...) names the operation.
void import_unknown(NNEFImporter &self, const py::object &operation) {
  try {
    pass_through(self, operation);
  } catch (py::error_already_set &e) {
    rethrow_naming_operation(e, operation, "cannot be passed through");
  }
}

namespace {

void pass_through(NNEFImporter &self, const py::object &operation) {
  std::string name = op_name(operation);
  std::vector<std::string> results = result_names(operation);
  std::string node_name = results.empty() ? std::string() : results.front();
  self.unsupported_ops.append(to_pystr(name));

  py::object logging = py::module_::import("kestrava_bxn.utils").attr("importer_log");
  py::object info = logging.attr("info"), warning = logging.attr("warning");
  info(to_pystr("Unsupported operation: " + name));
  info(to_pystr("Generating log for unsupported node: " + node_name + ". Log is located at " +
                py::str(self.log_path).cast<std::string>()));
  warning("Attempting to add unsupported node to graph");
  info(to_pystr("Node name: " + node_name));
  info(to_pystr("Operation type: " + name));
  py::object as_dict = py::module_::import("builtins").attr("dict");
  info(py::str("Input(s): ") + py::str(as_dict(op_inputs(operation))));
  info(py::str("Attributes: \n") + py::str(as_dict(op_attribs(operation))) + py::str("\n"));

  OpGraph &g = self.opgraph();
  std::string input = passed_input(operation);
  for (const std::string &result : results) {
    py::dict attrs;
    if (!input.empty()) {
      // Pass the input through under the result's name.
      py::list shape = copy_list(item(g.record(input), "output_shape"));
      attrs["op"] = "reshape";
      attrs["input"] = to_pystr(input);
      attrs["shape"] = shape;
      attrs["output_shape"] = copy_list(shape);
      g.add_node(result, attrs);
      g.add_edge(input, result);
    } else {
      // Nothing to pass through: a node of the operation's own name keeps
      // the graph whole; the writer reports it.
      attrs["op"] = to_pystr(name);
      attrs["output_shape"] = inferred_shape(self, result);
      g.add_node(result, attrs);
    }
  }
}

}  // namespace

}  // namespace kestrava::dulmark
