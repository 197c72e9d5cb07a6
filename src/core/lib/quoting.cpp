/*
 * Turns values, names and texts into short strings for messages: what runs too long is cut and
 * followed by its full count. Both list functions pass a callback to one template, which asks only
 * for the entries it shows; a Python list's entries go through the repr function, so the list and
 * each entry are bounded separately. The name and text functions share one cutter and differ in
 * limit and quote marks. Lengths are counted in UTF-8 characters, not bytes, so a cut never splits
 * a valid character.
 */
#include "kestrava/quoting.hpp"

#include "kestrava/pyhelpers.hpp"

#include <unordered_map>
#include <utility>

namespace kestrava {

namespace {

// "[a, b, ..., y, z] (n entries)" from the entries' texts: text(i) for the
// entries shown.
template <class Text>
std::string quoted_entries(size_t n, Text text) {
  // Only a list that would lose at least five entries is cut; a shorter one is shown whole.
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
    // Byte offset where the first character left out begins: for "aéb" and most 2 that is byte 3,
    // as é takes two.
    if (characters == most) end = i;
    ++characters;
  }
  return text.substr(0, characters > most ? end : text.size());
}

// `text` between quotes (or without), cut after `most` characters.
std::string cut(std::string_view text, size_t most, const char *quote) {
  size_t characters = 0;
  std::string_view head = head_of(text, most, characters);
  if (characters <= most) return quote + std::string(text) + quote;
  return quote + std::string(head) + "..." + quote + " (" + std::to_string(characters) + " characters)";
}

}  // namespace

std::string quoted_list(const std::vector<int64_t> &values) {
  return quoted_entries(values.size(), [&](size_t i) { return std::to_string(values[i]); });
}

std::string quoted_list(const py::handle &sequence) {
  // A list or tuple is used as it is, any other iterable is first read into a list; items holds
  // the reference while the entries are read.
  py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(sequence.ptr(), "a list of values"));
  if (!items) throw_as_own();
  const size_t n = static_cast<size_t>(PySequence_Fast_GET_SIZE(items.ptr()));
  PyObject **entries = PySequence_Fast_ITEMS(items.ptr());
  return quoted_entries(n, [&](size_t i) { return quoted_repr(entries[i]); });
}

std::string quoted_text(std::string_view text) { return cut(text, kQuotedChars, "'"); }

std::string quoted_name(std::string_view name) { return cut(name, kQuotedNameChars, "'"); }

std::string cut_name(std::string_view name) { return cut(name, kQuotedNameChars, ""); }

std::string counted_names(const std::vector<std::string> &names) {
  std::unordered_map<std::string_view, size_t> place;  // a name's place in `counts`
  std::vector<std::pair<std::string_view, size_t>> counts;
  for (const std::string &name : names) {
    // A new name takes the next free place in counts, so names keep the order of their first
    // appearance.
    auto [at, first] = place.try_emplace(name, counts.size());
    if (first) counts.emplace_back(name, 0);
    ++counts[at->second].second;
  }
  std::string out;
  // One name over the head is still shown, so "more" stands for at least two names.
  const size_t shown = counts.size() > kQuotedHead + 1 ? kQuotedHead : counts.size();
  for (size_t i = 0; i < shown; ++i)
    out += (i ? ", " : "") + cut_name(counts[i].first) + " (" + std::to_string(counts[i].second) + ")";
  if (shown < counts.size()) {
    size_t rest = 0;
    for (size_t i = shown; i < counts.size(); ++i) rest += counts[i].second;
    out += ", and " + std::to_string(counts.size() - shown) + " more (" + std::to_string(rest) + " operations)";
  }
  return out;
}

std::string quoted_repr(const py::handle &value) {
  const std::string shown = py::repr(value).cast<std::string>();
  size_t characters = 0;
  std::string_view head = head_of(shown, kQuotedChars, characters);
  if (characters <= kQuotedChars) return shown;
  return std::string(head) + "... (" + std::to_string(characters) + " characters)";
}

}  // namespace kestrava
