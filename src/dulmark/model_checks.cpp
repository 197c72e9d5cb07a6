// Checks of an NNEF model's files before they are read: a tensor file that a
// link takes out of the model directory, and a statement whose list of
// results is empty (see model_checks.hpp).
#include "model_checks.hpp"

#include <pybind11/pybind11.h>

#include <string_view>

#include "kestrava/pyhelpers.hpp"

namespace kestrava::dulmark {

namespace py = pybind11;

namespace {

std::string real_path(const py::object &os_path, const std::string &path) {
  return py::str(os_path.attr("realpath")(path)).cast<std::string>();
}

}  // namespace

void check_tensor_file_inside(const std::string &directory, const std::string &file, const std::string &tensor,
                              const std::string &label) {
  py::object os_path = py::module_::import("os").attr("path");
  const std::string root = real_path(os_path, directory), real = real_path(os_path, file);
  const std::string prefix = !root.empty() && root.back() == '/' ? root : root + "/";
  if (real.size() > prefix.size() && real.compare(0, prefix.size(), prefix) == 0) return;
  raise_value_error("NNEF variable '" + tensor + "' has the label '" + label + "', whose file '" + file +
                    "' leads through a symbolic link to '" + real +
                    "', outside the model directory: a model's tensor files must lie in its directory");
}

namespace {

// The graph text as tokens, enough to find statements: blanks and '#'
// comments are skipped, a string in ' or " is one token.
class Scanner {
 public:
  explicit Scanner(const std::string &text) : text_(text) {}

  // The next token (empty at the end) and where it starts.
  std::string_view next() {
    skip_blanks();
    start_ = at_;
    if (at_ >= text_.size()) return {};
    const char c = text_[at_];
    if (c == '\'' || c == '"') {
      const size_t close = text_.find(c, at_ + 1);
      at_ = close == std::string::npos ? text_.size() : close + 1;
    } else if (is_name_char(c)) {
      while (at_ < text_.size() && is_name_char(text_[at_])) ++at_;
    } else {
      ++at_;
    }
    return std::string_view(text_).substr(start_, at_ - start_);
  }

  size_t start() const { return start_; }

  // The line (from 1) of a byte; "\n", "\r" and "\r\n" each end a line.
  size_t line_at(size_t offset) const {
    size_t line = 1;
    for (size_t i = 0; i < offset; ++i) {
      if (text_[i] == '\r' && i + 1 < offset && text_[i + 1] == '\n') ++i;
      if (text_[i] == '\n' || text_[i] == '\r') ++line;
    }
    return line;
  }

 private:
  static bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  }
  void skip_blanks() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '#') {
        while (at_ < text_.size() && text_[at_] != '\n' && text_[at_] != '\r') ++at_;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++at_;
      } else {
        return;
      }
    }
  }

  const std::string &text_;
  size_t at_ = 0, start_ = 0;
};

}  // namespace

void check_result_lists(const std::string &text, const std::string &path) {
  Scanner s(text);
  // The graph body is the text's first '{': fragment bodies are blanked.
  std::string_view t;
  do t = s.next();
  while (!t.empty() && t != "{");
  while (true) {
    // One statement: results '=' invocation ';'.
    t = s.next();
    if (t.empty() || t == "}") return;
    const size_t statement = s.start();
    bool empty_list = false;
    std::string_view previous;
    for (; !t.empty() && t != "="; t = s.next()) {
      empty_list = empty_list || (previous == "[" && t == "]");
      previous = t;
    }
    const std::string operation(s.next());
    // Thrown as a C++ value_error, not a Python error: it passes the
    // loader's "failed to open" wrapping, since the file was read.
    if (empty_list)
      throw py::value_error("NNEF operation " + operation + " at line " + std::to_string(s.line_at(statement)) + " of '" + path +
                        "': its results are given as an empty list ([]), but " + operation +
                        " gives one result or more, each of which needs a name there");
    for (; !t.empty() && t != ";"; t = s.next()) {
    }
  }
}

}  // namespace kestrava::dulmark
