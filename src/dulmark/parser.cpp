// The importer's NNEF parser (parser.hpp): NNEF's declarations, types and
// invocations read from the text in one pass, checked against NNEF's grammar
// and its rules as they are read, and the graph built in the published
// parser's Python types.
//
// What it reads, in NNEF's terms:
// - the version (at most 1.0) and the extensions (the two of NNEF's
//   compositional syntax; any other is refused, as NNEF's parser refuses
//   it);
// - the declarations of the standard operations (kStandardOperations), then
//   those the text makes: each parameter's type and default, checked as
//   NNEF says (a tensor parameter after an attribute, a default of another
//   type, a generic declaration without a generic type ...), and each body
//   type-checked as it is declared (the same checks of invocations, and
//   NNEF's typing of operator expressions), invoked or not;
// - the graph: its inputs and outputs, then each assignment: an invocation
//   whose arguments are literals, identifiers, arrays, tuples and nested
//   invocations, each argument's type cast to its parameter's type by NNEF's
//   rules (a literal to a tensor of its type, an empty array to any array,
//   an attribute named), a generic operation's data type given or deduced,
//   the results declared by the left side;
// - the quantisation text: "tensor": operation(name = literal, ...); for
//   a declared operation whose first parameter, a tensor, is not given.
// The assignments are then evaluated in order: a nested invocation's results
// are named after its operation (op1, op2 ... skipping the names the graph
// assigns), every operation is listed with its arguments, and every tensor
// gets its data type.
//
// The grammar the text must follow (the tokens are lexer.hpp's):
//
//   document   = 'version' NUMBER ';' extension* fragment* graph
//   extension  = 'extension' NAME (',' NAME)* ';'
//   fragment   = 'fragment' NAME ['<' '?' ['=' type] '>'] '(' param (',' param)* ')'
//                '->' '(' result (',' result)* ')' (';' | body)
//   param      = NAME ':' typespec ['=' literal]      result = NAME ':' typespec
//   typespec   = (type | 'tensor' '<' [type] '>' | '(' typespec (',' typespec)+ ')') ('[' ']')*
//   graph      = 'graph' NAME '(' NAME (',' NAME)* ')' '->' '(' NAME (',' NAME)* ')' body
//   body       = '{' (lvalues '=' rvalue ';')+ '}'
//   lvalues    = lvalue (',' lvalue)*
//   lvalue     = NAME | '[' [lvalue (',' lvalue)*] ']' | '(' lvalue (',' lvalue)+ ')'
//   invocation = NAME ['<' type '>'] '(' argument (',' argument)* ')'
//   argument   = [NAME '='] value
//   value      = literal | NAME | invocation | '[' [value (',' value)*] ']' | '(' value (',' value)+ ')'
//   literal    = ['-'] NUMBER | STRING | 'true' | 'false' | arrays and tuples of literals
//
// The rvalue of the graph body is an invocation (the published parser
// evaluates the graph's operator expressions itself, and ends its process on
// an integer division by zero). In a fragment body under
// KHR_enable_operator_expressions it is an expression: unary and binary
// operators, 'if' 'else', subscripts, comprehensions and the built-in
// functions over the values above. Text outside the grammar is refused as
// it is met, in one line naming the file, the line and column, what was
// expected and what was found (Lexer::fail_at); what NNEF's rules refuse is
// refused where the published parser refuses it, so that of two faults the
// first in the text is the one reported.
//
// Every recursive rule (types, lvalues, invocations, values, literals,
// expressions, iterators, a quantisation's values) takes a level of one
// depth counter, at most kMaxNesting deep: the expressions, values and types
// the parse makes, and what walks them, are as deep at most. The work is
// linear in the text.
#include "parser.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "handler_steps.hpp"
#include "kestrava/limits.hpp"
#include "kestrava/names.hpp"
#include "kestrava/pyhelpers.hpp"
#include "lexer.hpp"

namespace kestrava::dulmark {

int binary_precedence(const Token &t) {
  if (is_keyword(t, "in")) return 10;
  if (t.kind != Kind::Symbol) return -1;
  static const std::map<std::string_view, int> table = {
      {"&&", 20}, {"||", 20}, {"<=", 30}, {">=", 30}, {"==", 30}, {"!=", 30}, {"<", 30},
      {">", 30},  {"+", 40},  {"-", 40},  {"*", 50},  {"/", 50},  {"^", 60}};
  auto it = table.find(t.text);
  return it == table.end() ? -1 : it->second;
}

namespace {

// ---- types ---------------------------------------------------------------------

enum class Prim { Integer, Scalar, Logical, String, Generic };

const char *prim_text(Prim p) {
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

// ---- the expressions of bodies ---------------------------------------------------------

struct Expr {
  // Operator: a fragment body's unary or binary operator, built-in function,
  // subscript, 'if' 'else' or comprehension (`op`: the operator as written,
  // the function's name, "[]", "[:]", "if" or "for"), typed, its operands in
  // `items` (an absent bound of a range, or a comprehension's absent
  // condition, null), a comprehension's iterators in `iterators`.
  enum class K { Literal, Identifier, Array, Tuple, Invocation, Operator } k = K::Literal;
  size_t at = 0;
  const Type *type = nullptr;
  mutable Value value;  // a literal's (an argument's is taken by the graph's evaluation)
  std::string name;                          // an identifier's
  std::vector<std::unique_ptr<Expr>> items;  // an array's, a tuple's
  const Proto *proto = nullptr;              // an invocation's operation, arguments and data type
  std::vector<std::unique_ptr<Expr>> args;   // by the position of their parameters (null: not given)
  uint32_t given = 0;                        // how many are given
  const Type *data = nullptr;
  std::string op;
  std::vector<std::unique_ptr<Expr>> iterators;
};
using ExprPtr = std::unique_ptr<Expr>;

struct Assignment {
  ExprPtr lhs, rhs;
};

// ---- the parser ----------------------------------------------------------------------

// The published parser's Python types and the collections it uses.
struct PyTypes {
  py::object graph, tensor, operation, identifier, error, ordered_dict, array, numpy_types[3];
  py::object prim_names[5];  // prim_text() as Python's str, one object for every tensor and operation
  PyTypes() {
    py::module_ nnef = py::module_::import("nnef");
    graph = nnef.attr("Graph");
    tensor = nnef.attr("Tensor");
    operation = nnef.attr("Operation");
    identifier = nnef.attr("Identifier");
    error = nnef.attr("Error");
    ordered_dict = py::module_::import("collections").attr("OrderedDict");
    py::module_ np = py::module_::import("numpy");
    array = np.attr("array");
    numpy_types[0] = np.attr("float32");
    numpy_types[1] = np.attr("int32");
    numpy_types[2] = np.attr("bool_");
    for (Prim p : {Prim::Integer, Prim::Scalar, Prim::Logical, Prim::String, Prim::Generic})
      prim_names[static_cast<int>(p)] = py::str(prim_text(p));
  }
  const py::object &prim_name(Prim p) const { return prim_names[static_cast<int>(p)]; }
};

// A value as the published parser gives it to Python: int, float (of the
// 32-bit value), bool, str, nnef.Identifier, list, tuple.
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
        if (i % 65536 == 65535) dulmark::let_signals_in();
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

class Reader {
 public:
  // The tokens are read as the parser walks them, two at a time (the
  // current one and the next): none is kept behind it.
  Reader(const std::string &text, const std::string &file, PyTypes &py_types)
      : text_(text), file_(file), lexer_(text, file), py_(py_types) {
    cur_ = lexer_.lex(pos_);
    next_ = lexer_.lex(pos_);
  }

  // A signal that came meanwhile has its handler run now, as between two
  // steps of Python code: an exception the handler raises (Ctrl-C's
  // KeyboardInterrupt, a time limit of the program's) ends the parse and
  // reaches the caller as itself.
  static void let_signals_in() { dulmark::let_signals_in(); }

  [[noreturn]] void fail(size_t at, const std::string &message) const {
    const auto [line, column] = line_and_column(text_, at);
    const std::string text = "Parse error in '" + file_ + "' [" + std::to_string(line) + ":" +
                             std::to_string(column) + "] " + steps::readable(message);
    PyErr_SetString(py_.error.ptr(), text.c_str());
    throw_as_own();
  }
  std::string where_of(size_t at) const {
    const auto [line, column] = line_and_column(text_, at);
    return std::to_string(line) + "," + std::to_string(column);
  }

  // The line of `offset`, counted on from the last one asked for (the
  // declarations are asked for in the order of the text: the text is
  // walked once, not from its start for each).
  size_t line_at(size_t offset) {
    if (offset < line_offset_) line_offset_ = 0, line_ = 1;
    const size_t end = std::min(offset, text_.size());
    for (size_t i = line_offset_; i < end; ++i) {
      if (text_[i] == '\n' || text_[i] == '\r') {
        if (text_[i] == '\r' && i + 1 < end && text_[i + 1] == '\n') ++i;
        ++line_;
      }
    }
    line_offset_ = std::max(line_offset_, end);
    return line_;
  }

 protected:
  const std::string &text_;
  const std::string &file_;
  Lexer lexer_;
  PyTypes &py_;
  Token cur_, next_;
  size_t pos_ = 0;     // where the token after next_ begins
  size_t count_ = 0;   // tokens read
  size_t line_offset_ = 0, line_ = 1;  // line_at's

  const Token &cur() const { return cur_; }
  const Token &next_token() const { return next_; }
  void advance() {
    if (cur_.kind == Kind::End) return;
    cur_ = next_;
    if (next_.kind != Kind::End) next_ = lexer_.lex(pos_);
    if (++count_ % 65536 == 0) let_signals_in();
  }
  bool is(std::string_view symbol) const { return is_symbol(cur(), symbol); }
  bool accept(std::string_view symbol) {
    if (!is(symbol)) return false;
    advance();
    return true;
  }
  // Text outside NNEF's grammar: "expected EXPECTED, found ..." (lexer.hpp).
  [[noreturn]] void fail_grammar(const std::string &expected) const { lexer_.fail(cur(), expected); }
  [[noreturn, gnu::noinline]] void fail_grammar(const char *expected) const { lexer_.fail(cur(), expected); }
  // (`expected` a literal: a token read costs no message made)
  void expect(std::string_view symbol, const char *expected) {
    if (!accept(symbol)) fail_grammar(expected);
  }
  void expect_keyword(std::string_view keyword, const char *expected) {
    if (!is_keyword(cur(), keyword)) fail_grammar(expected);
    advance();
  }
  // The k-th token after the next one (1: the one after it).
  Token peek_beyond(int k) const {
    size_t pos = pos_;
    Token t = next_;
    for (int i = 0; i < k && t.kind != Kind::End; ++i) t = lexer_.lex(pos);
    return t;
  }

  // One level of nesting more while it lives: every recursive rule takes
  // one, so that no text nests the parse (nor what it makes) deeper than
  // kMaxNesting.
  size_t nesting_ = 0;
  void deepen(size_t at, const char *what = "an expression") {
    if (++nesting_ > kMaxNesting)
      raise_value_error("the NNEF file '" + file_ + "' nests " + what + " more than " + std::to_string(kMaxNesting) +
                        " levels deep (at " + where(text_, at) + "), beyond the nesting every importer reads");
  }
  // Gives back the levels a chain (`count`) took.
  struct Release {
    size_t &depth, &count;
    ~Release() { depth -= count; }
  };
  struct Nested {
    Reader &r;
    bool counted;
    explicit Nested(Reader &reader, const char *what = "an expression") : Nested(reader, reader.cur().begin, what) {}
    // (`counted` false: no level after all)
    Nested(Reader &reader, size_t at, const char *what = "an expression", bool counted = true)
        : r(reader), counted(counted) {
      if (counted) r.deepen(at, what);
    }
    ~Nested() {
      if (counted) --r.nesting_;
    }
    Nested(const Nested &) = delete;
    Nested &operator=(const Nested &) = delete;
  };
  std::string name_token() {
    std::string n(cur().text);
    advance();
    return n;
  }
  std::string expect_name(const char *expected) {
    if (cur().kind != Kind::Name) fail_grammar(expected);
    return name_token();
  }

  // integer, scalar, logical, string, and '?' where `generic`.
  Prim type_name(bool generic) {
    if (!is_type_name(cur()) && !(generic && is("?")))
      fail_grammar(generic ? "a type name (integer, scalar, logical, string or ?)"
                           : "a type name (integer, scalar, logical or string)");
    return type_token();
  }
  Prim type_token() {
    const std::string_view t = cur().text;
    advance();
    if (t == "integer") return Prim::Integer;
    if (t == "scalar") return Prim::Scalar;
    if (t == "logical") return Prim::Logical;
    if (t == "string") return Prim::String;
    return Prim::Generic;  // '?'
  }

  // A number token's value, as NNEF reads it: an integer of 32 bits (one
  // beyond them refused where `checked`, as it would read as another
  // number), a real of 32. `negative`: a minus sign came before it, which
  // asks for a number (`after_minus` says what else is wrong there).
  Value number(bool negative, bool checked = true, const char *after_minus = "a number after '-'") {
    if (!is_number(cur())) fail_grammar(after_minus);
    Value v;
    const std::string digits(cur().text);
    if (cur().kind == Kind::Integer) {
      if (checked) lexer_.check_digits(cur().text, cur().begin, negative, "the integer ");
      v.k = Value::K::Integer;
      const long long x = std::strtoll(digits.c_str(), nullptr, 10);
      v.i = static_cast<int32_t>(negative ? -x : x);
    } else {
      v.k = Value::K::Scalar;
      const float x = static_cast<float>(std::strtod(digits.c_str(), nullptr));
      v.f = negative ? -x : x;
    }
    advance();
    return v;
  }
  Value string_token() {
    Value v;
    v.k = Value::K::String;
    v.s = std::string(cur().text.substr(1, cur().text.size() - 2));
    advance();
    return v;
  }
  Value logical_token() {
    Value v;
    v.k = Value::K::Logical;
    v.b = is_keyword(cur(), "true");
    advance();
    return v;
  }

  py::object to_python(const Value &v) const { return value_to_python(v, py_); }
};

// The type of a literal value (the first item's for an array).
const Type *type_of(Types &types, const Value &v) {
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
void deduce(const Type *param, const Type *arg, const Type *&data) {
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

// Declarations: the standard operations' text, and the head of a model's.
class DeclarationReader : public Reader {
 public:
  DeclarationReader(const std::string &text, const std::string &file, PyTypes &py_types, Types &types)
      : Reader(text, file, py_types), types_(types) {}

  void standard(Protos &protos) {
    while (cur().kind != Kind::End) {
      fragment(protos);
      expect(";", "';' after a declaration");
    }
  }

 protected:
  Types &types_;

  // 'fragment' NAME ['<' '?' ['=' type] '>'] '(' params ')' '->' '(' results ')':
  // declared (known to the body that follows, and to what comes after).
  const Proto &fragment(Protos &protos) {
    advance();  // 'fragment'
    Proto proto = prototype(protos, false);
    const std::string name = proto.name;
    return protos.emplace(name, std::move(proto)).first->second;
  }

  // A fragment's head, or the graph's (`graph`: its inputs and outputs are
  // names alone).
  Proto prototype(const Protos &protos, bool graph) {
    const size_t at = cur().begin;
    Proto p;
    p.name = expect_name(graph ? "the name of the graph" : "the name of the fragment");
    if (protos.count(p.name)) fail(at, "operation '" + p.name + "' already defined");
    bool declared_generic = false;
    if (!graph && accept("<")) {
      declared_generic = true;
      expect("?", "'?' (a generic fragment is declared with <?> or <?=type>)");
      if (accept("=")) p.generic_default = types_.primitive(type_name(false));
      expect(">", "'>' after the generic declaration");
    }
    params(p, graph);
    expect("->", graph ? "'->' after the graph's inputs" : "'->' after the fragment's parameters");
    params(p, graph, true);
    for (const Param &r : p.results)
      if (p.param(r.name))
        fail(at, "invalid definition of operation '" + p.name + "'; '" + r.name +
                     "' is defined both as parameter and as result");
    for (const Param &r : p.results)
      if (r.type->attribute() != p.results.front().type->attribute())
        fail(at, "result types of fragment must be all tensor types or all attribute types");
    bool generic = false;
    for (const Param &q : p.params) generic = generic || q.type->generic();
    for (const Param &q : p.results) generic = generic || q.type->generic();
    if (generic && !declared_generic)
      fail(at, "fragment with generic parameter or result types must be declared generic using <?>");
    if (declared_generic && !generic)
      fail(at, "fragment declared as generic must have at least one generic parameter or result type");
    p.generic = generic;
    return p;
  }

  // The parameters (or the results) of a declaration: names, and types but
  // for a graph's, whose are tensors; a fragment parameter's default.
  void params(Proto &p, bool graph, bool results = false) {
    const char *what = graph ? (results ? "a graph output" : "a graph input") : results ? "a result" : "a parameter";
    expect("(", graph ? (results ? "'(' before the graph's outputs" : "'(' before the graph's inputs")
                      : results ? "'(' before the fragment's results" : "'(' before the fragment's parameters");
    bool attributes = false;
    do {
      const size_t at = cur().begin;
      Param q;
      if (cur().kind != Kind::Name) fail_grammar(std::string("the name of ") + what);
      q.name = name_token();
      q.type = types_.tensor(nullptr);
      if (!graph) {
        if (!accept(":")) fail_grammar(std::string("':' and the type of the ") + (what + 2));
        q.type = type_spec(!results);
      }
      if (results) {
        if (p.param_or_result(q.name, true))
          fail(at, "duplicate result definition for operation '" + p.name + "'; result '" + q.name +
                       "' is already defined");
        p.results.push_back(std::move(q));
        continue;
      }
      if (attributes && !q.type->attribute())
        fail(at, "expected attribute, found parameter of type '" + q.type->text() + "'");
      attributes = attributes || q.type->attribute();
      if (!graph && accept("=")) {
        const size_t value_at = cur().begin;
        const Type *type = nullptr;
        q.fallback = literal(type);
        if (!types_.castable(type, q.type))
          fail(value_at, "default value type '" + type->text() + "' cannot be cast to parameter type '" +
                             q.type->text() + "'");
      }
      if (p.param(q.name))
        fail(at, "duplicate parameter definition for fragment '" + p.name + "'; parameter '" + q.name +
                     "' is already defined");
      p.params.push_back(std::move(q));
    } while (accept(","));
    if (!accept(")")) fail_grammar(std::string("',' or ')' after ") + what);
  }

  // type | 'tensor' '<' [type] '>' | '(' typespec (',' typespec)+ ')', then
  // '[' ']' for each dimension of an array type: each a level deeper.
  const Type *type_spec(bool unbound_tensors) {
    Nested nested(*this, "a type");
    const Type *t = nullptr;
    if (is("(")) {
      const size_t at = cur().begin;
      advance();
      std::vector<const Type *> items;
      items.push_back(type_spec(unbound_tensors));
      expect(",", "',' (a tuple type has two or more items)");
      do items.push_back(type_spec(unbound_tensors));
      while (accept(","));
      expect(")", "',' or ')' after an item of a tuple type");
      for (const Type *i : items)
        if (i->attribute() != items.front()->attribute())
          fail(at, "item types in tuple type must be all attribute types or all tensor types");
      t = types_.tuple(std::move(items));
    } else if (is_keyword(cur(), "tensor")) {
      advance();
      expect("<", "'<' after 'tensor'");
      if (!is(">")) {
        t = types_.tensor(type_name(true));
      } else {
        if (!unbound_tensors) fail(cur().begin, "unbound tensor not allowed in this context");
        t = types_.tensor(nullptr);
      }
      expect(">", "'>' after the tensor's data type");
    } else if (is_type_name(cur()) || is("?")) {
      t = types_.primitive(type_token());
    } else {
      fail_grammar("a type (integer, scalar, logical, string, ?, tensor<...> or a tuple of types)");
    }
    size_t arrays = 0;
    while (is("[")) {
      deepen(cur().begin, "a type");
      ++arrays;
      advance();
      expect("]", "']' (an array type is written type[])");
      t = types_.array(t);
    }
    nesting_ -= arrays;
    return t;
  }

  // A parameter's default: a literal, or an array or tuple of them; its type
  // is that of its first item for an array.
  Value literal(const Type *&type) {
    Nested nested(*this);
    if (accept("-")) {
      Value v = number(true);
      type = types_.primitive(v.k == Value::K::Integer ? Prim::Integer : Prim::Scalar);
      return v;
    }
    if (is_number(cur())) {
      Value v = number(false);
      type = types_.primitive(v.k == Value::K::Integer ? Prim::Integer : Prim::Scalar);
      return v;
    }
    if (cur().kind == Kind::String) {
      type = types_.primitive(Prim::String);
      return string_token();
    }
    if (is_keyword(cur(), "true") || is_keyword(cur(), "false")) {
      type = types_.primitive(Prim::Logical);
      return logical_token();
    }
    const bool array = is("[");
    if (!array && !is("("))
      fail_grammar("a literal default value (a number, string, true, false, or an array or tuple of them)");
    advance();
    std::vector<Value> items;
    std::vector<const Type *> item_types;
    auto item = [&] {
      const Type *t = nullptr;
      items.push_back(literal(t));
      item_types.push_back(t);
    };
    if (array) {
      if (!is("]")) {
        do item();
        while (accept(","));
      }
      expect("]", "',' or ']' after an item of an array");
      type = types_.array(item_types.empty() ? nullptr : item_types.front());
      return Value::sequence(Value::K::Array, std::move(items));
    }
    item();
    expect(",", "',' (a tuple has two or more items)");
    do item();
    while (accept(","));
    expect(")", "',' or ')' after an item of a tuple");
    type = types_.tuple(std::move(item_types));
    return Value::sequence(Value::K::Tuple, std::move(items));
  }
};

// A graph text, read whole: declarations, the graph, and the evaluation of
// its assignments into operations.
class GraphReader : public DeclarationReader {
 public:
  GraphReader(const std::string &text, const std::string &file, PyTypes &py_types, Types &types)
      : DeclarationReader(text, file, py_types, types) {}

  // What made each operation listed: the graph's own text, or the lowering
  // of a fragment an operation of the graph invokes.
  Origins made_of;

  // Reads the text; the quantisation text (when there is one) is read by
  // `read_quantization` once the graph's declarations are known, before the
  // assignments are evaluated, as NNEF's parser does.
  template <class ReadQuantization>
  py::object read(Protos &protos, ReadQuantization read_quantization) {
    version();
    bool fragments = false, operators = false;
    while (is_keyword(cur(), "extension")) {
      advance();
      do {
        const size_t at = cur().begin;
        const std::string name = expect_name("the name of an extension");
        if (name == "KHR_enable_fragment_definitions") {
          fragments = true;
        } else if (name == "KHR_enable_operator_expressions") {
          operators = true;
        } else {
          fail(at, "could not handle extension '" + name + "'");
        }
      } while (accept(","));
      expect(";", "',' or ';' after the name of an extension");
    }
    operator_extension_ = operators;
    while (is_keyword(cur(), "fragment")) {
      if (!fragments) fail_grammar("'graph' (fragments need the extension KHR_enable_fragment_definitions)");
      const size_t declared_at = cur().begin;
      const Proto &proto = fragment(protos);
      protos.at(proto.name).at = declared_at;
      protos.at(proto.name).line = line_at(declared_at);
      if (is("{")) {
        protos.at(proto.name).lowered = true;
        operators_ = operators;
        body(protos, proto);
        operators_ = false;
      } else {
        expect(";", "';' or '{' after the fragment's results");
      }
    }
    if (!is_keyword(cur(), "graph")) fail_grammar(fragments ? "'fragment' or 'graph'" : "'graph'");
    advance();
    graph_ = prototype(protos, true);
    body(protos, graph_);
    release(declared_);  // (the graph's identifiers: checked)
    if (cur().kind != Kind::End) fail_grammar("the end of the text after the graph's closing '}'");
    read_quantization(protos);
    protos_ = &protos;
    made_of.set_file(file_);
    operation_budget_ = std::max(kMinOperations, text_.size() / 8);
    return evaluate();
  }

  size_t operations() const { return made_of.size(); }

  // What the reader holds of every tensor, let go a few thousand at a time
  // (a pending signal's handler runs between them) once the graph is made.
  void let_go() {
    release(dtype_index_);
    while (!dtypes.empty()) {
      for (size_t k = 0; k < 4096 && !dtypes.empty(); ++k) dtypes.pop_back();
      let_signals_in();
    }
    decltype(dtypes)().swap(dtypes);
  }

  // Every tensor's name and data type, in the order they are made (a deque:
  // its names stay where they are), and by name once a copy asks.
  std::deque<std::pair<std::string, Prim>> dtypes;
  std::unordered_map<std::string_view, Prim> dtype_index_;
  bool indexed_ = false;

 private:
  Proto graph_;
  std::vector<Assignment> assignments_;
  // The identifiers a body has declared so far, with their types (none: an
  // item of an array of unknown items, which reads as undeclared).
  std::unordered_map<std::string, const Type *> declared_;
  bool operators_ = false;  // reading a fragment body under KHR_enable_operator_expressions
  bool operator_extension_ = false;  // the text names KHR_enable_operator_expressions
  bool graph_body_ = false;  // reading the graph's body
  bool empty_list_ = false;  // an lvalue of the assignment read is an empty list
  // The fragments' bodies, kept for their lowering, and the operations known.
  std::unordered_map<const Proto *, std::vector<Assignment>> bodies_;
  const Protos *protos_ = nullptr;
  // A fragment being lowered: its identifiers' values, its generic data type.
  struct Frame {
    const Proto *proto = nullptr;
    std::unordered_map<std::string, Value> ids;
    const Type *data = nullptr;
  };
  // The evaluation's
  std::unordered_map<std::string, Value> values_;
  // The names the graph assigns, and those made for the results it does
  // not name: no name is made twice, nor one the graph holds.
  NameRule names_;
  std::unordered_map<std::string, size_t> counts_;
  py::list operations_;

  // 'version' MAJOR '.' MINOR ';', each number read into 32 bits (as the
  // published parser reads integers: 4294967297.0 would read as 1.0).
  void version() {
    if (!is_keyword(cur(), "version")) fail_grammar("'version' (an NNEF text begins with 'version 1.0;')");
    advance();
    bool digits = cur().kind == Kind::Real;
    size_t dots = 0;
    for (char c : cur().text) {
      if (c == '.') ++dots;
      digits = digits && ((c >= '0' && c <= '9') || c == '.');
    }
    if (!digits || dots != 1) fail_grammar("a version number such as 1.0");
    const std::string text(cur().text);
    lexer_.check_digits(cur().text.substr(0, text.find('.')), cur().begin, false, "the major version number ");
    lexer_.check_digits(cur().text.substr(text.find('.') + 1), cur().begin + text.find('.') + 1, false,
                        "the minor version number ");
    advance();
    const size_t dot = text.find('.');
    const int major = std::atoi(text.substr(0, dot).c_str()), minor = std::atoi(text.substr(dot + 1).c_str());
    if (std::make_pair(major, minor) > std::make_pair(1, 0))
      fail(cur().begin, "unsupported version " + std::to_string(major) + "." + std::to_string(minor) +
                            "; maximum supported version is 1.0");
    expect(";", "';' after the version number");
  }

  // ---- bodies --------------------------------------------------------------------------

  // The graph's body (`proto` is graph_) or a fragment's, type-checked as it
  // is declared whether or not the graph invokes it, and kept for the
  // evaluation (which lowers the fragments the graph invokes): its
  // parameters declared with their types,
  // each assignment's value typed (operator expressions under
  // KHR_enable_operator_expressions), the left side declared with that
  // type, and the results assigned with types they cast to.
  void body(const Protos &protos, const Proto &proto) {
    const bool graph = &proto == &graph_;
    graph_body_ = graph;
    declared_.clear();
    if (!graph)
      for (const Param &p : proto.params) declared_.emplace(p.name, p.type);
    expect("{", "'{' before the graph's body");  // (a fragment's body is read from its '{')
    do {
      let_signals_in();
      const size_t statement = cur().begin;
      Assignment a;
      empty_list_ = false;
      a.lhs = lvalues();
      expect("=", "',' or '=' after the left side of an assignment");
      if (graph && empty_list_ && cur().kind == Kind::Name) {
        // No NNEF operation gives an empty list of results. Thrown as a C++
        // exception, not a Python error: it passes the loader's "failed to
        // open" wrapping, since the file was read.
        const std::string op(cur().text);
        throw Refusal("NNEF operation " + op + " at line " + std::to_string(line_and_column(text_, statement).first) +
                      " of '" + file_ + "': its results are given as an empty list ([]), but " + op +
                      " gives one result or more, each of which needs a name there");
      }
      a.rhs = operators_ ? expression(protos) : invocation_statement(protos);
      expect(";", graph ? "';' after the invocation" : "';' after the assignment");
      declare(*a.lhs, a.rhs->type);
      if (!graph) allowed_in_fragment(*a.rhs);
      (graph ? assignments_ : bodies_[&proto]).push_back(std::move(a));
    } while (!is("}"));
    const size_t close = cur().begin;
    if (graph)
      for (const Param &p : proto.params)
        if (!declared_.count(p.name)) fail(close, "graph parameter '" + p.name + "' is not assigned");
    for (const Param &r : proto.results) {
      auto it = declared_.find(r.name);
      if (it == declared_.end() || !it->second)
        fail(close, "result '" + r.name + "' of operation '" + proto.name + "' is not assigned");
      if (!types_.castable(known(it->second, close), r.type))
        fail(close, "result '" + r.name + "' of operation '" + proto.name + "' is declared as '" + r.type->text() +
                        "' but assignment has incompatible type '" + it->second->text() + "'");
    }
    advance();  // '}'
  }

  // A fragment's body makes no graph inputs or variables, nor updates them.
  void allowed_in_fragment(const Expr &e) {
    if (e.k == Expr::K::Invocation) {
      const std::string &op = e.proto->name;
      if (op == "external" || op == "variable" || op == "update")
        fail(e.at, "operation '" + op + "' not allowed inside fragments");
    }
    for (const ExprPtr &item : e.items)
      if (item) allowed_in_fragment(*item);
    for (const ExprPtr &arg : e.args)
      if (arg) allowed_in_fragment(*arg);
  }

  // lvalue (',' lvalue)*: several make a tuple.
  ExprPtr lvalues() {
    const size_t at = cur().begin;
    ExprPtr first = lvalue();
    if (!is(",")) return first;
    auto t = std::make_unique<Expr>();
    t->k = Expr::K::Tuple;
    t->at = at;
    t->items.push_back(std::move(first));
    while (accept(",")) t->items.push_back(lvalue());
    return t;
  }
  // NAME | '[' [lvalue (',' lvalue)*] ']' | '(' lvalue (',' lvalue)+ ')'.
  ExprPtr lvalue() {
    Nested nested(*this);
    auto e = std::make_unique<Expr>();
    e->at = cur().begin;
    if (cur().kind == Kind::Name) {
      e->k = Expr::K::Identifier;
      e->name = name_token();
      return e;
    }
    if (accept("[")) {
      e->k = Expr::K::Array;
      if (is("]")) {
        empty_list_ = true;
      } else {
        do e->items.push_back(lvalue());
        while (accept(","));
      }
      expect("]", "',' or ']' after an item of an array on the left of '='");
      return e;
    }
    if (!accept("(")) fail_grammar("the name of a tensor, '[' or '(' on the left of an assignment");
    e->k = Expr::K::Tuple;
    e->items.push_back(lvalue());
    expect(",", "',' (a tuple has two or more items)");
    do e->items.push_back(lvalue());
    while (accept(","));
    expect(")", "',' or ')' after an item of a tuple on the left of '='");
    return e;
  }

  void declare(const Expr &lhs, const Type *type) {
    if (lhs.k != Expr::K::Identifier) known(type, lhs.at);
    switch (lhs.k) {
      case Expr::K::Identifier:
        if (declared_.count(lhs.name)) fail(lhs.at, "identifier '" + lhs.name + "' is already declared");
        declared_.emplace(lhs.name, type);
        return;
      case Expr::K::Array:
        if (type->k != Type::K::Array) fail(lhs.at, "cannot assign result of type '" + type->text() + "' to array");
        for (const ExprPtr &item : lhs.items) declare(*item, type->inner);
        return;
      case Expr::K::Tuple:
        if (type->k != Type::K::Tuple) fail(lhs.at, "cannot assign result of type '" + type->text() + "' to tuple");
        if (type->items.size() != lhs.items.size())
          fail(lhs.at, "cannot assign result of type '" + type->text() + "' to a tuple of size " +
                           std::to_string(lhs.items.size()));
        for (size_t i = 0; i < lhs.items.size(); ++i) declare(*lhs.items[i], type->items[i]);
        return;
      default:
        fail(lhs.at, "expression not allowed in this context");
    }
  }

  ExprPtr invocation_statement(const Protos &protos) {
    const size_t at = cur().begin;
    if (cur().kind != Kind::Name)
      fail_grammar(std::string("an operation invocation such as relu(x)") + expressions_note());
    const std::string name = name_token();
    return invocation(protos, at, name, true);
  }
  // What a graph body's operator expression is told.
  const char *expressions_note() const {
    return graph_body_ && operator_extension_ ? " (operator expressions are read only in fragment bodies)" : "";
  }

  // An invocation whose name (at `at`) has been read: its data type, then
  // its arguments, checked against the operation's parameters. `statement`:
  // the right side of a graph's or a fragment's assignment (outside
  // operator expressions).
  ExprPtr invocation(const Protos &protos, size_t at, const std::string &target, bool statement = false) {
    Nested nested(*this, at, "an expression", !operators_);  // (an operator expression's level is its primary's)
    const Type *given = nullptr;
    if (accept("<")) {
      given = types_.primitive(type_name(operators_));
      expect(">", "'>' after the type of the invocation");
    }
    if (!accept("("))
      fail_grammar("'(' after the operation name '" + target + "'" + (statement ? expressions_note() : ""));
    auto it = protos.find(target);
    if (it == protos.end()) fail(at, "undefined operation '" + target + "'");
    const Proto &proto = it->second;
    auto e = std::make_unique<Expr>();
    e->k = Expr::K::Invocation;
    e->at = at;
    e->proto = &proto;
    e->data = given ? given : proto.generic_default;
    e->args.resize(proto.params.size());
    bool named_only = false;
    do {
      const size_t arg_at = cur().begin;
      if (e->given >= proto.params.size()) refuse_arguments(arg_at, proto);
      const Param *param = nullptr;
      ExprPtr arg;
      bool named = false;
      if (cur().kind == Kind::Name && is_symbol(next_token(), "=")) {
        const std::string name = name_token();
        advance();  // '='
        param = proto.param(name);
        if (!param) refuse_parameter(arg_at, proto, name);
        arg = item(protos);
        named = true;
      } else {
        param = &proto.params[e->given];
        arg = item(protos, true);
      }
      take_argument(*e, *param, std::move(arg), arg_at, named, named_only);
    } while (accept(","));
    if (!is(")")) fail_grammar("',' or ')' after an argument of '" + target + "'");
    complete_invocation(*e);
    return e;
  }

  [[noreturn, gnu::noinline]] void refuse_arguments(size_t at, const Proto &proto) const {
    fail(at, "too many positional arguments; definition of '" + proto.name + "' has only " +
                 std::to_string(proto.params.size()) + " parameters");
  }
  [[noreturn, gnu::noinline]] void refuse_parameter(size_t at, const Proto &proto, const std::string &name) const {
    fail(at, "operation '" + proto.name + "' has no parameter called '" + name + "'");
  }

  // (Apart from invocation(), whose frame is one of each level of nested
  // invocations.)
  [[gnu::noinline]] void take_argument(Expr &e, const Param &param, ExprPtr arg, size_t arg_at, bool named,
                                       bool &named_only) {
    const Type *type = e.data ? types_.bind(param.type, e.data) : param.type;
    if (!types_.castable(known(*arg), type))
      fail(arg_at, "argument of type '" + arg->type->text() + "' cannot be cast to type '" + type->text() +
                       "' for parameter '" + param.name + "'");
    named_only = named_only || named || type->attribute();
    if (named_only && !named) fail(arg_at, "expected named argument");
    ExprPtr &held = e.args[static_cast<size_t>(&param - e.proto->params.data())];
    if (held)
      fail(arg_at, "duplicate arguments: parameter '" + param.name + "' already assigned (" + where_of(held->at) +
                       ")");
    held = std::move(arg);
    ++e.given;
  }

  // The invocation's arguments read, up to its ')' (read here): the parameters left to
  // their defaults, the data type deduced, the type of its results.
  [[gnu::noinline]] void complete_invocation(Expr &e) {
    const Proto &proto = *e.proto;
    const size_t at = e.at;
    for (size_t i = 0; i < proto.params.size(); ++i) {
      const Param &p = proto.params[i];
      if (e.args[i]) continue;
      if (p.fallback.k == Value::K::None)
        fail(cur().begin, "missing argument for fragment '" + proto.name + "'; parameter '" + p.name +
                              "' not assigned");
      if (p.type->generic()) {
        const Type *given = type_of(types_, p.fallback);
        const Type *type = e.data ? types_.bind(p.type, e.data) : p.type;
        if (!types_.castable(given, type))
          fail(cur().begin, "default value type '" + given->text() + "' cannot be cast to type '" + type->text() +
                                "' for parameter '" + p.name + "'");
      }
    }
    advance();  // ')'
    if (proto.generic && !e.data) {
      try {
        for (size_t i = 0; i < proto.params.size(); ++i) {
          const Param &p = proto.params[i];
          if (!p.type->generic()) continue;
          deduce(p.type, e.args[i] ? e.args[i]->type : type_of(types_, p.fallback), e.data);
        }
      } catch (const Ambiguous &a) {
        fail(at, std::string("could not deduce data-type: ambiguous candidates '") + prim_text(a.first) + "' vs '" +
                     prim_text(a.second) + "'");
      }
      if (!e.data) fail(at, "could not deduce generic data-type");
    }
    if (proto.results.size() == 1) {
      e.type = e.data ? types_.bind(proto.results[0].type, e.data) : proto.results[0].type;
    } else {
      std::vector<const Type *> items;
      for (const Param &r : proto.results) items.push_back(e.data ? types_.bind(r.type, e.data) : r.type);
      e.type = types_.tuple(std::move(items));
    }
  }

  ExprPtr identifier(size_t at, const std::string &name) {
    auto it = declared_.find(name);
    if (it == declared_.end() || !it->second) fail(at, "undeclared identifier '" + name + "'");
    auto e = std::make_unique<Expr>();
    e->k = Expr::K::Identifier;
    e->at = at;
    e->name = name;
    e->type = it->second;
    return e;
  }

  // An argument's value: a literal, an identifier, an invocation, an array
  // (of items of one common type) or a tuple; in a fragment body under
  // KHR_enable_operator_expressions, the primary of an operator expression
  // (also a unary operator, a built-in function or a comprehension; the
  // items of arrays and tuples are expressions). `positional`: a positional
  // argument, where a name before '<' is an identifier (of a comparison,
  // which the graph's body does not read).
  ExprPtr value(const Protos &protos, bool positional = false) {
    Nested nested(*this);
    const size_t at = cur().begin;
    if (operators_) {
      if (is("-") || is("!")) return unary(protos);
      if (is_keyword(cur(), "length_of") || is_keyword(cur(), "range_of") || is_type_name(cur()))
        return builtin(protos);
      if (is("[") && is_keyword(next_token(), "for")) return comprehension(protos);
    }
    if (is("-") || is_number(cur()) || cur().kind == Kind::String || is_keyword(cur(), "true") ||
        is_keyword(cur(), "false"))
      return literal_value(at);
    if (cur().kind == Kind::Name) return name_value(protos, at, positional);
    if (is("[")) return array_value(protos, at);
    if (is("(")) return tuple_value(protos, at);
    fail_grammar(operators_ ? "an expression"
                            : "a value (a number, string, true, false, identifier, array, tuple or invocation)");
  }

  [[gnu::noinline]] ExprPtr literal_value(size_t at) {
    auto e = std::make_unique<Expr>();
    e->at = at;
    if (accept("-")) {
      const bool integer = cur().kind == Kind::Integer;
      e->value = number(true, true,
                        *expressions_note()
                            ? "a number after '-' (operator expressions are read only in fragment bodies)"
                            : "a number after '-'");
      e->type = types_.primitive(integer ? Prim::Integer : Prim::Scalar);
    } else if (cur().kind == Kind::Integer) {
      // (the integers of operator expressions are not read by the published
      // parser as it reads literals)
      e->value = number(false, !operators_);
      e->type = types_.primitive(Prim::Integer);
    } else if (cur().kind == Kind::Real) {
      e->value = number(false);
      e->type = types_.primitive(Prim::Scalar);
    } else if (cur().kind == Kind::String) {
      e->value = string_token();
      e->type = types_.primitive(Prim::String);
    } else {
      e->value = logical_token();
      e->type = types_.primitive(Prim::Logical);
    }
    return e;
  }

  // An identifier, or an invocation: NAME '(', or NAME '<' type '>' '(' (in
  // an operator expression, where '<' may be a comparison, the whole of it).
  [[gnu::noinline]] ExprPtr name_value(const Protos &protos, size_t at, bool positional) {
    const bool typed = operators_ ? is_symbol(next_token(), "<") &&
                                        (is_type_name(peek_beyond(1)) || is_symbol(peek_beyond(1), "?")) &&
                                        is_symbol(peek_beyond(2), ">") && is_symbol(peek_beyond(3), "(")
                                  : is_symbol(next_token(), "<") && !positional;
    const std::string name = name_token();
    if (is("(") || typed) return invocation(protos, at, name);
    return identifier(at, name);
  }

  // (Each nesting level of an array or a tuple is a frame of value() and of
  // one of these: apart, and their refusals' messages made apart, they keep
  // the stack of a text nested kMaxNesting deep small, in a sanitizer's
  // build too.)
  [[gnu::noinline]] ExprPtr array_value(const Protos &protos, size_t at) {
    advance();  // '['
    auto e = std::make_unique<Expr>();
    e->at = at;
    e->k = Expr::K::Array;
    const Type *type = nullptr, *first_type = nullptr;
    // An array of literals in the graph's body (a constant's values: up to
    // millions) is kept as one literal of their values, not an expression
    // per item.
    std::vector<Value> literals;
    bool flat = graph_body_;
    size_t count = 0;
    if (!is("]")) {
      do {
        ExprPtr x = item(protos);
        if (++count == 1) {
          type = first_type = x->type;
        } else {
          type = types_.common(known(type, at), known(*x));
          if (!type) refuse_item_types(at, first_type, x->type);
        }
        if (flat && x->k == Expr::K::Literal) {
          literals.push_back(std::move(x->value));
          continue;
        }
        if (flat) {  // (the literals before it become items again)
          unflatten(*e, literals);
          flat = false;
        }
        e->items.push_back(std::move(x));
      } while (accept(","));
    }
    expect("]", "',' or ']' after an item of an array");
    e->type = types_.array(type);
    if (flat) {
      e->k = Expr::K::Literal;
      e->value = Value::sequence(Value::K::Array, std::move(literals));
    }
    return e;
  }
  [[noreturn, gnu::noinline]] void refuse_item_types(size_t at, const Type *first, const Type *item) const {
    fail(at, "incompatible item types (" + first->text() + " vs " + item->text() + ") in array");
  }
  [[gnu::noinline]] void unflatten(Expr &e, std::vector<Value> &literals) {
    for (Value &v : literals) {
      auto l = std::make_unique<Expr>();
      l->at = e.at;
      l->type = type_of(types_, v);
      l->value = std::move(v);
      e.items.push_back(std::move(l));
    }
    literals.clear();
  }

  [[gnu::noinline]] ExprPtr tuple_value(const Protos &protos, size_t at) {
    advance();  // '('
    ExprPtr first = item(protos);
    if (!is(",")) {
      // (a bracketed expression; a tuple outside them has two items or more)
      if (!operators_) fail_grammar("',' (a tuple has two or more items)");
      expect(")", "',' or ')' after an item of a tuple");
      return first;
    }
    auto e = std::make_unique<Expr>();
    e->at = at;
    e->k = Expr::K::Tuple;
    e->items.push_back(std::move(first));
    while (accept(",")) e->items.push_back(item(protos));
    expect(")", "',' or ')' after an item of a tuple");
    type_tuple(*e);
    return e;
  }
  // Its type; a tuple of literals in the graph's body becomes one literal,
  // as an array's.
  [[gnu::noinline]] void type_tuple(Expr &e) {
    std::vector<const Type *> item_types;
    for (const ExprPtr &x : e.items) item_types.push_back(x->type);
    e.type = types_.tuple(std::move(item_types));
    if (graph_body_ &&
        std::all_of(e.items.begin(), e.items.end(), [](const ExprPtr &x) { return x->k == Expr::K::Literal; })) {
      std::vector<Value> values;
      for (ExprPtr &x : e.items) values.push_back(std::move(x->value));
      e.items.clear();
      e.k = Expr::K::Literal;
      e.value = Value::sequence(Value::K::Tuple, std::move(values));
    }
  }

  // ---- a fragment body's operator expressions --------------------------------------------
  //
  // Typed as NNEF types them, the operators' precedence and the forms of
  // their operands those of its parser.

  ExprPtr item(const Protos &protos, bool positional = false) {
    return operators_ ? expression(protos) : value(protos, positional);
  }

  // primary, subscripts (but on a literal), binary operators, then 'if' 'else'.
  ExprPtr expression(const Protos &protos, bool select = true) {
    Nested nested(*this);
    ExprPtr e = value(protos);
    if (e->k != Expr::K::Literal) e = subscripts(protos, std::move(e));
    size_t chain = 0;
    Release release{nesting_, chain};
    e = binary(protos, std::move(e), 0, chain);
    if (select && is_keyword(cur(), "if")) e = choice(protos, std::move(e));
    return e;
  }

  ExprPtr operator_node(size_t at, const Type *type, std::vector<ExprPtr> operands, std::string op) {
    auto e = std::make_unique<Expr>();
    e->k = Expr::K::Operator;
    e->op = std::move(op);
    e->at = at;
    e->type = type;
    e->items = std::move(operands);
    return e;
  }

  // A type an operation reads: an item of an array of unknown items ([][0])
  // has none, which NNEF's parser cannot read further.
  const Type *known(const Type *t, size_t at) const {
    if (!t || !t->complete) fail(at, "the type of this value is not known (an item of an array of unknown item type)");
    return t;
  }
  const Type *known(const Expr &e) const { return known(e.type, e.at); }

  [[gnu::noinline]] ExprPtr unary(const Protos &protos) {
    const size_t at = cur().begin;
    const std::string op(cur().text);
    advance();
    ExprPtr operand = expression(protos);
    const Type *t = known(*operand);
    const Type *scalars = types_.tensor(Prim::Scalar);
    const bool fits = op == "-" ? t == types_.primitive(Prim::Integer) || t == types_.primitive(Prim::Scalar) ||
                                      t == scalars
                                : t == types_.primitive(Prim::Logical) || t == scalars;
    if (!fits) fail(at, "invalid operand type '" + t->text() + "' for operation '" + op + "'");
    std::vector<ExprPtr> operands;
    operands.push_back(std::move(operand));
    return operator_node(at, t, std::move(operands), op);
  }

  // Each operator a level deeper (the tree of a chain is as deep), counted
  // in `chain` to the end of the expression.
  ExprPtr binary(const Protos &protos, ExprPtr lhs, int precedence, size_t &chain) {
    const size_t at = lhs->at;
    for (;;) {
      const int own = binary_precedence(cur());
      if (own < precedence) return lhs;
      deepen(cur().begin);
      ++chain;
      const std::string op(cur().text);
      advance();
      ExprPtr rhs = value(protos);
      if (rhs->k != Expr::K::Literal) rhs = subscripts(protos, std::move(rhs));
      if (own < binary_precedence(cur())) rhs = binary(protos, std::move(rhs), own + 1, chain);
      const Type *l = known(*lhs), *r = known(*rhs);
      const Type *type = binary_type(l, r, op);
      if (!type)
        fail(at, "invalid operand types '" + l->text() + "' and '" + r->text() + "' for operation '" + op + "'");
      std::vector<ExprPtr> operands;
      operands.push_back(std::move(lhs));
      operands.push_back(std::move(rhs));
      lhs = operator_node(at, type, std::move(operands), op);
    }
  }

  // The type of a binary operator's result, or none where NNEF has no such
  // operator: 'in' an array; arrays joined (+) or repeated (* integer);
  // comparisons; strings joined; arithmetic of integers, scalars and scalar
  // tensors; && and || of logicals and scalar tensors.
  const Type *binary_type(const Type *l, const Type *r, const std::string &op) {
    const Type *integer = types_.primitive(Prim::Integer), *scalars = types_.tensor(Prim::Scalar);
    if (op == "in") return r->k == Type::K::Array ? types_.primitive(Prim::Logical) : nullptr;
    if (op == "+" && l->k == Type::K::Array && r == l) return l;
    if (op == "*" && l->k == Type::K::Array && r == integer) return l;
    if (op == "*" && r->k == Type::K::Array && l == integer) return r;
    const Type *common = types_.common(l, r);
    if (op == "<" || op == ">" || op == "<=" || op == ">=" || op == "==" || op == "!=")
      return common == scalars ? types_.tensor(Prim::Logical) : types_.primitive(Prim::Logical);
    if ((op == "+" || op == "*") && common == types_.primitive(Prim::String)) return common;
    if (op == "+" || op == "*" || op == "-" || op == "/" || op == "^")
      return common == integer || common == types_.primitive(Prim::Scalar) || common == scalars ? common : nullptr;
    if (op == "&&" || op == "||")
      return common == types_.primitive(Prim::Logical) || common == scalars ? common : nullptr;
    return nullptr;
  }

  // length_of, range_of, integer, scalar, logical, string.
  [[gnu::noinline]] ExprPtr builtin(const Protos &protos) {
    const size_t at = cur().begin;
    const std::string name(cur().text);
    advance();
    if (!accept("(")) fail_grammar("'(' after '" + name + "'");
    ExprPtr arg = expression(protos);
    if (!accept(")")) fail_grammar("')' after the argument of '" + name + "'");
    const Type *t = known(*arg);
    const Type *type = nullptr;
    if (name == "length_of" || name == "range_of") {
      if (t->k != Type::K::Array && t != types_.primitive(Prim::String))
        fail(at, "argument of " + name + "() must be an array or string (found " + t->text() + ")");
      type = name == "length_of" ? types_.primitive(Prim::Integer) : types_.array(types_.primitive(Prim::Integer));
    } else {
      if (t->k != Type::K::Primitive)
        fail(at, "argument of " + name + "() must be of non-tensor primitive type (found " + t->text() + ")");
      type = name == "integer"  ? types_.primitive(Prim::Integer)
             : name == "scalar" ? types_.primitive(Prim::Scalar)
             : name == "logical" ? types_.primitive(Prim::Logical)
                                 : types_.primitive(Prim::String);
    }
    std::vector<ExprPtr> operands;
    operands.push_back(std::move(arg));
    return operator_node(at, type, std::move(operands), name);
  }

  // [index] of a tuple (an integer literal), [index], [begin:end], [begin:],
  // [:end] or [:] of an array or a string.
  // Each a level deeper, to the last.
  ExprPtr subscripts(const Protos &protos, ExprPtr sequence) {
    size_t chain = 0;
    Release release{nesting_, chain};
    while (is("[")) {
      deepen(cur().begin);
      ++chain;
      advance();
      const Type *t = known(*sequence);
      const size_t at = sequence->at;
      std::vector<ExprPtr> operands;
      operands.push_back(std::move(sequence));
      const Type *type = nullptr;
      bool range = false;
      if (t->k == Type::K::Tuple) {
        if (is(":")) fail(cur().begin, "unexpected token ':'");
        ExprPtr index = expression(protos);
        if (index->k != Expr::K::Literal || index->type != types_.primitive(Prim::Integer))
          fail(index->at, "tuple index must be an integer literal");
        const int32_t i = index->value.i;
        if (i < 0 || static_cast<size_t>(i) >= t->items.size())
          fail(index->at, "tuple index " + std::to_string(i) + " is out of range for a tuple of " +
                              std::to_string(t->items.size()) + " items");
        expect("]", "']' after a subscript");
        type = t->items[i];
        operands.push_back(std::move(index));
      } else if (t->k == Type::K::Array || t == types_.primitive(Prim::String)) {
        auto index = [&]() {
          ExprPtr e = expression(protos);
          if (e->type != types_.primitive(Prim::Integer))
            fail(e->at, "array index must be of type integer, found '" + known(*e)->text() + "'");
          operands.push_back(std::move(e));
        };
        if (is(":")) {
          operands.emplace_back();
        } else {
          index();
        }
        if (accept(":")) {
          range = true;
          if (is("]")) {
            operands.emplace_back();
          } else {
            index();
          }
        }
        expect("]", "']' after a subscript");
        type = t->k != Type::K::Array ? t : range ? t : t->inner;
      } else {
        fail(at, "subscripted expression must be of type array, tuple, or string; found '" + t->text() + "'");
      }
      sequence = operator_node(at, type, std::move(operands), range ? "[:]" : "[]");
    }
    return sequence;
  }

  // value 'if' condition 'else' value.
  ExprPtr choice(const Protos &protos, ExprPtr yes) {
    advance();  // 'if'
    ExprPtr condition = expression(protos);
    if (condition->type != types_.primitive(Prim::Logical)) fail(condition->at, "condition must be a logical value");
    expect_keyword("else", "'else' after the condition of an 'if'");
    ExprPtr no = expression(protos);
    const size_t at = yes->at;
    const Type *type = types_.common(known(*yes), known(*no));
    if (!type)
      fail(at, "incompatible types in if-else expression (" + yes->type->text() + " vs " + no->type->text() + ")");
    std::vector<ExprPtr> operands;
    operands.push_back(std::move(condition));
    operands.push_back(std::move(yes));
    operands.push_back(std::move(no));
    return operator_node(at, type, std::move(operands), "if");
  }

  // '[' 'for' iterator 'in' iterable (',' iterator 'in' iterable)* ['if' condition] 'yield' item ']':
  // each iterator declared, with its iterable's item type, for what follows
  // it in the comprehension alone.
  [[gnu::noinline]] ExprPtr comprehension(const Protos &protos) {
    const size_t at = cur().begin;
    advance();  // '['
    advance();  // 'for'
    std::vector<ExprPtr> iterators, operands;
    do {
      iterators.push_back(iterator());
      expect_keyword("in", "'in' after the iterator of a 'for'");
      ExprPtr iterable = expression(protos, false);
      const Type *t = known(*iterable);
      if (t->k != Type::K::Array) fail(iterable->at, "expression not iterable");
      declare(*iterators.back(), t->inner);
      operands.push_back(std::move(iterable));
    } while (accept(","));
    if (is_keyword(cur(), "if")) {
      advance();
      ExprPtr condition = expression(protos);
      if (condition->type != types_.primitive(Prim::Logical))
        fail(condition->at, "condition in comprehension expression must be a logical expression");
      operands.push_back(std::move(condition));
    } else {
      operands.emplace_back();
    }
    expect_keyword("yield", "'yield' in a 'for' expression");
    ExprPtr yielded = expression(protos);
    const Type *type = types_.array(yielded->type);
    operands.push_back(std::move(yielded));
    for (const ExprPtr &i : iterators) undeclare(*i);
    expect("]", "',' or ']' after an item of an array");
    ExprPtr e = operator_node(at, type, std::move(operands), "for");
    e->iterators = std::move(iterators);
    return e;
  }

  ExprPtr iterator() {
    Nested nested(*this);
    if (cur().kind == Kind::Name) {
      auto e = std::make_unique<Expr>();
      e->k = Expr::K::Identifier;
      e->at = cur().begin;
      e->name = name_token();
      return e;
    }
    expect("(", "the name of an iterator or '('");
    const size_t at = cur().begin;
    ExprPtr first = iterator();
    if (!is(",")) {
      expect(")", "',' or ')' after an iterator");
      return first;
    }
    auto e = std::make_unique<Expr>();
    e->k = Expr::K::Tuple;
    e->at = at;
    e->items.push_back(std::move(first));
    while (accept(",")) e->items.push_back(iterator());
    expect(")", "',' or ')' after an iterator");
    return e;
  }

  void undeclare(const Expr &e) {
    if (e.k == Expr::K::Identifier) declared_.erase(e.name);
    for (const ExprPtr &item : e.items) undeclare(*item);
  }

  // ---- evaluation ----------------------------------------------------------------------

  // Lets a map go a few thousand entries at a time, a pending signal's
  // handler run between them.
  template <class Map>
  static void release(Map &map) {
    while (!map.empty()) {
      auto it = map.begin();
      for (size_t k = 0; k < 4096 && it != map.end(); ++k) it = map.erase(it);
      let_signals_in();
    }
    Map().swap(map);
  }

  void reserve(const Expr &lhs) {
    if (lhs.k == Expr::K::Identifier && could_be_made(lhs.name)) names_.hold(lhs.name);
    for (const ExprPtr &item : lhs.items) reserve(*item);
  }

  // Whether a name is spelt as fresh_name() spells names: an operation's
  // name, digits, and "_" and digits or not. Only such a name of the
  // graph's can meet one made, and is held.
  bool could_be_made(const std::string &name) const {
    auto digits_before = [&](size_t end) {
      size_t k = end;
      while (k > 0 && name[k - 1] >= '0' && name[k - 1] <= '9') --k;
      return k;
    };
    size_t end = digits_before(name.size());
    if (end == name.size()) return false;
    // (an operation's name may end in digits itself: each cut is tried)
    auto made_from = [&](size_t first, size_t last) {
      for (size_t k = first; k < last; ++k)
        if (protos_->count(name.substr(0, k))) return true;
      return false;
    };
    if (made_from(end, name.size())) return true;
    return end > 0 && name[end - 1] == '_' && made_from(digits_before(end - 1), end - 1);
  }

  py::object evaluate() {
    for (size_t k = 0; k < assignments_.size(); ++k) {
      if (k % 4096 == 4095) let_signals_in();
      reserve(*assignments_[k].lhs);
    }
    std::set<std::string> variables;
    for (Assignment &a : assignments_) {
      let_signals_in();
      check_introductions(*a.lhs, *a.rhs, variables);
      const Value context = lvalue_context(*a.lhs);
      assign(*a.lhs, evaluate(*a.rhs, context));
      // (evaluated once: its tree makes room for what comes next)
      a.lhs.reset();
      a.rhs.reset();
    }
    std::vector<Assignment>().swap(assignments_);
    // (what only the evaluation reads: room for the graph's tensors)
    release(values_);
    names_.clear();
    decltype(counts_)().swap(counts_);
    py::list inputs, outputs;
    for (const Param &p : graph_.params) inputs.append(py::str(p.name));
    for (const Param &r : graph_.results) outputs.append(py::str(r.name));
    return py::make_tuple(py::str(graph_.name), operations_, inputs, outputs);
  }

  // Graph inputs are made by 'external' alone, and 'update' updates a
  // variable.
  void check_introductions(const Expr &lhs, const Expr &rhs, std::set<std::string> &variables) {
    if (lhs.k != Expr::K::Identifier || rhs.k != Expr::K::Invocation) return;
    const std::string &op = rhs.proto->name;
    const bool input = graph_.param(lhs.name) != nullptr;
    if (op == "external" && !input) fail(lhs.at, "identifiers assigned by operation 'external' must be graph parameters");
    if (op != "external" && input)
      fail(lhs.at, "graph parameter '" + lhs.name + "' can only be assigned by operation 'external'");
    if (op == "variable") variables.insert(lhs.name);
    if (op == "update") {
      const Param *p = rhs.proto->param("variable");
      const Expr *arg = p ? rhs.args[static_cast<size_t>(p - rhs.proto->params.data())].get() : nullptr;
      if (arg && (arg->k != Expr::K::Identifier || !variables.count(arg->name)))
        fail(arg->at, "first argument to operation 'update' must be a variable");
    }
  }

  static Value lvalue_context(const Expr &lhs) {
    if (lhs.k == Expr::K::Identifier) return Value::identifier(lhs.name);
    std::vector<Value> items;
    for (const ExprPtr &item : lhs.items) items.push_back(lvalue_context(*item));
    return Value::sequence(lhs.k == Expr::K::Array ? Value::K::Array : Value::K::Tuple, std::move(items));
  }

  void assign(const Expr &lhs, const Value &v) {
    if (lhs.k == Expr::K::Identifier) {
      values_.emplace(lhs.name, v);
      return;
    }
    if (lhs.k == Expr::K::Array && lhs.items.size() != v.items.size())
      fail(lhs.at, "cannot assign array of length " + std::to_string(v.items.size()) + " to array of length " +
                       std::to_string(lhs.items.size()));
    for (size_t i = 0; i < lhs.items.size() && i < v.items.size(); ++i) assign(*lhs.items[i], v.items[i]);
  }

  Value evaluate(const Expr &e, const Value &context = Value()) {
    switch (e.k) {
      case Expr::K::Literal: return e.value;
      case Expr::K::Identifier: {
        auto it = values_.find(e.name);
        if (it == values_.end()) fail(e.at, "undefined identifier '" + e.name + "'");
        return it->second;
      }
      case Expr::K::Array:
      case Expr::K::Tuple: {
        const Value::K kind = e.k == Expr::K::Array ? Value::K::Array : Value::K::Tuple;
        std::vector<Value> items;
        for (size_t i = 0; i < e.items.size(); ++i)
          items.push_back(evaluate(*e.items[i], context.k == kind && i < context.items.size() ? context.items[i]
                                                                                               : Value()));
        return Value::sequence(kind, std::move(items));
      }
      case Expr::K::Invocation: return e.proto->lowered ? lower_in_graph(e, context) : invoke(e, context);
      case Expr::K::Operator: break;  // (only in fragment bodies)
    }
    return Value();
  }

  // A name for a result the text does not name, spelt as NNEF's parser
  // spells it (the operation's name and its count; an item of an array of
  // results with "_" and its place after that), the count moved on past
  // every name the graph holds or was given: the whole name is what must
  // be free.
  std::string fresh_name(const std::string &op, size_t index = 0) {
    const std::string suffix = index ? "_" + std::to_string(index) : std::string();
    std::string name;
    do name = op + std::to_string(++counts_[op]) + suffix;
    while (names_.held(name));
    names_.hold(name);
    return name;
  }

  // The tensors an invocation's result is given: those the left side names,
  // else new ones named after the operation; an array result needs its
  // length from the left side (None otherwise).
  Value result_value(const Value &context, const Type &type, const std::string &op, size_t index = 0) {
    auto fresh = [&]() { return Value::identifier(fresh_name(op, index)); };
    if (context.k == Value::K::None) return type.k == Type::K::Array ? Value() : fresh();
    if (context.k == Value::K::Identifier) {
      if (type.k == Type::K::Array) return Value();
      return context.s.empty() ? fresh() : context;
    }
    std::vector<Value> items;
    for (size_t i = 0; i < context.items.size(); ++i) {
      const Type *item = type.k == Type::K::Array                                ? type.inner
                         : type.k == Type::K::Tuple && i < type.items.size() ? type.items[i]
                                                                                 : &type;
      items.push_back(result_value(context.items[i], *item, op, context.k == Value::K::Array ? i + 1 : 0));
    }
    return Value::sequence(Value::K::Array, std::move(items));
  }

  // (None: a name a fragment's body has still to give, named here.)
  void check_structure(const Value &v, const Type &type, size_t at) {
    if (v.k == Value::K::None) return;
    switch (type.k) {
      case Type::K::Primitive:
      case Type::K::Tensor:
        if (v.k != Value::K::Identifier)
          fail(at, "invocation context mismatch: expected identifier on left hand side to match type '" +
                       type.text() + "'");
        return;
      case Type::K::Array:
        if (v.k == Value::K::Identifier || v.k == Value::K::None) return;
        if (v.k != Value::K::Array)
          fail(at, "invocation context mismatch: expected array on left hand side to match type '" + type.text() +
                       "'");
        for (const Value &item : v.items) check_structure(item, *type.inner, at);
        return;
      case Type::K::Tuple:
        if (v.k != Value::K::Tuple)
          fail(at, "invocation context mismatch: expected tuple on left hand side to match type '" + type.text() +
                       "'");
        for (size_t i = 0; i < v.items.size() && i < type.items.size(); ++i)
          check_structure(v.items[i], *type.items[i], at);
        return;
    }
  }

  void identify(Value &v) {
    if (v.k == Value::K::Identifier && !v.py) v.py = py_.identifier(py::str(v.s));
    for (Value &item : v.items) identify(item);
  }

  void declare_results(const Value &v, const Type *type) {
    if (v.k == Value::K::Identifier) {
      dtypes.emplace_back(v.s, type->inner ? type->inner->prim : Prim::Generic);
      if (indexed_) dtype_index_.emplace(dtypes.back().first, dtypes.back().second);
      return;
    }
    for (size_t i = 0; i < v.items.size(); ++i)
      declare_results(v.items[i], type->k == Type::K::Array ? type->inner : type->items[i]);
  }

  // An operation invoked: its arguments (the defaults of those it is not
  // given) evaluated in the order of its parameters, its results named
  // (after the left side, else after the operation) and given their data
  // types, and the operation listed. `frame` is the fragment being lowered
  // whose body invokes it (none: the graph).
  Value invoke(const Expr &e, const Value &context, Frame *frame = nullptr) {
    const Proto &proto = *e.proto;
    const Type *data = frame ? data_type(e, *frame) : e.data;
    std::vector<Value> args;
    args.reserve(proto.params.size());
    for (size_t i = 0; i < proto.params.size(); ++i) {
      const Expr *arg = e.args[i].get();
      if (!arg) {
        args.push_back(proto.params[i].fallback);
      } else if (frame) {
        args.push_back(eval(*arg, *frame, Value()));
      } else if (arg->k == Expr::K::Literal) {  // (its values taken: the graph is evaluated once)
        args.push_back(std::move(arg->value));
      } else {
        args.push_back(evaluate(*arg));
      }
    }
    const Type *type = data && e.type->generic() ? types_.bind(e.type, data) : e.type;
    return make_operation(proto, std::move(args), type, data, context, e.at, frame != nullptr);
  }

  // The operation `proto` of `args` (every parameter's), whose results are
  // of `type` and are named after `context`; `in_fragment`: made by the
  // lowering of a fragment.
  Value make_operation(const Proto &proto, std::vector<Value> args, const Type *type, const Type *data,
                       const Value &context, size_t at, bool in_fragment) {
    // (An operation whose results are attributes gives no tensors.)
    if (type->attribute()) fail(at, "could not evaluate invocation (possibly unknown result array length)");
    if (context.k != Value::K::None) check_structure(context, *type, at);
    std::vector<Value> results;
    if (proto.results.size() == 1) {
      results.push_back(result_value(context, *type, proto.name));
    } else {
      // Each of several results takes its name from the tuple of names on
      // the left side: an invocation inside another's arguments in the
      // graph has none (one in a fragment's body is named after its
      // operation).
      if (context.k != Value::K::Tuple && !in_fragment)
        fail(at, "the " + std::to_string(proto.results.size()) + " results of operation '" + proto.name +
                     "' are not named: such an invocation is assigned to a tuple of names, not nested in "
                     "another's arguments");
      for (size_t i = 0; i < proto.results.size(); ++i)
        results.push_back(result_value(context.k == Value::K::Tuple && i < context.items.size() ? context.items[i]
                                                                                                  : Value(),
                                       *type->items[i], proto.name));
    }
    if (std::any_of(results.begin(), results.end(), [](const Value &r) { return r.has_none(); })) {
      if (in_fragment)
        refuse("the length of the array of tensors that operation '" + proto.name +
                   "' gives is not said (assign it to an array of names)",
               at);
      fail(at, "could not evaluate invocation (possibly unknown result array length)");
    }
    if (in_fragment) {
      for (const Value &a : args) no_nan(a, at);
      if (++lowered_operations_ > operation_budget_)
        raise_value_error("NNEF " + context_text() + ": its fragments expand to more than " +
                          std::to_string(operation_budget_) + " operations (the larger of " +
                          std::to_string(kMinOperations) +
                          " and one for every 8 bytes of the model's text), far more than the model holds");
    }
    for (Value &r : results) identify(r);
    Value value = results.size() == 1 ? results[0] : Value::sequence(Value::K::Tuple, results);
    declare_results(value, type);
    operations_.append(operation(proto, data, args, results));
    made_of.made_at(step_);
    return value;
  }

  py::object operation(const Proto &proto, const Type *data, const std::vector<Value> &args,
                       const std::vector<Value> &results) {
    py::object attribs = py_.ordered_dict(), inputs = py_.ordered_dict(), outputs = py_.ordered_dict();
    auto put = [](const py::object &dict, const Param &p, const py::object &value) {
      if (PyObject_SetItem(dict.ptr(), p.py_name().ptr(), value.ptr()) != 0) throw py::error_already_set();
    };
    for (size_t i = 0; i < proto.params.size(); ++i)
      put(proto.params[i].type->attribute() ? attribs : inputs, proto.params[i], to_python(args[i]));
    for (size_t i = 0; i < proto.results.size(); ++i) put(outputs, proto.results[i], to_python(results[i]));
    py::object dtype = data ? py_.prim_name(data->prim) : py::object(py::none());
    if (!proto.py_name) proto.py_name = py::str(proto.name);
    return py_.operation(proto.py_name, attribs, inputs, outputs, dtype);
  }

  // ---- fragments lowered -----------------------------------------------------------------
  //
  // An invocation of a fragment the model defines with a body is lowered
  // where it is evaluated, as NNEF's parser lowers it: its parameters bound
  // to its arguments (or their defaults), its results to the names the
  // left side gives (else to names made after the fragment), its body's
  // assignments evaluated in turn (the arithmetic, comparisons,
  // conditions, subscripts, comprehensions and built-in functions of
  // attribute values; an operator on tensors is the operation NNEF names
  // for it: + add, - sub or neg, * mul, / div, ^ pow, < lt, > gt, <= le,
  // >= ge, == eq, != ne, && and, || or, ! not), every other invocation an
  // operation of the graph, and a result given another tensor's value a
  // copy of it. A body whose last assignment gives its results by invoking
  // a fragment (itself, for the next step of a sequence: nnef-tools'
  // lstm_loop) goes on with that fragment's body in place of its own: such
  // a recursion counts by its steps (kMaxItems of them), not as nesting.
  //
  // Bounded as every reader of the importer: the evaluation nests at most
  // kMaxNesting levels (a fragment it invokes counting kFragmentLevels), and
  // the lowering of each operation of the graph makes or walks at most
  // kMaxItems values of arrays and strings and makes at most the larger of
  // kMinOperations and one operation for every 8 bytes of the model's text. What cannot be lowered is refused in one
  // line naming the graph's operation, the fragments it invokes and why.

  // A few hundred levels of fragments fit a thread's stack with room to
  // spare, also under the sanitizers.
  static constexpr size_t kFragmentLevels = 5;
  static constexpr size_t kMinOperations = size_t{1} << 16;

  // The step of the fragments being lowered (Origins: the graph's
  // operation, each fragment it invokes, innermost last, a fragment invoking
  // itself in turn once with its count); kNone outside a lowering. A step
  // costs a few bytes; its words are made only for a message.
  uint32_t step_ = Origins::kNone;
  std::unordered_map<const Proto *, uint32_t> fragment_ids_;
  size_t depth_ = 0, items_ = 0, steps_ = 0, lowered_operations_ = 0, operation_budget_ = 0;

  void push(const Proto *p) {
    auto it = fragment_ids_.find(p);
    if (it == fragment_ids_.end()) it = fragment_ids_.emplace(p, made_of.add_fragment(p->name, p->line)).first;
    step_ = made_of.invoke(step_, it->second);
  }

  std::string context_text() const { return made_of.text(step_); }

  [[noreturn]] void refuse(const std::string &why, size_t at) {
    raise_value_error(steps::readable("NNEF " + context_text() + ": it cannot be expanded: " + why) + " (at " +
                      where(text_, at) + ")");
  }

  void count_items(size_t n, size_t at) {
    items_ += n;
    if (items_ > kMaxItems)
      refuse("its expressions make or walk more than " + std::to_string(kMaxItems) + " values of arrays and strings",
             at);
  }

  // One level of nesting more while it lives (`levels` for a fragment
  // invoked); a signal that came meanwhile has its handler run now.
  struct Level {
    GraphReader &r;
    size_t levels;
    Level(GraphReader &reader, size_t at, size_t weight = 1) : r(reader), levels(weight) {
      let_signals_in();
      r.depth_ += levels;
      if (r.depth_ > kMaxNesting)
        r.refuse("its evaluation nests more than " + std::to_string(kMaxNesting) + " levels deep (each fragment " +
                     "it invokes counting " + std::to_string(kFragmentLevels) + ")",
                 at);
    }
    ~Level() { r.depth_ -= levels; }
    Level(const Level &) = delete;
    Level &operator=(const Level &) = delete;
  };

  void no_nan(const Value &v, size_t at) {
    if (v.k == Value::K::Scalar && std::isnan(v.f)) refuse("an argument is not a number (NaN)", at);
    if (!v.items.empty()) count_items(v.items.size(), at);
    for (const Value &i : v.items) no_nan(i, at);
  }

  const Type *data_type(const Expr &e, const Frame &f) {
    if (!e.data || e.data->prim != Prim::Generic) return e.data;
    if (!f.data) refuse("'<?>' where the fragment's generic type is not known", e.at);
    return f.data;
  }

  static const char *kind_name(const Value &v) {
    switch (v.k) {
      case Value::K::None: return "no value";
      case Value::K::Integer: return "an integer";
      case Value::K::Scalar: return "a scalar";
      case Value::K::Logical: return "a logical value";
      case Value::K::String: return "a string";
      case Value::K::Identifier: return "a tensor";
      case Value::K::Array: return "an array";
      case Value::K::Tuple: return "a tuple";
    }
    return "";
  }

  // A fragment the graph's body invokes.
  Value lower_in_graph(const Expr &e, const Value &context) {
    std::vector<Value> args;
    for (size_t i = 0; i < e.proto->params.size(); ++i)
      args.push_back(e.args[i] ? evaluate(*e.args[i]) : e.proto->params[i].fallback);
    return lower(e, std::move(args), e.data, context);
  }

  // A fragment a body invokes.
  Value lower_in_fragment(const Expr &e, Frame &f, const Value &context) {
    std::vector<Value> args;
    for (size_t i = 0; i < e.proto->params.size(); ++i)
      args.push_back(e.args[i] ? eval(*e.args[i], f, Value()) : e.proto->params[i].fallback);
    return lower(e, std::move(args), data_type(e, f), context);
  }

  // The frame of a fragment invoked: its parameters bound to `args`, its
  // tensor results to the names `context` gives (else to names made after
  // it; an array of them is left to its body to give).
  Frame enter(const Expr &e, std::vector<Value> args, const Type *data, const Value &context) {
    const Proto &proto = *e.proto;
    Frame f;
    f.proto = &proto;
    f.data = data;
    for (size_t i = 0; i < proto.params.size(); ++i) f.ids[proto.params[i].name] = std::move(args[i]);
    const Type *type = data && e.type->generic() ? types_.bind(e.type, data) : e.type;
    if (type->attribute()) return f;
    if (context.k != Value::K::None) check_structure(context, *type, e.at);
    const bool one = proto.results.size() == 1;
    for (size_t i = 0; i < proto.results.size(); ++i) {
      const Value named = one ? context : context.k == Value::K::Tuple && i < context.items.size() ? context.items[i]
                                                                                                 : Value();
      const Type *r = one ? type : type->items[i];
      if (named.k != Value::K::None) {
        f.ids[proto.results[i].name] = named;
      } else if (r->k != Type::K::Array) {
        f.ids[proto.results[i].name] = Value::identifier(fresh_name(proto.name));
      }
    }
    return f;
  }

  static std::string first_name(const Value &v) {
    if (v.k == Value::K::Identifier) return v.s;
    for (const Value &i : v.items) {
      std::string n = first_name(i);
      if (!n.empty()) return n;
    }
    return "";
  }

  Value results_of(const Frame &f) {
    std::vector<Value> items;
    for (const Param &r : f.proto->results) {
      auto it = f.ids.find(r.name);
      items.push_back(it == f.ids.end() ? Value() : it->second);
    }
    return items.size() == 1 ? items[0] : Value::sequence(Value::K::Tuple, std::move(items));
  }

  Value lower(const Expr &e, std::vector<Value> args, const Type *data, const Value &context) {
    Frame f = enter(e, std::move(args), data, context);
    const uint32_t marked = step_;
    if (step_ == Origins::kNone) {
      // An operation of the graph: the bounds against a runaway expansion
      // count what it alone makes; the graph is bounded by the memory it
      // takes.
      items_ = steps_ = lowered_operations_ = 0;
      std::string first;
      for (const Param &r : e.proto->results) {
        auto it = f.ids.find(r.name);
        if (first.empty() && it != f.ids.end()) first = first_name(it->second);
      }
      step_ = made_of.root("operation " + e.proto->name + " (" +
                           (first.empty() ? std::string("no result") : first) + ")");
    }
    push(e.proto);
    Level level(*this, e.at, kFragmentLevels - 1);  // (with the invocation's own)
    run_body(f);
    step_ = marked;
    return results_of(f);
  }

  // What an assignment's left side names in the frame: the values its names
  // hold (a result's tensors), none for a name still to be given.
  static Value lvalue_in(const Expr &lhs, const Frame &f) {
    if (lhs.k == Expr::K::Identifier) {
      auto it = f.ids.find(lhs.name);
      return it == f.ids.end() ? Value() : it->second;
    }
    std::vector<Value> items;
    for (const ExprPtr &item : lhs.items) items.push_back(lvalue_in(*item, f));
    return Value::sequence(lhs.k == Expr::K::Array ? Value::K::Array : Value::K::Tuple, std::move(items));
  }

  static bool all_named(const Value &v) {
    if (v.k == Value::K::Identifier) return !v.s.empty();
    if (v.k != Value::K::Tuple && v.k != Value::K::Array) return false;
    for (const Value &i : v.items)
      if (!all_named(i)) return false;
    return !v.items.empty();
  }

  // The expression an assignment's right side comes to: through its
  // if-else, the branch its condition chooses.
  const Expr &chosen(const Expr &e, Frame &f) {
    if (e.k != Expr::K::Operator || e.op != "if") return e;
    return chosen(*e.items[condition(*e.items[0], f) ? 1 : 2], f);
  }
  bool condition(const Expr &e, Frame &f) {
    const Value c = eval(e, f, Value());
    if (c.k != Value::K::Logical) refuse("the condition is " + std::string(kind_name(c)) + ", not a logical value", e.at);
    return c.b;
  }

  void run_body(Frame &first) {
    Frame *f = &first;
    std::unique_ptr<Frame> entered;  // the frame of the fragment a last assignment went on with
    for (;;) {
      const std::vector<Assignment> &body = bodies_.at(f->proto);
      const Expr *next = nullptr;
      Value next_context;
      for (size_t k = 0; k < body.size(); ++k) {
        const Assignment &a = body[k];
        let_signals_in();
        Value context = lvalue_in(*a.lhs, *f);
        const Expr *rhs = a.rhs.get();
        if (k + 1 == body.size()) {
          rhs = &chosen(*rhs, *f);
          if (rhs->k == Expr::K::Invocation && rhs->proto->lowered && !rhs->type->attribute() &&
              all_named(context)) {
            next = rhs;
            next_context = std::move(context);
            break;
          }
        }
        assign(*a.lhs, eval(*rhs, *f, context), *f);
      }
      if (!next) return;
      if (++steps_ > kMaxItems)
        refuse("it invokes fragments in turn more than " + std::to_string(kMaxItems) + " times", next->at);
      std::vector<Value> args;
      for (size_t i = 0; i < next->proto->params.size(); ++i)
        args.push_back(next->args[i] ? eval(*next->args[i], *f, Value()) : next->proto->params[i].fallback);
      auto frame = std::make_unique<Frame>(enter(*next, std::move(args), data_type(*next, *f), next_context));
      push(next->proto);
      entered = std::move(frame);
      f = entered.get();
    }
  }

  void assign(const Expr &lhs, const Value &value, Frame &f) {
    if (lhs.k == Expr::K::Identifier) {
      auto it = f.ids.find(lhs.name);
      if (it == f.ids.end() || it->second.k == Value::K::None) {
        f.ids[lhs.name] = value;
        return;
      }
      copy_into(it->second, value, lhs.at);
      return;
    }
    const bool array = lhs.k == Expr::K::Array;
    if (value.k != (array ? Value::K::Array : Value::K::Tuple) || value.items.size() != lhs.items.size())
      refuse("it assigns " + std::string(kind_name(value)) +
                 (value.items.empty() ? std::string() : " of " + std::to_string(value.items.size()) + " items") +
                 " to " + (array ? "an array" : "a tuple") + " of " + std::to_string(lhs.items.size()),
             lhs.at);
    for (size_t k = 0; k < lhs.items.size(); ++k) assign(*lhs.items[k], value.items[k], f);
  }

  // A result already named, given another value: a copy into it.
  void copy_into(const Value &target, const Value &value, size_t at) {
    if (same(target, value, at)) return;
    if (target.k == Value::K::Array || target.k == Value::K::Tuple) {
      if (value.k != target.k || value.items.size() != target.items.size())
        refuse("it assigns " + std::string(kind_name(value)) + " to a result of " +
                   std::to_string(target.items.size()) + " tensors",
               at);
      for (size_t k = 0; k < target.items.size(); ++k) copy_into(target.items[k], value.items[k], at);
      return;
    }
    if (target.k != Value::K::Identifier) refuse("it assigns a name that already holds " + std::string(kind_name(target)) + " again", at);
    Prim prim = Prim::Generic;
    switch (value.k) {
      case Value::K::Integer: prim = Prim::Integer; break;
      case Value::K::Scalar: prim = Prim::Scalar; break;
      case Value::K::Logical: prim = Prim::Logical; break;
      case Value::K::String: prim = Prim::String; break;
      case Value::K::Identifier: {
        if (!indexed_) {
          for (const auto &[name, p] : dtypes) dtype_index_.emplace(name, p);
          indexed_ = true;
        }
        auto it = dtype_index_.find(value.s);
        if (it != dtype_index_.end()) prim = it->second;
        break;
      }
      default: refuse("it assigns " + std::string(kind_name(value)) + " to a tensor", at);
    }
    const Proto &copy = protos_->at("copy");
    const Type *data = types_.primitive(prim);
    make_operation(copy, {value}, types_.bind(copy.results[0].type, data), data, target, at, true);
  }

  // Whether two values are equal (false is no 0, 0 no 0.0).
  bool same(const Value &a, const Value &b, size_t at) {
    if (a.k != b.k) return false;
    switch (a.k) {
      case Value::K::None: return true;
      case Value::K::Integer: return a.i == b.i;
      case Value::K::Scalar: return a.f == b.f;
      case Value::K::Logical: return a.b == b.b;
      case Value::K::String:
      case Value::K::Identifier: return a.s == b.s;
      case Value::K::Array:
      case Value::K::Tuple:
        if (a.items.size() != b.items.size()) return false;
        count_items(a.items.size(), at);
        for (size_t k = 0; k < a.items.size(); ++k)
          if (!same(a.items[k], b.items[k], at)) return false;
        return true;
    }
    return false;
  }

  Value eval(const Expr &e, Frame &f, const Value &context) {
    Level level(*this, e.at);
    switch (e.k) {
      case Expr::K::Literal: count_items(e.value.weight, e.at); return e.value;
      case Expr::K::Identifier: {
        auto it = f.ids.find(e.name);
        if (it == f.ids.end() || it->second.k == Value::K::None)
          refuse("'" + e.name + "' is read before it is given a value", e.at);
        count_items(it->second.weight, e.at);
        return it->second;
      }
      case Expr::K::Array:
      case Expr::K::Tuple: {
        const Value::K kind = e.k == Expr::K::Array ? Value::K::Array : Value::K::Tuple;
        std::vector<Value> items;
        for (size_t k = 0; k < e.items.size(); ++k)
          items.push_back(eval(*e.items[k], f, context.k == kind && k < context.items.size() ? context.items[k] : Value()));
        count_items(items.size(), e.at);
        return Value::sequence(kind, std::move(items));
      }
      case Expr::K::Invocation: return e.proto->lowered ? lower_in_fragment(e, f, context) : invoke(e, context, &f);
      case Expr::K::Operator: break;
    }
    const std::string &op = e.op;
    if (op == "if") return eval(*e.items[condition(*e.items[0], f) ? 1 : 2], f, context);
    if (op == "[]" || op == "[:]") return subscript(e, f);
    if (op == "for") return comprehension(e, f, context);
    if (op == "length_of" || op == "range_of" || op == "integer" || op == "scalar" || op == "logical" ||
        op == "string")
      return builtin(e, f);
    if (e.items.size() == 1) return unary(e, f, context);
    return binary(e, f, context);
  }

  // An operator on tensors: the operation NNEF names for it.
  Value tensor_operation(const char *name, std::vector<Value> args, const Value &context, size_t at) {
    const Proto &proto = protos_->at(name);
    for (size_t k = args.size(); k < proto.params.size(); ++k) args.push_back(proto.params[k].fallback);
    return make_operation(proto, std::move(args), proto.results[0].type, nullptr, context, at, true);
  }

  Value checked_integer(int64_t v, size_t at) {
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
      refuse("an integer expression gives " + std::to_string(v) + ", beyond the 32 bits NNEF computes integers in",
             at);
    Value out;
    out.k = Value::K::Integer;
    out.i = static_cast<int32_t>(v);
    return out;
  }
  static Value scalar(float x) {
    Value v;
    v.k = Value::K::Scalar;
    v.f = x;
    return v;
  }
  static Value logical(bool x) {
    Value v;
    v.k = Value::K::Logical;
    v.b = x;
    return v;
  }
  static Value string(std::string x) {
    Value v;
    v.k = Value::K::String;
    v.s = std::move(x);
    return v;
  }

  Value unary(const Expr &e, Frame &f, const Value &context) {
    const Value v = eval(*e.items[0], f, Value());
    if (e.type->k == Type::K::Tensor) return tensor_operation(e.op == "-" ? "neg" : "not", {v}, context, e.at);
    if (e.op == "!" && v.k == Value::K::Logical) return logical(!v.b);
    if (e.op == "-" && v.k == Value::K::Integer) return checked_integer(-int64_t{v.i}, e.at);
    if (e.op == "-" && v.k == Value::K::Scalar) return scalar(-v.f);
    refuse("'" + e.op + "' of " + kind_name(v), e.at);
  }

  static const char *operation_of(const std::string &op) {
    static const std::map<std::string, const char *> names = {
        {"+", "add"}, {"-", "sub"}, {"*", "mul"}, {"/", "div"}, {"^", "pow"}, {"<", "lt"}, {">", "gt"},
        {"<=", "le"}, {">=", "ge"}, {"==", "eq"}, {"!=", "ne"}, {"&&", "and"}, {"||", "or"}};
    auto it = names.find(op);
    return it == names.end() ? nullptr : it->second;
  }

  Value binary(const Expr &e, Frame &f, const Value &context) {
    const std::string &op = e.op;
    const Value a = eval(*e.items[0], f, Value());
    // && and || of logical values read their right side only when it decides.
    if (e.type->k != Type::K::Tensor && (op == "&&" || op == "||") && a.k == Value::K::Logical && (op == "&&") != a.b)
      return a;
    const Value b = eval(*e.items[1], f, Value());
    if (e.type->k == Type::K::Tensor) {
      const char *name = operation_of(op);
      if (!name) refuse("'" + op + "' of a tensor", e.at);
      return tensor_operation(name, {a, b}, context, e.at);
    }
    if (op == "in") {
      if (b.k != Value::K::Array) refuse("'in' " + std::string(kind_name(b)) + ", not an array", e.at);
      for (const Value &v : b.items) {
        count_items(1, e.at);
        if (same(v, a, e.at)) return logical(true);
      }
      return logical(false);
    }
    if (op == "&&" || op == "||") {
      if (b.k != Value::K::Logical) refuse("'" + op + "' of " + kind_name(b), e.at);
      return b;
    }
    if (op == "==" || op == "!=") {
      if (a.k != b.k) refuse("'" + op + "' of " + kind_name(a) + " and " + kind_name(b), e.at);
      return logical(same(a, b, e.at) == (op == "=="));
    }
    if (op == "+" && a.k == b.k && (a.k == Value::K::String || a.k == Value::K::Array)) {
      count_items(a.weight + b.weight + a.s.size() + b.s.size(), e.at);
      if (a.k == Value::K::String) return string(a.s + b.s);
      std::vector<Value> items(a.items);
      items.insert(items.end(), b.items.begin(), b.items.end());
      return Value::sequence(Value::K::Array, std::move(items));
    }
    if (op == "*" && (a.k == Value::K::String || a.k == Value::K::Array) && b.k == Value::K::Integer) {
      std::string text;
      std::vector<Value> items;
      for (int64_t k = 0; k < b.i; ++k) {
        count_items(a.weight + a.s.size() + 1, e.at);
        text += a.s;
        items.insert(items.end(), a.items.begin(), a.items.end());
      }
      return a.k == Value::K::String ? string(std::move(text)) : Value::sequence(Value::K::Array, std::move(items));
    }
    if (a.k == Value::K::Integer && b.k == Value::K::Integer) return integers(op, a.i, b.i, e.at);
    if (a.k == Value::K::Scalar && b.k == Value::K::Scalar) return scalars(op, a.f, b.f, e.at);
    refuse("'" + op + "' of " + kind_name(a) + " and " + kind_name(b), e.at);
  }

  Value integers(const std::string &op, int64_t x, int64_t y, size_t at) {
    if (op == "+") return checked_integer(x + y, at);
    if (op == "-") return checked_integer(x - y, at);
    if (op == "*") return checked_integer(x * y, at);
    if (op == "/") {
      if (y == 0) refuse("an integer division by zero", at);
      return checked_integer(x / y, at);  // toward zero, as NNEF's parser divides
    }
    if (op == "^") {
      const double p = std::pow(static_cast<double>(x), static_cast<double>(y));
      if (!(std::fabs(p) <= std::numeric_limits<int32_t>::max())) refuse("an integer power beyond 32 bits", at);
      return checked_integer(static_cast<int64_t>(p), at);
    }
    if (op == "<") return logical(x < y);
    if (op == ">") return logical(x > y);
    if (op == "<=") return logical(x <= y);
    if (op == ">=") return logical(x >= y);
    refuse("'" + op + "' of two integers", at);
  }

  Value scalars(const std::string &op, float x, float y, size_t at) {
    if (op == "+") return scalar(x + y);
    if (op == "-") return scalar(x - y);
    if (op == "*") return scalar(x * y);
    if (op == "/") return scalar(x / y);
    if (op == "^") return scalar(std::pow(x, y));
    if (op == "<") return logical(x < y);
    if (op == ">") return logical(x > y);
    if (op == "<=") return logical(x <= y);
    if (op == ">=") return logical(x >= y);
    refuse("'" + op + "' of two scalars", at);
  }

  int64_t integer_of(const Value &v, const Expr &e) {
    if (v.k != Value::K::Integer) refuse(std::string(kind_name(v)) + " where an integer belongs", e.at);
    return v.i;
  }

  Value subscript(const Expr &e, Frame &f) {
    const Value seq = eval(*e.items[0], f, Value());
    if (seq.k != Value::K::Array && seq.k != Value::K::Tuple && seq.k != Value::K::String)
      refuse("a subscript of " + std::string(kind_name(seq)), e.at);
    const int64_t size = static_cast<int64_t>(seq.k == Value::K::String ? seq.s.size() : seq.items.size());
    auto index = [&](const ExprPtr &x, int64_t fallback) {
      const int64_t i = x ? integer_of(eval(*x, f, Value()), *x) : fallback;
      return i < 0 ? i + size : i;
    };
    if (e.op == "[]") {
      const int64_t i = index(e.items[1], 0);
      if (i < 0 || i >= size)
        refuse("the index " + std::to_string(i) + " is out of bounds (size " + std::to_string(size) + ")", e.at);
      if (seq.k == Value::K::String) return string(seq.s.substr(static_cast<size_t>(i), 1));
      return seq.items[static_cast<size_t>(i)];
    }
    const int64_t i = index(e.items[1], 0), j = index(e.items[2], size);
    if (i < 0 || i > size || j < 0 || j > size || j < i)
      refuse("the range " + std::to_string(i) + ":" + std::to_string(j) + " is out of bounds (size " +
                 std::to_string(size) + ")",
             e.at);
    count_items(static_cast<size_t>(j - i), e.at);
    if (seq.k == Value::K::String) return string(seq.s.substr(static_cast<size_t>(i), static_cast<size_t>(j - i)));
    return Value::sequence(Value::K::Array, std::vector<Value>(seq.items.begin() + i, seq.items.begin() + j));
  }

  static void names_of(const Expr &iterator, std::vector<std::string> &names) {
    if (iterator.k == Expr::K::Identifier) names.push_back(iterator.name);
    for (const ExprPtr &item : iterator.items) names_of(*item, names);
  }

  void bind(const Expr &iterator, const Value &v, Frame &f) {
    if (iterator.k == Expr::K::Identifier) {
      f.ids[iterator.name] = v;
      return;
    }
    if ((v.k != Value::K::Array && v.k != Value::K::Tuple) || v.items.size() != iterator.items.size())
      refuse("a 'for' takes " + std::string(kind_name(v)) + " apart into " + std::to_string(iterator.items.size()) +
                 " names",
             iterator.at);
    for (size_t k = 0; k < iterator.items.size(); ++k) bind(*iterator.items[k], v.items[k], f);
  }

  // Each item yielded takes its names from its place in `context` (the
  // left side's array of names), as an item of an array does.
  Value comprehension(const Expr &e, Frame &f, const Value &context) {
    const size_t n = e.iterators.size();
    std::vector<Value> iterables;
    for (size_t k = 0; k < n; ++k) {
      iterables.push_back(eval(*e.items[k], f, Value()));
      if (iterables.back().k != Value::K::Array)
        refuse("a 'for' over " + std::string(kind_name(iterables.back())), e.items[k]->at);
      if (iterables.back().items.size() != iterables.front().items.size())
        refuse("the arrays a 'for' walks differ in length", e.at);
    }
    const ExprPtr &condition = e.items[n];
    const ExprPtr &yield = e.items[n + 1];
    // The iterators' names are bound while the 'for' runs; what they named
    // before, they name again after it.
    std::vector<std::string> names;
    for (const ExprPtr &iterator : e.iterators) names_of(*iterator, names);
    std::vector<std::pair<std::string, Value>> saved;
    for (const std::string &name : names) {
      auto it = f.ids.find(name);
      saved.emplace_back(name, it == f.ids.end() ? Value() : it->second);
    }
    std::vector<Value> out;
    for (size_t i = 0; i < iterables.front().items.size(); ++i) {
      count_items(1, e.at);
      for (size_t k = 0; k < n; ++k) bind(*e.iterators[k], iterables[k].items[i], f);
      if (condition) {
        const Value c = eval(*condition, f, Value());
        if (c.k != Value::K::Logical) refuse("the condition of a 'for' is " + std::string(kind_name(c)), condition->at);
        if (!c.b) continue;
      }
      const size_t k = out.size();
      out.push_back(eval(*yield, f, context.k == Value::K::Array && k < context.items.size() ? context.items[k] : Value()));
    }
    for (auto &[name, value] : saved) {
      if (value.k == Value::K::None) {
        f.ids.erase(name);
      } else {
        f.ids[name] = std::move(value);
      }
    }
    return Value::sequence(Value::K::Array, std::move(out));
  }

  Value builtin(const Expr &e, Frame &f) {
    const Value v = eval(*e.items[0], f, Value());
    const std::string &name = e.op;
    if (name == "length_of" || name == "range_of") {
      if (v.k != Value::K::Array && v.k != Value::K::String) refuse(name + " of " + kind_name(v), e.at);
      const size_t n = v.k == Value::K::String ? v.s.size() : v.items.size();
      if (name == "length_of") return checked_integer(static_cast<int64_t>(n), e.at);
      count_items(n, e.at);
      std::vector<Value> items;
      for (size_t k = 0; k < n; ++k) items.push_back(checked_integer(static_cast<int64_t>(k), e.at));
      return Value::sequence(Value::K::Array, std::move(items));
    }
    if (name == "integer") {
      if (v.k == Value::K::Integer) return v;
      if (v.k == Value::K::Logical) return checked_integer(v.b, e.at);
      if (v.k == Value::K::Scalar) {
        // (-2^31 is an integer of 32 bits; 2^31 is not)
        if (!(v.f >= -2147483648.0f && v.f < 2147483648.0f)) refuse("integer() of a scalar beyond 32 bits", e.at);
        return checked_integer(static_cast<int64_t>(v.f), e.at);
      }
      char *end = nullptr;
      const long long x = std::strtoll(v.s.c_str(), &end, 10);
      if (end == v.s.c_str()) refuse("integer() of the string '" + v.s + "', which is no integer", e.at);
      return checked_integer(x, e.at);
    }
    if (name == "scalar") {
      if (v.k == Value::K::Scalar) return v;
      if (v.k == Value::K::Integer) return scalar(static_cast<float>(v.i));
      if (v.k == Value::K::Logical) return scalar(v.b ? 1.0f : 0.0f);
      char *end = nullptr;
      const float x = std::strtof(v.s.c_str(), &end);
      if (end == v.s.c_str()) refuse("scalar() of the string '" + v.s + "', which is no number", e.at);
      return scalar(x);
    }
    if (name == "logical") {
      if (v.k == Value::K::Logical) return v;
      if (v.k == Value::K::Integer) return logical(v.i != 0);
      if (v.k == Value::K::Scalar) return logical(v.f != 0);
      return logical(!v.s.empty());
    }
    // string(): as NNEF's parser writes numbers (std::to_string).
    if (v.k == Value::K::Logical) return string(v.b ? "1" : "0");
    if (v.k == Value::K::Integer) return string(std::to_string(v.i));
    if (v.k == Value::K::Scalar) return string(std::to_string(v.f));
    return v;
  }
};

// A quantisation text: its entries by tensor, each its arguments (defaults
// filled in) and "op-name".
using Quantization = std::map<std::string, std::map<std::string, Value>>;

class QuantizationReader : public Reader {
 public:
  QuantizationReader(const std::string &text, const std::string &file, PyTypes &py_types, Types &types)
      : Reader(text, file, py_types), types_(types) {}

  Quantization read(const Protos &protos) {
    Quantization out;
    while (cur().kind != Kind::End) {
      const size_t at = cur().begin;
      if (cur().kind != Kind::String) fail_grammar("the quoted name of a tensor");
      const std::string tensor(cur().text.substr(1, cur().text.size() - 2));
      if (out.count(tensor)) fail(at, "duplicate quantization entries for tensor '" + tensor + "'");
      advance();
      expect(":", "':' after the name of the tensor");
      out.emplace(tensor, entry(protos));
    }
    return out;
  }

 private:
  Types &types_;
  // How deep the arrays of the value read are: NumPy makes arrays of at
  // most 64 dimensions (the published parser ends its process on more).
  size_t array_depth_ = 0;
  static constexpr size_t kMaxArrayDimensions = 64;

  std::map<std::string, Value> entry(const Protos &protos) {
    const size_t at = cur().begin;
    const std::string op = expect_name("the name of a quantisation operation");
    if (!accept("(")) fail_grammar("'(' after the operation name '" + op + "'");
    auto it = protos.find(op);
    if (it == protos.end()) fail(at, "undefined quantization operation '" + op + "'");
    const Proto &proto = it->second;
    if (proto.params.empty()) fail(at, "quantization operation must have at least one parameter");
    if (proto.params[0].type->k != Type::K::Tensor)
      fail(at, "first parameter of quantization operation must be of type tensor");
    std::map<std::string, Value> args;
    do {
      const size_t arg_at = cur().begin;
      if (args.size() >= proto.params.size())
        fail(arg_at, "too many arguments; definition of '" + proto.name + "' has only " +
                         std::to_string(proto.params.size()) + " parameters");
      const std::string name = expect_name("the name of an argument (the arguments of a quantisation are named)");
      expect("=", "'=' after the name of an argument");
      const Param *param = proto.param(name);
      if (!param) fail(arg_at, "operation '" + proto.name + "' has no parameter called '" + name + "'");
      Value v = value(false).first;
      const Type *type = type_of(types_, v);
      if (!types_.castable(type, param->type, true, true))
        fail(arg_at, "argument of type '" + type->text() + "' cannot be cast to type '" + param->type->text() +
                         "' for parameter '" + param->name + "'");
      if (args.count(param->name))
        fail(arg_at, "duplicate arguments: parameter '" + param->name + "' already assigned");
      if (param == &proto.params[0])
        fail(cur().begin, "argument '" + param->name + "' of operation '" + proto.name +
                              "' must not be provided in this context");
      if (param->type->k == Type::K::Tensor && jagged(v))
        fail(cur().begin, "tensor literal argument for argument '" + param->name +
                              "' must not be jagged nested array");
      args.emplace(param->name, std::move(v));
    } while (accept(","));
    if (!is(")")) fail_grammar("',' or ')' after an argument of '" + op + "'");
    for (size_t i = 1; i < proto.params.size(); ++i) {
      const Param &p = proto.params[i];
      if (args.count(p.name)) continue;
      if (p.fallback.k == Value::K::None)
        fail(cur().begin, "missing argument for operation '" + proto.name + "'; parameter '" + p.name +
                              "' not assigned");
      if (p.type->generic()) {
        const Type *given = type_of(types_, p.fallback);
        if (!types_.castable(given, p.type, true, true))
          fail(cur().begin, "default value type '" + given->text() + "' cannot be cast to type '" + p.type->text() +
                                "' for parameter '" + p.name + "'");
      }
      args[p.name] = p.fallback;
    }
    advance();  // ')'
    expect(";", "';' after the quantisation");
    Value name;
    name.k = Value::K::String;
    name.s = op;
    args["op-name"] = name;
    return args;
  }

  // An argument's value, and what it is. The published parser makes a
  // NumPy array of an array given for a tensor, and ends its process when the
  // array is empty or NumPy cannot make it: an array (`in_array`: an item
  // of one) holds numbers and logicals, or non-empty arrays of them.
  enum class Item { Scalar, Array, Other };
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
      struct Close {
        size_t &depth;
        ~Close() { --depth; }
      } close{array_depth_};
      advance();
      if (is("]")) fail_grammar("a number, a logical or an array (an array in a quantisation file is not empty)");
      auto [first, kind] = value(true);
      items.push_back(std::move(first));
      while (accept(",")) {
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
    for (const Value *p = &v;; p = &p->items[0]) {
      shape.push_back(p->items.size());
      if (p->items.empty() || p->items[0].k != Value::K::Array) break;
    }
    return !boxed(v, shape, 0);
  }
  static bool boxed(const Value &v, const std::vector<size_t> &shape, size_t depth) {
    if (depth == shape.size()) return v.k != Value::K::Array;
    if (v.k != Value::K::Array || v.items.size() != shape[depth]) return false;
    for (const Value &item : v.items)
      if (!boxed(item, shape, depth + 1)) return false;
    return true;
  }
};

}  // namespace

uint32_t Origins::root(std::string operation) {
  roots_.push_back(std::move(operation));
  steps_.push_back({kNone, kNone, 0, static_cast<uint32_t>(roots_.size() - 1)});
  return static_cast<uint32_t>(steps_.size() - 1);
}

uint32_t Origins::invoke(uint32_t from, uint32_t fragment) {
  const Step &at = steps_.at(from);
  steps_.push_back(at.fragment == fragment ? Step{at.parent, fragment, at.times + 1, at.root}
                                           : Step{from, fragment, 1, at.root});
  return static_cast<uint32_t>(steps_.size() - 1);
}

uint32_t Origins::add_fragment(std::string name, size_t line) {
  fragments_.push_back({std::move(name), line});
  return static_cast<uint32_t>(fragments_.size() - 1);
}

std::string Origins::text(uint32_t at) const {
  if (at == kNone) return "";
  std::vector<const Step *> path;
  for (uint32_t k = at; steps_.at(k).fragment != kNone; k = steps_[k].parent) path.push_back(&steps_[k]);
  std::string out = roots_.at(steps_.at(at).root);
  if (path.empty()) return out;
  std::reverse(path.begin(), path.end());
  auto invokes = [&](const Fragment &f, uint32_t times) {
    out += ", which invokes '" + f.name + "' (line " + std::to_string(f.line) + ")";
    if (times > 1) out += " " + std::to_string(times) + " times in turn";
  };
  const Fragment &first = fragments_.at(path.front()->fragment);
  out += ", invoking the fragment '" + first.name + "' (line " + std::to_string(first.line) + " of '" + file_ + "')";
  if (path.front()->times > 1) invokes(first, path.front()->times - 1);
  for (size_t k = 1; k < path.size(); ++k) invokes(fragments_.at(path[k]->fragment), path[k]->times);
  return out;
}

std::string Origins::operator[](size_t k) const {
  const uint32_t at = of_.at(k);
  return at == kNone ? std::string() : "the expansion of " + text(at);
}

void Origins::clear() {
  steps_.clear();
  fragments_.clear();
  roots_.clear();
  of_.clear();
}

namespace {

py::object read_graph(const std::string &text, const std::string *quantization, const std::string &graph_file,
                      const std::string &quant_file, Origins *made_of, size_t &operations);

}  // namespace

// Running out of memory while the text is read (the graph's Python objects
// are most of what a large text makes) is the reader's MemoryError, noted
// with what it was making; one a program's signal handler raises meanwhile
// is the program's, and passes as it is.
py::object parse_graph(const std::string &text, const std::string *quantization, const std::string &graph_file,
                       const std::string &quant_file, Origins *made_of) {
  size_t operations = 0;  // (made when it ended)
  signal_raised = false;
  auto making = [&] {
    return "while reading the NNEF text '" + graph_file + "'" +
           (operations ? " (" + std::to_string(operations) + " operations made)" : std::string());
  };
  try {
    return read_graph(text, quantization, graph_file, quant_file, made_of, operations);
  } catch (const std::bad_alloc &) {
    PyErr_NoMemory();
    try {
      throw_as_own();
    } catch (py::error_already_set &e) {
      add_error_note(e, making());
      throw;
    }
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_MemoryError) || signal_raised || optional_attr(e.value(), "__notes__")) throw;
    if (!is_own(e)) {
      e.restore();
      try {
        throw_as_own();
      } catch (py::error_already_set &own) {
        add_error_note(own, making());
        throw;
      }
    }
    add_error_note(e, making());
    throw;
  }
}

namespace {

py::object read_with(GraphReader &reader, const std::string &text, const std::string *quantization,
                     const std::string &quant_file, Origins *made_of, PyTypes &py_types, Types &types,
                     Protos &protos);

py::object read_graph(const std::string &text, const std::string *quantization, const std::string &graph_file,
                      const std::string &quant_file, Origins *made_of, size_t &operations) {
  PyTypes py_types;
  // NNEF's standard operations, read once per process (never freed: they
  // hold Python strings, which outlive no interpreter). The interpreter's
  // lock guards the pointer, not a static's initialisation guard: reading
  // runs the program's signal handlers, which can hand the lock to another
  // thread, and a thread waiting on such a guard while holding the lock
  // would wait for ever. Two threads may both read it; the first kept wins.
  struct Standard {
    Types types;
    Protos protos;
  };
  static const Standard *standard = nullptr;
  if (!standard) {
    auto read = std::make_unique<Standard>();
    const std::string standard_text(kStandardOperations), standard_file("stdlib");
    DeclarationReader(standard_text, standard_file, py_types, read->types).standard(read->protos);
    if (!standard) standard = read.release();
  }
  Types types(&standard->types);
  Protos protos = standard->protos;

  GraphReader reader(text, graph_file, py_types, types);
  try {
    return read_with(reader, text, quantization, quant_file, made_of, py_types, types, protos);
  } catch (...) {
    operations = reader.operations();
    throw;
  }
}

py::object read_with(GraphReader &reader, const std::string &text, const std::string *quantization,
                     const std::string &quant_file, Origins *made_of, PyTypes &py_types, Types &types,
                     Protos &protos) {
  Quantization quant;
  py::tuple parts = reader.read(protos, [&](const Protos &declared) {
    if (quantization) quant = QuantizationReader(*quantization, quant_file, py_types, types).read(declared);
  });

  // Every tensor, by name, with its data type and quantisation (a dict of
  // its arguments, the arrays of tensor parameters as NumPy arrays of the
  // parameter's data type).
  py::dict tensors;
  // (by name; a name made twice keeps the type it was first made with)
  std::vector<const std::pair<std::string, Prim> *> sorted;
  sorted.reserve(reader.dtypes.size());
  for (const auto &entry : reader.dtypes) sorted.push_back(&entry);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto *a, const auto *b) { return a->first < b->first; });
  sorted.erase(std::unique(sorted.begin(), sorted.end(), [](const auto *a, const auto *b) { return a->first == b->first; }),
               sorted.end());
  size_t made = 0;
  for (const auto *entry : sorted) {
    const auto &[name, prim] = *entry;
    // (a tensor for each operation's result: a signal's handler runs meanwhile)
    if (++made % 4096 == 0) Reader::let_signals_in();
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
  if (made_of) *made_of = std::move(reader.made_of);
  std::vector<const std::pair<std::string, Prim> *>().swap(sorted);
  reader.let_go();
  return py_types.graph(parts[0], tensors, parts[1], parts[2], parts[3]);
}

}  // namespace

}  // namespace kestrava::dulmark
