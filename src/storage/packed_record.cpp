#include "storage/packed_record.h"

#include <cstring>
#include <optional>
#include <string>

namespace vdb {

// Texts and figures are packed in the order record_texts and market_figures
// give them.

bool PackedRecord::fits(const Metadata& record) {
  return record_text_bytes(record) < kMaxTextBytes;
}

PackedRecord::PackedRecord(const Metadata& record) {
  const auto figures = market_figures(record);
  static_assert(figures.size() == kFigureCount);
  uint8_t present = 0;
  for (int i = 0; i < kFigureCount; ++i) {
    if (*figures[i]) present |= uint8_t(1u << i);
  }
  const uint64_t text_bytes = record_text_bytes(record);
  if (record.type == DocumentType::Unknown && text_bytes == 0 && present == 0 &&
      record.created_at == 0 && record.updated_at == 0) {
    return;
  }

  const uint64_t chars_at = kFigures + uint64_t(__builtin_popcount(present)) * sizeof(float);
  block_ = std::make_unique_for_overwrite<char[]>(chars_at + text_bytes);
  char* out = block_.get();
  out[kType] = static_cast<char>(record.type);
  out[kPresent] = static_cast<char>(present);
  std::memcpy(out + kCreatedAt, &record.created_at, sizeof(int64_t));
  std::memcpy(out + kUpdatedAt, &record.updated_at, sizeof(int64_t));
  uint64_t figure_at = kFigures;
  for (int i = 0; i < kFigureCount; ++i) {
    if (!*figures[i]) continue;
    const float value = **figures[i];
    std::memcpy(out + figure_at, &value, sizeof(float));
    figure_at += sizeof(float);
  }
  const auto texts = record_texts(record);
  static_assert(texts.size() == kTexts);
  uint32_t end = 0;
  for (int i = 0; i < kTexts; ++i) {
    const std::string& text = *texts[i];
    if (!text.empty()) std::memcpy(out + chars_at + end, text.data(), text.size());
    end += static_cast<uint32_t>(text.size());
    std::memcpy(out + kEnds + uint64_t(i) * sizeof(uint32_t), &end, sizeof(uint32_t));
  }
}

PackedRecord::PackedRecord(const PackedRecord& other) {
  const uint64_t size = other.block_size();
  if (size == 0) return;
  block_ = std::make_unique_for_overwrite<char[]>(size);
  std::memcpy(block_.get(), other.block_.get(), size);
}

PackedRecord& PackedRecord::operator=(const PackedRecord& other) {
  if (this != &other) *this = PackedRecord(other);
  return *this;
}

Metadata PackedRecord::unpack(uint64_t id) const {
  Metadata record;
  unpack_into(id, &record);
  return record;
}

void PackedRecord::unpack_into(uint64_t id, Metadata* out) const {
  out->id = id;
  out->type = type();
  const auto texts = record_texts(*out);
  for (int i = 0; i < kTexts; ++i) texts[i]->assign(text(i));
  const auto figures = market_figures(*out);
  for (int i = 0; i < kFigureCount; ++i) *figures[i] = figure(i);
  out->created_at = created_at();
  out->updated_at = updated_at();
}

}  // namespace vdb
