// Placement strategies of the activation memory planner, on integer layer
// ids. Names exist only at the Python edges (memory_map.cpp); here a layer is
// an index into the size table and a step is a list of such indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrava {
namespace memplan {

// Live lists of all steps, stored one after another (step k holds
// ids[offsets[k] .. offsets[k + 1])).
struct StepLists {
  std::vector<size_t> offsets{0};
  std::vector<int32_t> ids;

  size_t count() const { return offsets.size() - 1; }
  const int32_t *begin(size_t k) const { return ids.data() + offsets[k]; }
  const int32_t *end(size_t k) const { return ids.data() + offsets[k + 1]; }
  size_t size(size_t k) const { return offsets[k + 1] - offsets[k]; }
  void push(int32_t id) { ids.push_back(id); }
  void close_step() { offsets.push_back(ids.size()); }
};

// Called now and then by the strategies' long loops: the writer lets a
// pending signal handler of the program run there. What it throws ends the
// placement.
using Poll = void (*)();

// A strategy's result: start block per layer (kUnplaced when it has none)
// and the layers in the order of their first placement (the order of the
// result map).
constexpr int64_t kUnplaced = INT64_MIN;

struct Placement {
  std::vector<int64_t> start;
  std::vector<int32_t> order;
};

// Largest start + size over the placed layers; 0 when nothing is placed.
int64_t extent(const Placement &p, const std::vector<int64_t> &sizes);

// Greedy step placement. Every id in `steps` must be a valid index into
// `sizes`. Fails, without a result, when a layer that has to be placed has
// fewer than 1 block, or when no free interval of the arena can take any of
// a step's new layers (an arena smaller than the layers need); `failed_id`
// then names the layer. On no_room, `twice_id` names a layer that a step
// listed as new more than once (each copy is placed, the last start kept),
// the failing step's own first or else the first of an earlier step, or is
// -1. Without such a layer an arena of the sum of the sizes always has room.
enum class GreedyStatus { ok, bad_size, no_room };
GreedyStatus greedy_step(const StepLists &steps, const std::vector<int64_t> &sizes, int64_t total_blocks,
                         Placement &out, int32_t &failed_id, int32_t &twice_id, Poll poll = nullptr);

// Greedy placement of cumulative steps (step k lists layers 0 .. k, its own
// layer last): every layer is new at its own step and finds the arena free
// from the end of the layers before it, so the starts are the prefix sums.
Placement greedy_cumulative(const std::vector<int64_t> &sizes);

// Largest-first placement. Ids outside [0, sizes.size()) in `steps` are
// ignored (names that are not layers).
Placement largest_first(const StepLists &steps, const std::vector<int64_t> &sizes, int64_t total_blocks,
                        Poll poll = nullptr);

// The two strategies on step lists given by their shape alone: layer i is
// live at every step of [first[i], last[i]] and at no other, and the arena
// has room for all layers together (total_blocks >= the sum of the sizes,
// every size >= 1). The plans are those the strategies give on any step
// lists of that shape; they cost O(n log n) plus the work the placement
// really needs, whatever the number of layers live at one step.
//
// Greedy also needs the layers first named at each step, in the order the
// step lists them: `fresh` step k holds the layers whose run begins at k,
// each once.
Placement greedy_runs(const StepLists &fresh, const std::vector<int64_t> &sizes, int64_t total_blocks,
                      const std::vector<int64_t> &first, const std::vector<int64_t> &last, Poll poll = nullptr);
Placement largest_first_runs(const std::vector<int64_t> &sizes, int64_t total_blocks,
                             const std::vector<int64_t> &first, const std::vector<int64_t> &last,
                             Poll poll = nullptr);

}  // namespace memplan
}  // namespace kestrava
