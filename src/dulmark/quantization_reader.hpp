// The reader of an NNEF quantisation text: "tensor": operation(name =
// literal, ...); for a declared operation whose first parameter, a tensor,
// is not given.
#pragma once

#include "text_reader.hpp"

namespace kestrava::dulmark::nnef_text {

namespace py = pybind11;

// Walks the tokens left to right and turns each entry into a map of argument values, which
// tensor_objects later renders as a Python dict. read() loops over the entries, entry() matches
// one entry's arguments against the declared operation and fills in defaults, and value() recurses
// through the literals. These three share the token cursor of Reader, each leaving it on the first
// token it has not consumed. jagged() and boxed() then look only at the finished value of an
// argument meant for a tensor.
class QuantizationReader : public Reader {
 public:
  QuantizationReader(std::string_view text, const std::string &file, PyTypes &py_types, Types &types)
      : Reader(text, file, py_types), types_(types) {}

  Quantization read(const Protos &protos) {
    Quantization out;
    while (cur().kind != Kind::End) {
      const size_t at = cur().begin;
      if (cur().kind != Kind::String) fail_grammar("the quoted name of a tensor");
      // The token's text still carries its quotes, so the first and last characters are dropped:
      // the 6 characters of "conv" with its quotes give the 4 of the name.
      const std::string tensor(cur().text.substr(1, cur().text.size() - 2));
      // Refused before the entry is read, since emplace would otherwise keep the first entry and
      // silently drop the second.
      if (out.count(tensor)) fail(at, "duplicate quantization entries for tensor " + quoted_name(tensor));
      advance();
      expect(":", "':' after the name of the tensor");
      out.emplace(tensor, entry(protos));
    }
    return out;
  }

 private:
  // Held by reference and used for every cast check, so the caller's Types must outlive the
  // reader.
  Types &types_;
  // How deep the arrays of the value read are: NumPy makes arrays of at
  // most 64 dimensions (the published parser ends its process on more).
  size_t array_depth_ = 0;
  static constexpr size_t kMaxArrayDimensions = 64;

  std::map<std::string, Value> entry(const Protos &protos) {
    const size_t at = cur().begin;
    const std::string op = expect_name("the name of a quantisation operation");
    if (!accept("(")) fail_grammar("'(' after the operation name " + quoted_name(op));
    auto it = protos.find(op);
    if (it == protos.end()) fail(at, "undefined quantization operation " + quoted_name(op));
    const Proto &proto = it->second;
    if (proto.params.empty()) fail(at, "quantization operation must have at least one parameter");
    if (proto.params[0].type->k != Type::K::Tensor)
      fail(at, "first parameter of quantization operation must be of type tensor");
    std::map<std::string, Value> args;
    // The body runs before any test for ')', so an operation written with empty parentheses is
    // refused by expect_name, even where each parameter has a default.
    do {
      const size_t arg_at = cur().begin;
      if (args.size() >= proto.params.size())
        fail(arg_at, "too many arguments; definition of " + quoted_name(proto.name) + " has only " +
                         std::to_string(proto.params.size()) + " parameters");
      const std::string name = expect_name("the name of an argument (the arguments of a quantisation are named)");
      expect("=", "'=' after the name of an argument");
      const Param *param = proto.param(name);
      if (!param) fail(arg_at, "operation " + quoted_name(proto.name) + " has no parameter called " + quoted_name(name));
      Value v = value(false).first;
      const Type *type = type_of(types_, v);
      if (!types_.castable(type, param->type, true, true))
        fail(arg_at, "argument of type '" + type->text() + "' cannot be cast to type '" + param->type->text() +
                         "' for parameter " + quoted_name(param->name));
      if (args.count(param->name))
        fail(arg_at, "duplicate arguments: parameter " + quoted_name(param->name) + " already assigned");
      // Compared by address, as param points into proto.params. The value is already consumed
      // here, so the position reported is that of the token after it, not arg_at.
      if (param == &proto.params[0])
        fail(cur().begin, "argument " + quoted_name(param->name) + " of operation " + quoted_name(proto.name) +
                              " must not be provided in this context");
      // value() only makes sure that sibling items are of one kind, so [[1, 2], [3]] gets this
      // far. A parameter of a type other than tensor may take such an array.
      if (param->type->k == Type::K::Tensor && jagged(v))
        fail(cur().begin, "tensor literal argument for argument " + quoted_name(param->name) +
                              " must not be jagged nested array");
      args.emplace(param->name, std::move(v));
    } while (accept(","));
    if (!is(")")) fail_grammar("',' or ')' after an argument of " + quoted_name(op));
    // Starts at 1 because parameter 0 is the tensor the entry is for. The cursor stays on ')'
    // until the loop ends, so a missing argument is reported at that place.
    for (size_t i = 1; i < proto.params.size(); ++i) {
      const Param &p = proto.params[i];
      if (args.count(p.name)) continue;
      if (p.fallback.k == Value::K::None)
        fail(cur().begin, "missing argument for operation " + quoted_name(proto.name) + "; parameter " +
             quoted_name(p.name) +
                              " not assigned");
      // The default of a generic parameter is checked against its type here, and only when the
      // entry leaves the argument out.
      if (p.type->generic()) {
        const Type *given = type_of(types_, p.fallback);
        if (!types_.castable(given, p.type, true, true))
          fail(cur().begin, "default value type '" + given->text() + "' cannot be cast to type '" + p.type->text() +
                                "' for parameter " + quoted_name(p.name));
      }
      args[p.name] = p.fallback;
    }
    advance();  // ')'
    expect(";", "';' after the quantisation");
    Value name;
    name.k = Value::K::String;
    name.s = op;
    // tensor_objects reads this key to find the operation's declaration again, so every entry must
    // carry it. It reaches the Python dict too, as a plain string beside the arguments.
    args["op-name"] = name;
    return args;
  }

  // An argument's value, and what it is. The published parser makes a
  // NumPy array of an array given for a tensor, and ends its process when the
  // array is empty or NumPy cannot make it: an array (`in_array`: an item
  // of one) holds numbers and logicals, or non-empty arrays of them.
  enum class Item { Scalar, Array, Other };
  // Inside an array only Scalar or Array can come back, since strings and tuples are refused
  // there. A tuple reads its items with in_array false, so it may hold strings, arrays and further
  // tuples.
  std::pair<Value, Item> value(bool in_array) {
    Nested nested(*this);
    const char *holds = "an array in a quantisation file holds numbers and logicals, or arrays of them";
    if (accept("-")) return {number(true), Item::Scalar};
    if (is_number(cur())) return {number(false), Item::Scalar};
    if (is_keyword(cur(), "true") || is_keyword(cur(), "false")) return {logical_token(), Item::Scalar};
    if (in_array && (cur().kind == Kind::String || is("(")))
      fail_grammar(std::string("a number, a logical or an array (") + holds + ")");
    if (cur().kind == Kind::String) return {string_token(), Item::Other};
    std::vector<Value> items;
    if (is("[")) {
      if (++array_depth_ > kMaxArrayDimensions)
        raise_value_error("the NNEF file '" + file_ + "' nests an array more than " +
                          std::to_string(kMaxArrayDimensions) + " levels deep (at " + where(text_, cur().begin) +
                          "); the NNEF parser reads it into an array of at most " +
                          std::to_string(kMaxArrayDimensions) + " dimensions");
      // Lowers the depth again on every way out, so it counts open arrays and not arrays seen:
      // [[1], [2]] goes 1, 2, 1, 2, 1, 0.
      struct Close {
        size_t &depth;
        ~Close() { --depth; }
      } close{array_depth_};
      advance();
      if (is("]")) fail_grammar("a number, a logical or an array (an array in a quantisation file is not empty)");
      auto [first, kind] = value(true);
      items.push_back(std::move(first));
      while (accept(",")) {
        // A copy, because value() moves the cursor on and the message must point at where the odd
        // item starts. [1, true] passes, both being Scalar, while [1, [2]] is refused at the inner
        // bracket.
        const Token at = cur();
        auto [v, k] = value(true);
        if (k != kind)
          lexer_.fail(at, std::string(kind == Item::Scalar ? "a number or a logical" : "an array") +
                              " like the first item of the array (" + holds + ")");
        items.push_back(std::move(v));
      }
      expect("]", "',' or ']' after an item of an array");
      return {Value::sequence(Value::K::Array, std::move(items)), Item::Array};
    }
    if (!accept("(")) fail_grammar("a literal value (a number, string, true, false, array or tuple)");
    // One item and a comma are required before the loop, so (1) is refused and (1, 2) is the
    // shortest tuple.
    items.push_back(value(false).first);
    expect(",", "',' (a tuple has two or more items)");
    do items.push_back(value(false).first);
    while (accept(","));
    expect(")", "',' or ')' after an item of a tuple");
    return {Value::sequence(Value::K::Tuple, std::move(items)), Item::Other};
  }

  // Whether a nested array is not a box: the extents its first items give
  // do not hold throughout.
  static bool jagged(const Value &v) {
    if (v.k != Value::K::Array) return false;
    std::vector<size_t> shape;
    // Follows the first items down to take the expected extents: [[1, 2], [3]] gives 2, 2, and
    // boxed() then fails on the second item, which holds 1.
    for (const Value *p = &v;; p = &p->items[0]) {
      shape.push_back(p->items.size());
      if (p->items.empty() || p->items[0].k != Value::K::Array) break;
    }
    return !boxed(v, shape, 0);
  }
  static bool boxed(const Value &v, const std::vector<size_t> &shape, size_t depth) {
    // Past the last extent only a leaf will do: [[1], [[2]]] gives the extents 2, 1, and the array
    // found at depth 2 makes it jagged.
    if (depth == shape.size()) return v.k != Value::K::Array;
    if (v.k != Value::K::Array || v.items.size() != shape[depth]) return false;
    for (const Value &item : v.items)
      if (!boxed(item, shape, depth + 1)) return false;
    return true;
  }
};

}  // namespace kestrava::dulmark::nnef_text
