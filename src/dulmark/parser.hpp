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
// trust, ending its process on much of it), a string or token that is not
// UTF-8 (a comment's bytes are not read), nesting deeper than kMaxNesting
// and an integer literal beyond 32 bits are refused with a ValueError in
// one line naming the file and where; results given as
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

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lexer.hpp"

namespace kestrava::dulmark {

namespace py = pybind11;

// What made each operation of a graph parse_graph read, in their order: the
// graph's own text, or the lowering of a fragment that an operation of the
// graph invokes. A few bytes an operation: the words are made only for the
// operation a message names.
class Origins {
 public:
  size_t size() const { return of_.size(); }
  // "" for an operation of the graph's own, "the expansion of operation
  // NAME (RESULT), invoking the fragment 'F' (line L of 'FILE'), which
  // invokes ..." for one a fragment's lowering made.
  std::string operator[](size_t k) const;

  // (The parser's side.) The fragments being lowered form a path from an
  // operation of the graph (a root) through each fragment invoked, a
  // fragment invoked by itself in turn one step with its count.
  static constexpr uint32_t kNone = UINT32_MAX;
  // The step of the graph's operation that invokes `fragment`, whose first
  // result is `result` ("": none); its id.
  uint32_t root(uint32_t fragment, std::string result);
  // The step `from` (a root or a fragment) invoking the fragment `fragment`
  // (an id of add_fragment): the same fragment as `from`'s counts once more.
  uint32_t invoke(uint32_t from, uint32_t fragment);
  uint32_t add_fragment(std::string name, size_t line);
  // The words of step `at`: "operation NAME (RESULT), invoking the fragment ...".
  std::string text(uint32_t at) const;
  // The next operation listed was made at step `at` (kNone: by the graph).
  void made_at(uint32_t at) { of_.push_back(at); }
  void set_file(std::string file) { file_ = std::move(file); }
  void clear();

 private:
  struct Step {
    uint32_t parent, fragment, times, root;  // (a root: parent and fragment kNone)
  };
  struct Fragment {
    std::string name;
    size_t line;
  };
  std::vector<Step> steps_;
  std::vector<Fragment> fragments_;
  std::vector<std::pair<uint32_t, std::string>> roots_;  // (a fragment, a result: a short name fits in place)
  std::vector<uint32_t> of_;
  std::string file_;
};

// `quantization` is null where the model has no quantisation text;
// `graph_file` and `quant_file` name the texts in messages; `made_of`
// (where given) receives what made each operation of the graph.
py::object parse_graph(std::string_view text, const std::string_view *quantization, const std::string &graph_file,
                       const std::string &quant_file, Origins *made_of = nullptr);

// The precedence of a binary operator token of NNEF's operator expressions
// (in 10, && || 20, comparisons 30, + - 40, * / 50, ^ 60), -1 for any other.
int binary_precedence(const Token &t);

// The declarations of NNEF's standard operations, as NNEF's text writes them
// (standard_operations.cpp).
extern const char *const kStandardOperations;

}  // namespace kestrava::dulmark
