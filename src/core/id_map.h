#pragma once
// The project's hash tables keyed by 64-bit ids, both with open addressing,
// linear probing and one hash function:
// - IdMap keeps the ids and their values itself. An erase moves the entries
//   after it back into the hole (backward-shift deletion), so no tombstones
//   build up; the table never shrinks.
// - EntryTable keeps only entry numbers into the caller's own array, whose
//   entries carry their ids: the cheaper table for a short-lived merge of
//   lists (the fusion of two result lists builds one per call).
// Not thread-safe: the owner guards them.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vdb {

// splitmix64 finaliser: spreads consecutive ids over the whole table.
inline uint64_t hash_id(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

class IdMap {
 public:
  static constexpr uint64_t kAbsent = ~uint64_t{0};

  // The value stored for id, or kAbsent.
  uint64_t find(uint64_t id) const {
    if (values_.empty()) return kAbsent;
    for (uint64_t i = hash(id) & mask_;; i = (i + 1) & mask_) {
      if (values_[i] == kAbsent) return kAbsent;
      if (keys_[i] == id) return values_[i];
    }
  }
  bool contains(uint64_t id) const { return find(id) != kAbsent; }

  // Sets id to value (value must not be kAbsent); returns the value it held
  // before, or kAbsent.
  uint64_t insert_or_assign(uint64_t id, uint64_t value) {
    if ((size_ + 1) * 8 > values_.size() * 7) grow();
    for (uint64_t i = hash(id) & mask_;; i = (i + 1) & mask_) {
      if (values_[i] == kAbsent) {
        keys_[i] = id;
        values_[i] = value;
        ++size_;
        return kAbsent;
      }
      if (keys_[i] == id) {
        const uint64_t old = values_[i];
        values_[i] = value;
        return old;
      }
    }
  }

  // Removes id; returns the value it held, or kAbsent when it held none.
  uint64_t erase(uint64_t id) {
    if (values_.empty()) return kAbsent;
    uint64_t hole = hash(id) & mask_;
    for (;; hole = (hole + 1) & mask_) {
      if (values_[hole] == kAbsent) return kAbsent;
      if (keys_[hole] == id) break;
    }
    const uint64_t old = values_[hole];
    // An entry further along the run may move into the hole when its home
    // slot does not lie after the hole: probing from home still meets it.
    for (uint64_t i = (hole + 1) & mask_; values_[i] != kAbsent; i = (i + 1) & mask_) {
      const uint64_t home = hash(keys_[i]) & mask_;
      if (((i - home) & mask_) >= ((i - hole) & mask_)) {
        keys_[hole] = keys_[i];
        values_[hole] = values_[i];
        hole = i;
      }
    }
    values_[hole] = kAbsent;
    --size_;
    return old;
  }

  // Calls fn(id, value) for every entry, in table order (unspecified). fn
  // must not change the map.
  template <typename Fn>
  void for_each(const Fn& fn) const {
    for (uint64_t i = 0; i < values_.size(); ++i) {
      if (values_[i] != kAbsent) fn(keys_[i], values_[i]);
    }
  }

  // Removes every entry; the table keeps its size.
  void clear() {
    std::fill(values_.begin(), values_.end(), kAbsent);
    size_ = 0;
  }

  // Makes room for n entries without rehashing.
  void reserve(uint64_t n) {
    uint64_t capacity = values_.empty() ? 16 : values_.size();
    while (n * 8 > capacity * 7) capacity *= 2;
    if (capacity != values_.size()) rehash(capacity);
  }
  uint64_t size() const { return size_; }
  uint64_t memory_bytes() const { return keys_.capacity() * 8 + values_.capacity() * 8; }

 private:
  static uint64_t hash(uint64_t x) { return hash_id(x); }

  void grow() { rehash(values_.empty() ? 16 : values_.size() * 2); }

  // Moves every entry into a table of `capacity` slots (a power of two).
  void rehash(uint64_t capacity) {
    std::vector<uint64_t> old_keys(capacity, 0);
    std::vector<uint64_t> old_values(capacity, kAbsent);
    old_keys.swap(keys_);
    old_values.swap(values_);
    mask_ = capacity - 1;
    for (uint64_t j = 0; j < old_values.size(); ++j) {
      if (old_values[j] == kAbsent) continue;
      uint64_t i = hash(old_keys[j]) & mask_;
      while (values_[i] != kAbsent) i = (i + 1) & mask_;
      keys_[i] = old_keys[j];
      values_[i] = old_values[j];
    }
  }

  std::vector<uint64_t> keys_;
  std::vector<uint64_t> values_;
  uint64_t mask_ = 0;
  uint64_t size_ = 0;
};

// Maps ids to entry numbers of a caller's array that only grows while the
// table lives; entry e's id is id_of(e). Sized once, for a known number of
// entries, to at least twice that many slots.
class EntryTable {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;

  explicit EntryTable(uint64_t max_entries) {
    uint64_t capacity = 16;
    while (capacity < 2 * max_entries) capacity <<= 1;
    mask_ = capacity - 1;
    slots_.assign(capacity, kAbsent);
  }

  // The entry number of id; when there is none, records `next` (the number
  // the caller's next entry will have) and returns kAbsent. At most
  // max_entries numbers may be recorded.
  template <typename IdOf>
  uint32_t find_or_insert(uint64_t id, uint32_t next, const IdOf& id_of) {
    for (uint64_t i = hash_id(id) & mask_;; i = (i + 1) & mask_) {
      const uint32_t e = slots_[i];
      if (e == kAbsent) {
        slots_[i] = next;
        return kAbsent;
      }
      if (id_of(e) == id) return e;
    }
  }

 private:
  std::vector<uint32_t> slots_;
  uint64_t mask_ = 0;
};

}  // namespace vdb
