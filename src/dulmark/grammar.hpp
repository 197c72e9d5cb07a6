// NNEF's grammar, checked over a whole text before the published parser
// reads it (grammar.cpp). The parser takes the grammar on trust: it ends the
// process on many texts outside it (a call on the left of '=', a minus sign
// there or in a parameter's default, nesting deeper than its stack, text that
// is not UTF-8) and on a few values inside it that its own checks let
// through (an empty or mixed array in a quantisation file, '?' as an
// invocation's type). What passes here stays on the paths of the parser that
// refuse a bad text with an error of their own. An integer literal the
// parser reads is refused when it does not fit the parser's 32 bits, which
// would read it as another number.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "kestrava/limits.hpp"

namespace kestrava::dulmark {

// How deep an expression may nest (kestrava::kMaxNesting): brackets,
// invocations, the operators of a chain and the minus sign of a number each
// add a level.
using kestrava::kMaxNesting;

// Checks a graph text (graph.nnef, or a graph file given alone) read from
// `path`: UTF-8, then version, extensions, fragment declarations and
// definitions, the graph. The graph body holds invocations whose arguments
// are literals (a number may have a minus sign), identifiers, arrays, tuples
// and invocations; operator expressions are read in fragment bodies only,
// under KHR_enable_operator_expressions. Raises ValueError in one line naming
// the file, the line and column, what was expected and what was found. A
// text that passes but gives an operation's results an empty list
// ("[] = copy_n(c, times = 2);", which no NNEF operation gives) is refused
// then, naming the operation and its line, with a C++ value_error (not a
// Python error: the loader does not take it for a file it failed to read).
void check_graph_grammar(const std::string &text, const std::string &path);

// Checks a quantisation text (graph.quant): lines of
// "tensor": operation(name = literal, ...); where an array holds numbers and
// logicals or arrays of them, is not empty, and nests at most 64 deep.
void check_quantization_grammar(const std::string &text, const std::string &path);

}  // namespace kestrava::dulmark
