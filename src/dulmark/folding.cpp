// Operations on data alone, folded at conversion: an operation of the table
// below whose every tensor input is data (a variable, a constant, or what is
// folded of them, read through copies) is computed here with NumPy, and its
// result becomes a constant of the parser's shape. Converters write such
// subgraphs where the data were laid out for another framework (a filter
// read through transpose(variable), a bias through unsqueeze(variable)), and
// a handler that rearranges its operand as data (a convolution's filter)
// needs them as data. What is folded is charged to the import's budget of
// values made at conversion (steps::spend_fold_budget) before it is made.
//
// Each entry computes its operation as NNEF defines it, every argument the
// dispatcher lets through read: the data moves (transpose, reshape, squeeze,
// unsqueeze, concat) and the arithmetic whose result IEEE rounding fixes
// (neg, abs, sqr, sqrt, add, sub, mul, div), which the written layers would
// compute the same. Two operands of different ranks broadcast
// as NNEF aligns them, at their first axis.
#include "folding.hpp"

#include <algorithm>
#include <unordered_map>

#include "handler_steps.hpp"

namespace kestrava::dulmark {

using namespace steps;

namespace {

// The values of an operation's tensor inputs and literals, in the order of
// its entry's keys (a list input gives one value per tensor).
using Values = std::vector<py::object>;
using Compute = py::object (*)(const py::object &op, const Values &values, const Dims &shape);

struct Fold {
  std::vector<const char *> inputs;  // the inputs read, in this order
  bool literals;                     // whether a literal number may stand for a tensor
  Compute compute;
};

py::object reshaped(const py::object &, const Values &v, const Dims &shape) {
  return v[0].attr("reshape")(py::tuple(int_list(shape)));
}

// NNEF's transpose permutes the first len(axes) axes; the others stay.
py::object transposed(const py::object &op, const Values &v, const Dims &) {
  Dims perm = to_dims(attrib(op, "axes"));
  const size_t rank = static_cast<size_t>(py::len(v[0].attr("shape")));
  for (size_t i = perm.size(); i < rank; ++i) perm.push_back(static_cast<int64_t>(i));
  return np().attr("transpose")(v[0], int_list(perm));
}

py::object concatenated(const py::object &op, const Values &v, const Dims &) {
  py::list parts;
  for (const py::object &p : v) parts.append(p);
  return np().attr("concatenate")(parts, py::arg("axis") = attrib(op, "axis"));
}

// The operands of an element-wise operation of `rank` axes, each with its
// trailing extents of 1 (NNEF aligns operands at their first axis).
Values aligned(const Values &v, size_t rank) {
  Values out;
  for (const py::object &x : v) {
    Dims s = to_dims(x.attr("shape"));
    s.resize(rank, 1);
    out.push_back(x.attr("reshape")(py::tuple(int_list(s))));
  }
  return out;
}

template <const char *Function>
py::object unary(const py::object &, const Values &v, const Dims &) {
  return np().attr(Function)(v[0]);
}
template <const char *Function>
py::object binary(const py::object &, const Values &v, const Dims &shape) {
  Values a = aligned(v, shape.size());
  return np().attr(Function)(a[0], a[1]);
}
py::object squared(const py::object &, const Values &v, const Dims &) { return np().attr("multiply")(v[0], v[0]); }

constexpr char kNegative[] = "negative", kAbsolute[] = "absolute", kSqrt[] = "sqrt", kAdd[] = "add",
               kSubtract[] = "subtract", kMultiply[] = "multiply", kDivide[] = "divide";

const std::unordered_map<std::string, Fold> &folds() {
  static const auto *table = new std::unordered_map<std::string, Fold>{
      {"reshape", {{"input"}, false, reshaped}},
      {"squeeze", {{"input"}, false, reshaped}},
      {"unsqueeze", {{"input"}, false, reshaped}},
      {"transpose", {{"input"}, false, transposed}},
      {"concat", {{"values"}, false, concatenated}},
      {"neg", {{"x"}, false, unary<kNegative>}},
      {"abs", {{"x"}, false, unary<kAbsolute>}},
      {"sqr", {{"x"}, false, squared}},
      {"sqrt", {{"x"}, false, unary<kSqrt>}},
      {"add", {{"x", "y"}, true, binary<kAdd>}},
      {"sub", {{"x", "y"}, true, binary<kSubtract>}},
      {"mul", {{"x", "y"}, true, binary<kMultiply>}},
      {"div", {{"x", "y"}, true, binary<kDivide>}},
  };
  return *table;
}

// The data tensor `name` holds, through copies (NNEF's copy, which the
// import keeps as an identity of its source); none when it is computed.
py::object data_of(NNEFImporter &self, std::string name) {
  OpGraph &g = self.opgraph();
  for (size_t hops = 0; hops <= g.slot_count(); ++hops) {
    py::handle r = g.find_record(name);
    if (!r || !PyDict_Check(r.ptr())) return py::none();
    py::dict record = py::reinterpret_borrow<py::dict>(r);
    if (record.contains("identity") && record.contains("input")) {
      name = text_of(record["input"]);
      continue;
    }
    if (!record.contains("op") || !item(record, "op").equal(py::str("constant")) || !record.contains("np_tensor"))
      return py::none();
    return record["np_tensor"];
  }
  return py::none();
}

}  // namespace

bool fold_data_operation(NNEFImporter &self, const py::object &op) {
  const std::string name = op_name(op);
  auto entry = folds().find(name);
  if (entry == folds().end()) return false;
  const Fold &fold = entry->second;
  py::object outputs = op_outputs(op);
  if (py::len(outputs) != 1) return false;
  const std::string result = text_of(outputs[*py::iter(outputs)]);

  // Every tensor input data (and one at least); literal numbers where the
  // operation takes them, as float32 like the tensors they stand for.
  Values values;
  bool tensor = false;
  for (const char *key : fold.inputs) {
    py::object v = input_entry(op, key);
    std::vector<py::object> given;
    if (PyList_Check(v.ptr())) {
      for (py::handle e : v) given.push_back(py::reinterpret_borrow<py::object>(e));
    } else {
      given.push_back(v);
    }
    for (const py::object &g : given) {
      if (is_tensor(g)) {
        py::object data = data_of(self, text_of(g));
        if (data.is_none()) return false;
        values.push_back(data);
        tensor = true;
      } else if (fold.literals && (PyFloat_Check(g.ptr()) || (PyLong_Check(g.ptr()) && !PyBool_Check(g.ptr())))) {
        values.push_back(np().attr("asarray")(g, "float32"));
      } else {
        return false;
      }
    }
  }
  if (!tensor || values.empty()) return false;

  // The result's shape is the parser's; it is paid for before it is made.
  py::object tensors = self.graph.attr("tensors");
  if (!has_item(tensors, result.c_str())) return false;
  py::object inferred = item(tensors, result.c_str()).attr("shape");
  if (inferred.is_none()) return false;
  const Dims shape = to_dims(inferred);
  for (int64_t d : shape)
    if (d < 0) return false;
  uint64_t itemsize = 1;
  for (const py::object &v : values)
    itemsize = std::max<uint64_t>(itemsize, v.attr("dtype").attr("itemsize").cast<uint64_t>());
  if (fold.literals) itemsize = 4;
  spend_fold_budget(self, shape, itemsize, operation_label(name, result) + " (folded at conversion)");
  // (NumPy gives a scalar, not an array, for an operation on 0-d arrays)
  py::object data = fold.literals ? np().attr("asarray")(fold.compute(op, values, shape), "float32")
                                  : np().attr("asarray")(fold.compute(op, values, shape));
  if (to_dims(data.attr("shape")) != shape) return false;  // left to the handler, which judges the operation

  add_data_constant(self, result, data, shape);
  return true;
}

}  // namespace kestrava::dulmark
