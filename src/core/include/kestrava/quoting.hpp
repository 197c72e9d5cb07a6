// How a refusal quotes what a model holds: a list, a text, any value. A
// model's value can be of any length (a megabyte attribute string, a
// million-entry list); a refusal is one short line whatever the model, so
// each quote is cut to its first part and says how long the whole is.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrava/opgraph.hpp"

namespace kestrava {

namespace py = pybind11;

// A list of values (a shape, axes, sizes) as every message quotes it:
// "[1, 2, 3]"; a long one is cut to its first 8 and last 4 entries and the
// count, "[1, 2, 3, 4, 5, 6, 7, 8, ..., 97, 98, 99, 100] (100 entries)", so
// that a model's million-entry list makes a refusal of one short line. The
// Python form takes any sequence and shows each entry as repr() does.
constexpr size_t kQuotedHead = 8, kQuotedTail = 4;
KESTRAVA_API std::string quoted_list(const std::vector<int64_t> &values);
KESTRAVA_API std::string quoted_list(const py::handle &sequence);

// The most characters of a value's text a refusal quotes whole, and of a
// name: a model's names are longer than its values (TensorFlow's fused
// tensor names run to a hundred characters and more, and the user looks
// them up), so they are kept whole further.
constexpr size_t kQuotedChars = 64, kQuotedNameChars = 256;

// A text of the model (an attribute's string, a mode) between single
// quotes: 'reflect'; one longer than kQuotedChars characters is cut after
// them (never inside a UTF-8 sequence) and its length given:
// 'aaaa...' (1000000 characters).
KESTRAVA_API std::string quoted_text(std::string_view text);

// A name of the model's (a node, a tensor, an operation, a layer) quoted
// as quoted_text quotes a text, cut after kQuotedNameChars characters.
KESTRAVA_API std::string quoted_name(std::string_view name);

// A name of the model's as a refusal shows it without quotes: one longer
// than kQuotedNameChars characters is cut after them and its length given:
// "aaaa... (1000000 characters)".
KESTRAVA_API std::string cut_name(std::string_view name);

// Names and how often each comes, in the order they first come, each cut as
// cut_name cuts it: "Tile (2), Gather (1)". Past kQuotedHead names, the rest
// are counted: "..., and 49992 more (49992 operations)".
KESTRAVA_API std::string counted_names(const std::vector<std::string> &names);

// A value as repr() shows it, cut as quoted_text cuts a text: 'aaaa...
// (1000002 characters)'. For values of any type a model gives (a str, a
// number, a list).
KESTRAVA_API std::string quoted_repr(const py::handle &value);

}  // namespace kestrava
