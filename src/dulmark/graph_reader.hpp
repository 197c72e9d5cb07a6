// The reader of an NNEF graph text (graph_reader.cpp: its body read and
// type-checked as NNEF types it; lowering.cpp: its assignments evaluated
// into operations, the fragments it invokes lowered).
#pragma once

#include <pybind11/pybind11.h>

#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrava/names.hpp"
#include "parser.hpp"
#include "syntax_tree.hpp"
#include "text_reader.hpp"

namespace kestrava::dulmark::nnef_text {

namespace py = pybind11;

// A graph text, read whole: declarations, the graph, and the evaluation of
// its assignments into operations.
class GraphReader : public DeclarationReader {
 public:
  GraphReader(std::string_view text, const std::string &file, PyTypes &py_types, Types &types)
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
          fail(at, "could not handle extension " + quoted_name(name));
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
    kestrava::let_go_of(declared_);  // (the graph's identifiers: checked)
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
    kestrava::let_go_of(dtype_index_);
    kestrava::let_go_of(dtypes);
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
  void body(const Protos &protos, const Proto &proto);

  // A fragment's body makes no graph inputs or variables, nor updates them.
  void allowed_in_fragment(const Expr &e);

  // lvalue (',' lvalue)*: several make a tuple.
  ExprPtr lvalues();
  // NAME | '[' [lvalue (',' lvalue)*] ']' | '(' lvalue (',' lvalue)+ ')'.
  ExprPtr lvalue();

  void declare(const Expr &lhs, const Type *type);

  ExprPtr invocation_statement(const Protos &protos);
  // What a graph body's operator expression is told.
  const char *expressions_note() const;

  // An invocation whose name (at `at`) has been read: its data type, then
  // its arguments, checked against the operation's parameters. `statement`:
  // the right side of a graph's or a fragment's assignment (outside
  // operator expressions).
  ExprPtr invocation(const Protos &protos, size_t at, const std::string &target, bool statement = false);

  [[noreturn, gnu::noinline]] void refuse_arguments(size_t at, const Proto &proto) const;
  [[noreturn, gnu::noinline]] void refuse_parameter(size_t at, const Proto &proto, const std::string &name) const;

  // (Apart from invocation(), whose frame is one of each level of nested
  // invocations.)
  [[gnu::noinline]] void take_argument(Expr &e, const Param &param, ExprPtr arg, size_t arg_at, bool named,
                                       bool &named_only);

  // The invocation's arguments read, up to its ')' (read here): the parameters left to
  // their defaults, the data type deduced, the type of its results.
  [[gnu::noinline]] void complete_invocation(Expr &e);

  ExprPtr identifier(size_t at, const std::string &name);

  // An argument's value: a literal, an identifier, an invocation, an array
  // (of items of one common type) or a tuple; in a fragment body under
  // KHR_enable_operator_expressions, the primary of an operator expression
  // (also a unary operator, a built-in function or a comprehension; the
  // items of arrays and tuples are expressions). `positional`: a positional
  // argument, where a name before '<' is an identifier (of a comparison,
  // which the graph's body does not read).
  ExprPtr value(const Protos &protos, bool positional = false);

  [[gnu::noinline]] ExprPtr literal_value(size_t at);

  // An identifier, or an invocation: NAME '(', or NAME '<' type '>' '(' (in
  // an operator expression, where '<' may be a comparison, the whole of it).
  [[gnu::noinline]] ExprPtr name_value(const Protos &protos, size_t at, bool positional);

  // (Each nesting level of an array or a tuple is a frame of value() and of
  // one of these: apart, and their refusals' messages made apart, they keep
  // the stack of a text nested kMaxNesting deep small, in a sanitizer's
  // build too.)
  [[gnu::noinline]] ExprPtr array_value(const Protos &protos, size_t at);
  [[noreturn, gnu::noinline]] void refuse_item_types(size_t at, const Type *first, const Type *item) const;
  [[gnu::noinline]] void unflatten(Expr &e, std::vector<Value> &literals);

  [[gnu::noinline]] ExprPtr tuple_value(const Protos &protos, size_t at);
  // Its type; a tuple of literals in the graph's body becomes one literal,
  // as an array's.
  [[gnu::noinline]] void type_tuple(Expr &e);

  // ---- a fragment body's operator expressions --------------------------------------------
  //
  // Typed as NNEF types them, the operators' precedence and the forms of
  // their operands those of its parser.

  ExprPtr item(const Protos &protos, bool positional = false);

  // primary, subscripts (but on a literal), binary operators, then 'if' 'else'.
  ExprPtr expression(const Protos &protos, bool select = true);

  ExprPtr operator_node(size_t at, const Type *type, std::vector<ExprPtr> operands, std::string op);

  // A type an operation reads: an item of an array of unknown items ([][0])
  // has none, which NNEF's parser cannot read further.
  const Type *known(const Type *t, size_t at) const;
  const Type *known(const Expr &e) const { return known(e.type, e.at); }

  [[gnu::noinline]] ExprPtr unary(const Protos &protos);

  // Each operator a level deeper (the tree of a chain is as deep), counted
  // in `chain` to the end of the expression.
  ExprPtr binary(const Protos &protos, ExprPtr lhs, int precedence, size_t &chain);

  // The type of a binary operator's result, or none where NNEF has no such
  // operator: 'in' an array; arrays joined (+) or repeated (* integer);
  // comparisons; strings joined; arithmetic of integers, scalars and scalar
  // tensors; && and || of logicals and scalar tensors.
  const Type *binary_type(const Type *l, const Type *r, const std::string &op);

  // length_of, range_of, integer, scalar, logical, string.
  [[gnu::noinline]] ExprPtr builtin(const Protos &protos);

  // [index] of a tuple (an integer literal), [index], [begin:end], [begin:],
  // [:end] or [:] of an array or a string.
  // Each a level deeper, to the last.
  ExprPtr subscripts(const Protos &protos, ExprPtr sequence);

  // value 'if' condition 'else' value.
  ExprPtr choice(const Protos &protos, ExprPtr yes);

  // '[' 'for' iterator 'in' iterable (',' iterator 'in' iterable)* ['if' condition] 'yield' item ']':
  // each iterator declared, with its iterable's item type, for what follows
  // it in the comprehension alone.
  [[gnu::noinline]] ExprPtr comprehension(const Protos &protos);

  ExprPtr iterator();

  void undeclare(const Expr &e);

  // ---- evaluation ----------------------------------------------------------------------

  void reserve(const Expr &lhs);

  // Whether a name is spelt as fresh_name() spells names: an operation's
  // name, digits, and "_" and digits or not. Only such a name of the
  // graph's can meet one made, and is held.
  bool could_be_made(const std::string &name) const;

  py::object evaluate();

  // Graph inputs are made by 'external' alone, and 'update' updates a
  // variable.
  void check_introductions(const Expr &lhs, const Expr &rhs, std::set<std::string> &variables);

  static Value lvalue_context(const Expr &lhs);

  void assign(const Expr &lhs, const Value &v);

  Value evaluate(const Expr &e, const Value &context = Value());

  // A name for a result the text does not name, spelt as NNEF's parser
  // spells it (the operation's name and its count; an item of an array of
  // results with "_" and its place after that), the count moved on past
  // every name the graph holds or was given: the whole name is what must
  // be free.
  std::string fresh_name(const std::string &op, size_t index = 0);

  // The tensors an invocation's result is given: those the left side names,
  // else new ones named after the operation; an array result needs its
  // length from the left side (None otherwise).
  Value result_value(const Value &context, const Type &type, const std::string &op, size_t index = 0);

  // (None: a name a fragment's body has still to give, named here.)
  void check_structure(const Value &v, const Type &type, size_t at);

  void identify(Value &v);

  void declare_results(const Value &v, const Type *type);

  // An operation invoked: its arguments (the defaults of those it is not
  // given) evaluated in the order of its parameters, its results named
  // (after the left side, else after the operation) and given their data
  // types, and the operation listed. `frame` is the fragment being lowered
  // whose body invokes it (none: the graph).
  Value invoke(const Expr &e, const Value &context, Frame *frame = nullptr);

  // The operation `proto` of `args` (every parameter's), whose results are
  // of `type` and are named after `context`; `in_fragment`: made by the
  // lowering of a fragment.
  Value make_operation(const Proto &proto, std::vector<Value> args, const Type *type, const Type *data,
                       const Value &context, size_t at, bool in_fragment);

  py::object operation(const Proto &proto, const Type *data, const std::vector<Value> &args,
                       const std::vector<Value> &results);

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

  void push(const Proto *p);
  uint32_t fragment_id(const Proto *p);

  std::string context_text() const { return made_of.text(step_); }

  [[noreturn]] void refuse(const std::string &why, size_t at);

  void count_items(size_t n, size_t at);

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

  void no_nan(const Value &v, size_t at);

  const Type *data_type(const Expr &e, const Frame &f);

  static const char *kind_name(const Value &v);

  // A fragment the graph's body invokes.
  Value lower_in_graph(const Expr &e, const Value &context);

  // A fragment a body invokes.
  Value lower_in_fragment(const Expr &e, Frame &f, const Value &context);

  // The frame of a fragment invoked: its parameters bound to `args`, its
  // tensor results to the names `context` gives (else to names made after
  // it; an array of them is left to its body to give).
  Frame enter(const Expr &e, std::vector<Value> args, const Type *data, const Value &context);

  static std::string first_name(const Value &v);

  Value results_of(const Frame &f);

  Value lower(const Expr &e, std::vector<Value> args, const Type *data, const Value &context);

  // What an assignment's left side names in the frame: the values its names
  // hold (a result's tensors), none for a name still to be given.
  static Value lvalue_in(const Expr &lhs, const Frame &f);

  static bool all_named(const Value &v);

  // The expression an assignment's right side comes to: through its
  // if-else, the branch its condition chooses.
  const Expr &chosen(const Expr &e, Frame &f);
  bool condition(const Expr &e, Frame &f);

  void run_body(Frame &first);

  void assign(const Expr &lhs, const Value &value, Frame &f);

  // A result already named, given another value: a copy into it.
  void copy_into(const Value &target, const Value &value, size_t at);

  // Whether two values are equal (false is no 0, 0 no 0.0).
  bool same(const Value &a, const Value &b, size_t at);

  Value eval(const Expr &e, Frame &f, const Value &context);

  // An operator on tensors: the operation NNEF names for it.
  Value tensor_operation(const char *name, std::vector<Value> args, const Value &context, size_t at);

  Value checked_integer(int64_t v, size_t at);
  static Value scalar(float x);
  static Value logical(bool x);
  static Value string(std::string x);

  Value unary(const Expr &e, Frame &f, const Value &context);

  static const char *operation_of(const std::string &op);

  Value binary(const Expr &e, Frame &f, const Value &context);

  Value integers(const std::string &op, int64_t x, int64_t y, size_t at);

  Value scalars(const std::string &op, float x, float y, size_t at);

  int64_t integer_of(const Value &v, const Expr &e);

  Value subscript(const Expr &e, Frame &f);

  static void names_of(const Expr &iterator, std::vector<std::string> &names);

  void bind(const Expr &iterator, const Value &v, Frame &f);

  // Each item yielded takes its names from its place in `context` (the
  // left side's array of names), as an item of an array does.
  Value comprehension(const Expr &e, Frame &f, const Value &context);

  Value builtin(const Expr &e, Frame &f);
};

}  // namespace kestrava::dulmark::nnef_text
