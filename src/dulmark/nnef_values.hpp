// NNEF's types and values as the importer's NNEF reader models them: the
// primitive, tensor, array and tuple types (each made once per parse, so
// that two types are the same when they are the same object), the casts
// NNEF allows between them, its values, and the declarations of operations
// (parameters with their types and defaults, results).
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrava::dulmark::nnef_text {

namespace py = pybind11;

// ---- types ---------------------------------------------------------------------

enum class Prim { Integer, Scalar, Logical, String, Generic };

inline const char *prim_text(Prim p) {
  switch (p) {
    case Prim::Integer: return "integer";
    case Prim::Scalar: return "scalar";
    case Prim::Logical: return "logical";
    case Prim::String: return "string";
    case Prim::Generic: return "?";
  }
  return "";
}

// One type, made once by the Types of a parse: two types are the same type
// when they are the same object.
struct Type {
  enum class K { Primitive, Tensor, Array, Tuple } k = K::Primitive;
  Prim prim = Prim::Generic;        // a primitive's
  const Type *inner = nullptr;      // a tensor's data type (none: tensor<>), an array's item type (none: [])
  std::vector<const Type *> items;  // a tuple's
  // Whether an operation can read it: not a tuple with an item of no type
  // (an item of an array of unknown items, [][0]), nor an array of such.
  bool complete = true;

  bool attribute() const {
    switch (k) {
      case K::Primitive: return true;
      case K::Tensor: return false;
      case K::Array: return inner && inner->attribute();
      case K::Tuple:
        for (const Type *t : items)
          if (!t->attribute()) return false;
        return true;
    }
    return false;
  }
  bool generic() const {
    switch (k) {
      case K::Primitive: return prim == Prim::Generic;
      case K::Tensor:
      case K::Array: return inner && inner->generic();
      case K::Tuple:
        for (const Type *t : items)
          if (t->generic()) return true;
        return false;
    }
    return false;
  }
  std::string text() const {
    switch (k) {
      case K::Primitive: return prim_text(prim);
      case K::Tensor: return inner ? "tensor<" + inner->text() + ">" : "tensor<>";
      case K::Array: return inner ? inner->text() + "[]" : "[]";
      case K::Tuple: {
        std::string out = "(";
        for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + (items[i] ? items[i]->text() : "?");
        return out + ")";
      }
    }
    return "";
  }
};

class Types {
 public:
  // `base` (when given) holds types made before, which this one gives as
  // they are: the standard operations' types, made once per process.
  explicit Types(const Types *base = nullptr) : base_(base) {}

  const Type *primitive(Prim p) { return make(Type::K::Primitive, p, nullptr, {}); }
  const Type *tensor(const Type *data) { return make(Type::K::Tensor, Prim::Generic, data, {}); }
  const Type *tensor(Prim p) { return tensor(primitive(p)); }
  const Type *array(const Type *item) { return make(Type::K::Array, Prim::Generic, item, {}); }
  const Type *tuple(std::vector<const Type *> items) {
    return make(Type::K::Tuple, Prim::Generic, nullptr, std::move(items));
  }

  // Whether a value of type `from` may stand where `to` is asked for: the
  // same type; a primitive to the generic one; a tensor to a tensor of a
  // type its data casts to, or to tensor<>; arrays and tuples item by item
  // (an array of unknown items, [], to any array); a primitive to a tensor
  // of its type (`literal_tensors`), and a nested array of primitives too
  // (`array_tensors`: a quantisation's arrays).
  bool castable(const Type *from, const Type *to, bool literal_tensors = true, bool array_tensors = false) const {
    if (from == to) return true;
    if (from->k == to->k) {
      switch (from->k) {
        case Type::K::Primitive: return from->prim == to->prim || to->prim == Prim::Generic;
        case Type::K::Tensor:
          if (from->inner && to->inner) return castable(from->inner, to->inner, literal_tensors, array_tensors);
          return !to->inner;
        case Type::K::Array:
          if (from->inner && to->inner) return castable(from->inner, to->inner, literal_tensors, array_tensors);
          return !from->inner;
        case Type::K::Tuple:
          if (from->items.size() != to->items.size()) return false;
          for (size_t i = 0; i < from->items.size(); ++i)
            if (!castable(from->items[i], to->items[i], literal_tensors, array_tensors)) return false;
          return true;
      }
    }
    if (from->k == Type::K::Primitive && to->k == Type::K::Tensor && literal_tensors)
      return !to->inner || castable(from, to->inner);
    if (from->k == Type::K::Array && to->k == Type::K::Tensor && array_tensors) {
      const Type *item = from->inner;
      while (item && item->k == Type::K::Array) item = item->inner;
      if (!item || item->k != Type::K::Primitive) return false;
      return !to->inner || castable(item, to->inner);
    }
    return false;
  }

  // The type both cast to, or none.
  const Type *common(const Type *a, const Type *b) const {
    if (castable(a, b)) return b;
    if (castable(b, a)) return a;
    return nullptr;
  }

  // A generic type with `data` (a primitive) for its '?'.
  const Type *bind(const Type *t, const Type *data) {
    if (!t->generic() || data->prim == Prim::Generic) return t;
    switch (t->k) {
      case Type::K::Primitive: return t->prim == Prim::Generic ? data : t;
      case Type::K::Tensor: return t->inner->prim == Prim::Generic ? tensor(data) : t;
      case Type::K::Array: return t->inner ? array(bind(t->inner, data)) : t;
      case Type::K::Tuple: {
        std::vector<const Type *> items;
        for (const Type *i : t->items) items.push_back(bind(i, data));
        return tuple(std::move(items));
      }
    }
    return t;
  }

 private:
  using Key = std::tuple<int, int, const Type *, std::vector<const Type *>>;
  std::map<Key, std::unique_ptr<Type>> made_;

  const Types *base_ = nullptr;

  const Type *make(Type::K k, Prim p, const Type *inner, std::vector<const Type *> items) {
    Key key{static_cast<int>(k), static_cast<int>(p), inner, items};
    if (base_) {
      auto made = base_->made_.find(key);
      if (made != base_->made_.end()) return made->second.get();
    }
    auto it = made_.find(key);
    if (it != made_.end()) return it->second.get();
    auto t = std::make_unique<Type>();
    t->k = k;
    t->prim = p;
    t->inner = inner;
    t->items = std::move(items);
    if (t->inner && k == Type::K::Array) t->complete = t->inner->complete;
    for (const Type *item : t->items) t->complete = t->complete && item && item->complete;
    return made_.emplace(std::move(key), std::move(t)).first->second.get();
  }
};

// ---- values ----------------------------------------------------------------------

// A value of NNEF's: integers and scalars of 32 bits, logicals, strings,
// tensors by name (identifiers), arrays and tuples; None where there is none.
struct Value {
  enum class K : uint8_t { None, Integer, Scalar, Logical, String, Identifier, Array, Tuple } k = K::None;
  bool b = false;
  // The values a sequence holds, at every depth (what a copy of it copies;
  // at most 2^32 - 1): in the room the other fields leave, as a constant's
  // millions of values each take one.
  uint32_t weight = 0;
  int32_t i = 0;
  float f = 0;
  std::string s;
  std::vector<Value> items;
  // A tensor's name as Python's nnef.Identifier, made once with the tensor:
  // its operation's outputs and each argument that reads it share it.
  py::object py;

  static Value identifier(std::string name) {
    Value v;
    v.k = K::Identifier;
    v.s = std::move(name);
    return v;
  }
  static Value sequence(K k, std::vector<Value> items) {
    Value v;
    v.k = k;
    v.items = std::move(items);
    uint64_t weight = v.items.size();
    for (const Value &i : v.items) weight += i.weight;
    v.weight = static_cast<uint32_t>(std::min<uint64_t>(weight, UINT32_MAX));
    return v;
  }
  bool has_none() const {
    if (k == K::None) return true;
    for (const Value &v : items)
      if (v.has_none()) return true;
    return false;
  }
};

// ---- declarations ------------------------------------------------------------------

struct Param {
  std::string name;
  const Type *type = nullptr;
  Value fallback;  // the default (None: there is none)
  mutable py::object key;  // the name as Python's str, made once it is needed
  const py::object &py_name() const {
    if (!key) key = py::str(name);
    return key;
  }
};

struct Proto {
  std::string name;
  std::vector<Param> params, results;
  const Type *generic_default = nullptr;  // <? = type>
  bool generic = false;                   // a parameter or a result is of a generic type
  bool lowered = false;                   // a fragment the model defines with a body (lowered where it is invoked)
  mutable py::object py_name;             // the name as Python's str, made once it is needed
  size_t at = 0;                          // where the model declares it
  size_t line = 0;                        // the line of `at`

  const Param *param(const std::string &n) const { return param_or_result(n, false); }
  const Param *param_or_result(const std::string &n, bool result) const {
    const std::vector<Param> &list = result ? results : params;
    auto &index = by_name[result];
    for (size_t &i = indexed[result]; i < list.size(); ++i) index.emplace(list[i].name, i);  // (the first kept)
    auto it = index.find(n);
    return it == index.end() ? nullptr : &list[it->second];
  }

 private:
  // The parameters and the results by name: a graph may list tens of
  // thousands of inputs.
  mutable std::unordered_map<std::string, size_t> by_name[2];
  mutable size_t indexed[2] = {0, 0};
};

// The type of a literal value (the first item's for an array).
inline const Type *type_of(Types &types, const Value &v) {
  switch (v.k) {
    case Value::K::Integer: return types.primitive(Prim::Integer);
    case Value::K::Scalar: return types.primitive(Prim::Scalar);
    case Value::K::Logical: return types.primitive(Prim::Logical);
    case Value::K::String: return types.primitive(Prim::String);
    case Value::K::Array: return types.array(v.items.empty() ? nullptr : type_of(types, v.items[0]));
    case Value::K::Tuple: {
      std::vector<const Type *> items;
      for (const Value &i : v.items) items.push_back(type_of(types, i));
      return types.tuple(std::move(items));
    }
    default: return nullptr;
  }
}

// Deduces a generic operation's data type from one argument; a second,
// different candidate is refused.
struct Ambiguous {
  Prim first, second;
};
inline void deduce(const Type *param, const Type *arg, const Type *&data) {
  if (!param || !arg) return;
  if (param->k == arg->k) {
    switch (param->k) {
      case Type::K::Primitive:
        if (param->generic()) {
          if (!data) {
            data = arg;
          } else if (data != arg) {
            throw Ambiguous{data->prim, arg->prim};
          }
        }
        return;
      case Type::K::Tensor:
      case Type::K::Array:
        if (param->inner && arg->inner) deduce(param->inner, arg->inner, data);
        return;
      case Type::K::Tuple:
        for (size_t i = 0; i < param->items.size() && i < arg->items.size(); ++i)
          deduce(param->items[i], arg->items[i], data);
        return;
    }
  } else if (param->k == Type::K::Tensor && arg->k == Type::K::Primitive) {
    deduce(param->inner, arg, data);
  }
}

using Protos = std::map<std::string, Proto>;

}  // namespace kestrava::dulmark::nnef_text
