// The tokens of an NNEF text, as the published parser reads them: names and
// keywords, numbers (digits with at most one '.', then an optional exponent),
// strings in ' or " (no escapes), the two-character symbols -> <= >= == != &&
// || and single characters; blanks and '#' comments between them. The
// parser (parser.cpp) reads every NNEF text through it, and refuses what
// falls outside NNEF's grammar with its messages (fail_at).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kestrava::dulmark {

enum class Kind { End, Name, Keyword, Integer, Real, String, Symbol };

struct Token {
  Kind kind = Kind::End;
  size_t begin = 0, end = 0;
  std::string_view text;
};

// Line and column (both from 1, the column in bytes) of a byte of the text;
// "\n", "\r" and "\r\n" each end a line, as for the parser.
std::pair<size_t, size_t> line_and_column(std::string_view text, size_t offset);
// "line L, column C".
std::string where(std::string_view text, size_t offset);

class Lexer {
 public:
  // `path` names the text in messages.
  Lexer(std::string_view text, const std::string &path);

  // The token that begins at or after `pos` (blanks and comments skipped,
  // whatever bytes a comment holds); `pos` moves past it. A character no
  // token begins with, an unclosed string or an exponent without digits is
  // refused (fail_at); a string or a token's first character that is not
  // UTF-8 (as Python's strict decoder reads it) or is a NUL character is
  // refused naming the byte. A pending signal's handler runs while a long
  // run of blanks, a comment or a string is walked.
  Token lex(size_t &pos) const;

  // ValueError: "the NNEF file 'PATH' does not follow NNEF's grammar at line
  // L, column C: expected EXPECTED, found FOUND".
  [[noreturn]] void fail_at(size_t offset, const std::string &expected, const std::string &found) const;
  // How a token reads in a message: "'name'", "the number 1.5" ...
  std::string describe(const Token &t) const;
  // fail_at the token, as describe() reads it.
  [[noreturn]] void fail(const Token &t, const std::string &expected) const { fail_at(t.begin, expected, describe(t)); }

  // The published parser reads an integer literal into 32 bits (its digits
  // into a clamped long, then narrowed, then negated for a minus sign): one
  // of more than 2147483647 in magnitude becomes another number (4294967300
  // reads as 4, 2147483648 as -2147483648) and the graph would be converted
  // with it. Refuses the digits at `offset` when they do not fit; `negative`
  // is the minus sign before them, `what` how the message names them ("the
  // integer ").
  void check_digits(std::string_view digits, size_t offset, bool negative, const char *what) const;

  std::string_view text() const { return text_; }
  const std::string &path() const { return path_; }

 private:
  std::string_view text_;
  const std::string &path_;

  void check_text(size_t begin, size_t end) const;
  static void pace(size_t pos, size_t &since);
};

// Runs a pending signal's handler now; an exception it raises is thrown as
// it is (the program's), and remembered as such (signal_raised) by the
// reader, which tells it from its own.
void let_signals_in();
// Whether the last exception thrown on this thread by let_signals_in came
// from a handler (reset by the reader at its start).
extern thread_local bool signal_raised;

inline bool is_symbol(const Token &t, std::string_view s) { return t.kind == Kind::Symbol && t.text == s; }
inline bool is_keyword(const Token &t, std::string_view k) { return t.kind == Kind::Keyword && t.text == k; }
inline bool is_number(const Token &t) { return t.kind == Kind::Integer || t.kind == Kind::Real; }
inline bool is_type_name(const Token &t) {
  return is_keyword(t, "integer") || is_keyword(t, "scalar") || is_keyword(t, "logical") || is_keyword(t, "string");
}

}  // namespace kestrava::dulmark
