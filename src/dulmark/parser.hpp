// The NNEF parser of the importer (parser.cpp): reads a graph text (and its
// quantisation text) in this process and gives the graph the published NNEF
// parser gives, in its own Python types (nnef.Graph, nnef.Tensor,
// nnef.Operation, nnef.Identifier): each operation's attributes and tensor
// arguments in the order of its parameters with the defaults NNEF defines
// filled in, results named as NNEF names them, arguments checked against
// the parameters' types by NNEF's rules, every tensor's data type, and each
// quantised tensor's quantisation (its arrays as NumPy arrays). Shapes and
// data are left to the loader (shape None, data None).
//
// The text is read once, and checked as it is read, the first fault met
// refused. Text outside NNEF's grammar (which the published parser takes on
// trust, ending its process on much of it), text that is not UTF-8, nesting
// deeper than kMaxNesting and an integer literal beyond 32 bits are refused
// with a ValueError in one line naming the file and where; results given as
// an empty list with a Refusal naming the operation. What NNEF's rules refuse
// beyond the grammar (an undefined operation, an argument of the wrong type,
// a missing argument, a result assigned twice ...) is refused as the
// published parser refuses it: an nnef.Error whose text is
// "Parse error in 'FILE' [LINE:COLUMN] what". Every fragment body the text
// defines is type-checked so, where it is declared, whether or not the
// graph invokes it; a fragment the graph invokes is lowered where it is
// evaluated, as NNEF's parser lowers the fragments it is asked to: the
// graph holds the operations of its body, named as that parser names them.
// What cannot be lowered (a recursion without end, an integer beyond 32
// bits, more values or operations than the bounds let it make ...) is
// refused with a ValueError in one line naming the graph's operation, the
// fragments it invokes and why.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "lexer.hpp"

namespace kestrava::dulmark {

namespace py = pybind11;

// `quantization` is null where the model has no quantisation text;
// `graph_file` and `quant_file` name the texts in messages; `made_of`
// (where given) receives what made each operation of the graph, in their
// order: "" for an operation of the graph's own, "the expansion of
// operation NAME (RESULT), invoking the fragment ..." for one a fragment's
// lowering made.
py::object parse_graph(const std::string &text, const std::string *quantization, const std::string &graph_file,
                       const std::string &quant_file, std::vector<std::string> *made_of = nullptr);

// The precedence of a binary operator token of NNEF's operator expressions
// (in 10, && || 20, comparisons 30, + - 40, * / 50, ^ 60), -1 for any other.
int binary_precedence(const Token &t);

// The declarations of NNEF's standard operations, as NNEF's text writes them
// (standard_operations.cpp).
extern const char *const kStandardOperations;

}  // namespace kestrava::dulmark
