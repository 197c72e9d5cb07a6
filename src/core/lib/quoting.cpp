#include "kestrava/quoting.hpp"

#include "kestrava/pyhelpers.hpp"

namespace kestrava {

namespace {

// "[a, b, ..., y, z] (n entries)" from the entries' texts: text(i) for the
// entries shown.
template <class Text>
std::string quoted_entries(size_t n, Text text) {
  const bool cut = n > kQuotedHead + kQuotedTail + 4;
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (cut && i == kQuotedHead) {
      out += "..., ";
      i = n - kQuotedTail;
    }
    out += text(i);
    if (i + 1 < n) out += ", ";
  }
  out += "]";
  if (cut) out += " (" + std::to_string(n) + " entries)";
  return out;
}

// The first `most` characters of UTF-8 `text` (a byte that does not start a
// character counts with the one it continues), and how many there are in all.
std::string_view head_of(std::string_view text, size_t most, size_t &characters) {
  characters = 0;
  size_t end = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters == most) end = i;
    ++characters;
  }
  return text.substr(0, characters > most ? end : text.size());
}

}  // namespace

std::string quoted_list(const std::vector<int64_t> &values) {
  return quoted_entries(values.size(), [&](size_t i) { return std::to_string(values[i]); });
}

std::string quoted_list(const py::handle &sequence) {
  py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(sequence.ptr(), "a list of values"));
  if (!items) throw_as_own();
  const size_t n = static_cast<size_t>(PySequence_Fast_GET_SIZE(items.ptr()));
  PyObject **entries = PySequence_Fast_ITEMS(items.ptr());
  return quoted_entries(n, [&](size_t i) { return quoted_repr(entries[i]); });
}

std::string quoted_text(std::string_view text) {
  size_t characters = 0;
  std::string_view head = head_of(text, kQuotedChars, characters);
  if (characters <= kQuotedChars) return "'" + std::string(text) + "'";
  return "'" + std::string(head) + "...' (" + std::to_string(characters) + " characters)";
}

std::string quoted_repr(const py::handle &value) {
  const std::string shown = py::repr(value).cast<std::string>();
  size_t characters = 0;
  std::string_view head = head_of(shown, kQuotedChars, characters);
  if (characters <= kQuotedChars) return shown;
  return std::string(head) + "... (" + std::to_string(characters) + " characters)";
}

}  // namespace kestrava
