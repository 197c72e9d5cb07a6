// The limits an importer sets on what a model's content may make it do,
// for safety: the same figures for every format. Real models stay far
// below them (expressions nest in the tens, graphs list thousands of
// values); a model above them is refused, naming the limit, before the
// work it asks for is done.
#pragma once

#include <cstddef>

namespace kestrava {

// How deep a model's content may make an importer recurse: an expression's
// brackets and operators, a fragment invoked inside another, a producer
// imported on demand before its consumer. A thread's stack holds this many
// levels with room to spare, also under the sanitizers.
constexpr size_t kMaxNesting = 1000;

// How many values a model's text may make an importer make or walk at
// import time, beyond those the file holds: the items of arrays and strings
// an expression computes, the results an operation is said to give.
constexpr size_t kMaxItems = size_t{1} << 20;

}  // namespace kestrava
