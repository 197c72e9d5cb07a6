// Evaluation of constant sub-graphs: the value of a record computed at import
// time from constants, shapes, and the cuts, differences, reshapes and stacks
// made of them. Nothing here changes the graph.
#include <algorithm>
#include <limits>

#include "handler_steps.hpp"
#include "kestrava/integer_arithmetic.hpp"
#include "values.hpp"

namespace kestrava::corvish {

namespace {

py::object value_of(MMdnnImporter &self, const std::string &name) {
  return self.get_value(self.get_node_by_name(name), "node " + shown_name(name));
}

py::object named_value(MMdnnImporter &self, const py::dict &record, const char *key) {
  return value_of(self, record_item(record, key).cast<std::string>());
}

py::object get_value_constant(MMdnnImporter &, const py::dict &record) { return record_item(record, "np_tensor"); }

py::object get_value_shape_of(MMdnnImporter &, const py::dict &record) { return record_item(record, "output_shape"); }

py::object get_value_reshape(MMdnnImporter &self, const py::dict &record) { return named_value(self, record, "input"); }

// The array NumPy would make of `values` with the result `shape` (in their
// common element type), checked against the budget for folded values before
// it is made; `who` names the nodes it comes from.
void check_result(MMdnnImporter &self, const std::string &who, const py::object &shape, const py::list &values) {
  py::module_ &np = numpy_module();
  py::object type = np.attr("result_type")(*values);
  self.check_folded(who, ints_of(shape), type.attr("itemsize").cast<uint64_t>());
}

std::string named(const py::dict &record, const char *key) { return shown_name(record_item(record, key).cast<std::string>()); }

py::object get_value_sub(MMdnnImporter &self, const py::dict &record) {
  py::module_ &np = numpy_module();
  py::object x = np.attr("asarray")(named_value(self, record, "x"));
  py::object y = np.attr("asarray")(named_value(self, record, "y"));
  py::list both;
  both.append(x);
  both.append(y);
  // (broadcast_shapes raises NumPy's own error for shapes that do not broadcast)
  const std::string who = "The difference of " + named(record, "x") + " and " + named(record, "y");
  check_result(self, who, np.attr("broadcast_shapes")(x.attr("shape"), y.attr("shape")), both);
  // Sizes and other integers exactly, in their type (see integer_arithmetic.hpp).
  if (is_integer_dtype(x.attr("dtype")) && is_integer_dtype(y.attr("dtype"))) {
    IntegerResult r = integer_arithmetic(IntegerOp::kSubtract, x, y);
    if (!r.refusal.empty()) raise_value_error(who + " " + r.refusal);
    return r.value;
  }
  return np.attr("subtract")(x, y);
}

// Checks the array that stacking (`stacked`) or joining the arrays `values`
// would make against the budget: as many elements as they hold together.
void check_joined(MMdnnImporter &self, const std::string &who, py::list &values, bool stacked) {
  py::module_ &np = numpy_module();
  int64_t count = 0;
  std::vector<int64_t> first;
  for (size_t i = 0; i < py::len(values); ++i) {
    values[i] = np.attr("asarray")(values[i]);
    if (i == 0) first = ints_of(values[i].attr("shape"));
    const int64_t n = values[i].attr("size").cast<int64_t>();
    if (__builtin_add_overflow(count, n, &count)) count = std::numeric_limits<int64_t>::max();
  }
  std::vector<int64_t> shape = {count};
  if (stacked) {
    shape = first;
    shape.insert(shape.begin(), static_cast<int64_t>(py::len(values)));
  }
  if (py::len(values) == 0) return;
  self.check_folded(who, shape, np.attr("result_type")(*values).attr("itemsize").cast<uint64_t>());
}

py::object get_value_stack(MMdnnImporter &self, const py::dict &record) {
  py::list values;
  for (py::handle entry : record_item(record, "_values")) {
    py::dict e = py::reinterpret_borrow<py::dict>(entry);
    if (e.contains("input"))
      values.append(named_value(self, e, "input"));
    else
      values.append(record_item(e, "np_tensor"));
  }
  check_joined(self, "The stack of " + std::to_string(py::len(values)) + " values", values, true);
  return numpy_module().attr("stack")(values, py::arg("axis") = record_item(record, "axis"));
}

// Cuts every axis that `axes` lists, with the begin and end at the same
// position; an end of 0 runs to the end of the axis (the slice handlers write
// 0 for that). A list is cut as a one-dimensional array and stays a list.
py::object get_value_slice(MMdnnImporter &self, const py::dict &record) {
  py::object value = named_value(self, record, "input");
  bool was_list = PyList_Check(value.ptr());
  py::object arr = was_list ? numpy_module().attr("asarray")(value) : value;
  std::vector<int64_t> axes = ints_of(record_item(record, "axes"));
  py::list begin = copy_list(record_item(record, "begin"));
  py::list end = copy_list(record_item(record, "end"));
  int64_t ndim = py::len(arr.attr("shape"));
  std::vector<py::object> index;
  std::vector<int64_t> sorted = axes;
  std::sort(sorted.begin(), sorted.end());
  for (int64_t axis : sorted) {
    size_t k = static_cast<size_t>(std::find(axes.begin(), axes.end(), axis) - axes.begin());
    int64_t a = axis < 0 ? axis + ndim : axis;
    if (a >= 5) raise_value_error("Axes goes too high, currently not handled");
    if (a < 0 || a >= ndim)
      raise_index_error("slice of node " + record_item(record, "input").cast<std::string>() + " cuts axis " +
                        std::to_string(axis) + " of a value with " + std::to_string(ndim) + " dimensions");
    int64_t b = py::int_(begin[k]).cast<int64_t>();
    int64_t e = py::int_(end[k]).cast<int64_t>();
    while (static_cast<int64_t>(index.size()) < a) index.push_back(py::slice(py::none(), py::none(), py::none()));
    py::object stop = e == 0 ? py::object(py::none()) : py::object(py::int_(e));
    py::object cut = py::reinterpret_steal<py::object>(PySlice_New(py::int_(b).ptr(), stop.ptr(), nullptr));
    if (static_cast<int64_t>(index.size()) == a)
      index.push_back(cut);
    else
      index[static_cast<size_t>(a)] = cut;
  }
  py::tuple idx(index.size());
  for (size_t i = 0; i < index.size(); ++i) idx[i] = index[i];
  py::object out = arr[idx];
  return was_list ? out.attr("tolist")() : out;
}

// The values of the joined nodes, joined along `axis` (each taken as an
// array of at least one dimension): what a Pack of folded sizes becomes.
py::object get_value_concat(MMdnnImporter &self, const py::dict &record) {
  py::list values;
  for (py::handle name : record_item(record, "values"))
    values.append(numpy_module().attr("atleast_1d")(value_of(self, name.cast<std::string>())));
  std::string names;
  size_t k = 0;
  for (py::handle name : record_item(record, "values")) {
    if (k++ == 4) {
      names += ", ...";
      break;
    }
    names += (k > 1 ? ", " : "") + shown_name(name.cast<std::string>());
  }
  check_joined(self, "The join of the values of " + names, values, false);
  return numpy_module().attr("concatenate")(values, py::arg("axis") = record_item(record, "axis"));
}

}  // namespace

const std::vector<Evaluator> &evaluators() {
  static const std::vector<Evaluator> table = {
      {"concat", get_value_concat},     {"constant", get_value_constant}, {"reshape", get_value_reshape}, {"shape_of", get_value_shape_of},
      {"slice", get_value_slice},       {"stack", get_value_stack},     {"sub", get_value_sub},
  };
  return table;
}

namespace {

[[noreturn]] void refuse_evaluation(const std::string &who, const std::string &op) {
  raise_attribute_error("the value of " + who +
                        (op.empty() ? std::string(", a record without an op,")
                                    : " (op " + shown_name(op) + ", for which the importer has no get_value_" +
                                          shown_name(op) + ")") +
                        " is needed when converting, and cannot be computed then");
}

}  // namespace

py::object MMdnnImporter::get_value(const py::dict &record, const std::string &who) {
  Nesting nest(*this, "the evaluation of a constant sub-graph");
  PyObject *op_obj = PyDict_GetItemString(record.ptr(), "op");
  if (!op_obj || !PyUnicode_Check(op_obj)) refuse_evaluation(who, "");
  const std::string op = py::reinterpret_borrow<py::str>(op_obj).cast<std::string>();
  if (exact_class()) {
    for (const Evaluator &e : evaluators())
      if (op == e.op) {
        try {
          return e.fn(*this, record);
        } catch (py::error_already_set &error) {
          // A key the record lacks is named with the node whose value needs it.
          if (error.matches(PyExc_KeyError) && is_own(error.value().ptr()))
            add_error_note(error, "computing the value of " + who);
          throw;
        }
      }
    refuse_evaluation(who, op);
  }
  // A Python subclass may add evaluators of its own.
  py::object m = optional_attr(py_self(), ("get_value_" + op).c_str());
  if (!m) refuse_evaluation(who, op);
  return m(record);
}

}  // namespace kestrava::corvish
