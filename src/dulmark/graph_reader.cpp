// An NNEF graph text read (graph_reader.hpp): the graph's body and every
// fragment's, each type-checked where it is declared, with the operator
// expressions of fragment bodies typed as NNEF types them.
#include "graph_reader.hpp"

#include <algorithm>

namespace kestrava::dulmark::nnef_text {

namespace py = pybind11;

// Reads the body of a graph or fragment by recursive descent and types each expression as it is
// built. In a statement the left side is parsed first without types, then the right side, and
// declare() binds the names on the left to the type found on the right. Values pass through
// item(), which goes to value() for plain bodies or to expression() when operators_ is on, adding
// subscripts, operator chains and 'if'. Several checks compare types by pointer, so types must
// come from types_. The state of the current body is in declared_ and graph_body_, reset here, and
// empty_list_, reset for each statement.
void GraphReader::body(const Protos &protos, const Proto &proto) {
  // The graph is told from a fragment by address, so a caller must pass graph_ itself. A copy
  // would be read as a fragment, with its parameters declared from the start and its statements
  // filed in bodies_.
  const bool graph = &proto == &graph_;
  graph_body_ = graph;
  declared_.clear();
  // (room for a statement's name every 24 bytes of the text from the
  // body on, up to four million: no rehash of a million names at once,
  // where a pending signal would wait, and no table sized by a long
  // comment, whose making and letting go would keep it waiting too)
  constexpr size_t kMostReserved = size_t{1} << 22;
  if (graph) declared_.reserve(std::min((text_.size() - cur().begin) / 24, kMostReserved));
  // A fragment's parameters count as declared before its first statement, so its body can use them
  // but not assign them. A graph's parameters start undeclared, because the body has to assign
  // them, and that is checked after the last statement.
  if (!graph)
    for (const Param &p : proto.params) declared_.emplace(p.name, p.type);
  expect("{", "'{' before the graph's body");  // (a fragment's body is read from its '{')
  // At least one statement is read: for "{}", lvalue() meets '}' and refuses it.
  do {
    let_signals_in();
    const size_t statement = cur().begin;
    Assignment a;
    empty_list_ = false;
    a.lhs = lvalues();
    expect("=", "',' or '=' after the left side of an assignment");
    // The message needs the operation's name, so a right side that starts with anything else is
    // left to the parsing below. The flag is set at any depth of the left side, so "[a, []] =
    // f(x);" ends here too.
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
    // Declaring after the right side is read keeps a statement from using its own results: in "x =
    // relu(x);" the x on the right is undeclared. Had an earlier statement assigned x, the right
    // side would pass and declare() would refuse the second assignment.
    declare(*a.lhs, a.rhs->type);
    // This has to come before the assignment is moved into its list on the next line, which leaves
    // a.rhs empty.
    if (!graph) allowed_in_fragment(*a.rhs);
    (graph ? assignments_ : bodies_[&proto]).push_back(std::move(a));
  } while (!is("}"));
  // Kept so that a parameter or result left unassigned is reported at the closing brace, the point
  // where it is certain that no statement assigned it.
  const size_t close = cur().begin;
  if (graph)
    for (const Param &p : proto.params)
      if (!declared_.count(p.name)) fail(close, "graph parameter " + quoted_name(p.name) + " is not assigned");
  for (const Param &r : proto.results) {
    auto it = declared_.find(r.name);
    // A name can be declared with a null type, when it was taken from an array whose item type is
    // unknown. Such a result counts as unassigned, just as identifier() treats such a name as
    // undeclared.
    if (it == declared_.end() || !it->second)
      fail(close, "result " + quoted_name(r.name) + " of operation " + quoted_name(proto.name) + " is not assigned");
    if (!types_.castable(known(it->second, close), r.type))
      fail(close, "result " + quoted_name(r.name) + " of operation " + quoted_name(proto.name) + " is declared as '" + r.type->text() +
                      "' but assignment has incompatible type '" + it->second->text() + "'");
  }
  advance();  // '}'
}

// Walks the whole expression tree, so a forbidden operation is found even as an argument or inside
// an operator. Null children are normal: an argument left to its default, an omitted bound of a
// range, or a 'for' without a condition. Iterators are not walked, since they hold names and
// tuples of names.
void GraphReader::allowed_in_fragment(const Expr &e) {
  if (e.k == Expr::K::Invocation) {
    const std::string &op = e.proto->name;
    if (op == "external" || op == "variable" || op == "update")
      fail(e.at, "operation " + quoted_name(op) + " not allowed inside fragments");
  }
  for (const ExprPtr &item : e.items)
    if (item) allowed_in_fragment(*item);
  for (const ExprPtr &arg : e.args)
    if (arg) allowed_in_fragment(*arg);
}

// A bare list such as "a, b = f(x);" becomes the same Tuple node as "(a, b) = f(x);", so declare()
// needs one case for both. A single item is returned as it is, not as a tuple of one.
ExprPtr GraphReader::lvalues() {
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

// Builds the shape of the left side with no types, which are not known until the right side has
// been read. Each bracket recurses and takes a nesting level through Nested. An array may have one
// item or none, but "(a)" is refused, because brackets here mean a tuple.
ExprPtr GraphReader::lvalue() {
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

// Walks the left side and the type together. With the type (T, U[]), "a, [b, c]" declares a as T
// and both b and c as U. Tuple sizes must match, but an array's length is not part of its type and
// is not compared here. A name that occurs twice, as in "a, a", is refused at its second place.
void GraphReader::declare(const Expr &lhs, const Type *type) {
  // The array and tuple cases read inside the type, so it must be known first. A plain name may
  // take an unknown type, and the error then comes if the name is used.
  if (lhs.k != Expr::K::Identifier) known(type, lhs.at);
  switch (lhs.k) {
    case Expr::K::Identifier:
      if (declared_.count(lhs.name)) fail(lhs.at, "identifier " + quoted_name(lhs.name) + " is already declared");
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

ExprPtr GraphReader::invocation_statement(const Protos &protos) {
  const size_t at = cur().begin;
  if (cur().kind != Kind::Name)
    fail_grammar(std::string("an operation invocation such as relu(x)") + expressions_note());
  const std::string name = name_token();
  return invocation(protos, at, name, true);
}

const char *GraphReader::expressions_note() const {
  return graph_body_ && operator_extension_ ? " (operator expressions are read only in fragment bodies)" : "";
}

// Called once the name has been consumed, with its position in `at`. The node gets one slot for
// each parameter, and a slot still null at the end means the default applies. Arguments are
// checked as they are read; complete_invocation() then handles the defaults, the data type and the
// result type, and consumes the ')'.
ExprPtr GraphReader::invocation(const Protos &protos, size_t at, const std::string &target, bool statement) {
  Nested nested(*this, at, "an expression", !operators_);  // (an operator expression's level is its primary's)
  const Type *given = nullptr;
  if (accept("<")) {
    given = types_.primitive(type_name(operators_));
    expect(">", "'>' after the type of the invocation");
  }
  if (!accept("("))
    fail_grammar("'(' after the operation name " + quoted_name(target) + (statement ? expressions_note() : ""));
  auto it = protos.find(target);
  if (it == protos.end()) fail(at, "undefined operation " + quoted_name(target));
  const Proto &proto = it->second;
  auto e = std::make_unique<Expr>();
  e->k = Expr::K::Invocation;
  e->at = at;
  e->proto = &proto;
  // A type written in '<' and '>' wins over the declaration's default. If there is neither, data
  // stays null until complete_invocation() deduces it from the arguments.
  e->data = given ? given : proto.generic_default;
  e->args.resize(proto.params.size());
  bool named_only = false;
  // At least one argument is read, so "f()" is refused even if each parameter of f has a default.
  do {
    const size_t arg_at = cur().begin;
    // Named and positional arguments both count towards `given`. The test must come before
    // params[e->given] is used below, as it keeps that index in range.
    if (e->given >= proto.params.size()) refuse_arguments(arg_at, proto);
    const Param *param = nullptr;
    ExprPtr arg;
    bool named = false;
    // One token of look-ahead tells "name = value" from a positional value that starts with a
    // name.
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
  if (!is(")")) fail_grammar("',' or ')' after an argument of " + quoted_name(target));
  complete_invocation(*e);
  return e;
}

void GraphReader::refuse_arguments(size_t at, const Proto &proto) const {
  fail(at, "too many positional arguments; definition of " + quoted_name(proto.name) + " has only " +
               std::to_string(proto.params.size()) + " parameters");
}

void GraphReader::refuse_parameter(size_t at, const Proto &proto, const std::string &name) const {
  fail(at, "operation " + quoted_name(proto.name) + " has no parameter called " + quoted_name(name));
}

// Checks one argument and puts it in its parameter's slot. While data is null the argument can be
// compared only with the generic type itself; the deduction comes later. named_only belongs to the
// caller and stays set once a named argument has been seen, so f(n = 2, x) is refused at x. A
// positional value for an attribute parameter is refused at once.
void GraphReader::take_argument(Expr &e, const Param &param, ExprPtr arg, size_t arg_at, bool named,
                                bool &named_only) {
  const Type *type = e.data ? types_.bind(param.type, e.data) : param.type;
  if (!types_.castable(known(*arg), type))
    fail(arg_at, "argument of type '" + arg->type->text() + "' cannot be cast to type '" + type->text() +
                     "' for parameter " + quoted_name(param.name));
  named_only = named_only || named || type->attribute();
  if (named_only && !named) fail(arg_at, "expected named argument");
  // The slot is found by pointer distance, so param must refer to an element of e.proto->params. A
  // reference to a copy would give a meaningless index.
  ExprPtr &held = e.args[static_cast<size_t>(&param - e.proto->params.data())];
  if (held)
    fail(arg_at, "duplicate arguments: parameter " + quoted_name(param.name) + " already assigned (" + where_of(held->at) +
                     ")");
  held = std::move(arg);
  ++e.given;
}

void GraphReader::complete_invocation(Expr &e) {
  const Proto &proto = *e.proto;
  const size_t at = e.at;
  for (size_t i = 0; i < proto.params.size(); ++i) {
    const Param &p = proto.params[i];
    if (e.args[i]) continue;
    // The ')' has not been consumed yet, so cur() places this error and the default's type error
    // at the end of the argument list.
    if (p.fallback.k == Value::K::None)
      fail(cur().begin, "missing argument for fragment " + quoted_name(proto.name) + "; parameter " +
           quoted_name(p.name) +
                            " not assigned");
    // A default of generic type can be checked only for a given call, because the type it must fit
    // depends on that call's data type.
    if (p.type->generic()) {
      const Type *given = type_of(types_, p.fallback);
      const Type *type = e.data ? types_.bind(p.type, e.data) : p.type;
      if (!types_.castable(given, type))
        fail(cur().begin, "default value type '" + given->text() + "' cannot be cast to type '" + type->text() +
                              "' for parameter " + quoted_name(p.name));
    }
  }
  advance();  // ')'
  // Each generic parameter offers a candidate, from its argument or else from its default, and
  // deduce() gathers them in e.data. If one argument gives scalar and another logical, Ambiguous
  // is turned into an error at the operation's name.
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
  // A single result keeps its own type and not a tuple of one, so "y = f(x);" gives y that type
  // directly. With two results the type is a tuple, which "a, b = f(x);" takes apart in declare().
  if (proto.results.size() == 1) {
    e.type = e.data ? types_.bind(proto.results[0].type, e.data) : proto.results[0].type;
  } else {
    std::vector<const Type *> items;
    for (const Param &r : proto.results) items.push_back(e.data ? types_.bind(r.type, e.data) : r.type);
    e.type = types_.tuple(std::move(items));
  }
}

ExprPtr GraphReader::identifier(size_t at, const std::string &name) {
  auto it = declared_.find(name);
  if (it == declared_.end() || !it->second) fail(at, "undeclared identifier " + quoted_name(name));
  auto e = std::make_unique<Expr>();
  e->k = Expr::K::Identifier;
  e->at = at;
  e->name = name;
  e->type = it->second;
  return e;
}

// Chooses by the current token. With operators on, the first tests must precede the literals: a
// minus sign then starts a unary operator, not a negative literal, and "[for" starts a
// comprehension, not an array.
ExprPtr GraphReader::value(const Protos &protos, bool positional) {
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

ExprPtr GraphReader::literal_value(size_t at) {
  auto e = std::make_unique<Expr>();
  e->at = at;
  if (accept("-")) {
    // Noted before number() moves on to the next token, since the type depends on the kind of the
    // token after '-'.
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

ExprPtr GraphReader::name_value(const Protos &protos, size_t at, bool positional) {
  // With operators on, '<' may also be a comparison, so the whole pattern name, '<', type, '>',
  // '(' must be ahead: "f<scalar>(x)" is an invocation and "a < b" is not. Without them '<' is
  // enough, except in a positional argument, where the name is read as an identifier.
  const bool typed = operators_ ? is_symbol(next_token(), "<") &&
                                      (is_type_name(peek_beyond(1)) || is_symbol(peek_beyond(1), "?")) &&
                                      is_symbol(peek_beyond(2), ">") && is_symbol(peek_beyond(3), "(")
                                : is_symbol(next_token(), "<") && !positional;
  const std::string name = name_token();
  if (is("(") || typed) return invocation(protos, at, name);
  return identifier(at, name);
}

ExprPtr GraphReader::array_value(const Protos &protos, size_t at) {
  advance();  // '['
  auto e = std::make_unique<Expr>();
  e->at = at;
  e->k = Expr::K::Array;
  // Both stay null for "[]", which gives an array of unknown item type. `type` is the common type
  // so far, while first_type is kept for the error message.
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
      // The first item's type is not required to be known, so an array of one item passes even if
      // that type is incomplete. The requirement starts with the second item, when there is
      // something to compare.
      if (++count == 1) {
        type = first_type = x->type;
      } else {
        type = types_.common(known(type, at), known(*x));
        if (!type) refuse_item_types(at, first_type, x->type);
      }
      if (flat && x->k == Expr::K::Literal) {
        literals.push_back(std::move(x->value));
        // In a do-while, continue goes to the accept(",") test, so the comma is still consumed.
        continue;
      }
      // For "[1, 2, x]" the values 1 and 2 are in `literals` when x arrives. They become items 0
      // and 1, x becomes item 2, and since flat is now false any later literal is added as an item
      // too, which keeps the order.
      if (flat) {  // (the literals before it become items again)
        unflatten(*e, literals);
        flat = false;
      }
      e->items.push_back(std::move(x));
    } while (accept(","));
  }
  expect("]", "',' or ']' after an item of an array");
  e->type = types_.array(type);
  // An empty array in the graph's body also ends here, as a literal with no values. In a fragment
  // it stays an Array node without items.
  if (flat) {
    e->k = Expr::K::Literal;
    e->value = Value::sequence(Value::K::Array, std::move(literals));
  }
  return e;
}

void GraphReader::refuse_item_types(size_t at, const Type *first, const Type *item) const {
  fail(at, "incompatible item types (" + first->text() + " vs " + item->text() + ") in array");
}

void GraphReader::unflatten(Expr &e, std::vector<Value> &literals) {
  for (Value &v : literals) {
    auto l = std::make_unique<Expr>();
    l->at = e.at;
    // The type is taken from the value before the next line moves the value away. The position is
    // the array's, since the positions of the single literals were not kept.
    l->type = type_of(types_, v);
    l->value = std::move(v);
    e.items.push_back(std::move(l));
  }
  literals.clear();
}

ExprPtr GraphReader::tuple_value(const Protos &protos, size_t at) {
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

// The types are collected first, because folding empties the items. In the graph's body "(1, 2)"
// becomes one literal while "(1, x)" stays a Tuple. An array folded by array_value() counts as a
// literal here, so "([1, 2], 3)" folds as a whole.
void GraphReader::type_tuple(Expr &e) {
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

ExprPtr GraphReader::item(const Protos &protos, bool positional) {
  return operators_ ? expression(protos) : value(protos, positional);
}

// Reads a value, its subscripts, the operator chain after it and an optional 'if'. With select
// false a following 'if' is left unread, which comprehension() needs for its own condition. A
// literal takes no subscripts, so a '[' after one is left for the caller to refuse.
ExprPtr GraphReader::expression(const Protos &protos, bool select) {
  Nested nested(*this);
  ExprPtr e = value(protos);
  if (e->k != Expr::K::Literal) e = subscripts(protos, std::move(e));
  size_t chain = 0;
  // The levels that binary() takes with deepen() are counted in chain, and Release gives them back
  // on leaving. Without this, expressions that merely follow one another would add up to the
  // nesting limit.
  Release release{nesting_, chain};
  e = binary(protos, std::move(e), 0, chain);
  if (select && is_keyword(cur(), "if")) e = choice(protos, std::move(e));
  return e;
}

ExprPtr GraphReader::operator_node(size_t at, const Type *type, std::vector<ExprPtr> operands, std::string op) {
  auto e = std::make_unique<Expr>();
  e->k = Expr::K::Operator;
  e->op = std::move(op);
  e->at = at;
  e->type = type;
  e->items = std::move(operands);
  return e;
}

// A null or incomplete type may be carried along, as for an empty array, but must not be looked
// into. Callers pass a type through here before they read its parts or its text.
const Type *GraphReader::known(const Type *t, size_t at) const {
  if (!t || !t->complete) fail(at, "the type of this value is not known (an item of an array of unknown item type)");
  return t;
}

ExprPtr GraphReader::unary(const Protos &protos) {
  const size_t at = cur().begin;
  const std::string op(cur().text);
  advance();
  ExprPtr operand = expression(protos);
  const Type *t = known(*operand);
  const Type *scalars = types_.tensor(Prim::Scalar);
  const bool fits = op == "-" ? t == types_.primitive(Prim::Integer) || t == types_.primitive(Prim::Scalar) ||
                                    t == scalars
                              : t == types_.primitive(Prim::Logical) || t == scalars;
  if (!fits) fail(at, "invalid operand type '" + t->text() + "' for operation " + quoted_name(op));
  std::vector<ExprPtr> operands;
  operands.push_back(std::move(operand));
  return operator_node(at, t, std::move(operands), op);
}

// Precedence climbing. In "a + b * c", with '*' binding tighter, b is read, the '*' ahead makes
// the recursive call turn b into b * c, and a is added to that. In "a - b - c" the second '-' is
// not tighter, so the loop goes round and gives (a - b) - c.
ExprPtr GraphReader::binary(const Protos &protos, ExprPtr lhs, int precedence, size_t &chain) {
  const size_t at = lhs->at;
  for (;;) {
    const int own = binary_precedence(cur());
    if (own < precedence) return lhs;
    // A long chain is read by a loop but builds a tree one level deeper for each operator, and
    // recursive walks such as allowed_in_fragment() go down all of it. That is why each operator
    // takes a level, also in the recursive calls, which share the same chain count.
    deepen(cur().begin);
    ++chain;
    const std::string op(cur().text);
    advance();
    ExprPtr rhs = value(protos);
    if (rhs->k != Expr::K::Literal) rhs = subscripts(protos, std::move(rhs));
    // Passing own + 1 makes the inner call stop at an operator of the same precedence: in "a + b *
    // c + d" it takes "* c" and leaves "+ d" to this loop.
    if (own < binary_precedence(cur())) rhs = binary(protos, std::move(rhs), own + 1, chain);
    const Type *l = known(*lhs), *r = known(*rhs);
    const Type *type = binary_type(l, r, op);
    if (!type)
      fail(at, "invalid operand types '" + l->text() + "' and '" + r->text() + "' for operation " + quoted_name(op));
    std::vector<ExprPtr> operands;
    operands.push_back(std::move(lhs));
    operands.push_back(std::move(rhs));
    lhs = operator_node(at, type, std::move(operands), op);
  }
}

// Gives the result's type, or null if the operands do not suit the operator. The array forms come
// before common(): integer[] + integer[] and integer[] * integer both give integer[], though the
// latter pair are different types. '+' needs the very same array type on both sides.
const Type *GraphReader::binary_type(const Type *l, const Type *r, const std::string &op) {
  const Type *integer = types_.primitive(Prim::Integer), *scalars = types_.tensor(Prim::Scalar);
  if (op == "in") return r->k == Type::K::Array ? types_.primitive(Prim::Logical) : nullptr;
  if (op == "+" && l->k == Type::K::Array && r == l) return l;
  if (op == "*" && l->k == Type::K::Array && r == integer) return l;
  if (op == "*" && r->k == Type::K::Array && l == integer) return r;
  // This may be null. For arithmetic and logic a null matches none of the cases, so null is
  // returned and binary() reports both operand types.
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

ExprPtr GraphReader::builtin(const Protos &protos) {
  const size_t at = cur().begin;
  // Copied before advance(), because cur() is another token afterwards and the name is still
  // needed for the messages and the type.
  const std::string name(cur().text);
  advance();
  if (!accept("(")) fail_grammar("'(' after " + quoted_name(name));
  ExprPtr arg = expression(protos);
  if (!accept(")")) fail_grammar("')' after the argument of " + quoted_name(name));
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

// Each round wraps the sequence so far, so x[0][1] is a subscript of a subscript. The operands are
// the sequence and then one index, or two bounds with null for one left out: x[2] gives {x, 2},
// x[2:] gives {x, 2, null} and x[:3] gives {x, null, 3}.
ExprPtr GraphReader::subscripts(const Protos &protos, ExprPtr sequence) {
  size_t chain = 0;
  Release release{nesting_, chain};
  while (is("[")) {
    deepen(cur().begin);
    ++chain;
    advance();
    // The type and position are read before the sequence is moved into the operands two lines on.
    const Type *t = known(*sequence);
    const size_t at = sequence->at;
    std::vector<ExprPtr> operands;
    operands.push_back(std::move(sequence));
    const Type *type = nullptr;
    bool range = false;
    if (t->k == Type::K::Tuple) {
      if (is(":")) fail(cur().begin, "unexpected token ':'");
      ExprPtr index = expression(protos);
      // The items of a tuple may differ in type, so the index must be known while reading: t[1] of
      // an (integer, string) tuple is a string. "t[-1]" is refused here, since with operators on
      // "-1" is an operator node and not a literal.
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
        // The pointer comparison comes first, as it holds for a null type too. Only a mismatch
        // goes on to known(), which reports an unknown type before text() would read it.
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
      // An index or a range of a string is a string. A range of an array keeps the array's type,
      // and a single index gives the type of its items.
      type = t->k != Type::K::Array ? t : range ? t : t->inner;
    } else {
      fail(at, "subscripted expression must be of type array, tuple, or string; found '" + t->text() + "'");
    }
    sequence = operator_node(at, type, std::move(operands), range ? "[:]" : "[]");
  }
  return sequence;
}

// Called with the value before the 'if' already read. The part after 'else' is a full expression,
// so "a if p else b if q else c" groups as a if p else (b if q else c). The operands are stored as
// condition, yes, no, which is not their order in the text.
ExprPtr GraphReader::choice(const Protos &protos, ExprPtr yes) {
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

// The operands are the iterables in order, then the condition or null, then the yielded
// expression, so two iterators give four operands. The iterators themselves are kept apart in
// e->iterators.
ExprPtr GraphReader::comprehension(const Protos &protos) {
  const size_t at = cur().begin;
  advance();  // '['
  advance();  // 'for'
  std::vector<ExprPtr> iterators, operands;
  do {
    iterators.push_back(iterator());
    expect_keyword("in", "'in' after the iterator of a 'for'");
    // Reading the iterable without 'if' leaves the 'if' of "[for i in a if p yield i]" to the
    // condition below. Otherwise it would be taken as a choice, and an 'else' would be expected.
    ExprPtr iterable = expression(protos, false);
    const Type *t = known(*iterable);
    if (t->k != Type::K::Array) fail(iterable->at, "expression not iterable");
    // Declared at once, so a later iterable can use an earlier iterator, as in "[for r in rows, x
    // in r yield x]". A name already in use is refused, so an iterator does not hide a parameter
    // or an assigned name.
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
  // The names must last until the yielded expression has been read and no longer: a later 'for' of
  // the same body may then use them again. As declare() refused names already taken, erasing them
  // removes no outer name.
  for (const ExprPtr &i : iterators) undeclare(*i);
  expect("]", "',' or ']' after an item of an array");
  ExprPtr e = operator_node(at, type, std::move(operands), "for");
  e->iterators = std::move(iterators);
  return e;
}

// Unlike lvalue(), one name in brackets is accepted: "(i)" is read as i. "(i, x)" becomes a tuple,
// which declare() matches with the item type of the iterable.
ExprPtr GraphReader::iterator() {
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

// Reverses declare() for an iterator, going through nested tuples down to the names. The items
// need no null test, because iterator() stores a node in each place.
void GraphReader::undeclare(const Expr &e) {
  if (e.k == Expr::K::Identifier) declared_.erase(e.name);
  for (const ExprPtr &item : e.items) undeclare(*item);
}

}  // namespace kestrava::dulmark::nnef_text
