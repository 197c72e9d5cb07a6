// Fragments a graph defines, expanded into the operations of their bodies.
//
// The parser type-checks every fragment body but evaluates none: an
// invocation of a fragment the graph defines comes back from it as one
// operation under the fragment's name. Here each such invocation is
// evaluated as NNEF defines it: its arguments (defaults filled in by the
// parser) bound to the fragment's parameters, the body's assignments
// evaluated in order (the arithmetic, comparisons, conditions, subscripts,
// comprehensions and built-in functions of attribute values; an operator on
// a tensor becomes the operation NNEF names for it: + add, - sub or neg,
// * mul, / div, ^ pow, < lt, > gt, <= le, >= ge, == eq, != ne, && and,
// || or, ! not), a fragment the body invokes expanded in turn, every other
// invocation written as a statement of its own, and a result that the body
// assigns from another tensor written as a copy. The results keep the names
// the graph gives them; the tensors the body makes are named after their
// operation, as the parser names them. The graph's text is written again
// with those statements in place of each invocation, and the parser reads
// it (checking the types of what the expansion made): what it gives is what
// the parser would give for the graph with the fragments lowered.
//
// Bounded as the rest of the importer bounds what a model asks for: the
// evaluation nests at most kMaxNesting levels (a fragment it invokes counting
// kFragmentLevels of them), makes or walks (copies, compares, searches) at most kMaxItems
// values of arrays and strings, which it shares rather than copies where it
// can, and the text it writes is at most the larger of 1 MiB and four times
// the model's.
#include "fragments.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "handler_steps.hpp"
#include "lexer.hpp"
#include "parser.hpp"

namespace kestrava::dulmark {

namespace {

using steps::has_item;
using steps::item;
using steps::text_of;

using kestrava::kMaxItems;
// The levels of nesting a fragment the body invokes counts for (its
// invocation, its expansion and its body's steps): a few hundred levels of
// recursion fit a thread's stack with room to spare, also under the
// sanitizers.
constexpr size_t kFragmentLevels = 5;
constexpr size_t kMinTextBudget = size_t{1} << 20;

// ---------------------------------------------------------------------------
// Values, as NNEF's evaluation has them: integers of 32 bits, scalars of 32,
// logicals, strings, tensors (by name; "" for a result still to be named),
// arrays and tuples.

struct Value {
  enum class K { None, Integer, Scalar, Logical, String, Tensor, Array, Tuple } k = K::None;
  int64_t i = 0;
  float f = 0;
  bool b = false;
  bool tensor = false;  // of a tensor type (a tensor's name, or a literal standing for a tensor)
  // A string's or a tensor's name, and a sequence's items: shared, never
  // changed once made, so that reading a value copies neither.
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const std::vector<Value>> seq;

  const std::string &s() const {
    static const std::string none;
    return text ? *text : none;
  }
  const std::vector<Value> &items() const {
    static const std::vector<Value> none;
    return seq ? *seq : none;
  }

  static Value integer(int64_t v) {
    Value x;
    x.k = K::Integer;
    x.i = v;
    return x;
  }
  static Value scalar(float v) {
    Value x;
    x.k = K::Scalar;
    x.f = v;
    return x;
  }
  static Value logical(bool v) {
    Value x;
    x.k = K::Logical;
    x.b = v;
    return x;
  }
  static Value string(std::string v) {
    Value x;
    x.k = K::String;
    x.text = std::make_shared<const std::string>(std::move(v));
    return x;
  }
  static Value named(std::string name) {
    Value x = string(std::move(name));
    x.k = K::Tensor;
    x.tensor = true;
    return x;
  }
  static Value sequence(K kind, std::vector<Value> items) {
    Value x;
    x.k = kind;
    x.seq = std::make_shared<const std::vector<Value>>(std::move(items));
    return x;
  }
  bool is_sequence() const { return k == K::Array || k == K::Tuple; }
  bool tensorish() const {
    if (tensor || k == K::Tensor) return true;
    for (const Value &v : items())
      if (v.tensorish()) return true;
    return false;
  }
  bool has_none() const {
    if (k == K::None) return true;
    for (const Value &v : items())
      if (v.has_none()) return true;
    return false;
  }
};

const char *kind_name(const Value &v) {
  switch (v.k) {
    case Value::K::None: return "no value";
    case Value::K::Integer: return "an integer";
    case Value::K::Scalar: return "a scalar";
    case Value::K::Logical: return "a logical";
    case Value::K::String: return "a string";
    case Value::K::Tensor: return "a tensor";
    case Value::K::Array: return "an array";
    case Value::K::Tuple: return "a tuple";
  }
  return "";
}

// ---------------------------------------------------------------------------
// Fragment definitions, read from the checked text.

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;
struct Expr {
  enum class K { Literal, Identifier, Array, Tuple, Unary, Binary, Select, Subscript, Comprehension, Builtin,
                 Invocation };
  K k = K::Literal;
  size_t at = 0;  // offset in the text
  Value value;    // a literal's
  std::string name;  // an identifier, an invocation's fragment, an operator, a built-in function
  std::string type;  // an invocation's <type>: "" none, "?" the generic type
  // Array, Tuple, Invocation: the items and arguments; Unary: the operand;
  // Binary: left, right; Select: condition, true, false; Subscript: the
  // sequence, begin, end (nullptr where absent); Builtin: the argument;
  // Comprehension: the iterables, the condition (or nullptr), the item.
  std::vector<ExprPtr> items;
  std::vector<std::string> names;  // an invocation's argument names ("" when positional)
  std::vector<ExprPtr> iterators;  // a comprehension's
  bool range = false;              // a subscript with ':'
};

struct Type {
  enum class K { Primitive, Tensor, Array, Tuple } k = K::Primitive;
  std::vector<Type> items;  // an array's item type, a tuple's items
  bool tensor() const {
    if (k == K::Tensor) return true;
    for (const Type &t : items)
      if (t.tensor()) return true;
    return false;
  }
};

struct Param {
  std::string name;
  Type type;
  bool has_default = false;
  Value fallback;
};

struct Fragment {
  std::string name;
  size_t at = 0;
  std::vector<Param> params, results;
  std::vector<std::pair<ExprPtr, ExprPtr>> body;  // lvalues, rvalue
};

// Reads a definition from a text the grammar check has passed, as the
// parser reads it (its operator precedence and the forms of its values).
class Reader {
 public:
  Reader(const std::string &text, const std::string &path) : lexer_(text, path) {}

  Fragment fragment(size_t begin) {
    after_ = begin;
    advance();
    Fragment f;
    f.at = cur_.begin;
    advance();  // 'fragment'
    f.name = std::string(cur_.text);
    advance();
    if (accept("<")) {
      while (!accept(">")) advance();  // <?> or <?=type>
    }
    expect("(");
    do f.params.push_back(param(true));
    while (accept(","));
    expect(")");
    expect("->");
    expect("(");
    do f.results.push_back(param(false));
    while (accept(","));
    expect(")");
    expect("{");
    while (!accept("}")) {
      ExprPtr lhs = lvalues();
      expect("=");
      ExprPtr rhs = expression(true);
      expect(";");
      f.body.emplace_back(lhs, rhs);
    }
    return f;
  }

 private:
  Lexer lexer_;
  Token cur_;
  size_t after_ = 0;

  void advance() { cur_ = lexer_.lex(after_); }
  bool accept(std::string_view s) {
    if (!is_symbol(cur_, s)) return false;
    advance();
    return true;
  }
  void expect(std::string_view s) {
    if (!accept(s)) lexer_.fail_at(cur_.begin, "'" + std::string(s) + "'", lexer_.describe(cur_));
  }
  std::shared_ptr<Expr> node(Expr::K k) {
    auto e = std::make_shared<Expr>();
    e->k = k;
    e->at = cur_.begin;
    return e;
  }

  Param param(bool with_default) {
    Param p;
    p.name = std::string(cur_.text);
    advance();
    expect(":");
    p.type = type_spec();
    if (with_default && accept("=")) {
      p.has_default = true;
      p.fallback = literal();
    }
    return p;
  }

  Type type_spec() {
    Type t;
    if (accept("(")) {
      t.k = Type::K::Tuple;
      do t.items.push_back(type_spec());
      while (accept(","));
      expect(")");
    } else if (is_keyword(cur_, "tensor")) {
      t.k = Type::K::Tensor;
      advance();
      expect("<");
      if (!is_symbol(cur_, ">")) advance();
      expect(">");
    } else {
      advance();  // a primitive type or '?'
    }
    while (accept("[")) {
      expect("]");
      Type array;
      array.k = Type::K::Array;
      array.items.push_back(t);
      t = array;
    }
    return t;
  }

  Value number(bool negative) {
    const std::string digits(cur_.text);
    const size_t at = cur_.begin;
    advance();
    if (cur_.kind == Kind::Real || digits.find_first_of(".eE") != std::string::npos) {
      const float v = std::strtof(digits.c_str(), nullptr);
      return Value::scalar(negative ? -v : v);
    }
    // (Leading zeros read as NNEF reads them; the grammar check has bounded
    // the magnitude: at most 2^31 - 1, or 2^31 after a minus sign.)
    const unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
    const unsigned long long most = static_cast<unsigned long long>(std::numeric_limits<int32_t>::max()) + negative;
    if (v > most)
      raise_value_error("the NNEF file '" + lexer_.path() + "' holds the integer " + (negative ? "-" : "") + digits +
                        " at " + where(lexer_.text(), at) +
                        ", beyond the 32 bits the NNEF parser reads integers into (at most 2147483647 in magnitude)");
    return Value::integer(negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
  }

  // A literal token's value (number, string, logical).
  Value token_value() {
    if (is_number(cur_)) return number(false);
    if (cur_.kind == Kind::String) {
      Value v = Value::string(std::string(cur_.text.substr(1, cur_.text.size() - 2)));
      advance();
      return v;
    }
    const bool b = is_keyword(cur_, "true");
    advance();
    return Value::logical(b);
  }

  Value literal() {
    if (accept("-")) return number(true);
    if (is_symbol(cur_, "[") || is_symbol(cur_, "(")) {
      const bool array = is_symbol(cur_, "[");
      advance();
      std::vector<Value> items;
      if (!is_symbol(cur_, array ? "]" : ")")) {
        do items.push_back(literal());
        while (accept(","));
      }
      expect(array ? "]" : ")");
      return Value::sequence(array ? Value::K::Array : Value::K::Tuple, std::move(items));
    }
    return token_value();
  }

  // lvalue (',' lvalue)*: several make a tuple.
  ExprPtr lvalues() {
    auto first = lvalue();
    if (!is_symbol(cur_, ",")) return first;
    auto t = node(Expr::K::Tuple);
    t->at = first->at;
    t->items.push_back(first);
    while (accept(",")) t->items.push_back(lvalue());
    return t;
  }
  ExprPtr lvalue() {
    if (cur_.kind == Kind::Name) {
      auto e = node(Expr::K::Identifier);
      e->name = std::string(cur_.text);
      advance();
      return e;
    }
    const bool array = is_symbol(cur_, "[");
    auto e = node(array ? Expr::K::Array : Expr::K::Tuple);
    advance();
    if (!is_symbol(cur_, array ? "]" : ")")) {
      do e->items.push_back(lvalue());
      while (accept(","));
    }
    expect(array ? "]" : ")");
    return e;
  }

  // primary, subscripts, binary operators by precedence, then 'if' 'else'.
  ExprPtr expression(bool select) {
    ExprPtr e = primary();
    if (e->k != Expr::K::Literal) e = subscripts(e);
    e = binary(e, 0);
    if (select && is_keyword(cur_, "if")) {
      auto s = node(Expr::K::Select);
      s->at = e->at;
      advance();
      ExprPtr condition = expression(true);
      advance();  // 'else'
      s->items = {condition, e, expression(true)};
      return s;
    }
    return e;
  }

  ExprPtr binary(ExprPtr lhs, int precedence) {
    for (;;) {
      const int own = binary_precedence(cur_);
      if (own < precedence) return lhs;
      auto e = node(Expr::K::Binary);
      e->at = lhs->at;
      e->name = std::string(cur_.text);
      advance();
      ExprPtr rhs = subscripts(primary());
      if (own < binary_precedence(cur_)) rhs = binary(rhs, own + 1);
      e->items = {lhs, rhs};
      lhs = e;
    }
  }

  ExprPtr subscripts(ExprPtr e) {
    while (is_symbol(cur_, "[")) {
      auto s = node(Expr::K::Subscript);
      s->at = e->at;
      advance();
      ExprPtr begin = is_symbol(cur_, ":") ? nullptr : expression(true);
      ExprPtr end = begin;
      if (accept(":")) {
        s->range = true;
        end = is_symbol(cur_, "]") ? nullptr : expression(true);
      }
      expect("]");
      s->items = {e, begin, end};
      e = s;
    }
    return e;
  }

  ExprPtr primary() {
    if (is_number(cur_) || cur_.kind == Kind::String || is_keyword(cur_, "true") || is_keyword(cur_, "false")) {
      auto e = node(Expr::K::Literal);
      e->value = token_value();
      return e;
    }
    if (is_symbol(cur_, "-") || is_symbol(cur_, "!")) {
      auto e = node(Expr::K::Unary);
      e->name = std::string(cur_.text);
      advance();
      e->items = {expression(true)};
      return e;
    }
    if (is_keyword(cur_, "length_of") || is_keyword(cur_, "range_of") || is_keyword(cur_, "shape_of") ||
        is_type_name(cur_)) {
      auto e = node(Expr::K::Builtin);
      e->name = std::string(cur_.text);
      advance();
      expect("(");
      e->items = {expression(true)};
      expect(")");
      return e;
    }
    if (accept("[")) {
      const size_t at = cur_.begin;
      if (is_keyword(cur_, "for")) return comprehension(at);
      auto e = node(Expr::K::Array);
      if (!is_symbol(cur_, "]")) {
        do e->items.push_back(expression(true));
        while (accept(","));
      }
      expect("]");
      return e;
    }
    if (accept("(")) {
      ExprPtr first = expression(true);
      if (!is_symbol(cur_, ",")) {
        expect(")");
        return first;  // in brackets
      }
      auto t = node(Expr::K::Tuple);
      t->at = first->at;
      t->items.push_back(first);
      while (accept(",")) t->items.push_back(expression(true));
      expect(")");
      return t;
    }
    // A name: an invocation (followed by '(' or by '<' type '>' '('), or an
    // identifier.
    const std::string name(cur_.text);
    const size_t at = cur_.begin;
    advance();
    bool typed = false;
    if (is_symbol(cur_, "<")) {
      size_t look = after_;
      const Token type = lexer_.lex(look);
      typed = (is_type_name(type) || is_symbol(type, "?")) && is_symbol(lexer_.lex(look), ">") &&
              is_symbol(lexer_.lex(look), "(");
    }
    if (!is_symbol(cur_, "(") && !typed) {
      auto e = node(Expr::K::Identifier);
      e->at = at;
      e->name = name;
      return e;
    }
    auto e = node(Expr::K::Invocation);
    e->at = at;
    e->name = name;
    if (accept("<")) {
      e->type = std::string(cur_.text);
      advance();
      expect(">");
    }
    expect("(");
    do {
      std::string key;
      if (cur_.kind == Kind::Name) {
        size_t look = after_;
        if (is_symbol(lexer_.lex(look), "=")) {
          key = std::string(cur_.text);
          advance();
          advance();
        }
      }
      e->names.push_back(key);
      e->items.push_back(expression(true));
    } while (accept(","));
    expect(")");
    return e;
  }

  ExprPtr comprehension(size_t at) {
    auto e = node(Expr::K::Comprehension);
    e->at = at;
    advance();  // 'for'
    do {
      e->iterators.push_back(iterator());
      advance();  // 'in'
      e->items.push_back(expression(false));
    } while (accept(","));
    ExprPtr condition;
    if (is_keyword(cur_, "if")) {
      advance();
      condition = expression(true);
    }
    advance();  // 'yield'
    e->items.push_back(condition);
    e->items.push_back(expression(true));
    expect("]");
    return e;
  }

  ExprPtr iterator() {
    if (cur_.kind == Kind::Name) {
      auto e = node(Expr::K::Identifier);
      e->name = std::string(cur_.text);
      advance();
      return e;
    }
    auto e = node(Expr::K::Tuple);
    expect("(");
    do e->items.push_back(iterator());
    while (accept(","));
    expect(")");
    return e;
  }
};

// ---------------------------------------------------------------------------
// The text of values and statements the parser reads.

// A real as the parser reads it back to the same 32-bit value: an infinite
// one as a literal beyond its range, as the model wrote it.
std::string real_text(float f) {
  if (std::isinf(f)) return f > 0 ? "1e39" : "-1e39";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(f));
  std::string t(buffer);
  if (t.find_first_of(".en") == std::string::npos) t += ".0";
  return t;
}

using Names = std::vector<std::string>;
using Scope = std::unordered_map<std::string, Value>;

class Expander {
 public:
  Expander(const std::string &text, const CheckedGraphText &checked, const py::object &graph, const std::string &path,
           const std::vector<std::string> &generated)
      : text_(text), checked_(checked), graph_(graph), path_(path), reader_(text, path),
        generated_(generated.begin(), generated.end()) {
    for (const auto &[begin, end] : checked.definitions) {
      size_t pos = begin;
      Lexer lexer(text, path);
      lexer.lex(pos);  // 'fragment'
      defined_.emplace(std::string(lexer.lex(pos).text), begin);
    }
    for (auto entry : py::dict(graph.attr("tensors"))) {
      const std::string name = text_of(entry.first);
      if (!generated_.count(name)) reserved_.insert(name);
      dtypes_[name] = text_of(entry.second.attr("dtype"));
    }
    budget_ = std::max(kMinTextBudget, 4 * text.size());
  }

  Expansion run() {
    py::list operations(graph_.attr("operations"));
    bool invoked = false;
    for (py::handle op : operations) invoked = invoked || defined_.count(text_of(op.attr("name")));
    if (!invoked) return {};
    identifier_ = py::module_::import("nnef").attr("Identifier");
    Expansion out;
    out.text = text_.substr(0, checked_.graph_begin);
    for (char c : out.text)
      if (c == '\n') out.made_of.emplace_back();
    std::string head = "graph " + text_of(graph_.attr("name")) + "(";
    head += joined(graph_.attr("inputs")) + ") -> (" + joined(graph_.attr("outputs")) + ")\n{\n";
    out.text += head;
    out.made_of.resize(out.made_of.size() + 2);
    for (py::handle handle : operations) {
      py::object op = py::reinterpret_borrow<py::object>(handle);
      const std::string name = text_of(op.attr("name"));
      const std::vector<std::string> results = steps::result_names(op);
      operation_ = "operation " + name + " (" + (results.empty() ? std::string("no result") : results.front()) + ")";
      rename_results(op, name);
      if (!defined_.count(name)) {
        // (Its line in the text the parser reads again is not the model's.)
        append(statement_of(op), "the graph's " + operation_ + " after the fragments' expansion");
        continue;
      }
      expand(op, name);
    }
    for (size_t k = 0; k < lines_.size(); ++k) {
      out.text += "    " + lines_[k] + "\n";
      out.made_of.push_back(made_of_[k]);
      out.operations_made_of.push_back(made_of_[k].rfind("the expansion of ", 0) == 0 ? made_of_[k] : "");
    }
    out.text += "}\n";
    return out;
  }

 private:
  const std::string &text_;
  const CheckedGraphText &checked_;
  py::object graph_;
  const std::string &path_;
  Reader reader_;
  py::object identifier_;
  std::unordered_map<std::string, size_t> defined_;  // fragment -> offset of its definition
  std::map<std::string, Fragment> read_;
  std::unordered_set<std::string> reserved_;      // tensor names taken
  std::unordered_map<std::string, std::string> dtypes_;  // tensor -> scalar, integer or logical, where known
  std::unordered_map<std::string, size_t> counts_;  // names made per operation
  std::unordered_set<std::string> written_;          // the tensors the expansion's statements give
  // The parser's names for the graph's unnamed results, and what each is
  // named again, in the order of the lowered evaluation.
  std::unordered_set<std::string> generated_;
  std::unordered_map<std::string, std::string> renamed_;
  // The names the parser gave the array results of nested fragments, and
  // the arrays their bodies made.
  std::unordered_set<std::string> standing_names_;
  std::unordered_map<std::string, Value> substituted_;
  size_t arrays_given_ = 0;  // the depth of the fragment whose array results its body gives, or 0
  Names lines_, made_of_;
  size_t text_bytes_ = 0, budget_ = 0, items_ = 0, depth_ = 0;
  size_t steps_ = 0;  // fragments entered by a body's last assignment
  std::string operation_;  // the graph's operation being expanded
  // The fragments being expanded, innermost last: (name, offset of its definition).
  std::vector<std::pair<std::string, size_t>> stack_;

  // A tensor of the parsed graph by the name the expansion gives it.
  std::string name_of(const std::string &name) const {
    auto it = renamed_.find(name);
    return it == renamed_.end() ? name : it->second;
  }

  // The results of a graph's operation the text leaves unnamed, named again
  // now: the operation's next names, as the lowered evaluation reaches it.
  void rename_results(const py::object &op, const std::string &op_name) {
    if (generated_.empty()) return;
    if (defined_.count(op_name)) {
      const Fragment &f = fragment(op_name);
      for (const Param &r : f.results) {
        const std::string standing = stands_for_array(op, f, r);
        if (!standing.empty()) standing_names_.insert(standing);
      }
    }
    auto rename = [&](const py::handle &v, size_t index) {
      const std::string old = text_of(v);
      if (!generated_.count(old) || standing_names_.count(old)) return;
      const std::string name = fresh(op_name) + (index ? "_" + std::to_string(index) : std::string());
      renamed_[old] = name;
      auto dtype = dtypes_.find(old);
      if (dtype != dtypes_.end()) dtypes_[name] = dtype->second;
    };
    py::object outputs = op.attr("outputs");
    for (py::handle key : outputs) {
      py::object v = outputs[key];
      if (PyList_Check(v.ptr())) {
        size_t i = 0;
        for (py::handle e : v) rename(e, ++i);
      } else if (!PyTuple_Check(v.ptr())) {
        rename(v, 0);
      }
    }
  }

  std::string joined(const py::object &names) {
    std::string out;
    for (py::handle n : names) out += (out.empty() ? "" : ", ") + text_of(n);
    return out;
  }

  size_t line_of(size_t offset) const { return line_and_column(text_, offset).first; }

  // What is being expanded, for messages and for the parser's.
  // A fragment that invokes itself over and over is named once, with the
  // count.
  std::string context() const {
    std::string out = operation_ + ", invoking the fragment '" + stack_.front().first + "' (line " +
                      std::to_string(line_of(stack_.front().second)) + " of '" + path_ + "')";
    for (size_t k = 1; k < stack_.size();) {
      size_t same = 1;
      while (k + same < stack_.size() && stack_[k + same] == stack_[k]) ++same;
      out += ", which invokes '" + stack_[k].first + "' (line " + std::to_string(line_of(stack_[k].second)) + ")";
      if (same > 1) out += " " + std::to_string(same) + " times in turn";
      k += same;
    }
    return out;
  }

  [[noreturn]] void refuse(const std::string &why, size_t at) const {
    raise_value_error(steps::readable("NNEF " + context() + ": it cannot be expanded: " + why) + " (at " +
                      where(text_, at) + ")");
  }

  void append(const std::string &line, const std::string &made_of) {
    text_bytes_ += line.size() + 5;
    if (text_bytes_ > budget_)
      raise_value_error("NNEF " + (stack_.empty() ? std::string("graph") : context()) +
                        ": its fragments expand to more than " + std::to_string(budget_) +
                        " bytes of text (the larger of 1 MiB and four times the model's text), far more than the "
                        "model holds");
    lines_.push_back(line);
    made_of_.push_back(made_of);
  }

  void count_items(size_t n, size_t at) {
    items_ += n;
    if (items_ > kMaxItems)
      refuse("its expressions make or walk more than " + std::to_string(kMaxItems) +
                 " values of arrays and strings", at);
  }

  // One level of nesting more while the object lives: `weight` levels for
  // the expansion of a fragment the body invokes, whose steps hold a stack
  // several times an expression's.
  struct Level {
    Expander &e;
    size_t weight;
    Level(Expander &expander, size_t at, size_t levels = 1) : e(expander), weight(levels) {
      // A signal that came meanwhile has its handler run now, as between two
      // steps of Python code: an exception it raises ends the expansion as
      // itself. (Every step of the evaluation passes here.)
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      e.depth_ += weight;
      if (e.depth_ > kMaxNesting)
        e.refuse("its evaluation nests more than " + std::to_string(kMaxNesting) + " levels deep (each fragment " +
                     "it invokes counting " + std::to_string(kFragmentLevels) + ")",
                 at);
    }
    ~Level() { e.depth_ -= weight; }
    Level(const Level &) = delete;
    Level &operator=(const Level &) = delete;
  };

  const Fragment &fragment(const std::string &name) {
    auto it = read_.find(name);
    if (it != read_.end()) return it->second;
    return read_.emplace(name, reader_.fragment(defined_.at(name))).first->second;
  }

  // ---- values of the parsed graph ---------------------------------------------

  Value from_python(const py::handle &v) {
    if (py::isinstance(v, identifier_)) {
      auto array = substituted_.find(text_of(v));
      return array != substituted_.end() ? array->second : Value::named(name_of(text_of(v)));
    }
    if (PyBool_Check(v.ptr())) return Value::logical(v.cast<bool>());
    if (PyLong_Check(v.ptr())) return Value::integer(steps::to_int(v));
    if (PyFloat_Check(v.ptr())) return Value::scalar(static_cast<float>(v.cast<double>()));
    if (PyUnicode_Check(v.ptr())) return Value::string(text_of(v));
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
      std::vector<Value> items;
      for (py::handle e : v) items.push_back(from_python(e));
      return Value::sequence(PyList_Check(v.ptr()) ? Value::K::Array : Value::K::Tuple, std::move(items));
    }
    return Value();
  }

  // Marks the literals a value holds where its type holds a tensor.
  void typed(Value &v, const Type &t, size_t at) {
    if (t.k == Type::K::Tensor) {
      v.tensor = true;
      return;
    }
    if (!t.tensor() || v.items().empty()) return;
    std::vector<Value> items(v.items());
    count_items(items.size(), at);
    for (size_t k = 0; k < items.size(); ++k) {
      if (t.k == Type::K::Array && !t.items.empty()) typed(items[k], t.items[0], at);
      if (t.k == Type::K::Tuple && k < t.items.size()) typed(items[k], t.items[k], at);
    }
    v.seq = std::make_shared<const std::vector<Value>>(std::move(items));
  }

  // Whether two values are equal (false is no 0, 0 no 0.0), their items
  // counted among the values walked.
  bool same(const Value &a, const Value &b, size_t at) {
    if (a.k != b.k) return false;
    switch (a.k) {
      case Value::K::None: return true;
      case Value::K::Integer: return a.i == b.i;
      case Value::K::Scalar: return a.f == b.f;
      case Value::K::Logical: return a.b == b.b;
      case Value::K::String:
      case Value::K::Tensor: return a.s() == b.s();
      case Value::K::Array:
      case Value::K::Tuple:
        if (a.seq == b.seq) return true;
        if (a.items().size() != b.items().size()) return false;
        count_items(a.items().size(), at);
        for (size_t k = 0; k < a.items().size(); ++k)
          if (!same(a.items()[k], b.items()[k], at)) return false;
        return true;
    }
    return false;
  }

  // ---- text -------------------------------------------------------------------

  std::string text(const Value &v, size_t at) const {
    switch (v.k) {
      case Value::K::None: refuse("an argument has no value", at);
      case Value::K::Integer: return std::to_string(v.i);
      case Value::K::Scalar:
        if (std::isnan(v.f)) refuse("an argument is not a number (NaN)", at);
        return real_text(v.f);
      case Value::K::Logical: return v.b ? "true" : "false";
      case Value::K::String: {
        const char quote = v.s().find('\'') == std::string::npos ? '\'' : '"';
        if (v.s().find(quote) != std::string::npos) refuse("a string holds both kinds of quotes", at);
        return quote + v.s() + quote;
      }
      case Value::K::Tensor:
        if (v.s().empty()) refuse("a tensor is read before it is given a value", at);
        return v.s();
      case Value::K::Array:
      case Value::K::Tuple: {
        std::string out(1, v.k == Value::K::Array ? '[' : '(');
        for (size_t k = 0; k < v.items().size(); ++k) out += (k ? ", " : "") + text(v.items()[k], at);
        return out + (v.k == Value::K::Array ? ']' : ')');
      }
    }
    return "";
  }

  std::string python_text(const py::handle &v) const {
    if (PyFloat_Check(v.ptr())) return real_text(static_cast<float>(v.cast<double>()));
    if (PyUnicode_Check(v.ptr()) && !py::isinstance(v, identifier_)) return text(Value::string(text_of(v)), 0);
    if (PyBool_Check(v.ptr())) return v.cast<bool>() ? "true" : "false";
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
      const bool list = PyList_Check(v.ptr());
      std::string out(1, list ? '[' : '(');
      size_t k = 0;
      for (py::handle e : v) out += (k++ ? ", " : "") + python_text(e);
      return out + (list ? ']' : ')');
    }
    if (!py::isinstance(v, identifier_)) return text_of(v);
    auto array = substituted_.find(text_of(v));
    return array != substituted_.end() ? text(array->second, 0) : name_of(text_of(v));
  }

  // An operation of the parsed graph as a statement, every argument named.
  std::string statement_of(const py::object &op) const {
    std::string results;
    py::object outputs = op.attr("outputs");
    for (py::handle key : outputs) results += (results.empty() ? "" : ", ") + python_text(outputs[key]);
    std::string call = text_of(op.attr("name"));
    py::object dtype = py::getattr(op, "dtype", py::none());
    if (!dtype.is_none()) call += "<" + text_of(dtype) + ">";
    std::string args;
    for (py::object arguments : {op.attr("inputs"), op.attr("attribs")})
      for (py::handle key : arguments)
        args += (args.empty() ? "" : ", ") + text_of(key) + " = " + python_text(arguments[key]);
    return results + " = " + call + "(" + args + ");";
  }

  std::string fresh(const std::string &op) {
    std::string name;
    do name = op + std::to_string(++counts_[op]);
    while (reserved_.count(name));
    reserved_.insert(name);
    return name;
  }

  // ---- expansion ------------------------------------------------------------------

  void expand(const py::object &op, const std::string &name) {
    const Fragment &f = fragment(name);
    stack_.emplace_back(name, f.at);
    Scope ids;
    py::object inputs = op.attr("inputs"), attribs = op.attr("attribs");
    for (const Param &p : f.params) {
      Value v;
      if (has_item(inputs, p.name.c_str())) {
        v = from_python(item(inputs, p.name.c_str()));
      } else if (has_item(attribs, p.name.c_str())) {
        v = from_python(item(attribs, p.name.c_str()));
      } else if (p.has_default) {
        v = p.fallback;
      } else {
        refuse("its parameter '" + p.name + "' is given no value", f.at);
      }
      typed(v, p.type, f.at);
      ids[p.name] = v;
    }
    py::object dtype = py::getattr(op, "dtype", py::none());
    std::string generic = dtype.is_none() ? std::string() : text_of(dtype);
    py::object outputs = op.attr("outputs");
    std::vector<std::pair<std::string, std::string>> arrays;  // (result, the name standing for it)
    for (const Param &r : f.results) {
      if (!has_item(outputs, r.name.c_str())) refuse("its result '" + r.name + "' is given no name", f.at);
      const std::string standing = stands_for_array(op, f, r);
      if (!standing.empty()) {
        arrays.emplace_back(r.name, standing);  // (the body gives it)
        continue;
      }
      Value v = from_python(item(outputs, r.name.c_str()));
      typed(v, r.type, f.at);
      ids[r.name] = v;
    }
    arrays_given_ = arrays.empty() ? 0 : stack_.size();
    body(f, ids, generic);
    arrays_given_ = 0;
    for (const auto &[result, standing] : arrays) substituted_[standing] = ids.at(result);
    stack_.pop_back();
  }

  // The name the parser gave an array result of a fragment nested in the
  // graph's arguments, whose length only its body gives (parser.cpp), or "".
  std::string stands_for_array(const py::object &op, const Fragment &f, const Param &r) const {
    if (r.type.k != Type::K::Array || f.results.size() != 1) return "";
    py::object v = item(op.attr("outputs"), r.name.c_str());
    if (!py::isinstance(v, identifier_) || !generated_.count(text_of(v))) return "";
    return text_of(v);
  }

  // A fragment's body, evaluated in `ids`. A body whose last assignment
  // gives its results by invoking a fragment (itself, for the next step of a
  // sequence: nnef-tools' lstm_loop) goes on with that fragment's body in
  // place of its own: a recursion over a sequence counts by its steps
  // (kMaxItems of them), not as nesting.
  void body(const Fragment &first, Scope &first_ids, const std::string &first_generic) {
    const Fragment *f = &first;
    Scope *ids = &first_ids;
    std::string generic = first_generic;
    std::unique_ptr<Scope> entered;  // the scope of the fragment a last assignment entered
    const size_t stacked = stack_.size();
    for (;;) {
      std::unique_ptr<Call> next;
      for (size_t k = 0; k < f->body.size(); ++k) {
        const auto &[lhs, rhs] = f->body[k];
        const Value context = lvalue_context(*lhs, *ids);
        const Expr *chosen = rhs.get();
        if (k + 1 == f->body.size()) {
          chosen = &selected(*rhs, *ids, generic);
          if (chosen->k == Expr::K::Invocation && defined_.count(chosen->name) && named_results(context)) {
            next = std::make_unique<Call>(call(*chosen, *ids, generic, context));
            break;
          }
        }
        assign(*lhs, evaluate(*chosen, *ids, generic, context), *ids);
      }
      // (The results the next fragment gives are its to give.)
      for (const Param &r : f->results) {
        auto it = ids->find(r.name);
        if (it != ids->end() && next && !it->second.has_none() && within(it->second, next->context)) continue;
        // (An array result the body makes holds what tensors it holds.)
        const bool array_given = arrays_given_ == stacked && f == &first && r.type.k == Type::K::Array;
        if (array_given && it != ids->end() && !it->second.has_none()) continue;
        if (it == ids->end() || it->second.has_none() || (r.type.tensor() && !all_written(it->second)))
          refuse("its body gives its result '" + r.name + "' no value", f->at);
      }
      if (!next) break;
      if (++steps_ > kMaxItems)
        refuse("it invokes fragments in turn more than " + std::to_string(kMaxItems) + " times", next->e->at);
      enter(*next);
      f = next->f;
      generic = next->type;
      auto scope = std::make_unique<Scope>(std::move(next->scope));
      ids = scope.get();
      entered = std::move(scope);
    }
    stack_.resize(stacked);
  }

  // The expression an assignment's right side comes to: through its
  // if-else, the branch its condition chooses.
  const Expr &selected(const Expr &e, Scope &ids, const std::string &generic) {
    if (e.k != Expr::K::Select) return e;
    const Value c = evaluate(*e.items[0], ids, generic, Value());
    if (c.k != Value::K::Logical || c.tensor)
      refuse("the condition of an 'if' is " + std::string(kind_name(c)) + ", not a logical value", e.items[0]->at);
    return selected(*e.items[c.b ? 1 : 2], ids, generic);
  }

  // Whether the left side names tensors that hold names already: the
  // results of the fragment being evaluated, which a fragment it invokes
  // last gives in its place.
  static bool named_results(const Value &context) {
    if (context.k == Value::K::Tensor) return !context.s().empty();
    if (context.k != Value::K::Tuple || context.items().empty()) return false;
    for (const Value &v : context.items())
      if (v.k != Value::K::Tensor || v.s().empty()) return false;
    return true;
  }

  // Whether every tensor of `v` is one of `names` (a tensor or a tuple of them).
  static bool within(const Value &v, const Value &names) {
    if (v.k == Value::K::Tensor) {
      if (names.k == Value::K::Tensor) return names.s() == v.s();
      for (const Value &n : names.items())
        if (n.s() == v.s()) return true;
      return false;
    }
    if (!v.is_sequence()) return false;
    for (const Value &item : v.items())
      if (!within(item, names)) return false;
    return true;
  }

  // What an assignment's left side names: the values its names hold (a
  // result's tensor), or a tensor still to be named.
  static Value lvalue_context(const Expr &lhs, const Scope &ids) {
    if (lhs.k == Expr::K::Identifier) {
      auto it = ids.find(lhs.name);
      return it != ids.end() && it->second.k != Value::K::None ? it->second : Value::named("");
    }
    std::vector<Value> items;
    for (const ExprPtr &e : lhs.items) items.push_back(lvalue_context(*e, ids));
    return Value::sequence(lhs.k == Expr::K::Array ? Value::K::Array : Value::K::Tuple, std::move(items));
  }

  void assign(const Expr &lhs, const Value &value, Scope &ids) {
    if (lhs.k == Expr::K::Identifier) {
      auto it = ids.find(lhs.name);
      if (it == ids.end() || it->second.k == Value::K::None) {
        ids[lhs.name] = value;
        return;
      }
      if (same(it->second, value, lhs.at)) return;
      copy_into(it->second, value, lhs.at);
      return;
    }
    const bool array = lhs.k == Expr::K::Array;
    if (value.k != (array ? Value::K::Array : Value::K::Tuple) || value.items().size() != lhs.items.size())
      refuse("it assigns " + std::string(kind_name(value)) +
                 (value.is_sequence() ? " of " + std::to_string(value.items().size()) + " items" : std::string()) +
                 " to " + (array ? "an array" : "a tuple") + " of " + std::to_string(lhs.items.size()),
             lhs.at);
    for (size_t k = 0; k < lhs.items.size(); ++k) assign(*lhs.items[k], value.items()[k], ids);
  }

  // A result already named, given another value: a copy into it.
  void copy_into(const Value &target, const Value &value, size_t at) {
    if (target.is_sequence()) {
      if (!value.is_sequence() || value.items().size() != target.items().size())
        refuse("it assigns " + std::string(kind_name(value)) + " to a result of " +
                   std::to_string(target.items().size()) + " tensors",
               at);
      for (size_t k = 0; k < target.items().size(); ++k) copy_into(target.items()[k], value.items()[k], at);
      return;
    }
    if (target.k != Value::K::Tensor || target.s().empty())
      refuse("it assigns a name that already holds " + std::string(kind_name(target)) + " again", at);
    if (same(target, value, at)) return;
    write(target.s() + " = copy(" + text(value, at) + ");", target, value, "");
  }

  // A statement of the expansion, giving the tensors of `result`; their data
  // type is the invocation's `type`, else that of its first argument.
  void write(const std::string &line, const Value &result, const Value &first, const std::string &type) {
    std::vector<const Value *> names{&result};
    for (size_t k = 0; k < names.size(); ++k) {
      const Value &v = *names[k];
      for (const Value &item : v.items()) names.push_back(&item);
      if (v.k != Value::K::Tensor) continue;
      written_.insert(v.s());
      if (!type.empty()) {
        dtypes_[v.s()] = type;
      } else if (first.k == Value::K::Tensor && dtypes_.count(first.s())) {
        dtypes_[v.s()] = dtypes_[first.s()];
      }
    }
    append(line, "the expansion of " + context());
  }

  // Whether every tensor a value names has been given by a statement.
  bool all_written(const Value &v) const {
    if (v.k == Value::K::Tensor) return written_.count(v.s()) > 0;
    for (const Value &item : v.items())
      if (!all_written(item)) return false;
    return true;
  }

  // The result of an operation the body invokes: the tensors the context
  // names, the others named after the operation (an item k of an array,
  // from 1, with "_k" after its name, as NNEF's parser names them).
  Value result_of(const Value &context, const std::string &op, size_t at, size_t index = 0) {
    auto named = [&] { return Value::named(fresh(op) + (index ? "_" + std::to_string(index) : std::string())); };
    if (context.k == Value::K::None) return named();
    if (context.k == Value::K::Tensor) return context.s().empty() ? named() : Value::named(context.s());
    if (!context.is_sequence()) refuse("an operation's result is assigned to " + std::string(kind_name(context)), at);
    std::vector<Value> items;
    for (size_t i = 0; i < context.items().size(); ++i)
      items.push_back(result_of(context.items()[i], op, at, context.k == Value::K::Array ? i + 1 : 0));
    return Value::sequence(context.k, std::move(items));
  }

  std::string lhs_text(const Value &result, size_t at) const {
    if (result.k != Value::K::Tuple) return text(result, at);
    std::string out;
    for (const Value &v : result.items()) out += (out.empty() ? "" : ", ") + text(v, at);
    return out;
  }

  Value emit(const std::string &op, const std::string &type, const std::vector<Value> &args, const Names &names,
             const Value &context, size_t at) {
    const Value result = result_of(context, op, at);
    std::string arguments;
    for (size_t k = 0; k < args.size(); ++k)
      arguments += (k ? ", " : "") + (names[k].empty() ? std::string() : names[k] + " = ") + text(args[k], at);
    const std::string call = op + (type.empty() ? std::string() : "<" + type + ">");
    write(lhs_text(result, at) + " = " + call + "(" + arguments + ");", result, args.empty() ? Value() : args.front(),
          type);
    return result;
  }

  // ---- evaluation -------------------------------------------------------------------

  Value evaluate(const Expr &e, Scope &ids, const std::string &generic, const Value &context) {
    Level level(*this, e.at);
    switch (e.k) {
      case Expr::K::Literal: return e.value;
      case Expr::K::Identifier: {
        auto it = ids.find(e.name);
        if (it == ids.end() || it->second.k == Value::K::None) refuse("'" + e.name + "' is read before it is given a value", e.at);
        return it->second;
      }
      case Expr::K::Array:
      case Expr::K::Tuple: {
        const Value::K kind = e.k == Expr::K::Array ? Value::K::Array : Value::K::Tuple;
        std::vector<Value> items;
        for (size_t k = 0; k < e.items.size(); ++k)
          items.push_back(evaluate(*e.items[k], ids, generic,
                                   context.k == kind && k < context.items().size() ? context.items()[k] : Value()));
        count_items(items.size(), e.at);
        return Value::sequence(kind, std::move(items));
      }
      case Expr::K::Unary: return unary(e, ids, generic, context);
      case Expr::K::Binary: return binary(e, ids, generic, context);
      case Expr::K::Select: {
        const Value c = evaluate(*e.items[0], ids, generic, Value());
        if (c.k != Value::K::Logical || c.tensor) refuse("the condition of an 'if' is " + std::string(kind_name(c)) +
                                                         ", not a logical value", e.items[0]->at);
        return evaluate(*e.items[c.b ? 1 : 2], ids, generic, context);
      }
      case Expr::K::Subscript: return subscript(e, ids, generic);
      case Expr::K::Comprehension: return comprehension(e, ids, generic);
      case Expr::K::Builtin: return builtin(e, ids, generic);
      case Expr::K::Invocation: return invocation(e, ids, generic, context);
    }
    return Value();
  }

  int64_t integer_of(const Value &v, const Expr &e) const {
    if (v.k != Value::K::Integer || v.tensor) refuse(std::string(kind_name(v)) + " where an integer belongs", e.at);
    return v.i;
  }

  Value checked_integer(int64_t v, size_t at) const {
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
      refuse("an integer expression gives " + std::to_string(v) + ", beyond the 32 bits NNEF computes integers in",
             at);
    return Value::integer(v);
  }

  Value unary(const Expr &e, Scope &ids, const std::string &generic, const Value &context) {
    const Value v = evaluate(*e.items[0], ids, generic, Value());
    if (v.tensorish()) return emit(e.name == "-" ? "neg" : "not", "", {v}, {""}, context, e.at);
    if (e.name == "!" && v.k == Value::K::Logical) return Value::logical(!v.b);
    if (e.name == "-" && v.k == Value::K::Integer) return checked_integer(-v.i, e.at);
    if (e.name == "-" && v.k == Value::K::Scalar) return Value::scalar(-v.f);
    refuse("'" + e.name + "' of " + kind_name(v), e.at);
  }

  static const char *operation_of(const std::string &op) {
    static const std::map<std::string, const char *> names = {
        {"+", "add"}, {"-", "sub"}, {"*", "mul"}, {"/", "div"}, {"^", "pow"}, {"<", "lt"}, {">", "gt"},
        {"<=", "le"}, {">=", "ge"}, {"==", "eq"}, {"!=", "ne"}, {"&&", "and"}, {"||", "or"}};
    auto it = names.find(op);
    return it == names.end() ? nullptr : it->second;
  }

  Value binary(const Expr &e, Scope &ids, const std::string &generic, const Value &context) {
    const std::string &op = e.name;
    const Value a = evaluate(*e.items[0], ids, generic, Value());
    // && and || of logical values read their right side only when it decides.
    if ((op == "&&" || op == "||") && a.k == Value::K::Logical && !a.tensorish() && (op == "&&") != a.b) return a;
    const Value b = evaluate(*e.items[1], ids, generic, Value());
    // Arrays join and repeat whatever their items are (tensors too:
    // [a] + [relu(a)] is an array of two tensors).
    const bool arrays = (op == "+" && a.k == Value::K::Array && b.k == Value::K::Array) ||
                        (op == "*" && a.k == Value::K::Array && b.k == Value::K::Integer);
    if (!arrays && (a.tensorish() || b.tensorish())) {
      const char *name = operation_of(op);
      if (!name) refuse("'" + op + "' of a tensor", e.at);
      return emit(name, "", {a, b}, {"", ""}, context, e.at);
    }
    if (op == "in") {
      if (b.k != Value::K::Array) refuse("'in' " + std::string(kind_name(b)) + ", not an array", e.at);
      for (const Value &v : b.items()) {
        count_items(1, e.at);
        if (same(v, a, e.at)) return Value::logical(true);
      }
      return Value::logical(false);
    }
    if (op == "&&" || op == "||") {
      if (b.k != Value::K::Logical) refuse("'" + op + "' of " + kind_name(b), e.at);
      return b;
    }
    if (op == "==" || op == "!=") {
      if (a.k != b.k) refuse("'" + op + "' of " + kind_name(a) + " and " + kind_name(b), e.at);
      return Value::logical(same(a, b, e.at) == (op == "=="));
    }
    if (op == "+" && a.k == b.k && (a.k == Value::K::String || a.k == Value::K::Array)) {
      count_items(a.items().size() + b.items().size() + a.s().size() + b.s().size(), e.at);
      if (a.k == Value::K::String) return Value::string(a.s() + b.s());
      std::vector<Value> items(a.items());
      items.insert(items.end(), b.items().begin(), b.items().end());
      return Value::sequence(Value::K::Array, std::move(items));
    }
    if (op == "*" && (a.k == Value::K::String || a.k == Value::K::Array) && b.k == Value::K::Integer) {
      std::string text;
      std::vector<Value> items;
      for (int64_t k = 0; k < b.i; ++k) {
        count_items(a.items().size() + a.s().size() + 1, e.at);
        text += a.s();
        items.insert(items.end(), a.items().begin(), a.items().end());
      }
      return a.k == Value::K::String ? Value::string(std::move(text))
                                     : Value::sequence(Value::K::Array, std::move(items));
    }
    if (a.k == Value::K::Integer && b.k == Value::K::Integer) return integers(op, a.i, b.i, e.at);
    if (a.k == Value::K::Scalar && b.k == Value::K::Scalar) return scalars(op, a.f, b.f, e.at);
    refuse("'" + op + "' of " + kind_name(a) + " and " + kind_name(b), e.at);
  }

  Value integers(const std::string &op, int64_t x, int64_t y, size_t at) const {
    if (op == "+") return checked_integer(x + y, at);
    if (op == "-") return checked_integer(x - y, at);
    if (op == "*") return checked_integer(x * y, at);
    if (op == "/") {
      if (y == 0) refuse("an integer division by zero", at);
      return checked_integer(x / y, at);  // toward zero, as the parser divides
    }
    if (op == "^") {
      const double p = std::pow(static_cast<double>(x), static_cast<double>(y));
      if (!(std::fabs(p) <= std::numeric_limits<int32_t>::max())) refuse("an integer power beyond 32 bits", at);
      return Value::integer(static_cast<int64_t>(p));
    }
    if (op == "<") return Value::logical(x < y);
    if (op == ">") return Value::logical(x > y);
    if (op == "<=") return Value::logical(x <= y);
    if (op == ">=") return Value::logical(x >= y);
    refuse("'" + op + "' of two integers", at);
  }

  Value scalars(const std::string &op, float x, float y, size_t at) const {
    if (op == "+") return Value::scalar(x + y);
    if (op == "-") return Value::scalar(x - y);
    if (op == "*") return Value::scalar(x * y);
    if (op == "/") return Value::scalar(x / y);
    if (op == "^") return Value::scalar(std::pow(x, y));
    if (op == "<") return Value::logical(x < y);
    if (op == ">") return Value::logical(x > y);
    if (op == "<=") return Value::logical(x <= y);
    if (op == ">=") return Value::logical(x >= y);
    refuse("'" + op + "' of two scalars", at);
  }

  Value subscript(const Expr &e, Scope &ids, const std::string &generic) {
    const Value seq = evaluate(*e.items[0], ids, generic, Value());
    if (!seq.is_sequence() && seq.k != Value::K::String)
      refuse("a subscript of " + std::string(kind_name(seq)), e.at);
    const int64_t size = static_cast<int64_t>(seq.k == Value::K::String ? seq.s().size() : seq.items().size());
    auto index = [&](const ExprPtr &x, int64_t fallback) {
      int64_t i = x ? integer_of(evaluate(*x, ids, generic, Value()), *x) : fallback;
      return i < 0 ? i + size : i;
    };
    if (!e.range) {
      const int64_t i = index(e.items[1], 0);
      if (i < 0 || i >= size)
        refuse("the index " + std::to_string(i) + " is out of bounds (size " + std::to_string(size) + ")", e.at);
      if (seq.k == Value::K::String) return Value::string(seq.s().substr(static_cast<size_t>(i), 1));
      return seq.items()[static_cast<size_t>(i)];
    }
    const int64_t i = index(e.items[1], 0), j = index(e.items[2], size);
    if (i < 0 || i > size || j < 0 || j > size || j < i)
      refuse("the range " + std::to_string(i) + ":" + std::to_string(j) + " is out of bounds (size " +
                 std::to_string(size) + ")",
             e.at);
    count_items(static_cast<size_t>(j - i), e.at);
    if (seq.k == Value::K::String)
      return Value::string(seq.s().substr(static_cast<size_t>(i), static_cast<size_t>(j - i)));
    return Value::sequence(Value::K::Array, std::vector<Value>(seq.items().begin() + i, seq.items().begin() + j));
  }

  Value comprehension(const Expr &e, Scope &ids, const std::string &generic) {
    const size_t n = e.iterators.size();
    std::vector<Value> iterables;
    for (size_t k = 0; k < n; ++k) {
      iterables.push_back(evaluate(*e.items[k], ids, generic, Value()));
      if (iterables.back().k != Value::K::Array) refuse("a 'for' over " + std::string(kind_name(iterables.back())),
                                                        e.items[k]->at);
      if (iterables.back().items().size() != iterables.front().items().size())
        refuse("the arrays a 'for' walks differ in length", e.at);
    }
    const ExprPtr &condition = e.items[n];
    const ExprPtr &yield = e.items[n + 1];
    // The iterators' names are bound in the scope while the 'for' runs; what
    // they named before, they name again after it.
    std::vector<std::string> names;
    for (const ExprPtr &iterator : e.iterators) names_of(*iterator, names);
    Scope saved;
    for (const std::string &name : names) {
      auto it = ids.find(name);
      saved[name] = it == ids.end() ? Value() : it->second;
    }
    std::vector<Value> out;
    for (size_t i = 0; i < iterables.front().items().size(); ++i) {
      count_items(1, e.at);
      for (size_t k = 0; k < n; ++k) bind(*e.iterators[k], iterables[k].items()[i], ids);
      if (condition) {
        const Value c = evaluate(*condition, ids, generic, Value());
        if (c.k != Value::K::Logical) refuse("the condition of a 'for' is " + std::string(kind_name(c)), condition->at);
        if (!c.b) continue;
      }
      out.push_back(evaluate(*yield, ids, generic, Value()));
    }
    for (auto &[name, value] : saved) {
      if (value.k == Value::K::None) {
        ids.erase(name);
      } else {
        ids[name] = value;
      }
    }
    return Value::sequence(Value::K::Array, std::move(out));
  }

  static void names_of(const Expr &iterator, std::vector<std::string> &names) {
    if (iterator.k == Expr::K::Identifier) names.push_back(iterator.name);
    for (const ExprPtr &item : iterator.items) names_of(*item, names);
  }

  void bind(const Expr &iterator, const Value &v, Scope &scope) {
    if (iterator.k == Expr::K::Identifier) {
      scope[iterator.name] = v;
      return;
    }
    if (!v.is_sequence() || v.items().size() != iterator.items.size())
      refuse("a 'for' takes " + std::string(kind_name(v)) + " apart into " + std::to_string(iterator.items.size()) +
                 " names",
             iterator.at);
    for (size_t k = 0; k < iterator.items.size(); ++k) bind(*iterator.items[k], v.items()[k], scope);
  }

  Value builtin(const Expr &e, Scope &ids, const std::string &generic) {
    const Value v = evaluate(*e.items[0], ids, generic, Value());
    const std::string &f = e.name;
    if (f == "shape_of") refuse("shape_of is no longer part of NNEF", e.at);
    if (f == "length_of" || f == "range_of") {
      if (v.k != Value::K::Array && v.k != Value::K::String) refuse(f + " of " + kind_name(v), e.at);
      const size_t n = v.k == Value::K::String ? v.s().size() : v.items().size();
      if (f == "length_of") return Value::integer(static_cast<int64_t>(n));
      count_items(n, e.at);
      std::vector<Value> items;
      for (size_t k = 0; k < n; ++k) items.push_back(Value::integer(static_cast<int64_t>(k)));
      return Value::sequence(Value::K::Array, std::move(items));
    }
    if (v.tensorish() || v.is_sequence()) refuse(f + "() of " + std::string(kind_name(v)), e.at);
    if (f == "integer") {
      if (v.k == Value::K::Integer) return v;
      if (v.k == Value::K::Logical) return Value::integer(v.b);
      if (v.k == Value::K::Scalar) {
        if (!(std::fabs(v.f) < 2147483648.0f)) refuse("integer() of a scalar beyond 32 bits", e.at);
        return Value::integer(static_cast<int64_t>(v.f));
      }
      char *end = nullptr;
      const long long x = std::strtoll(v.s().c_str(), &end, 10);
      if (end == v.s().c_str()) refuse("integer() of the string '" + v.s() + "', which is no integer", e.at);
      return checked_integer(x, e.at);
    }
    if (f == "scalar") {
      if (v.k == Value::K::Scalar) return v;
      if (v.k == Value::K::Integer) return Value::scalar(static_cast<float>(v.i));
      if (v.k == Value::K::Logical) return Value::scalar(v.b ? 1.0f : 0.0f);
      char *end = nullptr;
      const float x = std::strtof(v.s().c_str(), &end);
      if (end == v.s().c_str()) refuse("scalar() of the string '" + v.s() + "', which is no number", e.at);
      return Value::scalar(x);
    }
    if (f == "logical") {
      if (v.k == Value::K::Logical) return v;
      if (v.k == Value::K::Integer) return Value::logical(v.i != 0);
      if (v.k == Value::K::Scalar) return Value::logical(v.f != 0);
      return Value::logical(!v.s().empty());
    }
    // string(): as the parser writes numbers (std::to_string).
    if (v.k == Value::K::Logical) return Value::string(v.b ? "1" : "0");
    if (v.k == Value::K::Integer) return Value::string(std::to_string(v.i));
    if (v.k == Value::K::Scalar) return Value::string(std::to_string(v.f));
    return v;
  }

  // An invocation of a fragment the graph defines, made ready to evaluate:
  // the fragment, its scope (its parameters bound to the arguments or their
  // defaults, its results named after the context) and its data type.
  // (Its arguments are evaluated first, its parameters bound once it is
  // entered: by `enter`, which names it in messages from then on.)
  struct Call {
    const Expr *e = nullptr;
    const Fragment *f = nullptr;
    std::vector<Value> args;
    Scope scope;
    std::string type;
    Value context;
  };

  Call call(const Expr &e, Scope &ids, const std::string &generic, const Value &context) {
    Call c;
    c.e = &e;
    c.type = e.type == "?" ? generic : e.type;
    if (e.type == "?" && generic.empty()) refuse("'<?>' where the fragment's generic type is not known", e.at);
    for (const ExprPtr &a : e.items) c.args.push_back(evaluate(*a, ids, generic, Value()));
    c.f = &fragment(e.name);
    c.context = context;
    return c;
  }

  void enter(Call &c) {
    stack_.emplace_back(c.f->name, c.f->at);
    const Expr &e = *c.e;
    const std::vector<Value> &args = c.args;
    const Value &context = c.context;
    std::string &type = c.type;
    const Fragment &f = *c.f;
    Scope &scope = c.scope;
    size_t positional = 0;
    for (size_t k = 0; k < args.size(); ++k) {
      size_t p = positional;
      if (!e.names[k].empty()) {
        for (p = 0; p < f.params.size() && f.params[p].name != e.names[k]; ++p) {
        }
        if (p == f.params.size()) refuse("it has no parameter '" + e.names[k] + "'", e.items[k]->at);
      } else {
        ++positional;
      }
      if (p >= f.params.size()) refuse("it is given more arguments than it has parameters", e.at);
      Value v = args[k];
      typed(v, f.params[p].type, e.at);
      scope[f.params[p].name] = v;
    }
    for (const Param &p : f.params) {
      if (scope.count(p.name)) continue;
      if (!p.has_default) refuse("its parameter '" + p.name + "' is given no value", e.at);
      scope[p.name] = p.fallback;
      typed(scope[p.name], p.type, e.at);
    }
    if (type.empty()) {
      // A generic fragment's type, where the call does not give it: the
      // first tensor argument's.
      for (const Value &a : args)
        if (a.k == Value::K::Tensor && dtypes_.count(a.s())) {
          type = dtypes_[a.s()];
          break;
        }
    }
    bool tensors = false;
    for (const Param &r : f.results) tensors = tensors || r.type.tensor();
    if (tensors) {
      const bool one = f.results.size() == 1;
      for (size_t k = 0; k < f.results.size(); ++k) {
        const Value r_context = one                                                            ? context
                                : context.k == Value::K::Tuple && k < context.items().size() ? context.items()[k]
                                                                                           : Value();
        if (r_context.k == Value::K::None && f.results[k].type.k == Type::K::Array)
          refuse("the length of its array result '" + f.results[k].name + "' is not said (assign it to an array "
                 "of names)", e.at);
        Value r = result_of(r_context, e.name, e.at);
        typed(r, f.results[k].type, e.at);
        scope[f.results[k].name] = r;
      }
    }
  }

  Value invocation(const Expr &e, Scope &ids, const std::string &generic, const Value &context) {
    if (!defined_.count(e.name)) {
      std::string type = e.type == "?" ? generic : e.type;
      if (e.type == "?" && generic.empty()) refuse("'<?>' where the fragment's generic type is not known", e.at);
      std::vector<Value> args;
      for (const ExprPtr &a : e.items) args.push_back(evaluate(*a, ids, generic, Value()));
      return emit(e.name, type, args, e.names, context, e.at);
    }
    // A fragment the graph defines: expanded in turn.
    Call c = call(e, ids, generic, context);
    Level level(*this, e.at, kFragmentLevels - 1);  // with the invocation's own
    enter(c);
    body(*c.f, c.scope, c.type);
    stack_.pop_back();
    const Fragment &f = *c.f;
    if (f.results.size() == 1) return c.scope[f.results[0].name];
    std::vector<Value> items;
    for (const Param &r : f.results) items.push_back(c.scope[r.name]);
    return Value::sequence(Value::K::Tuple, std::move(items));
  }
};

}  // namespace

Expansion expand_fragments(const std::string &text, const CheckedGraphText &checked, const py::object &graph,
                           const std::string &path, const std::vector<std::string> &generated) {
  if (checked.definitions.empty()) return {};
  return Expander(text, checked, graph, path, generated).run();
}

std::string explain_parse_error(const std::string &message, const Expansion &expansion, const std::string &path) {
  const std::string head = "Parse error in '" + path + "' [";
  if (message.rfind(head, 0) != 0) return message;
  const size_t colon = message.find(':', head.size()), close = message.find("] ", head.size());
  if (colon == std::string::npos || close == std::string::npos || colon > close) return message;
  const size_t line = std::strtoul(message.c_str() + head.size(), nullptr, 10);
  if (line == 0 || line > expansion.made_of.size() || expansion.made_of[line - 1].empty()) return message;
  return "the NNEF parser refuses " + expansion.made_of[line - 1] + ": " + message.substr(close + 2);
}

}  // namespace kestrava::dulmark
