// A hash table (std::unordered_map or std::unordered_set) that never moves
// all it holds in one step. The standard table, when full, rehashes every
// entry at once: 0.1 to 0.2 s at a million names, in which no pending
// signal's handler runs. This one is 64 standard tables, an entry kept in
// the one its key's hash picks: each grows on its own, so a rehash moves a
// 64th of the entries (2 ms at a million), and a lookup is one lookup in
// one table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace kestrava {

template <class Table>
class GrowingTable {
 public:
  using key_type = typename Table::key_type;
  // What an entry is reached by: a pair for a map, the key for a set.
  using pointer = decltype(&*std::declval<typename Table::iterator &>());
  using const_pointer = decltype(&*std::declval<typename Table::const_iterator &>());

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The entry of `key`, or null.
  const_pointer find(const key_type &key) const {
    const Table &t = shard(key);
    auto it = t.find(key);
    return it != t.end() ? &*it : nullptr;
  }
  pointer find(const key_type &key) {
    Table &t = shard(key);
    auto it = t.find(key);
    return it != t.end() ? &*it : nullptr;
  }
  bool contains(const key_type &key) const { return find(key) != nullptr; }

  // The entry of `key`, made of `args` (a map's value) when the key is not
  // held; and whether it was made.
  template <class... Args>
  std::pair<pointer, bool> try_emplace(const key_type &key, Args &&...args) {
    Table &t = shard(key);
    std::pair<typename Table::iterator, bool> made;
    if constexpr (kIsMap)
      made = t.try_emplace(key, std::forward<Args>(args)...);
    else
      made = t.insert(key);
    size_ += made.second;
    return {&*made.first, made.second};
  }

  size_t erase(const key_type &key) {
    const size_t erased = shard(key).erase(key);
    size_ -= erased;
    return erased;
  }

  void clear() {
    for (Table &t : shards_) t.clear();
    size_ = 0;
  }

  // Erases up to `count` entries, any; whether any are left.
  bool erase_some(size_t count) {
    for (Table &t : shards_) {
      for (; count > 0 && !t.empty(); --count, --size_) t.erase(t.begin());
      if (count == 0) break;
    }
    return !empty();
  }

 private:
  template <class T, class = void>
  struct IsMap : std::false_type {};
  template <class T>
  struct IsMap<T, std::void_t<typename T::mapped_type>> : std::true_type {};
  static constexpr bool kIsMap = IsMap<Table>::value;
  static constexpr size_t kShards = 64;

  // The table of a key: the top bits of its hash, mixed (the tables
  // themselves place entries by the hash modulo their size).
  static size_t shard_of(const key_type &key) {
    const uint64_t h = static_cast<uint64_t>(typename Table::hasher()(key));
    return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> 58);
  }
  Table &shard(const key_type &key) { return shards_[shard_of(key)]; }
  const Table &shard(const key_type &key) const { return shards_[shard_of(key)]; }

  std::array<Table, kShards> shards_;
  size_t size_ = 0;
};

}  // namespace kestrava
