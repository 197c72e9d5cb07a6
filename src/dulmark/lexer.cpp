// The tokens of an NNEF text (lexer.hpp).
#include "lexer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kestrava/pyhelpers.hpp"

namespace kestrava::dulmark {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// The code point of the (well-formed) UTF-8 sequence at `offset`, as U+XXXX.
std::string code_point_at(std::string_view text, size_t offset) {
  const auto *s = reinterpret_cast<const unsigned char *>(text.data()) + offset;
  unsigned cp = s[0];
  if (cp >= 0xF0) {
    cp = (cp & 0x07) << 18 | (s[1] & 0x3F) << 12 | (s[2] & 0x3F) << 6 | (s[3] & 0x3F);
  } else if (cp >= 0xE0) {
    cp = (cp & 0x0F) << 12 | (s[1] & 0x3F) << 6 | (s[2] & 0x3F);
  } else if (cp >= 0xC0) {
    cp = (cp & 0x1F) << 6 | (s[1] & 0x3F);
  }
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", cp);
  return buffer;
}

// The offset of the first byte from `i` on that does not begin a
// well-formed UTF-8 sequence ending by `n`, as Python's strict decoder finds
// it (no overlong forms, no surrogates, nothing past U+10FFFF), or npos;
// the sequences that begin before `stop` are read, `i` moved past them.
size_t first_invalid_utf8(std::string_view text, size_t &i, size_t stop, size_t n) {
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  while (i < stop) {
    const unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return i;
    }
    if (i + 1 >= n || s[i + 1] < low || s[i + 1] > high) return i;
    for (size_t k = 2; k < length; ++k)
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return i;
    i += length;
  }
  return std::string::npos;
}

constexpr std::string_view kKeywords[] = {"version", "extension", "graph",   "fragment",  "tensor",   "integer",
                                          "scalar",  "logical",   "string",  "true",      "false",    "for",
                                          "in",      "if",        "else",    "yield",     "length_of", "shape_of",
                                          "range_of"};

}  // namespace

// A megabyte of blanks, of a comment, of a string or of the lines before a
// place named is walked between two
// looks for a signal: a pending handler runs meanwhile, whatever their size.
constexpr size_t kPace = size_t{1} << 20;

thread_local bool signal_raised = false;

void let_signals_in() {
  try {
    kestrava::let_signals_in();
  } catch (py::error_already_set &) {
    signal_raised = true;
    throw;
  }
}

// Line and column (both from 1, the column in bytes) of a byte of the text;
// "\n", "\r" and "\r\n" each end a line, as for the parser.
std::pair<size_t, size_t> line_and_column(std::string_view text, size_t offset) {
  size_t line = 1, column = 1, since = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (i - since >= kPace) {
      since = i;
      let_signals_in();
    }
    if (text[i] == '\n' || text[i] == '\r') {
      if (text[i] == '\r' && i + 1 < offset && text[i + 1] == '\n') ++i;
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

std::string where(std::string_view text, size_t offset) {
  auto [line, column] = line_and_column(text, offset);
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

Lexer::Lexer(std::string_view text, const std::string &path) : text_(text), path_(path) {}


void Lexer::pace(size_t pos, size_t &since) {
  if (pos - since < kPace) return;
  since = pos;
  let_signals_in();
}

// Bytes that are not UTF-8, and NUL, which the published parser reads as the
// end of its text, are refused where they would be read: in a string or
// where a token begins. A comment is not read (its bytes are any).
void Lexer::check_text(size_t begin, size_t end) const {
  size_t since = begin;
  for (size_t i = begin; i < end;) {
    const size_t from = i, to = std::min(end, from + kPace);
    const size_t bad = first_invalid_utf8(text_, i, to, end);
    if (bad != std::string::npos) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text_[bad]));
      raise_value_error("the NNEF file '" + path_ + "' is not UTF-8 text (byte " + byte + " at " + where(text_, bad) +
                        ")");
    }
    if (const void *nul = std::memchr(text_.data() + from, 0, i - from))
      raise_value_error("the NNEF file '" + path_ + "' holds a NUL character (at " +
                        where(text_, static_cast<size_t>(static_cast<const char *>(nul) - text_.data())) + ")");
    pace(i, since);
  }
}

Token Lexer::lex(size_t &pos) const {
  const size_t n = text_.size();
  size_t since = pos;
  for (;;) {
    while (pos < n && is_space(text_[pos])) {
      ++pos;
      pace(pos, since);
    }
    if (pos < n && text_[pos] == '#') {
      while (pos < n && text_[pos] != '\n' && text_[pos] != '\r') {
        ++pos;
        pace(pos, since);
      }
      continue;
    }
    break;
  }
  Token t;
  t.begin = pos;
  if (pos >= n) {
    t.kind = Kind::End;
  } else if (const char c = text_[pos]; c == '\'' || c == '"') {
    size_t close = text_.find(c, pos + 1);
    if (close == std::string::npos)
      fail_at(n, std::string("the closing ") + c + " of the string that begins at " + where(text_, pos),
              "the end of the text");
    check_text(pos + 1, close);
    t.kind = Kind::String;
    pos = close + 1;
  } else if (is_name_start(c)) {
    while (pos < n && is_name_char(text_[pos])) ++pos;
    t.kind = Kind::Name;
    const std::string_view word(text_.data() + t.begin, pos - t.begin);
    for (std::string_view k : kKeywords)
      if (word == k) t.kind = Kind::Keyword;
  } else if (is_digit(c)) {
    // Digits with at most one '.', then an exponent whose digits are required.
    bool real = false;
    do {
      ++pos;
      if (pos < n && text_[pos] == '.' && !real) {
        ++pos;
        real = true;
      }
    } while (pos < n && is_digit(text_[pos]));
    if (pos < n && (text_[pos] == 'e' || text_[pos] == 'E')) {
      ++pos;
      if (pos < n && (text_[pos] == '+' || text_[pos] == '-')) ++pos;
      if (pos >= n || !is_digit(text_[pos]))
        fail_at(pos, "a digit in the exponent of the number that begins at " + where(text_, t.begin),
                pos >= n ? "the end of the text" : "'" + std::string(1, text_[pos]) + "'");
      while (pos < n && is_digit(text_[pos])) ++pos;
      real = true;
    }
    t.kind = real ? Kind::Real : Kind::Integer;
  } else if (c > ' ' && c < 0x7F) {
    static constexpr std::string_view pairs[] = {"->", "<=", ">=", "==", "!=", "&&", "||"};
    t.kind = Kind::Symbol;
    ++pos;
    for (std::string_view p : pairs)
      if (pos < n && p[0] == c && p[1] == text_[pos]) {
        ++pos;
        break;
      }
  } else {
    check_text(pos, std::min(n, pos + 4));  // (not UTF-8, or a NUL, is refused as such)
    fail_at(pos, "a name, number, string or symbol", "the character " + code_point_at(text_, pos));
  }
  t.end = pos;
  t.text = std::string_view(text_.data() + t.begin, t.end - t.begin);
  return t;
}

std::string Lexer::describe(const Token &t) const {
  auto shortened = [](std::string_view s) {
    return s.size() > 40 ? std::string(s.substr(0, 37)) + "..." : std::string(s);
  };
  switch (t.kind) {
    case Kind::End:
      return "the end of the text";
    case Kind::Name:
      return "'" + shortened(t.text) + "'";
    case Kind::Keyword:
      return "the keyword '" + std::string(t.text) + "'";
    case Kind::Integer:
    case Kind::Real:
      return "the number " + shortened(t.text);
    case Kind::String:
      return "the string " + shortened(t.text);
    case Kind::Symbol:
      break;
  }
  return "'" + std::string(t.text) + "'";
}

void Lexer::check_digits(std::string_view text, size_t offset, bool negative, const char *what) const {
  const size_t first = text.find_first_not_of('0');
  const std::string_view digits = first == std::string_view::npos ? std::string_view("0") : text.substr(first);
  // (-2147483648 reads as itself: its digits wrap to it, and its minus sign
  // leaves it so.)
  const std::string_view largest = negative ? "2147483648" : "2147483647";
  if (digits.size() < largest.size() || (digits.size() == largest.size() && digits <= largest)) return;
  const std::string shown = digits.size() > 40 ? std::string(digits.substr(0, 37)) + "..." : std::string(digits);
  raise_value_error("the NNEF file '" + path_ + "' holds " + what + (negative ? "-" : "") + shown + " at " +
                    where(text_, offset) +
                    ", beyond the 32 bits the NNEF parser reads integers into (at most 2147483647 in magnitude): "
                    "it would read another number");
}

void Lexer::fail_at(size_t offset, const std::string &expected, const std::string &found) const {
  raise_value_error("the NNEF file '" + path_ + "' does not follow NNEF's grammar at " + where(text_, offset) +
                    ": expected " + expected + ", found " + found);
}

}  // namespace kestrava::dulmark
