// The reader of NNEF texts: its tokens walked two at a time, NNEF's
// grammar checked as they are read, its refusals (text outside the grammar
// in one line naming the file, line and column; what NNEF's rules refuse as
// NNEF's parser refuses it), the one nesting counter of every recursive
// rule, literals, and the declarations of operations (the standard ones,
// and the head of a fragment or of the graph).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "handler_steps.hpp"
#include "kestrava/limits.hpp"
#include "kestrava/pyhelpers.hpp"
#include "lexer.hpp"
#include "nnef_values.hpp"
#include "python_objects.hpp"

namespace kestrava::dulmark::nnef_text {

namespace py = pybind11;

class Reader {
 public:
  // The tokens are read as the parser walks them, two at a time (the
  // current one and the next): none is kept behind it.
  Reader(std::string_view text, const std::string &file, PyTypes &py_types)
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

  static constexpr size_t kLinePace = size_t{1} << 20;
  // The line of `offset`, counted on from the last one asked for (the
  // declarations are asked for in the order of the text: the text is
  // walked once, not from its start for each).
  size_t line_at(size_t offset) {
    if (offset < line_offset_) line_offset_ = 0, line_ = 1;
    const size_t end = std::min(offset, text_.size());
    for (size_t i = line_offset_, since = i; i < end; ++i) {
      if (i - since >= kLinePace) {  // (a pending handler runs, however long the lines)
        since = line_offset_ = i;
        let_signals_in();
      }
      if (text_[i] == '\n' || text_[i] == '\r') {
        if (text_[i] == '\r' && i + 1 < end && text_[i + 1] == '\n') ++i;
        ++line_;
      }
    }
    line_offset_ = std::max(line_offset_, end);
    return line_;
  }

 protected:
  std::string_view text_;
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

// Declarations: the standard operations' text, and the head of a model's.
class DeclarationReader : public Reader {
 public:
  DeclarationReader(std::string_view text, const std::string &file, PyTypes &py_types, Types &types)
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
    if (protos.count(p.name)) fail(at, "operation " + quoted_name(p.name) + " already defined");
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
        fail(at, "invalid definition of operation " + quoted_name(p.name) + "; " + quoted_name(r.name) +
                     " is defined both as parameter and as result");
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
          fail(at, "duplicate result definition for operation " + quoted_name(p.name) + "; result " +
               quoted_name(q.name) +
                       " is already defined");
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
        fail(at, "duplicate parameter definition for fragment " + quoted_name(p.name) + "; parameter " +
             quoted_name(q.name) +
                     " is already defined");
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

}  // namespace kestrava::dulmark::nnef_text
