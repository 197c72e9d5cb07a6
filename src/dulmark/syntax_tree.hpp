// The syntax tree of an NNEF text as the reader reads it: the expressions
// of the graph's body and of fragment bodies, and their assignments.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nnef_values.hpp"

namespace kestrava::dulmark::nnef_text {

namespace py = pybind11;

// ---- the expressions of bodies ---------------------------------------------------------

struct Expr {
  // Operator: a fragment body's unary or binary operator, built-in function,
  // subscript, 'if' 'else' or comprehension (`op`: the operator as written,
  // the function's name, "[]", "[:]", "if" or "for"), typed, its operands in
  // `items` (an absent bound of a range, or a comprehension's absent
  // condition, null), a comprehension's iterators in `iterators`.
  enum class K { Literal, Identifier, Array, Tuple, Invocation, Operator } k = K::Literal;
  size_t at = 0;
  const Type *type = nullptr;
  mutable Value value;  // a literal's (an argument's is taken by the graph's evaluation)
  std::string name;                          // an identifier's
  std::vector<std::unique_ptr<Expr>> items;  // an array's, a tuple's
  const Proto *proto = nullptr;              // an invocation's operation, arguments and data type
  std::vector<std::unique_ptr<Expr>> args;   // by the position of their parameters (null: not given)
  uint32_t given = 0;                        // how many are given
  const Type *data = nullptr;
  std::string op;
  std::vector<std::unique_ptr<Expr>> iterators;
};
using ExprPtr = std::unique_ptr<Expr>;

struct Assignment {
  ExprPtr lhs, rhs;
};

}  // namespace kestrava::dulmark::nnef_text
