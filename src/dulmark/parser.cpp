// The importer's NNEF parser (parser.hpp): NNEF's declarations, types and
// invocations read from the text in one pass, checked against NNEF's grammar
// and its rules as they are read, and the graph built in the published
// parser's Python types. Its parts: NNEF's types and values
// (nnef_values.hpp), the syntax tree (syntax_tree.hpp), the reader of texts
// and declarations (text_reader.hpp), the graph's reader with its type
// checks (graph_reader.hpp, graph_reader.cpp), the lowering of its
// assignments and fragments (lowering.cpp), the quantisation reader
// (quantization_reader.hpp) and the graph in the published package's
// Python objects (python_objects.hpp, python_objects.cpp); here, the whole
// read and what made each operation (Origins).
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
#include "graph_reader.hpp"
#include "kestrava/pyhelpers.hpp"
#include "lexer.hpp"
#include "python_objects.hpp"
#include "quantization_reader.hpp"

namespace kestrava::dulmark {

using namespace nnef_text;

int binary_precedence(const Token &t) {
  if (is_keyword(t, "in")) return 10;
  if (t.kind != Kind::Symbol) return -1;
  static const std::map<std::string_view, int> table = {
      {"&&", 20}, {"||", 20}, {"<=", 30}, {">=", 30}, {"==", 30}, {"!=", 30}, {"<", 30},
      {">", 30},  {"+", 40},  {"-", 40},  {"*", 50},  {"/", 50},  {"^", 60}};
  auto it = table.find(t.text);
  return it == table.end() ? -1 : it->second;
}

uint32_t Origins::root(uint32_t fragment, std::string result) {
  roots_.emplace_back(fragment, std::move(result));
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
  const auto &[invoked, result] = roots_.at(steps_.at(at).root);
  std::string out = "operation " + cut_name(fragments_.at(invoked).name) + " (" +
                    (result.empty() ? std::string("no result") : cut_name(result)) + ")";
  if (path.empty()) return out;
  std::reverse(path.begin(), path.end());
  auto invokes = [&](const Fragment &f, uint32_t times) {
    out += ", which invokes " + quoted_name(f.name) + " (line " + std::to_string(f.line) + ")";
    if (times > 1) out += " " + std::to_string(times) + " times in turn";
  };
  const Fragment &first = fragments_.at(path.front()->fragment);
  out += ", invoking the fragment " + quoted_name(first.name) + " (line " + std::to_string(first.line) + " of '" + file_ + "')";
  if (path.front()->times > 1) invokes(first, path.front()->times - 1);
  // A chain of any depth is told in one short line: its first and last
  // fragments, and how many between.
  constexpr size_t kShownEachEnd = 4;
  for (size_t k = 1; k < path.size(); ++k) {
    if (k == kShownEachEnd && path.size() > 2 * kShownEachEnd + 1) {
      const size_t skipped = path.size() - 2 * kShownEachEnd;
      out += ", which invokes " + std::to_string(skipped) + " fragments more in turn";
      k += skipped;
    }
    invokes(fragments_.at(path[k]->fragment), path[k]->times);
  }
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

py::object read_graph(std::string_view text, const std::string_view *quantization, const std::string &graph_file,
                      const std::string &quant_file, Origins *made_of, size_t &operations);

}  // namespace

// Running out of memory while the text is read (the graph's Python objects
// are most of what a large text makes) is the reader's MemoryError, noted
// with what it was making; one a program's signal handler raises meanwhile
// is the program's, and passes as it is.
py::object parse_graph(std::string_view text, const std::string_view *quantization, const std::string &graph_file,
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

py::object read_with(GraphReader &reader, std::string_view text, const std::string_view *quantization,
                     const std::string &quant_file, Origins *made_of, PyTypes &py_types, Types &types,
                     Protos &protos);

py::object read_graph(std::string_view text, const std::string_view *quantization, const std::string &graph_file,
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

py::object read_with(GraphReader &reader, std::string_view text, const std::string_view *quantization,
                     const std::string &quant_file, Origins *made_of, PyTypes &py_types, Types &types,
                     Protos &protos) {
  Quantization quant;
  py::tuple parts = reader.read(protos, [&](const Protos &declared) {
    if (quantization) quant = QuantizationReader(*quantization, quant_file, py_types, types).read(declared);
  });

  py::dict tensors = tensor_objects(reader.dtypes, quant, protos, py_types);
  if (made_of) *made_of = std::move(reader.made_of);
  reader.let_go();
  return py_types.graph(parts[0], tensors, parts[1], parts[2], parts[3]);
}

}  // namespace

}  // namespace kestrava::dulmark
