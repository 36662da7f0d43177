#pragma once
// IdMap: an open-addressing hash map from 64-bit ids to positions, with linear
// probing. Entries are only inserted or overwritten, never erased; both
// indexes keep an id's entry for as long as the index lives. Not thread-safe:
// the owning index guards it.

#include <cstdint>
#include <vector>

namespace vdb {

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

  // Makes room for n entries without rehashing.
  void reserve(uint64_t n) {
    while (n * 8 > values_.size() * 7) grow();
  }
  uint64_t size() const { return size_; }
  uint64_t memory_bytes() const { return keys_.capacity() * 8 + values_.capacity() * 8; }

 private:
  static uint64_t hash(uint64_t x) {
    // splitmix64 finaliser: spreads consecutive ids over the whole table.
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
  }

  void grow() {
    const uint64_t capacity = values_.empty() ? 16 : values_.size() * 2;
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

}  // namespace vdb
