// Placement strategies of the activation memory planner (see the header).
//
// A free list is a vector of disjoint, non-adjacent intervals [first, last]
// in ascending order. Because a placed layer of at least one block can only
// lie inside the interval that holds its first block, "the first interval
// holding the whole layer" is found by one binary search.
#include "memory_map_plan.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <utility>

namespace kestrava {
namespace memplan {

namespace {

struct Interval {
  int64_t first;
  int64_t last;
};
using FreeList = std::vector<Interval>;

// The interval whose first block is the greatest one <= block, or end().
FreeList::iterator holding(FreeList &fl, int64_t block) {
  auto it = std::upper_bound(fl.begin(), fl.end(), block,
                             [](int64_t v, const Interval &iv) { return v < iv.first; });
  if (it == fl.begin()) return fl.end();
  return it - 1;
}

FreeList::const_iterator holding(const FreeList &fl, int64_t block) {
  auto it = std::upper_bound(fl.begin(), fl.end(), block,
                             [](int64_t v, const Interval &iv) { return v < iv.first; });
  if (it == fl.begin()) return fl.end();
  return it - 1;
}

// Takes blocks [s, e] (e >= s) out of the free list when one interval holds
// them all; returns false and changes nothing otherwise.
bool carve(FreeList &fl, int64_t s, int64_t e) {
  auto it = holding(fl, s);
  if (it == fl.end() || e > it->last) return false;
  const int64_t f = it->first;
  const int64_t l = it->last;
  if (s > f && e < l) {
    it->last = s - 1;
    fl.insert(it + 1, Interval{e + 1, l});
  } else if (s > f) {
    it->last = s - 1;
  } else if (e < l) {
    it->first = e + 1;
  } else {
    fl.erase(it);
  }
  return true;
}

// True when blocks [p, p + n - 1] all lie in one free interval.
bool fits(const FreeList &fl, int64_t p, int64_t n) {
  auto it = holding(fl, p);
  return it != fl.end() && p + n - 1 <= it->last;
}

void place(Placement &out, int32_t id, int64_t start) {
  if (out.start[id] == kUnplaced) out.order.push_back(id);
  out.start[id] = start;
}

}  // namespace

int64_t extent(const Placement &p, const std::vector<int64_t> &sizes) {
  int64_t best = 0;
  for (int32_t id : p.order) best = std::max(best, p.start[id] + sizes[id]);
  return best;
}

Placement greedy_cumulative(const std::vector<int64_t> &sizes) {
  Placement out;
  out.start.resize(sizes.size());
  out.order.resize(sizes.size());
  int64_t at = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    out.start[i] = at;
    out.order[i] = static_cast<int32_t>(i);
    at += sizes[i];
  }
  return out;
}

GreedyStatus greedy_step(const StepLists &steps, const std::vector<int64_t> &sizes, int64_t total_blocks,
                         Placement &out, int32_t &failed_id) {
  out.start.assign(sizes.size(), kUnplaced);
  out.order.clear();
  FreeList fl;
  std::vector<int32_t> fresh;
  // New layers of a step when there are several: ordered by (size, -position)
  // so that the last entry not above a given room is the largest layer that
  // fits, the first in list order among equal sizes.
  std::set<std::pair<int64_t, int64_t>> pending;

  for (size_t k = 0; k < steps.count(); ++k) {
    fl.assign(1, Interval{0, total_blocks});
    fresh.clear();
    for (const int32_t *p = steps.begin(k); p != steps.end(k); ++p) {
      const int32_t id = *p;
      const int64_t s = out.start[id];
      if (s != kUnplaced) {
        carve(fl, s, s + sizes[id] - 1);
      } else {
        fresh.push_back(id);
      }
    }
    if (fresh.empty()) continue;
    for (int32_t id : fresh) {
      if (sizes[id] < 1) {
        failed_id = id;
        return GreedyStatus::bad_size;
      }
    }

    if (fresh.size() == 1) {
      // One new layer: the first interval with room for it takes it.
      const int32_t id = fresh[0];
      const int64_t n = sizes[id];
      auto it = std::find_if(fl.begin(), fl.end(), [n](const Interval &iv) { return iv.last - iv.first + 1 >= n; });
      if (it == fl.end()) {
        failed_id = id;
        return GreedyStatus::no_room;
      }
      place(out, id, it->first);
      continue;
    }

    pending.clear();
    for (size_t i = 0; i < fresh.size(); ++i) pending.emplace(sizes[fresh[i]], -static_cast<int64_t>(i));
    while (!pending.empty()) {
      bool placed_any = false;
      // One scan: every interval of the free list as it stands is offered
      // once; an interval that took a layer is offered again in the next scan.
      size_t i = 0;
      while (i < fl.size() && !pending.empty()) {
        const int64_t f = fl[i].first;
        const int64_t l = fl[i].last;
        const int64_t room = l - f + 1;
        auto it = pending.lower_bound({room + 1, INT64_MIN});
        if (room < 1 || it == pending.begin()) {
          ++i;
          continue;
        }
        --it;
        const int64_t n = it->first;
        const int32_t id = fresh[static_cast<size_t>(-it->second)];
        pending.erase(it);
        place(out, id, f);
        placed_any = true;
        if (f + n <= l) {
          fl[i].first = f + n;
          ++i;
        } else {
          fl.erase(fl.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (!placed_any) {
        failed_id = fresh[static_cast<size_t>(-pending.rbegin()->second)];
        return GreedyStatus::no_room;
      }
    }
  }
  return GreedyStatus::ok;
}

// Largest-first for any input: each turn looks at the free list of every
// step that names the chosen layer.
static Placement largest_first_by_steps(const StepLists &steps, const std::vector<int64_t> &sizes,
                                        int64_t total_blocks, const std::vector<int32_t> &choice) {
  const size_t n_layers = sizes.size();
  const size_t n_steps = steps.count();
  Placement out;
  out.start.assign(n_layers, kUnplaced);

  // The steps that name each layer, each step once, in step order.
  std::vector<size_t> naming_off(n_layers + 1, 0);
  std::vector<size_t> last_seen(n_layers, SIZE_MAX);
  for (size_t k = 0; k < n_steps; ++k)
    for (const int32_t *p = steps.begin(k); p != steps.end(k); ++p) {
      const int32_t id = *p;
      if (id < 0 || static_cast<size_t>(id) >= n_layers || last_seen[id] == k) continue;
      last_seen[id] = k;
      ++naming_off[id + 1];
    }
  for (size_t i = 0; i < n_layers; ++i) naming_off[i + 1] += naming_off[i];
  std::vector<uint32_t> naming(naming_off[n_layers]);
  {
    std::vector<size_t> fill(naming_off.begin(), naming_off.end() - 1);
    std::fill(last_seen.begin(), last_seen.end(), SIZE_MAX);
    for (size_t k = 0; k < n_steps; ++k)
      for (const int32_t *p = steps.begin(k); p != steps.end(k); ++p) {
        const int32_t id = *p;
        if (id < 0 || static_cast<size_t>(id) >= n_layers || last_seen[id] == k) continue;
        last_seen[id] = k;
        naming[fill[id]++] = static_cast<uint32_t>(k);
      }
  }

  // Each step's free list, kept up to date as layers are placed. While every
  // layer carved into a step went in whole, the placed layers of that step
  // are disjoint and the list is the same whatever the carving order. A step
  // where a carving did not go in whole (only possible when the arena is
  // smaller than the layers need) is rebuilt by carving its placed layers in
  // the step's own order each time it is needed.
  std::vector<FreeList> free_lists(n_steps, FreeList{Interval{0, total_blocks}});
  std::vector<char> rebuilt(n_steps, 0);
  std::deque<FreeList> scratch;  // stable addresses: `kept` points into it
  std::vector<const FreeList *> kept;
  std::vector<int64_t> candidates;

  for (int32_t layer : choice) {
    const int64_t n = sizes[layer];
    const size_t lo = naming_off[layer];
    const size_t hi = naming_off[layer + 1];
    kept.clear();
    candidates.clear();
    size_t scratch_used = 0;
    for (size_t j = lo; j < hi; ++j) {
      const uint32_t k = naming[j];
      const FreeList *fl = &free_lists[k];
      if (rebuilt[k]) {
        if (scratch_used == scratch.size()) scratch.emplace_back();
        FreeList &tmp = scratch[scratch_used++];
        tmp.assign(1, Interval{0, total_blocks});
        for (const int32_t *p = steps.begin(k); p != steps.end(k); ++p) {
          const int32_t id = *p;
          if (id < 0 || static_cast<size_t>(id) >= n_layers || out.start[id] == kUnplaced) continue;
          carve(tmp, out.start[id], out.start[id] + sizes[id] - 1);
        }
        fl = &tmp;
      }
      for (const Interval &iv : *fl)
        if (iv.last - iv.first + 1 > n) candidates.push_back(iv.first);
      kept.push_back(fl);
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

    int64_t start = kUnplaced;
    if (candidates.size() == 1) {
      start = candidates[0];
    } else {
      size_t last_failed = 0;
      for (int64_t p : candidates) {
        bool ok = kept.empty() || fits(*kept[last_failed], p, n);
        for (size_t j = 0; ok && j < kept.size(); ++j) {
          if (j == last_failed) continue;
          if (!fits(*kept[j], p, n)) {
            ok = false;
            last_failed = j;
          }
        }
        if (ok) {
          start = p;
          break;
        }
      }
    }
    // A layer that cannot be placed stays the largest unplaced one: every
    // later turn would choose it again with the same outcome.
    if (start == kUnplaced) break;

    place(out, layer, start);
    for (size_t j = lo; j < hi; ++j) {
      const uint32_t k = naming[j];
      if (!rebuilt[k] && !carve(free_lists[k], start, start + n - 1)) rebuilt[k] = 1;
    }
  }
  return out;
}


// Whether some step lies in one of the step ranges `ys` and in none of
// `zs` (inclusive ranges; `zs` is sorted here).
static bool step_outside(std::vector<std::pair<int64_t, int64_t>> &ys,
                         std::vector<std::pair<int64_t, int64_t>> &zs) {
  std::sort(zs.begin(), zs.end());
  // Merge zs into disjoint ranges.
  std::vector<std::pair<int64_t, int64_t>> cover;
  for (const auto &z : zs) {
    if (!cover.empty() && z.first <= cover.back().second + 1)
      cover.back().second = std::max(cover.back().second, z.second);
    else
      cover.push_back(z);
  }
  for (const auto &y : ys) {
    // The merged range holding y.first, if any, must reach y.second.
    auto it = std::upper_bound(cover.begin(), cover.end(), y.first,
                               [](int64_t v, const std::pair<int64_t, int64_t> &c) { return v < c.first; });
    if (it == cover.begin()) return true;
    --it;
    if (it->second < y.second) return true;
  }
  return false;
}

// Largest-first when every layer is live over one unbroken run of steps
// [first, last] and the arena has room for all layers together (the
// driver's step lists). Then no two placed layers of one step ever overlap,
// every step's free list is the complement of its placed layers, and the
// rules come down to this: the layer starts at the lowest gap between the
// placed layers that share a step with it (its "neighbours") that holds it
// and whose first block is a candidate. A gap with more room than the layer
// always offers its first block as a candidate; a gap of exactly the layer's
// size offers it only in a step where the block before the gap is occupied
// (or the gap starts at 0) and the block after it is free.
static Placement largest_first_by_runs(const StepLists &steps, const std::vector<int64_t> &sizes,
                                       int64_t total_blocks, const std::vector<int32_t> &choice,
                                       const std::vector<int64_t> &first, const std::vector<int64_t> &last) {
  const size_t n_layers = sizes.size();
  const size_t n_steps = steps.count();
  Placement out;
  out.start.assign(n_layers, kUnplaced);

  // Layers by their first step.
  std::vector<size_t> by_first_off(n_steps + 1, 0);
  for (int32_t id : choice) ++by_first_off[static_cast<size_t>(first[id]) + 1];
  for (size_t k = 0; k < n_steps; ++k) by_first_off[k + 1] += by_first_off[k];
  std::vector<int32_t> by_first(by_first_off[n_steps]);
  {
    std::vector<size_t> fill(by_first_off.begin(), by_first_off.end() - 1);
    for (size_t i = 0; i < n_layers; ++i)
      if (sizes[i] > 0) by_first[fill[static_cast<size_t>(first[i])]++] = static_cast<int32_t>(i);
  }

  struct Block {
    int64_t start, end;
    int32_t id;
  };
  std::vector<Block> near;
  std::vector<int64_t> stamp(n_layers, -1);
  std::vector<std::pair<int64_t, int64_t>> ys, zs;

  for (size_t turn = 0; turn < choice.size(); ++turn) {
    const int32_t layer = choice[turn];
    const int64_t n = sizes[layer];
    const int64_t a = first[layer];
    const int64_t b = last[layer];

    // Neighbours: placed layers live at step a, and placed layers whose
    // run begins inside (a, b].
    near.clear();
    for (const int32_t *p = steps.begin(static_cast<size_t>(a)); p != steps.end(static_cast<size_t>(a)); ++p) {
      const int32_t id = *p;
      if (id < 0 || static_cast<size_t>(id) >= n_layers || out.start[id] == kUnplaced) continue;
      if (stamp[id] == static_cast<int64_t>(turn)) continue;
      stamp[id] = static_cast<int64_t>(turn);
      near.push_back({out.start[id], out.start[id] + sizes[id] - 1, id});
    }
    for (size_t j = by_first_off[static_cast<size_t>(a) + 1]; j < by_first_off[static_cast<size_t>(b) + 1]; ++j) {
      const int32_t id = by_first[j];
      if (out.start[id] != kUnplaced) near.push_back({out.start[id], out.start[id] + sizes[id] - 1, id});
    }
    std::sort(near.begin(), near.end(), [](const Block &x, const Block &y) { return x.start < y.start; });

    // A gap [g0, g0 + n - 1] of exactly the layer's size.
    auto exact_gap_is_candidate = [&](int64_t g0) {
      ys.clear();
      zs.clear();
      for (const Block &blk : near) {
        if (g0 > 0 && blk.end == g0 - 1) ys.emplace_back(std::max(a, first[blk.id]), std::min(b, last[blk.id]));
        if (blk.start == g0 + n) zs.emplace_back(std::max(a, first[blk.id]), std::min(b, last[blk.id]));
      }
      if (g0 == 0) ys.emplace_back(a, b);
      return step_outside(ys, zs);
    };

    int64_t start = kUnplaced;
    int64_t cursor = 0;  // first block after every neighbour seen so far
    auto offer = [&](int64_t g0, int64_t g1) {
      const int64_t room = g1 - g0 + 1;
      if (room > n || (room == n && exact_gap_is_candidate(g0))) start = g0;
    };
    for (const Block &blk : near) {
      if (blk.start > cursor) offer(cursor, blk.start - 1);
      if (start != kUnplaced) break;
      cursor = std::max(cursor, blk.end + 1);
    }
    if (start == kUnplaced) offer(cursor, total_blocks);
    if (start == kUnplaced) break;  // cannot happen with room for all layers
    place(out, layer, start);
  }
  return out;
}

Placement largest_first(const StepLists &steps, const std::vector<int64_t> &sizes, int64_t total_blocks) {
  const size_t n_layers = sizes.size();
  const size_t n_steps = steps.count();

  // Order of choice: sizes descending, equal sizes in table order; layers
  // of 0 blocks or less are never chosen.
  std::vector<int32_t> choice;
  for (size_t i = 0; i < n_layers; ++i)
    if (sizes[i] > 0) choice.push_back(static_cast<int32_t>(i));
  std::stable_sort(choice.begin(), choice.end(), [&](int32_t a, int32_t b) { return sizes[a] > sizes[b]; });

  // Each layer's first and last step, and whether every step between names it.
  std::vector<int64_t> first(n_layers, -1), last(n_layers, -1), named(n_layers, 0);
  for (size_t k = 0; k < n_steps; ++k)
    for (const int32_t *p = steps.begin(k); p != steps.end(k); ++p) {
      const int32_t id = *p;
      if (id < 0 || static_cast<size_t>(id) >= n_layers || last[id] == static_cast<int64_t>(k)) continue;
      if (first[id] < 0) first[id] = static_cast<int64_t>(k);
      last[id] = static_cast<int64_t>(k);
      ++named[id];
    }
  bool runs = true;
  int64_t needed = 0;
  for (int32_t id : choice) {
    if (first[id] < 0 || named[id] != last[id] - first[id] + 1 || __builtin_add_overflow(needed, sizes[id], &needed)) {
      runs = false;
      break;
    }
  }
  if (runs && needed <= total_blocks) return largest_first_by_runs(steps, sizes, total_blocks, choice, first, last);
  return largest_first_by_steps(steps, sizes, total_blocks, choice);
}

}  // namespace memplan
}  // namespace kestrava
