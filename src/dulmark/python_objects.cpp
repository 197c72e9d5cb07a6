// The graph in the published NNEF package's Python types
// (python_objects.hpp).
#include "python_objects.hpp"

#include <algorithm>

#include "lexer.hpp"

namespace kestrava::dulmark::nnef_text {

namespace py = pybind11;

py::object value_to_python(const Value &v, const PyTypes &py_types) {
  switch (v.k) {
    case Value::K::None: return py::none();
    case Value::K::Integer: return py::int_(v.i);
    case Value::K::Scalar: return py::float_(static_cast<double>(v.f));
    case Value::K::Logical: return py::bool_(v.b);
    case Value::K::String: return py::str(v.s);
    case Value::K::Identifier: return v.py ? v.py : py_types.identifier(py::str(v.s));
    case Value::K::Array: {
      py::list out(v.items.size());
      for (size_t i = 0; i < v.items.size(); ++i) {
        // (a constant's millions of values: a signal's handler runs meanwhile)
        if (i % 65536 == 65535) let_signals_in();
        out[i] = value_to_python(v.items[i], py_types);
      }
      return std::move(out);
    }
    case Value::K::Tuple: {
      py::tuple out(v.items.size());
      for (size_t i = 0; i < v.items.size(); ++i) out[i] = value_to_python(v.items[i], py_types);
      return std::move(out);
    }
  }
  return py::none();
}

py::object operation_object(const PyTypes &py_types, const Proto &proto, const Type *data,
                            const std::vector<Value> &args, const std::vector<Value> &results) {
  py::object attribs = py_types.ordered_dict(), inputs = py_types.ordered_dict(), outputs = py_types.ordered_dict();
  auto put = [](const py::object &dict, const Param &p, const py::object &value) {
    if (PyObject_SetItem(dict.ptr(), p.py_name().ptr(), value.ptr()) != 0) throw py::error_already_set();
  };
  for (size_t i = 0; i < proto.params.size(); ++i)
    put(proto.params[i].type->attribute() ? attribs : inputs, proto.params[i], value_to_python(args[i], py_types));
  for (size_t i = 0; i < proto.results.size(); ++i)
    put(outputs, proto.results[i], value_to_python(results[i], py_types));
  py::object dtype = data ? py_types.prim_name(data->prim) : py::object(py::none());
  if (!proto.py_name) proto.py_name = py::str(proto.name);
  return py_types.operation(proto.py_name, attribs, inputs, outputs, dtype);
}

py::dict tensor_objects(const std::deque<std::pair<std::string, Prim>> &all, const Quantization &quant,
                        const Protos &protos, const PyTypes &py_types) {
  // Every tensor, by name, with its data type and quantisation (a dict of
  // its arguments, the arrays of tensor parameters as NumPy arrays of the
  // parameter's data type).
  py::dict tensors;
  // (by name; a name made twice keeps the type it was first made with)
  std::vector<const std::pair<std::string, Prim> *> sorted;
  sorted.reserve(all.size());
  for (const auto &entry : all) sorted.push_back(&entry);
  // (sorted a block at a time, then the blocks merged a pair at a time: a
  // pending signal's handler runs between them)
  auto by_name = [](const auto *a, const auto *b) { return a->first < b->first; };
  constexpr size_t kBlock = size_t{1} << 15;
  const auto first = sorted.begin();
  const size_t n = sorted.size();
  for (size_t i = 0; i < n; i += kBlock) {
    std::stable_sort(first + i, first + std::min(n, i + kBlock), by_name);
    let_signals_in();
  }
  for (size_t width = kBlock; width < n; width *= 2)
    for (size_t i = 0; i + width < n; i += 2 * width) {
      std::inplace_merge(first + i, first + i + width, first + std::min(n, i + 2 * width), by_name);
      let_signals_in();
    }
  auto same_name = [](const auto *a, const auto *b) { return a->first == b->first; };
  sorted.erase(std::unique(sorted.begin(), sorted.end(), same_name), sorted.end());
  size_t made = 0;
  for (const auto *entry : sorted) {
    const auto &[name, prim] = *entry;
    // (a tensor for each operation's result: a signal's handler runs meanwhile)
    if (++made % 4096 == 0) let_signals_in();
    py::dict quantisation;
    auto q = quant.find(name);
    if (q != quant.end()) {
      const Proto &proto = protos.at(q->second.at("op-name").s);
      for (const auto &[key, value] : q->second) {
        py::object v = value_to_python(value, py_types);
        const Param *param = proto.param(key);
        if (param && param->type->k == Type::K::Tensor) {
          const Type *data = param->type->inner;
          const int kind = !data ? -1 : data->prim == Prim::Scalar ? 0 : data->prim == Prim::Integer ? 1
                                  : data->prim == Prim::Logical    ? 2
                                                                   : -1;
          v = kind < 0 ? py_types.array(v) : py_types.array(v, py::arg("dtype") = py_types.numpy_types[kind]);
        }
        quantisation[py::str(key)] = v;
      }
    }
    py::str key(name);
    tensors[key] = py_types.tensor(key, py_types.prim_name(prim), py::none(), py::none(), quantisation);
  }
  return tensors;
}

}  // namespace kestrava::dulmark::nnef_text
