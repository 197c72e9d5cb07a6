// The evaluation of an NNEF graph's assignments into operations
// (graph_reader.hpp), the fragments it invokes lowered where they are
// evaluated.
#include "graph_reader.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace kestrava::dulmark::nnef_text {

namespace py = pybind11;

// Walks a left-hand side, nested arrays and tuples included, and holds each name that fresh_name
// could otherwise make for an operation. evaluate() does this for the whole graph before the first
// assignment is evaluated, because a made name must not meet one the text assigns further down.
// Names that could not be made are left out, which keeps the held set small.
void GraphReader::reserve(const Expr &lhs) {
  if (lhs.k == Expr::K::Identifier && could_be_made(lhs.name)) names_.hold(lhs.name);
  for (const ExprPtr &item : lhs.items) reserve(*item);
}

// Tells whether a name has the form fresh_name gives: an operation's name and a count, or those
// followed by '_' and an index. For "conv12_3" the digits at the end start at 7, the character
// before them is '_', the digits before that start at 4, and the prefix "conv" is then looked up
// among the operations. It must change together with fresh_name.
bool GraphReader::could_be_made(const std::string &name) const {
  auto digits_before = [&](size_t end) {
    // Gives the position where the run of digits that stops at `end` begins, or `end` itself when
    // no digit stands before it.
    size_t k = end;
    while (k > 0 && name[k - 1] >= '0' && name[k - 1] <= '9') --k;
    return k;
  };
  size_t end = digits_before(name.size());
  // A made name always ends in its count or index, so a name with no digit at its end cannot
  // collide.
  if (end == name.size()) return false;
  // (an operation's name may end in digits itself: each cut is tried)
  auto made_from = [&](size_t first, size_t last) {
    // The cut stays below `last`, so at least one digit is left over as the count. For "relu61"
    // the prefixes "relu" and "relu6" are both tried, as either may be an operation.
    for (size_t k = first; k < last; ++k)
      if (protos_->count(name.substr(0, k))) return true;
    return false;
  };
  if (made_from(end, name.size())) return true;
  return end > 0 && name[end - 1] == '_' && made_from(digits_before(end - 1), end - 1);
}

// Evaluates the graph in two passes: all left sides are reserved first, then the assignments are
// evaluated in the order of the text, each appending its operations to operations_. The result is
// a tuple of the graph's name, the operations, and the names of its inputs and of its outputs. The
// expression trees and lookup tables are released on the way, so this can run once per reader.
py::object GraphReader::evaluate() {
  values_.reserve(assignments_.size());  // (no rehash of a million names at once)
  for (size_t k = 0; k < assignments_.size(); ++k) {
    if (k % 4096 == 4095) let_signals_in();
    reserve(*assignments_[k].lhs);
  }
  // Names given by 'variable' so far. It fills as the assignments are walked, so an 'update' is
  // accepted only after the assignment that made its variable.
  std::set<std::string> variables;
  for (Assignment &a : assignments_) {
    let_signals_in();
    check_introductions(*a.lhs, *a.rhs, variables);
    // The names on the left are handed down as the context of the right side, so that an operation
    // names its results after them directly and no copy is needed.
    const Value context = lvalue_context(*a.lhs);
    assign(*a.lhs, evaluate(*a.rhs, context));
    // (evaluated once: its tree makes room for what comes next)
    a.lhs.reset();
    a.rhs.reset();
  }
  // Swapping with an empty vector returns the storage itself; clear() would keep the capacity.
  std::vector<Assignment>().swap(assignments_);
  kestrava::let_go_of(variables);
  // (what only the evaluation reads: room for the graph's tensors)
  kestrava::let_go_of(values_);
  kestrava::let_go_of(names_);
  kestrava::let_go_of(counts_);
  py::list inputs, outputs;
  for (const Param &p : graph_.params) inputs.append(py::str(p.name));
  for (const Param &r : graph_.results) outputs.append(py::str(r.name));
  return py::make_tuple(py::str(graph_.name), operations_, inputs, outputs);
}

// Checks the rules that tie a name to the operation that introduces it. They apply where a single
// name is assigned an invocation; other forms pass through unchecked here. 'external' and graph
// parameters must go together in both directions, so each mismatch has its own message.
void GraphReader::check_introductions(const Expr &lhs, const Expr &rhs, std::set<std::string> &variables) {
  if (lhs.k != Expr::K::Identifier || rhs.k != Expr::K::Invocation) return;
  const std::string &op = rhs.proto->name;
  const bool input = graph_.param(lhs.name) != nullptr;
  if (op == "external" && !input) fail(lhs.at, "identifiers assigned by operation 'external' must be graph parameters");
  if (op != "external" && input)
    fail(lhs.at, "graph parameter " + quoted_name(lhs.name) + " can only be assigned by operation 'external'");
  if (op == "variable") variables.insert(lhs.name);
  if (op == "update") {
    // The arguments of an invocation stand in the order of the operation's parameters, so the
    // parameter's distance from the start of `params` is also the index of its argument. An
    // argument left out is null and is not checked.
    const Param *p = rhs.proto->param("variable");
    const Expr *arg = p ? rhs.args[static_cast<size_t>(p - rhs.proto->params.data())].get() : nullptr;
    if (arg && (arg->k != Expr::K::Identifier || !variables.count(arg->name)))
      fail(arg->at, "first argument to operation 'update' must be a variable");
  }
}

// Turns a left-hand side into a value of the same nesting whose leaves are its names. For [a, b]
// it gives an array of the identifiers a and b, which evaluate() passes to the right side as
// context.
Value GraphReader::lvalue_context(const Expr &lhs) {
  if (lhs.k == Expr::K::Identifier) return Value::identifier(lhs.name);
  std::vector<Value> items;
  for (const ExprPtr &item : lhs.items) items.push_back(lvalue_context(*item));
  return Value::sequence(lhs.k == Expr::K::Array ? Value::K::Array : Value::K::Tuple, std::move(items));
}

// Stores a graph value under the names on the left, taking arrays and tuples apart in step. Arrays
// must agree in length; for tuples the walk ends with the shorter side.
void GraphReader::assign(const Expr &lhs, const Value &v) {
  if (lhs.k == Expr::K::Identifier) {
    values_.emplace(lhs.name, v);
    return;
  }
  if (lhs.k == Expr::K::Array && lhs.items.size() != v.items.size())
    fail(lhs.at, "cannot assign array of length " + std::to_string(v.items.size()) + " to array of length " +
                     std::to_string(lhs.items.size()));
  for (size_t i = 0; i < lhs.items.size() && i < v.items.size(); ++i) assign(*lhs.items[i], v.items[i]);
}

// Evaluates an expression of the graph's own text, outside any fragment body. `context` holds the
// names wanted for the results and matters to invocations alone; literals and identifiers give
// their value whatever it is. Expressions in fragment bodies go through eval(), which has a frame
// to read names from.
Value GraphReader::evaluate(const Expr &e, const Value &context) {
  switch (e.k) {
    case Expr::K::Literal: return e.value;
    case Expr::K::Identifier: {
      auto it = values_.find(e.name);
      if (it == values_.end()) fail(e.at, "undefined identifier " + quoted_name(e.name));
      return it->second;
    }
    case Expr::K::Array:
    case Expr::K::Tuple: {
      const Value::K kind = e.k == Expr::K::Array ? Value::K::Array : Value::K::Tuple;
      std::vector<Value> items;
      // An item gets its part of the context when the context is of the same kind and long enough;
      // otherwise it gets none and its operations make their own names.
      for (size_t i = 0; i < e.items.size(); ++i)
        items.push_back(evaluate(*e.items[i], context.k == kind && i < context.items.size() ? context.items[i]
                                                                                             : Value()));
      return Value::sequence(kind, std::move(items));
    }
    // A fragment marked as lowered is expanded into the operations of its body; anything else
    // becomes a single operation.
    case Expr::K::Invocation: return e.proto->lowered ? lower_in_graph(e, context) : invoke(e, context);
    case Expr::K::Operator: break;  // (only in fragment bodies)
  }
  return Value();
}

// Makes a name no tensor has yet from the operation's name, a count per operation and, where the
// index is not 0, that index. The count moves on at each call, so two unnamed items of one array
// become "split1_1" and "split2_2" when nothing else holds those names.
std::string GraphReader::fresh_name(const std::string &op, size_t index) {
  const std::string suffix = index ? "_" + std::to_string(index) : std::string();
  std::string name;
  // Names already held are stepped over. These are the graph's own names and those made earlier:
  // an operation "a1" at count 1 and an operation "a" at count 11 both lead to "a11".
  do name = op + std::to_string(++counts_[op]) + suffix;
  while (names_.held(name));
  names_.hold(name);
  return name;
}

// Gives the names for one result of an operation, shaped after the context. A name in the context
// is used as it is, and an empty one is replaced by a fresh one. Where an array is wanted but no
// array of names is given, its length is unknown and the answer is None, which make_operation
// looks for and refuses.
Value GraphReader::result_value(const Value &context, const Type &type, const std::string &op, size_t index) {
  auto fresh = [&]() { return Value::identifier(fresh_name(op, index)); };
  if (context.k == Value::K::None) return type.k == Type::K::Array ? Value() : fresh();
  if (context.k == Value::K::Identifier) {
    if (type.k == Type::K::Array) return Value();
    return context.s.empty() ? fresh() : context;
  }
  std::vector<Value> items;
  for (size_t i = 0; i < context.items.size(); ++i) {
    // The type that goes with item i: the element type of an array, the i-th type of a tuple, or
    // else the same type again.
    const Type *item = type.k == Type::K::Array                                ? type.inner
                       : type.k == Type::K::Tuple && i < type.items.size() ? type.items[i]
                                                                               : &type;
    // Items of an array are numbered from 1, so that index 0 can mean no suffix; items of a tuple
    // pass 0.
    items.push_back(result_value(context.items[i], *item, op, context.k == Value::K::Array ? i + 1 : 0));
  }
  return Value::sequence(Value::K::Array, std::move(items));
}

// Refuses names on the left whose nesting does not fit the result type. A None at any depth is
// accepted, as it means that no name was asked for there. Lengths of tuples are not compared; the
// walk ends with the shorter side.
void GraphReader::check_structure(const Value &v, const Type &type, size_t at) {
  if (v.k == Value::K::None) return;
  switch (type.k) {
    case Type::K::Primitive:
    case Type::K::Tensor:
      if (v.k != Value::K::Identifier)
        fail(at, "invocation context mismatch: expected identifier on left hand side to match type '" +
                     type.text() + "'");
      return;
    case Type::K::Array:
      // A single name for an array passes here. For a plain operation result_value then turns it
      // into None, and the refusal speaks of the unknown length.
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

// Gives each identifier in the value its Python object, once: one that already carries an object
// keeps it. make_operation calls this before the results are copied, so the copies share the
// object.
void GraphReader::identify(Value &v) {
  if (v.k == Value::K::Identifier && !v.py) v.py = py_.identifier(py::str(v.s));
  for (Value &item : v.items) identify(item);
}

// Records the item type of each tensor an operation gives, walking value and type together. A
// tensor type with no inner type is recorded as Generic.
void GraphReader::declare_results(const Value &v, const Type *type) {
  if (v.k == Value::K::Identifier) {
    dtypes.emplace_back(v.s, type->inner ? type->inner->prim : Prim::Generic);
    // The index by name exists only after copy_into has first needed it; from then on it must be
    // kept in step with `dtypes` here, or later copies would not find the types of new tensors.
    if (indexed_) dtype_index_.emplace(dtypes.back().first, dtypes.back().second);
    return;
  }
  for (size_t i = 0; i < v.items.size(); ++i)
    declare_results(v.items[i], type->k == Type::K::Array ? type->inner : type->items[i]);
}

// Evaluates the arguments of an invocation that is not expanded and makes its operation. `frame`
// is null for the graph's own text; in a fragment's body it is the frame the arguments and the
// generic type are read from. Arguments get no context, so operations nested in them make their
// own names.
Value GraphReader::invoke(const Expr &e, const Value &context, Frame *frame) {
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
  // A generic result type is bound to the known data type; without a data type it stays as
  // declared.
  const Type *type = data && e.type->generic() ? types_.bind(e.type, data) : e.type;
  return make_operation(proto, std::move(args), type, data, context, e.at, frame != nullptr);
}

// Checks, names and appends one operation. Invocations, operators on tensors and the copies of
// copy_into all come through here, so the rules hold for each of them. The order matters: the left
// side is checked before names are made from it, and everything that can refuse by rule comes
// before the operation is appended.
Value GraphReader::make_operation(const Proto &proto, std::vector<Value> args, const Type *type, const Type *data,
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
      fail(at, "the " + std::to_string(proto.results.size()) + " results of operation " + quoted_name(proto.name) +
                   " are not named: such an invocation is assigned to a tuple of names, not nested in "
                   "another's arguments");
    for (size_t i = 0; i < proto.results.size(); ++i)
      results.push_back(result_value(context.k == Value::K::Tuple && i < context.items.size() ? context.items[i]
                                                                                                : Value(),
                                     *type->items[i], proto.name));
  }
  // A None among the results means an array whose length nobody gave. The two messages differ
  // because in a fragment the remedy is to assign to an array of names inside its body.
  if (std::any_of(results.begin(), results.end(), [](const Value &r) { return r.has_none(); })) {
    if (in_fragment)
      refuse("the length of the array of tensors that operation " + quoted_name(proto.name) +
                 " gives is not said (assign it to an array of names)",
             at);
    fail(at, "could not evaluate invocation (possibly unknown result array length)");
  }
  if (in_fragment) {
    // Operations that come out of fragments have computed arguments, so they are searched for NaN
    // and counted against the budget. Operations written in the graph itself skip both. The count
    // starts again at each graph operation that lower() expands.
    for (const Value &a : args) no_nan(a, at);
    if (++lowered_operations_ > operation_budget_)
      raise_value_error("NNEF " + context_text() + ": its fragments expand to more than " +
                        std::to_string(operation_budget_) + " operations (the larger of " +
                        std::to_string(kMinOperations) +
                        " and one for every 8 bytes of the model's text), far more than the model holds");
  }
  // Must come before `value` is built, since `value` holds copies of the results.
  for (Value &r : results) identify(r);
  Value value = results.size() == 1 ? results[0] : Value::sequence(Value::K::Tuple, results);
  declare_results(value, type);
  operations_.append(operation(proto, data, args, results));
  // Follows each append, so that the record of origins goes with the list of operations.
  made_of.made_at(step_);
  return value;
}

py::object GraphReader::operation(const Proto &proto, const Type *data, const std::vector<Value> &args,
                                  const std::vector<Value> &results) {
  return operation_object(py_, proto, data, args, results);
}

// Registers a fragment with the origins on first use and returns the same id afterwards. The key
// is the prototype's address, so prototypes must stay where they are during the evaluation.
uint32_t GraphReader::fragment_id(const Proto *p) {
  auto it = fragment_ids_.find(p);
  if (it == fragment_ids_.end()) it = fragment_ids_.emplace(p, made_of.add_fragment(p->name, p->line)).first;
  return it->second;
}

// Makes an invocation of `p` under the current step the new current step. Nothing here undoes it:
// lower() keeps the earlier step and puts it back.
void GraphReader::push(const Proto *p) { step_ = made_of.invoke(step_, fragment_id(p)); }

// Raises the error for a fragment that cannot be expanded, with the reason and the place in the
// text. It does not return, and functions such as unary() and integers() rely on that by ending
// with it.
void GraphReader::refuse(const std::string &why, size_t at) {
  raise_value_error(steps::readable("NNEF " + context_text() + ": it cannot be expanded: " + why) + " (at " +
                    where(text_, at) + ")");
}

// Adds to a running total of the values copied or walked and refuses once it passes kMaxItems. The
// total is not lowered when values are dropped, so it bounds the work done and not just the memory
// held. Code that builds something large should call it before building.
void GraphReader::count_items(size_t n, size_t at) {
  items_ += n;
  if (items_ > kMaxItems)
    refuse("its expressions make or walk more than " + std::to_string(kMaxItems) + " values of arrays and strings",
           at);
}

// Searches a value at all depths for NaN. The items visited are counted too, since a large array
// may be passed to many operations.
void GraphReader::no_nan(const Value &v, size_t at) {
  if (v.k == Value::K::Scalar && std::isnan(v.f)) refuse("an argument is not a number (NaN)", at);
  if (!v.items.empty()) count_items(v.items.size(), at);
  for (const Value &i : v.items) no_nan(i, at);
}

// The data type an invocation in a fragment's body works with: its own when it has none or a
// concrete one, and for Generic the type the enclosing fragment was invoked with.
const Type *GraphReader::data_type(const Expr &e, const Frame &f) {
  if (!e.data || e.data->prim != Prim::Generic) return e.data;
  if (!f.data) refuse("'<?>' where the fragment's generic type is not known", e.at);
  return f.data;
}

const char *GraphReader::kind_name(const Value &v) {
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

// Expands a fragment invoked in the graph. The arguments are evaluated first, so the operations
// nested in them are appended before those of the body that read them. A fragment among the
// arguments is finished before lower() starts here, and so counts as an expansion of its own.
Value GraphReader::lower_in_graph(const Expr &e, const Value &context) {
  std::vector<Value> args;
  for (size_t i = 0; i < e.proto->params.size(); ++i)
    args.push_back(e.args[i] ? evaluate(*e.args[i]) : e.proto->params[i].fallback);
  return lower(e, std::move(args), e.data, context);
}

// The same for an invocation inside a body: the arguments are read in the caller's frame, before
// the invoked fragment has one.
Value GraphReader::lower_in_fragment(const Expr &e, Frame &f, const Value &context) {
  std::vector<Value> args;
  for (size_t i = 0; i < e.proto->params.size(); ++i)
    args.push_back(e.args[i] ? eval(*e.args[i], f, Value()) : e.proto->params[i].fallback);
  return lower(e, std::move(args), data_type(e, f), context);
}

// Builds the frame a fragment's body runs in: parameters bound to the arguments, results bound to
// the names they must have. `args` must hold a value for each parameter, defaults filled in.
GraphReader::Frame GraphReader::enter(const Expr &e, std::vector<Value> args, const Type *data, const Value &context) {
  const Proto &proto = *e.proto;
  Frame f;
  f.proto = &proto;
  f.data = data;
  for (size_t i = 0; i < proto.params.size(); ++i) f.ids[proto.params[i].name] = std::move(args[i]);
  const Type *type = data && e.type->generic() ? types_.bind(e.type, data) : e.type;
  // Results that are attributes have no tensor names; the body's assignments store their values.
  if (type->attribute()) return f;
  if (context.k != Value::K::None) check_structure(context, *type, e.at);
  const bool one = proto.results.size() == 1;
  for (size_t i = 0; i < proto.results.size(); ++i) {
    // With one result the whole context belongs to it; with several, each takes its item of a
    // tuple, or none.
    const Value named = one ? context : context.k == Value::K::Tuple && i < context.items.size() ? context.items[i]
                                                                                               : Value();
    const Type *r = one ? type : type->items[i];
    // A result that is named, or is a single tensor, is bound before the body runs. An unnamed
    // array is left unbound because its length is unknown; the body's assignment to it then
    // settles its value.
    if (named.k != Value::K::None) {
      f.ids[proto.results[i].name] = named;
    } else if (r->k != Type::K::Array) {
      f.ids[proto.results[i].name] = Value::identifier(fresh_name(proto.name));
    }
  }
  return f;
}

// The first tensor name in a value, depth first, or an empty string when it holds none.
std::string GraphReader::first_name(const Value &v) {
  if (v.k == Value::K::Identifier) return v.s;
  for (const Value &i : v.items) {
    std::string n = first_name(i);
    if (!n.empty()) return n;
  }
  return "";
}

// Reads the results out of a frame once its body has run. A result the body never gave a value
// comes out as None; several results are returned as a tuple.
Value GraphReader::results_of(const Frame &f) {
  std::vector<Value> items;
  for (const Param &r : f.proto->results) {
    auto it = f.ids.find(r.name);
    items.push_back(it == f.ids.end() ? Value() : it->second);
  }
  return items.size() == 1 ? items[0] : Value::sequence(Value::K::Tuple, std::move(items));
}

// Expands one invocation: enter() makes the frame, run_body() carries out the body, and
// results_of() reads the results. Nested invocations come back here through eval(), so step_ is
// saved on entry and restored after the body.
Value GraphReader::lower(const Expr &e, std::vector<Value> args, const Type *data, const Value &context) {
  Frame f = enter(e, std::move(args), data, context);
  const uint32_t marked = step_;
  // No current step means that the graph itself invokes this fragment, and not another fragment's
  // body. The origin's root is then made, named after the first result tensor that has a name.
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
    step_ = made_of.root(fragment_id(e.proto), std::move(first));
  }
  push(e.proto);
  Level level(*this, e.at, kFragmentLevels - 1);  // (with the invocation's own)
  run_body(f);
  // One restore is enough even when run_body went on through several fragments, each of which
  // pushed a step.
  step_ = marked;
  return results_of(f);
}

// The names a body's left side stands for, read from the frame. A result that enter() bound passes
// its final name down to the operation that computes it; a local name not yet assigned gives None,
// so the operation makes a fresh name.
Value GraphReader::lvalue_in(const Expr &lhs, const Frame &f) {
  if (lhs.k == Expr::K::Identifier) {
    auto it = f.ids.find(lhs.name);
    return it == f.ids.end() ? Value() : it->second;
  }
  std::vector<Value> items;
  for (const ExprPtr &item : lhs.items) items.push_back(lvalue_in(*item, f));
  return Value::sequence(lhs.k == Expr::K::Array ? Value::K::Array : Value::K::Tuple, std::move(items));
}

// True when the value consists of non-empty tensor names throughout. An empty array or tuple gives
// false.
bool GraphReader::all_named(const Value &v) {
  if (v.k == Value::K::Identifier) return !v.s.empty();
  if (v.k != Value::K::Tuple && v.k != Value::K::Array) return false;
  for (const Value &i : v.items)
    if (!all_named(i)) return false;
  return !v.items.empty();
}

// Follows an 'if', and any 'if' in the branch taken, down to the expression that counts. Items are
// the condition, the value if true and the value if false. The conditions are evaluated here, and
// run_body goes on with the expression returned, so they are not evaluated again.
const Expr &GraphReader::chosen(const Expr &e, Frame &f) {
  if (e.k != Expr::K::Operator || e.op != "if") return e;
  return chosen(*e.items[condition(*e.items[0], f) ? 1 : 2], f);
}

bool GraphReader::condition(const Expr &e, Frame &f) {
  const Value c = eval(e, f, Value());
  if (c.k != Value::K::Logical) refuse("the condition is " + std::string(kind_name(c)) + ", not a logical value", e.at);
  return c.b;
}

void GraphReader::run_body(Frame &first) {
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
        // Going on is possible only if nothing has to come back. Attribute results are values the
        // caller must still store, and unnamed tensors would have to be read from the frame that
        // is given up. With all names known, the invoked body writes to the caller's names
        // directly.
        if (rhs->k == Expr::K::Invocation && rhs->proto->lowered && !rhs->type->attribute() &&
            all_named(context)) {
          next = rhs;
          next_context = std::move(context);
          break;
        }
      }
      // An operation that took its names from `context` returns those same names, and the
      // assignment then has nothing to do. Otherwise the value is stored or copied.
      assign(*a.lhs, eval(*rhs, *f, context), *f);
    }
    if (!next) return;
    // The loop adds no nesting, so this count, and not the depth limit, stops fragments that go on
    // invoking each other.
    if (++steps_ > kMaxItems)
      refuse("it invokes fragments in turn more than " + std::to_string(kMaxItems) + " times", next->at);
    // Evaluated in the old frame and before the push, so that operations made for the arguments
    // are recorded under the fragment that wrote them.
    std::vector<Value> args;
    for (size_t i = 0; i < next->proto->params.size(); ++i)
      args.push_back(next->args[i] ? eval(*next->args[i], *f, Value()) : next->proto->params[i].fallback);
    auto frame = std::make_unique<Frame>(enter(*next, std::move(args), data_type(*next, *f), next_context));
    push(next->proto);
    // This frees the frame before it, which `f` may still point to. It therefore comes after the
    // arguments and the data type have been read through `f`, and `f` is set again at once.
    entered = std::move(frame);
    f = entered.get();
  }
}

// Assigns within a fragment's frame. A name without a value simply takes it. A name that has one,
// as a result named by enter() does, goes to copy_into, which accepts an equal value or copies
// into a tensor. Arrays and tuples must match the left side in both kind and length.
void GraphReader::assign(const Expr &lhs, const Value &value, Frame &f) {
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

// Makes a result that already has its name hold `value`. If both are the same nothing is made;
// otherwise arrays and tuples are copied item by item, and a tensor gets a 'copy' operation. For a
// body y = x with y named "out1" and x being "in1", the graph gains out1 = copy(in1).
void GraphReader::copy_into(const Value &target, const Value &value, size_t at) {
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
      // The index is built from `dtypes` at the first copy of a tensor, so graphs without such
      // copies do not pay for it, and later copies do not search the whole list.
      if (!indexed_) {
        for (const auto &[name, p] : dtypes) dtype_index_.emplace(name, p);
        indexed_ = true;
      }
      auto it = dtype_index_.find(value.s);
      // A tensor with no recorded type leaves the copy Generic.
      if (it != dtype_index_.end()) prim = it->second;
      break;
    }
    default: refuse("it assigns " + std::string(kind_name(value)) + " to a tensor", at);
  }
  const Proto &copy = protos_->at("copy");
  const Type *data = types_.primitive(prim);
  // Passed as made in a fragment, so copies count against the operation budget as well.
  make_operation(copy, {value}, types_.bind(copy.results[0].type, data), data, target, at, true);
}

// Equality of kind and content. Values of different kinds are unequal, so the integer 1 is not the
// scalar 1.0; tensors are equal when their names are; a NaN equals nothing. Items compared are
// counted, as repeated comparisons of long arrays can add up.
bool GraphReader::same(const Value &a, const Value &b, size_t at) {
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

// Evaluates an expression of a fragment's body, reading names from the frame. `context` carries
// the names wanted for the result; it is passed on where the result is the expression's own, and
// operands are evaluated without it. Values copied out of literals and names are counted by their
// weight.
Value GraphReader::eval(const Expr &e, Frame &f, const Value &context) {
  Level level(*this, e.at);
  switch (e.k) {
    case Expr::K::Literal: count_items(e.value.weight, e.at); return e.value;
    case Expr::K::Identifier: {
      auto it = f.ids.find(e.name);
      // Also reached by an unnamed array result that is read before the body assigns it, since
      // enter() leaves it unbound.
      if (it == f.ids.end() || it->second.k == Value::K::None)
        refuse(quoted_name(e.name) + " is read before it is given a value", e.at);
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
  // The branch not taken is never evaluated, so it adds no operations. This is also what lets a
  // fragment that invokes itself come to an end.
  if (op == "if") return eval(*e.items[condition(*e.items[0], f) ? 1 : 2], f, context);
  if (op == "[]" || op == "[:]") return subscript(e, f);
  if (op == "for") return comprehension(e, f, context);
  if (op == "length_of" || op == "range_of" || op == "integer" || op == "scalar" || op == "logical" ||
      op == "string")
    return builtin(e, f);
  // What remains are operators, told apart by their number of operands: '-' with one operand is a
  // negation, with two a subtraction.
  if (e.items.size() == 1) return unary(e, f, context);
  return binary(e, f, context);
}

// Makes the operation that an operator on tensors stands for, with the defaults of the parameters
// that the operator does not give.
Value GraphReader::tensor_operation(const char *name, std::vector<Value> args, const Value &context, size_t at) {
  const Proto &proto = protos_->at(name);
  for (size_t k = args.size(); k < proto.params.size(); ++k) args.push_back(proto.params[k].fallback);
  return make_operation(proto, std::move(args), proto.results[0].type, nullptr, context, at, true);
}

// Brings an integer result back to 32 bits or refuses it. Callers compute in 64 bits, where the
// sum or product of two 32-bit integers cannot overflow: 2147483647 + 1 arrives here as 2147483648
// and is refused instead of wrapping.
Value GraphReader::checked_integer(int64_t v, size_t at) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    refuse("an integer expression gives " + std::to_string(v) + ", beyond the 32 bits NNEF computes integers in",
           at);
  Value out;
  out.k = Value::K::Integer;
  out.i = static_cast<int32_t>(v);
  return out;
}

Value GraphReader::scalar(float x) {
  Value v;
  v.k = Value::K::Scalar;
  v.f = x;
  return v;
}

Value GraphReader::logical(bool x) {
  Value v;
  v.k = Value::K::Logical;
  v.b = x;
  return v;
}

Value GraphReader::string(std::string x) {
  Value v;
  v.k = Value::K::String;
  v.s = std::move(x);
  return v;
}

// Applies '-' or '!' to a value at once, or makes a 'neg' or 'not' operation when the expression's
// type is a tensor.
Value GraphReader::unary(const Expr &e, Frame &f, const Value &context) {
  const Value v = eval(*e.items[0], f, Value());
  if (e.type->k == Type::K::Tensor) return tensor_operation(e.op == "-" ? "neg" : "not", {v}, context, e.at);
  if (e.op == "!" && v.k == Value::K::Logical) return logical(!v.b);
  // Widened before negating, because the negation of -2147483648 does not fit 32 bits;
  // checked_integer then refuses it.
  if (e.op == "-" && v.k == Value::K::Integer) return checked_integer(-int64_t{v.i}, e.at);
  if (e.op == "-" && v.k == Value::K::Scalar) return scalar(-v.f);
  refuse(quoted_name(e.op) + " of " + kind_name(v), e.at);
}

// The NNEF operation for a binary operator, or null for one that has none, such as 'in'; binary()
// refuses that for tensors.
const char *GraphReader::operation_of(const std::string &op) {
  static const std::map<std::string, const char *> names = {
      {"+", "add"}, {"-", "sub"}, {"*", "mul"}, {"/", "div"}, {"^", "pow"}, {"<", "lt"}, {">", "gt"},
      {"<=", "le"}, {">=", "ge"}, {"==", "eq"}, {"!=", "ne"}, {"&&", "and"}, {"||", "or"}};
  auto it = names.find(op);
  return it == names.end() ? nullptr : it->second;
}

// Evaluates a binary operator. A tensor result becomes an operation; otherwise the value is
// computed here. Apart from 'in' and repetition with '*', both sides must be of one kind: an
// integer and a scalar are not converted to each other but refused.
Value GraphReader::binary(const Expr &e, Frame &f, const Value &context) {
  const std::string &op = e.op;
  const Value a = eval(*e.items[0], f, Value());
  // && and || of logical values read their right side only when it decides.
  if (e.type->k != Type::K::Tensor && (op == "&&" || op == "||") && a.k == Value::K::Logical && (op == "&&") != a.b)
    return a;
  const Value b = eval(*e.items[1], f, Value());
  if (e.type->k == Type::K::Tensor) {
    const char *name = operation_of(op);
    if (!name) refuse(quoted_name(op) + " of a tensor", e.at);
    return tensor_operation(name, {a, b}, context, e.at);
  }
  if (op == "in") {
    if (b.k != Value::K::Array) refuse("'in' " + std::string(kind_name(b)) + ", not an array", e.at);
    for (const Value &v : b.items) {
      // Counted for each comparison, besides what same() counts inside nested items.
      count_items(1, e.at);
      if (same(v, a, e.at)) return logical(true);
    }
    return logical(false);
  }
  // A logical left side that comes this far has not decided the result, so the result is the right
  // side: true && b is b, and so is false || b.
  if (op == "&&" || op == "||") {
    if (b.k != Value::K::Logical) refuse(quoted_name(op) + " of " + kind_name(b), e.at);
    return b;
  }
  if (op == "==" || op == "!=") {
    if (a.k != b.k) refuse(quoted_name(op) + " of " + kind_name(a) + " and " + kind_name(b), e.at);
    // For '!=' the comparison on the right is false, which turns the answer round: 3 != 4 has
    // same() false, and false == false gives true.
    return logical(same(a, b, e.at) == (op == "=="));
  }
  if (op == "+" && a.k == b.k && (a.k == Value::K::String || a.k == Value::K::Array)) {
    // Counted before the two are joined, so that a string or array doubled again and again is
    // refused before it is built.
    count_items(a.weight + b.weight + a.s.size() + b.s.size(), e.at);
    if (a.k == Value::K::String) return string(a.s + b.s);
    std::vector<Value> items(a.items);
    items.insert(items.end(), b.items.begin(), b.items.end());
    return Value::sequence(Value::K::Array, std::move(items));
  }
  if (op == "*" && (a.k == Value::K::String || a.k == Value::K::Array) && b.k == Value::K::Integer) {
    std::string text;
    std::vector<Value> items;
    // Repeats the left side: [1, 2] * 3 has six items, and a count of zero or less gives an empty
    // result. The 1 added per turn keeps the repetition of an empty array bounded as well.
    for (int64_t k = 0; k < b.i; ++k) {
      count_items(a.weight + a.s.size() + 1, e.at);
      text += a.s;
      items.insert(items.end(), a.items.begin(), a.items.end());
    }
    return a.k == Value::K::String ? string(std::move(text)) : Value::sequence(Value::K::Array, std::move(items));
  }
  if (a.k == Value::K::Integer && b.k == Value::K::Integer) return integers(op, a.i, b.i, e.at);
  if (a.k == Value::K::Scalar && b.k == Value::K::Scalar) return scalars(op, a.f, b.f, e.at);
  refuse(quoted_name(op) + " of " + kind_name(a) + " and " + kind_name(b), e.at);
}

// Arithmetic and comparison of two integers. The operands come in as 64 bits so that a result out
// of range is seen by checked_integer.
Value GraphReader::integers(const std::string &op, int64_t x, int64_t y, size_t at) {
  if (op == "+") return checked_integer(x + y, at);
  if (op == "-") return checked_integer(x - y, at);
  if (op == "*") return checked_integer(x * y, at);
  if (op == "/") {
    if (y == 0) refuse("an integer division by zero", at);
    // For example, -7 / 2 is -3. Dividing -2147483648 by -1 gives 2147483648, which fits here and
    // is then refused.
    return checked_integer(x / y, at);  // toward zero, as NNEF's parser divides
  }
  if (op == "^") {
    const double p = std::pow(static_cast<double>(x), static_cast<double>(y));
    // Written as a negated comparison so that NaN is refused too. 0 ^ -1 is infinite and is
    // refused, while 2 ^ -1 is 0.5 and is cut to 0 by the conversion.
    if (!(std::fabs(p) <= std::numeric_limits<int32_t>::max())) refuse("an integer power beyond 32 bits", at);
    return checked_integer(static_cast<int64_t>(p), at);
  }
  if (op == "<") return logical(x < y);
  if (op == ">") return logical(x > y);
  if (op == "<=") return logical(x <= y);
  if (op == ">=") return logical(x >= y);
  refuse(quoted_name(op) + " of two integers", at);
}

// Arithmetic in single precision. Division by zero is not refused here: it gives an infinity or
// NaN, and a NaN is refused when it reaches an operation's argument.
Value GraphReader::scalars(const std::string &op, float x, float y, size_t at) {
  if (op == "+") return scalar(x + y);
  if (op == "-") return scalar(x - y);
  if (op == "*") return scalar(x * y);
  if (op == "/") return scalar(x / y);
  if (op == "^") return scalar(std::pow(x, y));
  if (op == "<") return logical(x < y);
  if (op == ">") return logical(x > y);
  if (op == "<=") return logical(x <= y);
  if (op == ">=") return logical(x >= y);
  refuse(quoted_name(op) + " of two scalars", at);
}

int64_t GraphReader::integer_of(const Value &v, const Expr &e) {
  if (v.k != Value::K::Integer) refuse(std::string(kind_name(v)) + " where an integer belongs", e.at);
  return v.i;
}

// Evaluates x[i] and x[i:j] for arrays, tuples and strings; strings are indexed by byte. A bound
// left out is null and takes its default, 0 for the start and the size for the end.
Value GraphReader::subscript(const Expr &e, Frame &f) {
  const Value seq = eval(*e.items[0], f, Value());
  if (seq.k != Value::K::Array && seq.k != Value::K::Tuple && seq.k != Value::K::String)
    refuse("a subscript of " + std::string(kind_name(seq)), e.at);
  const int64_t size = static_cast<int64_t>(seq.k == Value::K::String ? seq.s.size() : seq.items.size());
  auto index = [&](const ExprPtr &x, int64_t fallback) {
    const int64_t i = x ? integer_of(eval(*x, f, Value()), *x) : fallback;
    // A negative index counts from the end: with size 5, -1 becomes 4. -6 becomes -1, still
    // negative, and the bounds checks refuse it.
    return i < 0 ? i + size : i;
  };
  if (e.op == "[]") {
    const int64_t i = index(e.items[1], 0);
    if (i < 0 || i >= size)
      refuse("the index " + std::to_string(i) + " is out of bounds (size " + std::to_string(size) + ")", e.at);
    if (seq.k == Value::K::String) return string(seq.s.substr(static_cast<size_t>(i), 1));
    return seq.items[static_cast<size_t>(i)];
  }
  // With size 5, x[1:-1] becomes 1:4 and gives three items. The end may equal the size, and equal
  // bounds give an empty result.
  const int64_t i = index(e.items[1], 0), j = index(e.items[2], size);
  if (i < 0 || i > size || j < 0 || j > size || j < i)
    refuse("the range " + std::to_string(i) + ":" + std::to_string(j) + " is out of bounds (size " +
               std::to_string(size) + ")",
           e.at);
  count_items(static_cast<size_t>(j - i), e.at);
  if (seq.k == Value::K::String) return string(seq.s.substr(static_cast<size_t>(i), static_cast<size_t>(j - i)));
  // A range of a tuple comes out as an array.
  return Value::sequence(Value::K::Array, std::vector<Value>(seq.items.begin() + i, seq.items.begin() + j));
}

void GraphReader::names_of(const Expr &iterator, std::vector<std::string> &names) {
  if (iterator.k == Expr::K::Identifier) names.push_back(iterator.name);
  for (const ExprPtr &item : iterator.items) names_of(*item, names);
}

// Binds the names of a 'for' to one item, taking it apart where the iterator is a tuple or array
// of names. The frame is written directly, not through assign(), because each turn must replace
// the value of the turn before.
void GraphReader::bind(const Expr &iterator, const Value &v, Frame &f) {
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

// Evaluates a 'for' expression. Its items are one array per iterator, then the condition, which is
// null when there is none, then the expression that gives each result. At least one iterator is
// needed, as the first array sets the number of turns.
Value GraphReader::comprehension(const Expr &e, Frame &f, const Value &context) {
  const size_t n = e.iterators.size();
  std::vector<Value> iterables;
  for (size_t k = 0; k < n; ++k) {
    // All arrays are evaluated before any iterator is bound, so an array may read an outer name
    // that an iterator goes on to hide.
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
    // None marks a name that had no value, and the loop at the end erases it again.
    saved.emplace_back(name, it == f.ids.end() ? Value() : it->second);
  }
  std::vector<Value> out;
  for (size_t i = 0; i < iterables.front().items.size(); ++i) {
    // Counted before the condition, so turns that give nothing are bounded too.
    count_items(1, e.at);
    for (size_t k = 0; k < n; ++k) bind(*e.iterators[k], iterables[k].items[i], f);
    if (condition) {
      const Value c = eval(*condition, f, Value());
      if (c.k != Value::K::Logical) refuse("the condition of a 'for' is " + std::string(kind_name(c)), condition->at);
      if (!c.b) continue;
    }
    // Names go by position in the output, not in the arrays: if the condition keeps items 1 and 3
    // of four, they take the first and second name of the context.
    const size_t k = out.size();
    const bool named = context.k == Value::K::Array && k < context.items.size();
    out.push_back(eval(*yield, f, named ? context.items[k] : Value()));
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

// Evaluates length_of and range_of and the conversions integer(), scalar(), logical() and
// string(). Converting a value to the kind it already has returns it unchanged.
Value GraphReader::builtin(const Expr &e, Frame &f) {
  const Value v = eval(*e.items[0], f, Value());
  const std::string &name = e.op;
  if (name == "length_of" || name == "range_of") {
    if (v.k != Value::K::Array && v.k != Value::K::String) refuse(name + " of " + kind_name(v), e.at);
    const size_t n = v.k == Value::K::String ? v.s.size() : v.items.size();
    if (name == "length_of") return checked_integer(static_cast<int64_t>(n), e.at);
    count_items(n, e.at);
    std::vector<Value> items;
    // An array of length 3 gives [0, 1, 2].
    for (size_t k = 0; k < n; ++k) items.push_back(checked_integer(static_cast<int64_t>(k), e.at));
    return Value::sequence(Value::K::Array, std::move(items));
  }
  if (name == "integer") {
    if (v.k == Value::K::Integer) return v;
    if (v.k == Value::K::Logical) return checked_integer(v.b, e.at);
    if (v.k == Value::K::Scalar) {
      // (-2^31 is an integer of 32 bits; 2^31 is not)
      if (!(v.f >= -2147483648.0f && v.f < 2147483648.0f)) refuse("integer() of a scalar beyond 32 bits", e.at);
      // Cuts toward zero, so -2.7 becomes -2. A NaN fails the range test above and never reaches
      // the conversion, which would be undefined for it.
      return checked_integer(static_cast<int64_t>(v.f), e.at);
    }
    char *end = nullptr;
    // Reads the integer a string begins with, so "12px" gives 12; a string with no digits to read
    // leaves `end` at its start and is refused. A number too long for 64 bits is clamped by
    // strtoll to its limit, which checked_integer then refuses.
    const long long x = std::strtoll(v.s.c_str(), &end, 10);
    if (end == v.s.c_str()) refuse("integer() of the string " + quoted_text(v.s) + ", which is no integer", e.at);
    return checked_integer(x, e.at);
  }
  if (name == "scalar") {
    if (v.k == Value::K::Scalar) return v;
    if (v.k == Value::K::Integer) return scalar(static_cast<float>(v.i));
    if (v.k == Value::K::Logical) return scalar(v.b ? 1.0f : 0.0f);
    char *end = nullptr;
    // Likewise reads the number at the beginning of the string: "1.5x" gives 1.5.
    const float x = std::strtof(v.s.c_str(), &end);
    if (end == v.s.c_str()) refuse("scalar() of the string " + quoted_text(v.s) + ", which is no number", e.at);
    return scalar(x);
  }
  if (name == "logical") {
    if (v.k == Value::K::Logical) return v;
    if (v.k == Value::K::Integer) return logical(v.i != 0);
    if (v.k == Value::K::Scalar) return logical(v.f != 0);
    // A string is true when it is not empty, whatever it says: "0" and "false" are both true.
    return logical(!v.s.empty());
  }
  // string(): as NNEF's parser writes numbers (std::to_string).
  if (v.k == Value::K::Logical) return string(v.b ? "1" : "0");
  if (v.k == Value::K::Integer) return string(std::to_string(v.i));
  // std::to_string writes six decimals, so 0.5 becomes "0.500000".
  if (v.k == Value::K::Scalar) return string(std::to_string(v.f));
  return v;
}

}  // namespace kestrava::dulmark::nnef_text
