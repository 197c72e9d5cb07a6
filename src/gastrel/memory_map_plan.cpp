// Placement strategies of the activation memory planner (see the header).
//
// A free list is a vector of disjoint, non-adjacent intervals [first, last]
// in ascending order. Because a placed layer of at least one block can only
// lie inside the interval that holds its first block, "the first interval
// holding the whole layer" is found by one binary search.
#include "memory_map_plan.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <memory_resource>
#include <set>
#include <unordered_map>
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

// Largest-first's order of choice: sizes descending, equal sizes in table
// order; layers of 0 blocks or less are never chosen.
std::vector<int32_t> choice_order(const std::vector<int64_t> &sizes) {
  std::vector<int32_t> choice;
  for (size_t i = 0; i < sizes.size(); ++i)
    if (sizes[i] > 0) choice.push_back(static_cast<int32_t>(i));
  std::stable_sort(choice.begin(), choice.end(), [&](int32_t a, int32_t b) { return sizes[a] > sizes[b]; });
  return choice;
}

void tick(Poll poll) {
  if (poll) poll();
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

// The first layer listed more than once among a step's new layers, or -1.
static int32_t new_twice(const std::vector<int32_t> &fresh) {
  std::set<int32_t> seen;
  for (int32_t id : fresh)
    if (!seen.insert(id).second) return id;
  return -1;
}

GreedyStatus greedy_step(const StepLists &steps, const std::vector<int64_t> &sizes, int64_t total_blocks,
                         Placement &out, int32_t &failed_id, int32_t &twice_id, Poll poll) {
  twice_id = -1;
  int32_t placed_twice = -1;  // the first layer placed twice, in an earlier step
  out.start.assign(sizes.size(), kUnplaced);
  out.order.clear();
  FreeList fl;
  std::vector<int32_t> fresh;
  // New layers of a step when there are several: ordered by (size, -position)
  // so that the last entry not above a given room is the largest layer that
  // fits, the first in list order among equal sizes.
  std::set<std::pair<int64_t, int64_t>> pending;

  for (size_t k = 0; k < steps.count(); ++k) {
    tick(poll);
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
        twice_id = placed_twice;
        return GreedyStatus::no_room;
      }
      place(out, id, it->first);
      continue;
    }

    pending.clear();
    for (size_t i = 0; i < fresh.size(); ++i) pending.emplace(sizes[fresh[i]], -static_cast<int64_t>(i));
    bool step_twice = false;  // a layer of this step placed a second time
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
        step_twice = step_twice || out.start[id] != kUnplaced;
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
        twice_id = new_twice(fresh);
        if (twice_id < 0) twice_id = placed_twice;
        return GreedyStatus::no_room;
      }
    }
    // A layer placed twice keeps its second start, beyond its first copy,
    // and so can leave a later step without a gap that holds a layer.
    // Which one is looked up only when the step had one.
    if (placed_twice < 0 && step_twice) placed_twice = new_twice(fresh);
  }
  return GreedyStatus::ok;
}

// Largest-first for any input: each turn looks at the free list of every
// step that names the chosen layer.
static Placement largest_first_by_steps(const StepLists &steps, const std::vector<int64_t> &sizes,
                                        int64_t total_blocks, const std::vector<int32_t> &choice, Poll poll) {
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
    tick(poll);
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


namespace {

// ---- the free gaps of one arena ----
//
// A treap of the free intervals, keyed by first block; every subtree knows
// the largest room it holds, so "the lowest gap at or after a block with
// room for n blocks" is one descent.
class FreeGaps {
 public:
  explicit FreeGaps(int64_t total_blocks) { insert(0, total_blocks); }

  // Lowest gap whose first block is >= from and whose room is >= n.
  bool first_fit(int64_t from, int64_t n, Interval &out) const {
    const int32_t t = fit(root_, from, n);
    if (t < 0) return false;
    out = Interval{nodes_[t].first, nodes_[t].last};
    return true;
  }

  // Takes [s, e] out of the gap that holds it.
  void occupy(int64_t s, int64_t e) {
    const int32_t t = holding(s);
    const int64_t f = nodes_[t].first, l = nodes_[t].last;
    erase(f);
    if (s > f) insert(f, s - 1);
    if (e < l) insert(e + 1, l);
  }

  // Gives [s, e] back, joined with the gaps right before and after it.
  void release(int64_t s, int64_t e) {
    int64_t f = s, l = e;
    const int32_t before = holding(s - 1);
    if (before >= 0 && nodes_[before].last == s - 1) {
      f = nodes_[before].first;
      erase(f);
    }
    const int32_t after = holding(e + 1);
    if (after >= 0 && nodes_[after].first == e + 1) {
      l = nodes_[after].last;
      erase(e + 1);
    }
    insert(f, l);
  }

 private:
  struct Node {
    int64_t first, last, best;
    uint64_t prio;
    int32_t left, right;
  };
  std::vector<Node> nodes_;
  std::vector<int32_t> spare_;
  int32_t root_ = -1;
  uint64_t seed_ = 0x9e3779b97f4a7c15ULL;

  static int64_t room(const Node &v) { return v.last - v.first + 1; }
  int64_t best(int32_t t) const { return t < 0 ? INT64_MIN : nodes_[t].best; }
  void pull(int32_t t) {
    Node &v = nodes_[t];
    v.best = std::max({room(v), best(v.left), best(v.right)});
  }

  // Keys < key go left, the others right.
  void split(int32_t t, int64_t key, int32_t &l, int32_t &r) {
    if (t < 0) {
      l = r = -1;
      return;
    }
    if (nodes_[t].first < key) {
      split(nodes_[t].right, key, nodes_[t].right, r);
      l = t;
    } else {
      split(nodes_[t].left, key, l, nodes_[t].left);
      r = t;
    }
    pull(t);
  }

  int32_t merge(int32_t a, int32_t b) {
    if (a < 0) return b;
    if (b < 0) return a;
    if (nodes_[a].prio > nodes_[b].prio) {
      nodes_[a].right = merge(nodes_[a].right, b);
      pull(a);
      return a;
    }
    nodes_[b].left = merge(a, nodes_[b].left);
    pull(b);
    return b;
  }

  void insert(int64_t first, int64_t last) {
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 7;
    seed_ ^= seed_ << 17;
    const Node v{first, last, last - first + 1, seed_, -1, -1};
    int32_t t;
    if (!spare_.empty()) {
      t = spare_.back();
      spare_.pop_back();
      nodes_[t] = v;
    } else {
      t = static_cast<int32_t>(nodes_.size());
      nodes_.push_back(v);
    }
    int32_t a, b;
    split(root_, first, a, b);
    root_ = merge(merge(a, t), b);
  }

  void erase(int64_t first) {
    int32_t a, b, m, c;
    split(root_, first, a, b);
    split(b, first + 1, m, c);
    if (m >= 0) spare_.push_back(m);
    root_ = merge(a, c);
  }

  // The gap with the greatest first block <= block, or -1.
  int32_t holding(int64_t block) const {
    int32_t t = root_, found = -1;
    while (t >= 0) {
      if (nodes_[t].first <= block) {
        found = t;
        t = nodes_[t].right;
      } else {
        t = nodes_[t].left;
      }
    }
    return found;
  }

  int32_t fit(int32_t t, int64_t from, int64_t n) const {
    while (t >= 0 && nodes_[t].best >= n) {
      const Node &v = nodes_[t];
      if (v.first < from) {
        t = v.right;
        continue;
      }
      const int32_t in_left = fit(v.left, from, n);
      if (in_left >= 0) return in_left;
      if (room(v) >= n) return t;
      t = v.right;
    }
    return -1;
  }
};

// ---- merged ranges ----

// Memory for the nodes of the block sets: blocks of one size (a set's node)
// handed out from large pieces and taken back onto a free list, all given
// back to the system at once when it ends. Any other request goes to the
// system as it is.
class NodeMemory : public std::pmr::memory_resource {
 public:
  ~NodeMemory() override {
    for (void *piece : pieces_) ::operator delete(piece);
  }

 private:
  static constexpr size_t kPieceBlocks = 4096;
  size_t block_ = 0;  // the size it serves (the first asked for)
  void *free_ = nullptr;
  char *next_ = nullptr, *end_ = nullptr;
  std::vector<void *> pieces_;

  void *do_allocate(size_t bytes, size_t align) override {
    if (block_ == 0 && bytes >= sizeof(void *) && align <= alignof(std::max_align_t))
      block_ = (bytes + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
    if (bytes > block_ || bytes < sizeof(void *) || align > alignof(std::max_align_t))
      return ::operator new(bytes, std::align_val_t(align));
    if (free_) {
      void *p = free_;
      free_ = *static_cast<void **>(p);
      return p;
    }
    if (next_ == end_) {
      next_ = static_cast<char *>(::operator new(block_ * kPieceBlocks));
      pieces_.push_back(next_);
      end_ = next_ + block_ * kPieceBlocks;
    }
    void *p = next_;
    next_ += block_;
    return p;
  }
  void do_deallocate(void *p, size_t bytes, size_t align) override {
    if (bytes > block_ || bytes < sizeof(void *) || align > alignof(std::max_align_t)) {
      ::operator delete(p, std::align_val_t(align));
      return;
    }
    *static_cast<void **>(p) = free_;
    free_ = p;
  }
  bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override { return this == &other; }
};

// The union of ranges (of blocks, or of steps), kept as disjoint,
// non-adjacent intervals.
class BlockUnion {
 public:
  using Parts = std::pmr::map<int64_t, int64_t>;  // first block -> last block
  explicit BlockUnion(std::pmr::memory_resource *memory) : parts_(memory) {}
  void add(int64_t s, int64_t e) {
    auto it = parts_.upper_bound(s);
    if (it != parts_.begin()) {
      auto p = std::prev(it);
      if (p->second >= s - 1) {
        s = p->first;
        e = std::max(e, p->second);
        it = parts_.erase(p);
      }
    }
    while (it != parts_.end() && it->first <= e + 1) {
      e = std::max(e, it->second);
      it = parts_.erase(it);
    }
    parts_.emplace_hint(it, s, e);
  }
  const Parts &parts() const { return parts_; }
  bool empty() const { return parts_.empty(); }

 private:
  Parts parts_;
};

// ---- placed layers by the steps they are live at ----
//
// A centred interval tree over the layers' runs, built once from all of
// them: a node holds the runs that contain its centre step (so the layers
// it holds are live together and never overlap) and are not held higher
// up; runs wholly before the centre go to the left subtree, wholly after
// it to the right. Each node keeps the blocks of its placed layers and of
// the placed layers of its whole subtree, so that "every block taken at
// some step of [a, b]" is the union of a few block sets: whole subtrees
// whose steps lie inside [a, b], nodes whose centre does, and the runs
// reaching into [a, b] from nodes whose centre does not. Those are a prefix
// of the node's runs ordered by first step (when the centre lies after b)
// or by last step (before a); a node holding many runs keeps the blocks of
// its placed runs in a Fenwick tree over each order, so that a prefix is
// the union of a few block sets too and not a list of every run in it.
class LiveTree {
 public:
  LiveTree(const std::vector<int32_t> &layers, const std::vector<int64_t> &first, const std::vector<int64_t> &last,
           std::pmr::memory_resource *memory, Poll poll)
      : first_(first), last_(last), memory_(memory), node_of_(first.size(), -1), pos_first_(first.size(), -1),
        pos_last_(first.size(), -1), by_first_(layers), by_last_(layers.size()) {
    std::vector<int32_t> &ids = by_first_;
    std::vector<int64_t> ends;
    struct Todo {
      size_t b, e;
      int32_t parent;
      bool left;
    };
    std::vector<Todo> todo{{0, ids.size(), -1, false}};
    while (!todo.empty()) {
      tick(poll);
      const Todo t = todo.back();
      todo.pop_back();
      if (t.b == t.e) continue;
      const int32_t me = static_cast<int32_t>(nodes_.size());
      nodes_.emplace_back(memory_);
      if (t.parent >= 0) (t.left ? nodes_[t.parent].left : nodes_[t.parent].right) = me;
      nodes_[me].parent = t.parent;
      // Centre: the median of the runs' end steps.
      ends.clear();
      int64_t lo = INT64_MAX, hi = INT64_MIN;
      for (size_t i = t.b; i < t.e; ++i) {
        ends.push_back(first[ids[i]]);
        ends.push_back(last[ids[i]]);
        lo = std::min(lo, first[ids[i]]);
        hi = std::max(hi, last[ids[i]]);
      }
      std::nth_element(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(ends.size() / 2), ends.end());
      const int64_t c = ends[ends.size() / 2];
      nodes_[me].centre = c;
      nodes_[me].lo = lo;
      nodes_[me].hi = hi;
      // before c | holding c | after c
      auto b = ids.begin() + static_cast<std::ptrdiff_t>(t.b), e = ids.begin() + static_cast<std::ptrdiff_t>(t.e);
      auto mid1 = std::partition(b, e, [&](int32_t id) { return last[id] < c; });
      auto mid2 = std::partition(mid1, e, [&](int32_t id) { return first[id] <= c; });
      // The held runs stay where they are in by_first_ (the children's
      // ranges lie beside them), and a copy of them at the same place in
      // by_last_.
      Node &v = nodes_[me];
      v.held = static_cast<size_t>(mid1 - ids.begin());
      v.count = static_cast<size_t>(mid2 - mid1);
      for (auto it = mid1; it != mid2; ++it) node_of_[*it] = me;
      std::sort(mid1, mid2, [&](int32_t x, int32_t y) { return first[x] < first[y]; });
      auto lb = by_last_.begin() + static_cast<std::ptrdiff_t>(v.held);
      std::copy(mid1, mid2, lb);
      std::sort(lb, lb + static_cast<std::ptrdiff_t>(v.count), [&](int32_t x, int32_t y) { return last[x] > last[y]; });
      if (v.count > kFewRuns) {
        v.fen_first.reserve(v.count);
        v.fen_last.reserve(v.count);
        for (size_t i = 0; i < v.count; ++i) {
          v.fen_first.emplace_back(memory_);
          v.fen_last.emplace_back(memory_);
          pos_first_[by_first_[v.held + i]] = static_cast<int32_t>(i);
          pos_last_[by_last_[v.held + i]] = static_cast<int32_t>(i);
        }
      }
      const size_t n_before = static_cast<size_t>(mid1 - b), n_here_end = static_cast<size_t>(mid2 - b);
      todo.push_back({t.b, t.b + n_before, me, true});
      todo.push_back({t.b + n_here_end, t.e, me, false});
    }
  }

  // Frees the tree a few nodes at a time, polling between them.
  void release(Poll poll) {
    for (size_t i = 0; !nodes_.empty(); ++i) {
      if ((i & 255) == 255) tick(poll);
      nodes_.pop_back();
    }
  }

  void place(int32_t id, int64_t s, int64_t e) {
    int32_t v = node_of_[id];
    nodes_[v].here.add(s, e);
    if (!nodes_[v].fen_first.empty()) {
      fenwick_add(nodes_[v].fen_first, pos_first_[id], s, e);
      fenwick_add(nodes_[v].fen_last, pos_last_[id], s, e);
    }
    for (; v >= 0; v = nodes_[v].parent) {
      nodes_[v].below.add(s, e);
      ++nodes_[v].placed_below;
    }
  }

  // The block sets whose union is every block taken by a placed layer live
  // at some step of [a, b], the run of layer `id`; `loose` receives the
  // blocks of the placed layers that reach into [a, b] from nodes whose
  // centre lies outside it.
  void taken(int32_t id, const std::vector<int64_t> &start, const std::vector<int64_t> &sizes,
             std::vector<const BlockUnion *> &sets, std::vector<Interval> &loose) const {
    const int64_t a = first_[id], b = last_[id];
    const int32_t home = node_of_[id];
    for (int32_t w = nodes_[home].parent; w >= 0; w = nodes_[w].parent) reaching(w, a, b, start, sizes, sets, loose);
    visit(home, a, b, start, sizes, sets, loose);
  }

 private:
  struct Node {
    explicit Node(std::pmr::memory_resource *memory) : here(memory), below(memory) {}
    int64_t centre = 0, lo = 0, hi = 0;
    int32_t left = -1, right = -1, parent = -1;
    // Its held runs: by_first_[held .. held + count), first step ascending,
    // and by_last_ there, last step descending.
    size_t held = 0, count = 0;
    BlockUnion here, below;
    size_t placed_below = 0;
    // With more than kFewRuns held runs: Fenwick trees over their positions
    // in the two orders, of the blocks of the placed ones.
    std::vector<BlockUnion> fen_first, fen_last;
  };
  static constexpr size_t kFewRuns = 16;
  const std::vector<int64_t> &first_, &last_;
  std::pmr::memory_resource *memory_;  // (the block sets' nodes: freed with it, not one by one)
  std::vector<int32_t> node_of_;
  std::vector<int32_t> pos_first_, pos_last_;  // a run's position in its node's orders
  std::vector<int32_t> by_first_, by_last_;
  std::vector<Node> nodes_;

  static void fenwick_add(std::vector<BlockUnion> &fen, int32_t pos, int64_t s, int64_t e) {
    for (size_t i = static_cast<size_t>(pos) + 1; i <= fen.size(); i += i & (~i + 1)) fen[i - 1].add(s, e);
  }
  // The sets whose union is the blocks of the placed runs at positions [0, k).
  static void fenwick_prefix(const std::vector<BlockUnion> &fen, size_t k, std::vector<const BlockUnion *> &sets) {
    for (size_t i = k; i > 0; i -= i & (~i + 1))
      if (!fen[i - 1].empty()) sets.push_back(&fen[i - 1]);
  }

  // Placed runs of node v that meet [a, b], when v's centre lies outside it.
  void reaching(int32_t v, int64_t a, int64_t b, const std::vector<int64_t> &start, const std::vector<int64_t> &sizes,
                std::vector<const BlockUnion *> &sets, std::vector<Interval> &loose) const {
    const Node &n = nodes_[v];
    if (n.here.empty()) return;
    const int32_t *by_first = by_first_.data() + n.held, *by_first_end = by_first + n.count;
    const int32_t *by_last = by_last_.data() + n.held, *by_last_end = by_last + n.count;
    if (!n.fen_first.empty()) {
      if (n.centre > b) {
        const auto end = std::upper_bound(by_first, by_first_end, b,
                                          [&](int64_t step, int32_t id) { return step < first_[id]; });
        fenwick_prefix(n.fen_first, static_cast<size_t>(end - by_first), sets);
      } else {
        const auto end = std::upper_bound(by_last, by_last_end, a,
                                          [&](int64_t step, int32_t id) { return step > last_[id]; });
        fenwick_prefix(n.fen_last, static_cast<size_t>(end - by_last), sets);
      }
      return;
    }
    if (n.centre > b) {
      for (const int32_t *p = by_first; p != by_first_end; ++p) {
        const int32_t id = *p;
        if (first_[id] > b) break;
        if (start[id] != kUnplaced) loose.push_back({start[id], start[id] + sizes[id] - 1});
      }
    } else {
      for (const int32_t *p = by_last; p != by_last_end; ++p) {
        const int32_t id = *p;
        if (last_[id] < a) break;
        if (start[id] != kUnplaced) loose.push_back({start[id], start[id] + sizes[id] - 1});
      }
    }
  }

  void visit(int32_t v, int64_t a, int64_t b, const std::vector<int64_t> &start, const std::vector<int64_t> &sizes,
             std::vector<const BlockUnion *> &sets, std::vector<Interval> &loose) const {
    while (v >= 0) {
      const Node &n = nodes_[v];
      if (n.placed_below == 0 || n.hi < a || n.lo > b) return;
      if (a <= n.lo && n.hi <= b) {
        sets.push_back(&n.below);
        return;
      }
      if (n.centre < a) {
        reaching(v, a, b, start, sizes, sets, loose);
        v = n.right;
      } else if (n.centre > b) {
        reaching(v, a, b, start, sizes, sets, loose);
        v = n.left;
      } else {
        if (!n.here.empty()) sets.push_back(&n.here);
        visit(n.left, a, b, start, sizes, sets, loose);
        v = n.right;
      }
    }
  }
};

}  // namespace

Placement largest_first_runs(const std::vector<int64_t> &sizes, int64_t total_blocks,
                             const std::vector<int64_t> &first, const std::vector<int64_t> &last, Poll poll) {
  const size_t n_layers = sizes.size();
  Placement out;
  out.start.assign(n_layers, kUnplaced);

  // Every block set's nodes come from memory of the placement's own, given
  // back with it in large pieces: freed one by one, millions of small
  // blocks kept the C library busy for half a second at the end, with no
  // signal handler let in.
  NodeMemory memory;
  const std::vector<int32_t> choice = choice_order(sizes);
  tick(poll);
  LiveTree tree(choice, first, last, &memory, poll);
  // The steps at which a placed layer ends right before a block, and at
  // which one starts at a block: unions of the layers' runs, by block.
  std::unordered_map<int64_t, BlockUnion> ending_before, starting_at;

  std::vector<const BlockUnion *> sets;
  std::vector<Interval> loose;
  struct Cursor {
    BlockUnion::Parts::const_iterator at, end;
  };
  std::vector<Cursor> cursors;
  // (first block of a cursor's current part, cursor), lowest first
  std::vector<std::pair<int64_t, size_t>> heap;
  auto later = [](const std::pair<int64_t, size_t> &x, const std::pair<int64_t, size_t> &y) { return x > y; };

  for (const int32_t layer : choice) {
    tick(poll);
    const int64_t n = sizes[layer];
    const int64_t a = first[layer];
    const int64_t b = last[layer];

    // The layer starts at the lowest gap between the blocks taken at the
    // steps of its run that holds it and whose first block is a candidate.
    // A gap with more room than the layer always offers its first block as
    // a candidate; a gap of exactly the layer's size offers it only at a
    // step where the block before the gap is taken (or the gap starts at
    // 0) and the block after it is free. Found by a walk over the two
    // unions of runs, each turn passing one run of steps where the block
    // after the gap is taken.
    auto exact_gap_is_candidate = [&](int64_t g0) {
      const BlockUnion::Parts *below = nullptr;
      if (g0 > 0) {
        auto it = ending_before.find(g0);
        if (it == ending_before.end()) return false;
        below = &it->second.parts();
      }
      auto after_it = starting_at.find(g0 + n);
      const BlockUnion::Parts *after = after_it == starting_at.end() ? nullptr : &after_it->second.parts();
      int64_t s = a;
      while (s <= b) {
        // the first step >= s where the block below the gap is taken
        if (below) {
          auto y = below->upper_bound(s);
          if (y != below->begin() && std::prev(y)->second >= s) {
            // s lies in a run
          } else if (y == below->end()) {
            return false;
          } else {
            s = y->first;
          }
          if (s > b) return false;
        }
        // is the block after the gap free at step s?
        if (!after) return true;
        auto z = after->upper_bound(s);
        if (z == after->begin() || std::prev(z)->second < s) return true;
        s = std::prev(z)->second + 1;
      }
      return false;
    };
    auto takes = [&](int64_t g0, int64_t g1) {
      const int64_t room = g1 - g0 + 1;
      return room > n || (room == n && exact_gap_is_candidate(g0));
    };

    sets.clear();
    loose.clear();
    tree.taken(layer, out.start, sizes, sets, loose);
    std::sort(loose.begin(), loose.end(), [](const Interval &x, const Interval &y) { return x.first < y.first; });

    // Walk the taken blocks upward, all sets at once, offering every gap.
    cursors.clear();
    heap.clear();
    for (const BlockUnion *u : sets) {
      cursors.push_back({u->parts().begin(), u->parts().end()});
      heap.emplace_back(cursors.back().at->first, cursors.size() - 1);
    }
    std::make_heap(heap.begin(), heap.end(), later);
    size_t next_loose = 0;
    int64_t start = kUnplaced;
    int64_t cursor = 0;  // first block after every taken range seen so far
    uint32_t walked = 0;
    while (true) {
      if ((++walked & 4095) == 0) tick(poll);
      int64_t s, e;
      const bool from_sets = !heap.empty() && (next_loose == loose.size() || heap.front().first <= loose[next_loose].first);
      if (from_sets) {
        std::pop_heap(heap.begin(), heap.end(), later);
        const size_t c = heap.back().second;
        heap.pop_back();
        s = cursors[c].at->first;
        e = cursors[c].at->second;
        if (++cursors[c].at != cursors[c].end) {
          heap.emplace_back(cursors[c].at->first, c);
          std::push_heap(heap.begin(), heap.end(), later);
        }
      } else if (next_loose < loose.size()) {
        s = loose[next_loose].first;
        e = loose[next_loose].last;
        ++next_loose;
      } else {
        break;
      }
      if (s > cursor && takes(cursor, s - 1)) {
        start = cursor;
        break;
      }
      cursor = std::max(cursor, e + 1);
    }
    if (start == kUnplaced && takes(cursor, total_blocks)) start = cursor;
    if (start == kUnplaced) break;  // cannot happen with room for all layers

    place(out, layer, start);
    tree.place(layer, start, start + n - 1);
    ending_before.try_emplace(start + n, &memory).first->second.add(a, b);
    starting_at.try_emplace(start, &memory).first->second.add(a, b);
  }
  // Given back a piece at a time, polling between them: on a large graph
  // these sets take long to free.
  tree.release(poll);
  for (auto *sets : {&ending_before, &starting_at})
    while (!sets->empty()) {
      tick(poll);
      sets->erase(sets->begin());
    }
  return out;
}

Placement greedy_runs(const StepLists &fresh, const std::vector<int64_t> &sizes, int64_t total_blocks,
                      const std::vector<int64_t> &first, const std::vector<int64_t> &last, Poll poll) {
  const size_t n_layers = sizes.size();
  const size_t n_steps = fresh.count();
  Placement out;
  out.start.assign(n_layers, kUnplaced);

  // Layers by the last step of their run: their blocks come free after it.
  std::vector<size_t> ending_off(n_steps + 1, 0);
  for (size_t i = 0; i < n_layers; ++i)
    if (last[i] >= 0) ++ending_off[static_cast<size_t>(last[i]) + 1];
  for (size_t k = 0; k < n_steps; ++k) ending_off[k + 1] += ending_off[k];
  std::vector<int32_t> ending(ending_off[n_steps]);
  {
    std::vector<size_t> fill(ending_off.begin(), ending_off.end() - 1);
    for (size_t i = 0; i < n_layers; ++i)
      if (last[i] >= 0) ending[fill[static_cast<size_t>(last[i])]++] = static_cast<int32_t>(i);
  }

  // The arena as it stands at the current step: free except for the placed
  // layers live there, which never overlap.
  FreeGaps gaps(total_blocks);
  std::set<std::pair<int64_t, int64_t>> pending;
  Interval gap{};
  for (size_t k = 0; k < n_steps; ++k) {
    tick(poll);
    if (k > 0)
      for (size_t j = ending_off[k - 1]; j < ending_off[k]; ++j) {
        const int32_t id = ending[j];
        gaps.release(out.start[id], out.start[id] + sizes[id] - 1);
      }
    const size_t count = fresh.size(k);
    if (count == 0) continue;
    const int32_t *ids = fresh.begin(k);
    if (count == 1) {
      gaps.first_fit(0, sizes[ids[0]], gap);
      place(out, ids[0], gap.first);
      gaps.occupy(gap.first, gap.first + sizes[ids[0]] - 1);
      continue;
    }
    // Several new layers: scans over the free list from the lowest gap,
    // each gap offered once per scan and taking the largest layer it can
    // hold (the first in list order among equal sizes).
    pending.clear();
    for (size_t i = 0; i < count; ++i) pending.emplace(sizes[ids[i]], -static_cast<int64_t>(i));
    bool placed_any = true;
    while (!pending.empty() && placed_any) {  // every scan places one, with room for all
      placed_any = false;
      int64_t from = 0;
      while (!pending.empty() && gaps.first_fit(from, pending.begin()->first, gap)) {
        placed_any = true;
        const int64_t room = gap.last - gap.first + 1;
        auto it = std::prev(pending.lower_bound({room + 1, INT64_MIN}));
        const int32_t id = ids[static_cast<size_t>(-it->second)];
        pending.erase(it);
        place(out, id, gap.first);
        gaps.occupy(gap.first, gap.first + sizes[id] - 1);
        from = gap.last + 1;
      }
    }
  }
  return out;
}

Placement largest_first(const StepLists &steps, const std::vector<int64_t> &sizes, int64_t total_blocks,
                        Poll poll) {
  const size_t n_layers = sizes.size();
  const size_t n_steps = steps.count();

  const std::vector<int32_t> choice = choice_order(sizes);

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
  if (runs && needed <= total_blocks) return largest_first_runs(sizes, total_blocks, first, last, poll);
  return largest_first_by_steps(steps, sizes, total_blocks, choice, poll);
}

}  // namespace memplan
}  // namespace kestrava
