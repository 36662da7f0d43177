#pragma once
// PackedRecord holds one Metadata record (less its id, which the owner keys
// it by) in a third of Metadata's memory: the five strings share one buffer
// and the six optional figures sit inline behind a presence mask. A store of
// millions of records keeps them this way and unpacks a record only when a
// caller asks for a Metadata. Value type; no lock.

#include <cstdint>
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

  DocumentType type() const { return type_; }
  std::string_view date() const { return text(0); }
  std::string_view source_file() const { return text(1); }
  std::string_view asset() const { return text(2); }
  std::string_view bias() const { return text(3); }
  std::string_view content_hash() const { return text(4); }
  // Market figure i, in the order of market_figures (gold price first).
  std::optional<float> figure(int i) const {
    if ((present_ >> i & 1) == 0) return std::nullopt;
    return figures_[i];
  }

 private:
  static constexpr int kTexts = 5;
  static constexpr int kFigures = 6;

  // Text i is chars_[ends_[i - 1], ends_[i]) (from 0 for the first).
  std::string_view text(int i) const {
    const uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return {chars_.get() + begin, ends_[i] - begin};
  }

  std::unique_ptr<char[]> chars_;  // null when every text is empty
  int64_t created_at_ = 0;
  int64_t updated_at_ = 0;
  uint32_t ends_[kTexts] = {};
  float figures_[kFigures] = {};
  uint8_t present_ = 0;  // bit i: figure i is set
  DocumentType type_ = DocumentType::Unknown;
};

}  // namespace vdb
