#pragma once
// ChainedIdMap keeps a value per 64-bit id with the structure of the standard
// library's std::unordered_map<uint64_t, Value> (libstdc++: one singly linked
// list through every entry, each bucket naming the entry before its first
// one, the same prime bucket counts and growth, an id's bucket being the id
// modulo the bucket count), so that it lists its entries in exactly the order
// that map would after the same inserts, overwrites and erases. Its entries
// live in arrays and link by 32-bit entry numbers instead of one heap node
// each: 12 bytes per entry besides the value, and 4 per bucket. A file written
// in the iteration order of such a map keeps its bytes.
// Not thread-safe: the owner guards it.

#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#if !defined(__GLIBCXX__)
#error "ChainedIdMap follows libstdc++'s hash table"
#endif

namespace vdb {

template <typename Value>
class ChainedIdMap {
 public:
  ChainedIdMap() = default;
  ChainedIdMap(const ChainedIdMap&) = delete;
  ChainedIdMap& operator=(const ChainedIdMap&) = delete;
  // The source is left empty, as a new map.
  ChainedIdMap(ChainedIdMap&& other) noexcept { *this = std::move(other); }
  ChainedIdMap& operator=(ChainedIdMap&& other) noexcept {
    if (this == &other) return *this;
    keys_ = std::move(other.keys_);
    next_ = std::move(other.next_);
    values_ = std::move(other.values_);
    buckets_ = std::move(other.buckets_);
    free_ = other.free_;
    first_ = other.first_;
    size_ = other.size_;
    policy_ = other.policy_;
    other.reset();
    return *this;
  }

  // The value held for id, or nullptr; valid until the next insert, erase or
  // clear.
  const Value* find(uint64_t id) const {
    const uint32_t e = find_entry(id);
    return e == kEnd ? nullptr : &values_[e];
  }
  Value* find(uint64_t id) {
    const uint32_t e = find_entry(id);
    return e == kEnd ? nullptr : &values_[e];
  }

  // Sets id's value, in place when id is held (its place in the order stays),
  // else as a new entry at the head of its bucket, growing the buckets first
  // when the map's load would pass 1. Throws std::length_error past 2^32 - 2
  // entries.
  void insert_or_assign(uint64_t id, Value value) {
    if (const uint32_t e = find_entry(id); e != kEnd) {
      values_[e] = std::move(value);
      return;
    }
    const std::pair<bool, size_t> grow = policy_._M_need_rehash(buckets_.size(), size_, 1);
    if (grow.first) rehash(grow.second);
    const uint32_t e = new_entry(id, std::move(value));
    link_at_bucket_head(bucket_of(id), e);
    ++size_;
  }

  // Removes id; false when it was not held.
  bool erase(uint64_t id) {
    const size_t b = bucket_of(id);
    const uint32_t before = buckets_[b];
    if (before == kEmpty) return false;
    uint32_t prev = before;
    uint32_t e = next_of(prev);
    while (keys_[e] != id) {
      prev = e;
      e = next_[e];
      if (e == kEnd || bucket_of(keys_[e]) != b) return false;
    }
    const uint32_t after = next_[e];
    if (prev == before) {
      // e began its bucket.
      if (after == kEnd || bucket_of(keys_[after]) != b) {
        if (after != kEnd) buckets_[bucket_of(keys_[after])] = before;
        buckets_[b] = kEmpty;
      }
    } else if (after != kEnd) {
      const size_t after_bucket = bucket_of(keys_[after]);
      if (after_bucket != b) buckets_[after_bucket] = prev;
    }
    set_next(prev, after);
    release_entry(e);
    --size_;
    return true;
  }

  // Removes every entry; the bucket count and growth state stay.
  void clear() {
    keys_.clear();
    next_.clear();
    values_.clear();
    std::fill(buckets_.begin(), buckets_.end(), kEmpty);
    free_ = kEnd;
    first_ = kEnd;
    size_ = 0;
  }

  // Calls fn(id, value) for every entry, in the map's order. fn must not
  // change the map.
  template <typename Fn>
  void for_each(const Fn& fn) const {
    for (uint32_t e = first_; e != kEnd; e = next_[e]) fn(keys_[e], values_[e]);
  }

  // Calls fn(id, value) for the entries of bucket b (< bucket_count()), in
  // the map's order.
  template <typename Fn>
  void for_each_in_bucket(size_t b, const Fn& fn) const {
    if (buckets_[b] == kEmpty) return;
    for (uint32_t e = next_of(buckets_[b]); e != kEnd && bucket_of(keys_[e]) == b; e = next_[e]) {
      fn(keys_[e], values_[e]);
    }
  }

  size_t size() const { return size_; }
  size_t bucket_count() const { return buckets_.size(); }
  // Entries the arrays hold room for.
  size_t capacity() const { return keys_.capacity(); }

  // Makes room for n entries in all without moving the entry arrays again;
  // the buckets grow as they would without it, so the order is unchanged.
  void reserve(size_t n) {
    keys_.reserve(n);
    next_.reserve(n);
    values_.reserve(n);
  }

  // Gives back the spare room of the entry arrays.
  void shrink_to_fit() {
    keys_.shrink_to_fit();
    next_.shrink_to_fit();
    values_.shrink_to_fit();
  }

 private:
  // An entry number: a free entry links to the next free one.
  static constexpr uint32_t kEnd = UINT32_MAX;
  // Bucket contents besides an entry number: no entry, or the head of the list.
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr uint32_t kHead = UINT32_MAX - 1;
  static constexpr size_t kMaxEntries = UINT32_MAX - 1;

  size_t bucket_of(uint64_t id) const { return id % buckets_.size(); }
  // The entry after `at`, where at may be kHead.
  uint32_t next_of(uint32_t at) const { return at == kHead ? first_ : next_[at]; }
  void set_next(uint32_t at, uint32_t e) { (at == kHead ? first_ : next_[at]) = e; }

  uint32_t find_entry(uint64_t id) const {
    const size_t b = bucket_of(id);
    if (buckets_[b] == kEmpty) return kEnd;
    for (uint32_t e = next_of(buckets_[b]); e != kEnd; e = next_[e]) {
      if (keys_[e] == id) return e;
      if (bucket_of(keys_[e]) != b) break;
    }
    return kEnd;
  }

  uint32_t new_entry(uint64_t id, Value value) {
    if (free_ != kEnd) {
      const uint32_t e = free_;
      free_ = next_[e];
      keys_[e] = id;
      values_[e] = std::move(value);
      return e;
    }
    if (keys_.size() >= kMaxEntries) throw std::length_error("ChainedIdMap is full");
    keys_.push_back(id);
    next_.push_back(kEnd);
    values_.push_back(std::move(value));
    return static_cast<uint32_t>(keys_.size() - 1);
  }

  void release_entry(uint32_t e) {
    values_[e] = Value{};
    next_[e] = free_;
    free_ = e;
  }

  void link_at_bucket_head(size_t b, uint32_t e) {
    if (buckets_[b] != kEmpty) {
      const uint32_t before = buckets_[b];
      next_[e] = next_of(before);
      set_next(before, e);
      return;
    }
    // An empty bucket: the entry goes to the head of the whole list, and the
    // bucket of the former head now starts after it.
    next_[e] = first_;
    first_ = e;
    if (next_[e] != kEnd) buckets_[bucket_of(keys_[next_[e]])] = e;
    buckets_[b] = kHead;
  }

  void rehash(size_t count) {
    std::vector<uint32_t> fresh(count, kEmpty);
    uint32_t e = first_;
    first_ = kEnd;
    size_t head_bucket = 0;
    while (e != kEnd) {
      const uint32_t following = next_[e];
      const size_t b = keys_[e] % count;
      if (fresh[b] == kEmpty) {
        next_[e] = first_;
        first_ = e;
        fresh[b] = kHead;
        if (next_[e] != kEnd) fresh[head_bucket] = e;
        head_bucket = b;
      } else {
        next_[e] = next_of(fresh[b]);
        set_next(fresh[b], e);
      }
      e = following;
    }
    buckets_ = std::move(fresh);
  }

  void reset() {
    keys_.clear();
    next_.clear();
    values_.clear();
    buckets_.assign(1, kEmpty);
    free_ = kEnd;
    first_ = kEnd;
    size_ = 0;
    policy_ = std::__detail::_Prime_rehash_policy();
  }

  std::vector<uint64_t> keys_;
  std::vector<uint32_t> next_;
  std::vector<Value> values_;
  // Per bucket: the entry before its first entry, kHead when that is the
  // head of the list, or kEmpty.
  std::vector<uint32_t> buckets_ = std::vector<uint32_t>(1, kEmpty);
  uint32_t free_ = kEnd;   // the last released entry
  uint32_t first_ = kEnd;  // the head of the list
  size_t size_ = 0;
  std::__detail::_Prime_rehash_policy policy_;
};

}  // namespace vdb
