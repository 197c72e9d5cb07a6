// NNEF's grammar over a whole text, before the published parser reads it.
//
// The tokens are the parser's own (lexer.hpp). The grammar is NNEF's:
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
// The rvalue of the graph body is an invocation. In a fragment body under
// KHR_enable_operator_expressions it is an expression: unary and binary
// operators, 'if' 'else', subscripts, comprehensions and the built-in
// functions over the values above.
#include "grammar.hpp"

#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrava/pyhelpers.hpp"
#include "lexer.hpp"

namespace kestrava::dulmark {

namespace {

// The offset of the first byte that does not begin a well-formed UTF-8
// sequence, as Python's strict decoder finds it (no overlong forms, no
// surrogates, nothing past U+10FFFF), or npos.
size_t first_invalid_utf8(const std::string &text) {
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return i;
    }
    if (i + 1 >= n || s[i + 1] < low || s[i + 1] > high) return i;
    for (size_t k = 2; k < length; ++k)
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return i;
    i += length;
  }
  return std::string::npos;
}

class Checker {
 public:
  Checker(const std::string &text, const std::string &path) : text_(text), path_(path), lexer_(text, path) {
    const size_t bad = first_invalid_utf8(text_);
    if (bad != std::string::npos) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text_[bad]));
      raise_value_error("the NNEF file '" + path_ + "' is not UTF-8 text (byte " + byte + " at " + where(text_, bad) +
                        ")");
    }
    // The parser takes its text as a C string: a NUL would end it there.
    const size_t nul = text_.find('\0');
    if (nul != std::string::npos)
      raise_value_error("the NNEF file '" + path_ + "' holds a NUL character (at " + where(text_, nul) + ")");
    after_ = 0;
    cur_ = lex(after_);
  }

  void graph_document();
  void quantization_document();

 private:
  const std::string &text_;
  const std::string &path_;
  Lexer lexer_;
  Token cur_;
  size_t after_ = 0;  // where the token after cur_ begins to be read
  size_t depth_ = 0;
  size_t array_depth_ = 0;  // of the arrays of a quantisation argument
  static constexpr size_t kMaxArrayDimensions = 64;
  bool fragments_ = false, operators_ = false;
  bool graph_body_ = false;
  bool empty_list_ = false;  // an lvalue of the statement read is an empty list
  // The first statement of the graph body whose results hold an empty list,
  // and its operation: refused once the whole text has passed the check.
  size_t empty_results_ = std::string::npos;
  std::string empty_results_op_;

  // ---- errors -----------------------------------------------------------------

  [[noreturn]] void fail_at(size_t offset, const std::string &expected, const std::string &found) const {
    lexer_.fail_at(offset, expected, found);
  }
  std::string describe(const Token &t) const { return lexer_.describe(t); }
  [[noreturn]] void fail(const Token &t, const std::string &expected) const {
    fail_at(t.begin, expected, describe(t));
  }

  // The parser reads an integer literal into 32 bits (its digits into a
  // clamped long, then narrowed, then negated for a minus sign): one of more
  // than 2147483647 in magnitude becomes another number (4294967300 reads
  // as 4, 2147483648 as -2147483648) and the graph would be converted with
  // it. `negative` is the minus sign before it.
  void check_integer(const Token &t, bool negative) const {
    if (t.kind != Kind::Integer) return;
    check_digits(t.text, t.begin, negative, "the integer ");
  }
  // The digits at `offset` read into 32 bits the same way.
  void check_digits(std::string_view text, size_t offset, bool negative, const char *what) const {
    const size_t first = text.find_first_not_of('0');
    const std::string_view digits = first == std::string_view::npos ? std::string_view("0") : text.substr(first);
    // (-2147483648 reads as itself: its digits wrap to it, and its minus
    // sign leaves it so.)
    const std::string_view largest = negative ? "2147483648" : "2147483647";
    if (digits.size() < largest.size() || (digits.size() == largest.size() && digits <= largest)) return;
    const std::string shown = digits.size() > 40 ? std::string(digits.substr(0, 37)) + "..." : std::string(digits);
    raise_value_error("the NNEF file '" + path_ + "' holds " + what + (negative ? "-" : "") + shown + " at " +
                      where(text_, offset) +
                      ", beyond the 32 bits the NNEF parser reads integers into (at most 2147483647 in magnitude): "
                      "it would read another number");
  }

  // One level of nesting more, while the object lives.
  struct Level {
    Checker &c;
    Level(Checker &checker, const Token &at, const char *what = "an expression") : c(checker) { c.deepen(at, what); }
    ~Level() { --c.depth_; }
    Level(const Level &) = delete;
    Level &operator=(const Level &) = delete;
  };
  void deepen(const Token &at, const char *what = "an expression") {
    if (++depth_ > kMaxNesting)
      raise_value_error("the NNEF file '" + path_ + "' nests " + what + " more than " + std::to_string(kMaxNesting) +
                        " levels deep (at " + where(text_, at.begin) + "), beyond the nesting every importer reads");
  }

  // ---- tokens -----------------------------------------------------------------

  Token lex(size_t &pos) const { return lexer_.lex(pos); }

  void advance() {
    cur_ = lex(after_);
    // A signal that came meanwhile has its handler run now (a text of
    // millions of tokens takes a while): an exception it raises ends the
    // check as itself.
    if (++tokens_ % 65536 == 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  size_t tokens_ = 0;
  // The k-th token after the current one (1 = the next).
  Token peek(int k = 1) const {
    size_t pos = after_;
    Token t;
    for (int i = 0; i < k; ++i) t = lex(pos);
    return t;
  }

  bool is(std::string_view s) const { return is_symbol(cur_, s); }
  bool accept(std::string_view s) {
    if (!is(s)) return false;
    advance();
    return true;
  }
  void expect(std::string_view s, const std::string &expected) {
    if (!accept(s)) fail(cur_, expected);
  }
  void expect_keyword(std::string_view k, const std::string &expected) {
    if (!is_keyword(cur_, k)) fail(cur_, expected);
    advance();
  }
  std::string_view expect_name(const std::string &expected) {
    if (cur_.kind != Kind::Name) fail(cur_, expected);
    const std::string_view name = cur_.text;
    advance();
    return name;
  }

  // ---- declarations -------------------------------------------------------------

  void fragment();
  void type_name(bool generic);
  void type_spec();
  size_t body(bool graph);  // gives where it ends (after the close brace)
  void assignment(bool graph);
  void lvalue();

  // ---- values -------------------------------------------------------------------

  enum class Position { Positional, Named, Item };
  void invocation(bool statement);
  void value(Position position);
  void literal();
  enum class Item { Scalar, Array, Other };
  Item quantization_value(bool in_array);

  // ---- operator expressions (fragment bodies) ----------------------------------

  void expression(bool select = true);
  void operand();
  bool primary();
  void expression_invocation();
  void comprehension();
  void iterator();
  bool is_binary_operator() const {
    static constexpr std::string_view ops[] = {"+", "-", "*", "/", "^", "<", ">", "<=", ">=", "==", "!=", "&&", "||"};
    if (is_keyword(cur_, "in")) return true;
    if (cur_.kind != Kind::Symbol) return false;
    for (std::string_view op : ops)
      if (cur_.text == op) return true;
    return false;
  }

};

void Checker::graph_document() {
  if (!is_keyword(cur_, "version")) fail(cur_, "'version' (an NNEF text begins with 'version 1.0;')");
  advance();
  // The parser's version: digits, one '.', digits.
  bool version = cur_.kind == Kind::Real;
  size_t dots = 0;
  for (char c : cur_.text) {
    if (c == '.') ++dots;
    version = version && ((c >= '0' && c <= '9') || c == '.');
  }
  if (!version || dots != 1) fail(cur_, "a version number such as 1.0");
  // The parser reads the major and the minor number into 32 bits each, as
  // it reads integers: 4294967297.0 would read as 1.0.
  const size_t dot = cur_.text.find('.');
  check_digits(cur_.text.substr(0, dot), cur_.begin, false, "the major version number ");
  check_digits(cur_.text.substr(dot + 1), cur_.begin + dot + 1, false, "the minor version number ");
  advance();
  expect(";", "';' after the version number");
  while (is_keyword(cur_, "extension")) {
    advance();
    do {
      const std::string_view name = expect_name("the name of an extension");
      if (name == "KHR_enable_fragment_definitions") fragments_ = true;
      if (name == "KHR_enable_operator_expressions") operators_ = true;
    } while (accept(","));
    expect(";", "',' or ';' after the name of an extension");
  }
  while (is_keyword(cur_, "fragment")) {
    if (!fragments_) fail(cur_, "'graph' (fragments need the extension KHR_enable_fragment_definitions)");
    fragment();
  }
  if (!is_keyword(cur_, "graph"))
    fail(cur_, fragments_ ? "'fragment' or 'graph'" : "'graph'");
  advance();
  expect_name("the name of the graph");
  expect("(", "'(' before the graph's inputs");
  do expect_name("the name of a graph input");
  while (accept(","));
  expect(")", "',' or ')' after a graph input");
  expect("->", "'->' after the graph's inputs");
  expect("(", "'(' before the graph's outputs");
  do expect_name("the name of a graph output");
  while (accept(","));
  expect(")", "',' or ')' after a graph output");
  body(true);
  if (cur_.kind != Kind::End) fail(cur_, "the end of the text after the graph's closing '}'");
  if (empty_results_ != std::string::npos) {
    // No NNEF operation gives an empty list of results. Thrown as a C++
    // exception, not a Python error: it passes the loader's "failed to
    // open" wrapping, since the file was read.
    const std::string &op = empty_results_op_;
    throw Refusal("NNEF operation " + op + " at line " + std::to_string(line_and_column(text_, empty_results_).first) +
                  " of '" + path_ + "': its results are given as an empty list ([]), but " + op +
                  " gives one result or more, each of which needs a name there");
  }
}

void Checker::fragment() {
  advance();  // 'fragment'
  expect_name("the name of the fragment");
  if (accept("<")) {
    expect("?", "'?' (a generic fragment is declared with <?> or <?=type>)");
    if (accept("=")) type_name(false);
    expect(">", "'>' after the generic declaration");
  }
  expect("(", "'(' before the fragment's parameters");
  do {
    expect_name("the name of a parameter");
    expect(":", "':' and the type of the parameter");
    type_spec();
    if (accept("=")) literal();
  } while (accept(","));
  expect(")", "',' or ')' after a parameter");
  expect("->", "'->' after the fragment's parameters");
  expect("(", "'(' before the fragment's results");
  do {
    expect_name("the name of a result");
    expect(":", "':' and the type of the result");
    type_spec();
  } while (accept(","));
  expect(")", "',' or ')' after a result");
  if (accept(";")) return;
  body(false);
}

void Checker::type_name(bool generic) {
  if (is_type_name(cur_) || (generic && is("?"))) {
    advance();
    return;
  }
  fail(cur_, generic ? "a type name (integer, scalar, logical, string or ?)"
                     : "a type name (integer, scalar, logical or string)");
}

void Checker::type_spec() {
  Level level(*this, cur_, "a type");
  if (accept("(")) {
    type_spec();
    expect(",", "',' (a tuple type has two or more items)");
    do type_spec();
    while (accept(","));
    expect(")", "',' or ')' after an item of a tuple type");
  } else if (is_keyword(cur_, "tensor")) {
    advance();
    expect("<", "'<' after 'tensor'");
    if (!is(">")) type_name(true);
    expect(">", "'>' after the tensor's data type");
  } else if (is_type_name(cur_) || is("?")) {
    advance();
  } else {
    fail(cur_, "a type (integer, scalar, logical, string, ?, tensor<...> or a tuple of types)");
  }
  // Each [] of an array type is a level of the type, as deep for the
  // parser's types as a bracket is for its expressions.
  size_t arrays = 0;
  while (is("[")) {
    deepen(cur_, "a type");
    ++arrays;
    advance();
    expect("]", "']' (an array type is written type[])");
  }
  depth_ -= arrays;
}

size_t Checker::body(bool graph) {
  expect("{", graph ? "'{' before the graph's body" : "';' or '{' after the fragment's results");
  graph_body_ = graph;
  do assignment(graph);
  while (!is("}"));
  const size_t close = cur_.end;
  advance();
  return close;
}

void Checker::assignment(bool graph) {
  // A signal that came meanwhile has its handler run now, as between two
  // steps of Python code: an exception it raises ends the check as itself.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  const size_t statement = cur_.begin;
  empty_list_ = false;
  lvalue();
  while (accept(",")) lvalue();
  expect("=", "',' or '=' after the left side of an assignment");
  if (graph && empty_list_ && empty_results_ == std::string::npos) {
    empty_results_ = statement;
    empty_results_op_ = std::string(cur_.text);
  }
  if (!graph && operators_) {
    expression();
  } else {
    invocation(true);
  }
  expect(";", graph ? "';' after the invocation" : "';' after the assignment");
}

void Checker::lvalue() {
  Level level(*this, cur_);
  if (cur_.kind == Kind::Name) {
    advance();
  } else if (accept("[")) {
    if (is("]")) {
      empty_list_ = true;
    } else {
      do lvalue();
      while (accept(","));
    }
    expect("]", "',' or ']' after an item of an array on the left of '='");
  } else if (accept("(")) {
    lvalue();
    expect(",", "',' (a tuple has two or more items)");
    do lvalue();
    while (accept(","));
    expect(")", "',' or ')' after an item of a tuple on the left of '='");
  } else {
    fail(cur_, "the name of a tensor, '[' or '(' on the left of an assignment");
  }
}

// An operation invocation: the rvalue of a flat assignment, or a value.
void Checker::invocation(bool statement) {
  Level level(*this, cur_);
  const std::string note = graph_body_ && operators_ ? " (operator expressions are read only in fragment bodies)" : "";
  if (cur_.kind != Kind::Name) fail(cur_, "an operation invocation such as relu(x)" + note);
  const std::string op(cur_.text);
  advance();
  if (accept("<")) {
    type_name(false);
    expect(">", "'>' after the type of the invocation");
  }
  expect("(", "'(' after the operation name '" + op + "'" + (statement ? note : ""));
  do {
    if (cur_.kind == Kind::Name && is_symbol(peek(), "=")) {
      advance();
      advance();
      value(Position::Named);
    } else {
      value(Position::Positional);
    }
  } while (accept(","));
  expect(")", "',' or ')' after an argument of '" + op + "'");
}

void Checker::value(Position position) {
  Level level(*this, cur_);
  switch (cur_.kind) {
    case Kind::Name: {
      const Token next = peek();
      // A positional argument 'name <' is read by the parser as a comparison.
      if (is_symbol(next, "(") || (is_symbol(next, "<") && position != Position::Positional)) {
        invocation(false);
      } else {
        advance();
      }
      return;
    }
    case Kind::Integer:
    case Kind::Real:
    case Kind::String:
      check_integer(cur_, false);
      advance();
      return;
    case Kind::Keyword:
      if (is_keyword(cur_, "true") || is_keyword(cur_, "false")) {
        advance();
        return;
      }
      break;
    case Kind::Symbol:
      if (accept("-")) {
        if (!is_number(cur_))
          fail(cur_, graph_body_ && operators_
                         ? "a number after '-' (operator expressions are read only in fragment bodies)"
                         : "a number after '-'");
        check_integer(cur_, true);
        advance();
        return;
      }
      if (accept("[")) {
        if (!is("]")) {
          do value(Position::Item);
          while (accept(","));
        }
        expect("]", "',' or ']' after an item of an array");
        return;
      }
      if (accept("(")) {
        value(Position::Item);
        expect(",", "',' (a tuple has two or more items)");
        do value(Position::Item);
        while (accept(","));
        expect(")", "',' or ')' after an item of a tuple");
        return;
      }
      break;
    case Kind::End:
      break;
  }
  fail(cur_, "a value (a number, string, true, false, identifier, array, tuple or invocation)");
}

// A parameter's default: literals, arrays and tuples of them.
void Checker::literal() {
  Level level(*this, cur_);
  if (is_number(cur_) || cur_.kind == Kind::String || is_keyword(cur_, "true") || is_keyword(cur_, "false")) {
    check_integer(cur_, false);
    advance();
  } else if (accept("-")) {
    if (!is_number(cur_)) fail(cur_, "a number after '-'");
    check_integer(cur_, true);
    advance();
  } else if (accept("[")) {
    if (!is("]")) {
      do literal();
      while (accept(","));
    }
    expect("]", "',' or ']' after an item of an array");
  } else if (accept("(")) {
    literal();
    expect(",", "',' (a tuple has two or more items)");
    do literal();
    while (accept(","));
    expect(")", "',' or ')' after an item of a tuple");
  } else {
    fail(cur_, "a literal default value (a number, string, true, false, or an array or tuple of them)");
  }
}

// A quantisation argument. The parser makes a NumPy array of an array given
// for a tensor, and ends the process when the array is empty or NumPy cannot
// make it: an array holds numbers and logicals, or non-empty arrays of them.
Checker::Item Checker::quantization_value(bool in_array) {
  Level level(*this, cur_);
  const char *holds = "an array in a quantisation file holds numbers and logicals, or arrays of them";
  if (is_number(cur_) || is_keyword(cur_, "true") || is_keyword(cur_, "false")) {
    check_integer(cur_, false);
    advance();
    return Item::Scalar;
  }
  if (accept("-")) {
    if (!is_number(cur_)) fail(cur_, "a number after '-'");
    check_integer(cur_, true);
    advance();
    return Item::Scalar;
  }
  if (in_array && (cur_.kind == Kind::String || is("(")))
    fail(cur_, std::string("a number, a logical or an array (") + holds + ")");
  if (cur_.kind == Kind::String) {
    advance();
    return Item::Other;
  }
  if (is("[")) {
    // The parser makes a NumPy array of it, which has at most 64 dimensions
    // (it ends the process on more).
    if (++array_depth_ > kMaxArrayDimensions)
      raise_value_error("the NNEF file '" + path_ + "' nests an array more than " +
                        std::to_string(kMaxArrayDimensions) + " levels deep (at " + where(text_, cur_.begin) +
                        "); the NNEF parser reads it into an array of at most " +
                        std::to_string(kMaxArrayDimensions) + " dimensions");
    advance();
    struct Close {
      size_t &depth;
      ~Close() { --depth; }
    } close{array_depth_};
    if (is("]")) fail(cur_, "a number, a logical or an array (an array in a quantisation file is not empty)");
    const Item first = quantization_value(true);
    while (accept(",")) {
      const Token at = cur_;
      if (quantization_value(true) != first)
        fail(at, std::string(first == Item::Scalar ? "a number or a logical" : "an array") +
                     " like the first item of the array (" + holds + ")");
    }
    expect("]", "',' or ']' after an item of an array");
    return Item::Array;
  }
  if (accept("(")) {
    quantization_value(false);
    expect(",", "',' (a tuple has two or more items)");
    do quantization_value(false);
    while (accept(","));
    expect(")", "',' or ')' after an item of a tuple");
    return Item::Other;
  }
  fail(cur_, "a literal value (a number, string, true, false, array or tuple)");
}

// ---- operator expressions -----------------------------------------------------

void Checker::expression(bool select) {
  Level level(*this, cur_);
  operand();
  size_t chain = 0;  // each operator of a chain nests one level deeper
  while (is_binary_operator()) {
    deepen(cur_);
    ++chain;
    advance();
    operand();
  }
  if (select && is_keyword(cur_, "if")) {
    advance();
    expression();
    expect_keyword("else", "'else' after the condition of an 'if'");
    expression();
  }
  depth_ -= chain;
}

void Checker::operand() {
  const bool literal = primary();
  size_t chain = 0;
  while (!literal && is("[")) {
    deepen(cur_);
    ++chain;
    advance();
    // [index], [begin:end], [begin:], [:end] or [:]
    if (!is(":")) expression();
    if (accept(":") && !is("]")) expression();
    expect("]", "']' after a subscript");
  }
  depth_ -= chain;
}

// Gives whether the primary was a literal (which takes no subscript).
bool Checker::primary() {
  Level level(*this, cur_);
  switch (cur_.kind) {
    case Kind::Integer:
    case Kind::Real:
    case Kind::String:
      advance();
      return true;
    case Kind::Keyword:
      if (is_keyword(cur_, "true") || is_keyword(cur_, "false")) {
        advance();
        return true;
      }
      if (is_keyword(cur_, "length_of") || is_keyword(cur_, "range_of") || is_type_name(cur_)) {
        const std::string name(cur_.text);
        advance();
        expect("(", "'(' after '" + name + "'");
        expression();
        expect(")", "')' after the argument of '" + name + "'");
        return false;
      }
      break;
    case Kind::Name: {
      const Token next = peek();
      const bool typed = is_symbol(next, "<") && (is_type_name(peek(2)) || is_symbol(peek(2), "?")) &&
                         is_symbol(peek(3), ">") && is_symbol(peek(4), "(");
      if (is_symbol(next, "(") || typed) {
        expression_invocation();
      } else {
        advance();
      }
      return false;
    }
    case Kind::Symbol:
      if (accept("[")) {
        if (accept("]")) return false;
        if (is_keyword(cur_, "for")) {
          comprehension();
        } else {
          do expression();
          while (accept(","));
        }
        expect("]", "',' or ']' after an item of an array");
        return false;
      }
      if (accept("(")) {
        do expression();
        while (accept(","));
        expect(")", "',' or ')' after an item of a tuple");
        return false;
      }
      if (accept("-") || accept("!")) {
        expression();
        return false;
      }
      break;
    case Kind::End:
      break;
  }
  fail(cur_, "an expression");
}

void Checker::expression_invocation() {
  const std::string op(cur_.text);
  advance();
  if (accept("<")) {
    type_name(true);
    expect(">", "'>' after the type of the invocation");
  }
  expect("(", "'(' after the operation name '" + op + "'");
  do {
    if (cur_.kind == Kind::Name && is_symbol(peek(), "=")) {
      advance();
      advance();
    }
    expression();
  } while (accept(","));
  expect(")", "',' or ')' after an argument of '" + op + "'");
}

void Checker::comprehension() {
  advance();  // 'for'
  do {
    iterator();
    expect_keyword("in", "'in' after the iterator of a 'for'");
    expression(false);
  } while (accept(","));
  if (is_keyword(cur_, "if")) {
    advance();
    expression();
  }
  expect_keyword("yield", "'yield' in a 'for' expression");
  expression();
}

void Checker::iterator() {
  Level level(*this, cur_);
  if (cur_.kind == Kind::Name) {
    advance();
    return;
  }
  expect("(", "the name of an iterator or '('");
  do iterator();
  while (accept(","));
  expect(")", "',' or ')' after an iterator");
}

void Checker::quantization_document() {
  while (cur_.kind != Kind::End) {
    if (cur_.kind != Kind::String) fail(cur_, "the quoted name of a tensor");
    advance();
    expect(":", "':' after the name of the tensor");
    const std::string op(expect_name("the name of a quantisation operation"));
    expect("(", "'(' after the operation name '" + op + "'");
    do {
      expect_name("the name of an argument (the arguments of a quantisation are named)");
      expect("=", "'=' after the name of an argument");
      quantization_value(false);
    } while (accept(","));
    expect(")", "',' or ')' after an argument of '" + op + "'");
    expect(";", "';' after the quantisation");
  }
}

}  // namespace

void check_graph_grammar(const std::string &text, const std::string &path) {
  Checker(text, path).graph_document();
}

void check_quantization_grammar(const std::string &text, const std::string &path) {
  Checker(text, path).quantization_document();
}

}  // namespace kestrava::dulmark
