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
// The text is one that check_graph_grammar has passed: what the grammar
// refuses never reaches the parser. What NNEF's rules refuse beyond the
// grammar (an undefined operation, an argument of the wrong type, a missing
// argument, a result assigned twice ...) is refused as the published parser
// refuses it: an nnef.Error whose text is
// "Parse error in 'FILE' [LINE:COLUMN] what". Every fragment body the text
// defines is type-checked so, where it is declared, whether or not the
// graph invokes it (the importer expands the invoked ones itself,
// fragments.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "lexer.hpp"

namespace kestrava::dulmark {

namespace py = pybind11;

// `quantization` is null where the model has no quantisation text;
// `graph_file` and `quant_file` name the texts in messages; `generated`
// (where given) receives the names made for results the text leaves
// unnamed, in the order they were made.
py::object parse_graph(const std::string &text, const std::string *quantization, const std::string &graph_file,
                       const std::string &quant_file, std::vector<std::string> *generated = nullptr);

// The precedence of a binary operator token of NNEF's operator expressions
// (in 10, && || 20, comparisons 30, + - 40, * / 50, ^ 60), -1 for any other.
int binary_precedence(const Token &t);

// The declarations of NNEF's standard operations, as NNEF's text writes them
// (standard_operations.cpp).
extern const char *const kStandardOperations;

}  // namespace kestrava::dulmark
