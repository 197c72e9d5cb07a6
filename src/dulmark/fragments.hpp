// Fragments a graph defines, expanded into the operations of their bodies
// (fragments.cpp): nnef-tools writes relu6 so (a fragment over clamp), and
// the parser, which type-checks the fragments' bodies but evaluates none,
// gives such an invocation as one operation no handler knows.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "grammar.hpp"

namespace kestrava::dulmark {

namespace py = pybind11;

// A graph text in which no invocation of a fragment the text defines is
// left: each is replaced by the operations its body makes of its arguments
// (every expression evaluated, every fragment it invokes in turn expanded),
// for the parser to read again. Empty when the parsed graph invokes no such
// fragment.
struct Expansion {
  std::string text;
  // What line k + 1 of `text` was made of, for the parser's messages: the
  // lines before the graph's are the model's own ("" here).
  std::vector<std::string> made_of;
  // What operation k of the expanded graph was made by: the expansion of the
  // graph's operation that invoked a fragment, naming it; "" for an
  // operation of the graph's own.
  std::vector<std::string> operations_made_of;
};

// `text` is the graph text as read, `checked` what the grammar check gave of
// it, `graph` the parser's graph of `text`, `path` the file as
// messages name it. Refuses (ValueError, naming the fragment, its line and
// the operation) a body it cannot evaluate, one that recurses deeper than
// kMaxNesting levels or makes or walks more than 2^20 values of arrays and
// strings, and an expansion whose text would be larger than the larger of
// 1 MiB and four times the model's text.
// `generated` lists the names the parser made for the graph's unnamed
// results: the expansion names them again, in the order NNEF's parser
// evaluates the graph with its fragments lowered (one count per operation
// for the graph's unnamed results and the bodies' alike).
Expansion expand_fragments(const std::string &text, const CheckedGraphText &checked, const py::object &graph,
                           const std::string &path, const std::vector<std::string> &generated = {});

// Rewrites a parser's refusal of an expanded text ("Parse error in 'FILE'
// [L:C] ...") to name what line L was made of; other texts come back as
// they are.
std::string explain_parse_error(const std::string &message, const Expansion &expansion, const std::string &path);

}  // namespace kestrava::dulmark
