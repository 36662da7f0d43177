#pragma once
// PackedRecord holds one Metadata record (less its id, which the owner keys
// it by) as one pointer to one heap block: the kind, which of the six
// optional figures are present, the times, the ends of the five texts, the
// figures that are present and the texts' bytes, together. A record of kind
// Unknown whose times are 0 and that has no text and no figure needs no
// block.
// A store of millions of records keeps them this way and unpacks a record
// only when a caller asks for a Metadata. Value type; no lock.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "core/records.h"

namespace vdb {

class PackedRecord {
 public:
  // Texts of a packed record add up to less than this many bytes.
  static constexpr uint64_t kMaxTextBytes = uint64_t{1} << 32;
  // True when the record's five texts together stay below kMaxTextBytes.
  static bool fits(const Metadata& record);

  PackedRecord() = default;
  // Copies every field of the record but its id. The record must fit().
  explicit PackedRecord(const Metadata& record);

  PackedRecord(const PackedRecord& other);
  PackedRecord& operator=(const PackedRecord& other);
  PackedRecord(PackedRecord&&) noexcept = default;
  PackedRecord& operator=(PackedRecord&&) noexcept = default;

  // The record again, with the given id: equal field for field (bit for bit
  // in the figures) to the Metadata it was packed from.
  Metadata unpack(uint64_t id) const;
  // As unpack, into an existing record whose strings keep their buffers.
  void unpack_into(uint64_t id, Metadata* out) const;

  DocumentType type() const {
    return block_ ? static_cast<DocumentType>(block_[kType]) : DocumentType::Unknown;
  }
  std::string_view date() const { return text(0); }
  std::string_view source_file() const { return text(1); }
  std::string_view asset() const { return text(2); }
  std::string_view bias() const { return text(3); }
  std::string_view content_hash() const { return text(4); }
  int64_t created_at() const { return load<int64_t>(kCreatedAt); }
  int64_t updated_at() const { return load<int64_t>(kUpdatedAt); }
  // Market figure i, in the order of market_figures (gold price first).
  std::optional<float> figure(int i) const {
    const unsigned present = present_mask();
    if ((present >> i & 1) == 0) return std::nullopt;
    // The present figures are stored in order, one after another.
    const int before = __builtin_popcount(present & ((1u << i) - 1));
    return load<float>(kFigures + uint64_t(before) * sizeof(float));
  }

 private:
  static constexpr int kTexts = 5;
  static constexpr int kFigureCount = 6;
  // Layout of the block: the kind, the mask of present figures (bit i:
  // figure i), the two times, the ends of the texts (each text runs from the
  // previous end, or 0, to its own end), the present figures, then the
  // texts' bytes. Read with memcpy: nothing in it is aligned.
  static constexpr uint64_t kType = 0;
  static constexpr uint64_t kPresent = 1;
  static constexpr uint64_t kCreatedAt = 2;
  static constexpr uint64_t kUpdatedAt = 10;
  static constexpr uint64_t kEnds = 18;
  static constexpr uint64_t kFigures = kEnds + kTexts * sizeof(uint32_t);

  // The value at a block offset; 0 when there is no block.
  template <typename T>
  T load(uint64_t offset) const {
    T value{};
    if (block_) std::memcpy(&value, block_.get() + offset, sizeof(T));
    return value;
  }
  uint32_t text_end(int i) const { return load<uint32_t>(kEnds + uint64_t(i) * sizeof(uint32_t)); }
  unsigned present_mask() const { return block_ ? static_cast<uint8_t>(block_[kPresent]) : 0u; }
  uint64_t chars_offset() const {
    return kFigures + uint64_t(__builtin_popcount(present_mask())) * sizeof(float);
  }
  std::string_view text(int i) const {
    if (!block_) return {};
    const uint32_t begin = i == 0 ? 0 : text_end(i - 1);
    return {block_.get() + chars_offset() + begin, text_end(i) - begin};
  }
  // Bytes of the block; 0 when there is none.
  uint64_t block_size() const {
    return block_ ? chars_offset() + text_end(kTexts - 1) : 0;
  }

  std::unique_ptr<char[]> block_;  // null: Unknown, times 0, no texts, no figures
};

}  // namespace vdb
