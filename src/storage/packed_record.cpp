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

PackedRecord::PackedRecord(const Metadata& record)
    : created_at_(record.created_at), updated_at_(record.updated_at), type_(record.type) {
  const uint64_t total = record_text_bytes(record);
  if (total != 0) chars_ = std::make_unique_for_overwrite<char[]>(total);
  const auto texts = record_texts(record);
  static_assert(texts.size() == kTexts);
  uint32_t end = 0;
  for (int i = 0; i < kTexts; ++i) {
    const std::string& text = *texts[i];
    if (!text.empty()) std::memcpy(chars_.get() + end, text.data(), text.size());
    end += static_cast<uint32_t>(text.size());
    ends_[i] = end;
  }
  const auto figures = market_figures(record);
  static_assert(figures.size() == kFigures);
  for (int i = 0; i < kFigures; ++i) {
    const std::optional<float>& figure = *figures[i];
    if (!figure) continue;
    figures_[i] = *figure;
    present_ |= uint8_t(1u << i);
  }
}

PackedRecord::PackedRecord(const PackedRecord& other)
    : created_at_(other.created_at_),
      updated_at_(other.updated_at_),
      present_(other.present_),
      type_(other.type_) {
  std::memcpy(ends_, other.ends_, sizeof(ends_));
  std::memcpy(figures_, other.figures_, sizeof(figures_));
  const uint32_t total = ends_[kTexts - 1];
  if (total != 0) {
    chars_ = std::make_unique_for_overwrite<char[]>(total);
    std::memcpy(chars_.get(), other.chars_.get(), total);
  }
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
  out->type = type_;
  const auto texts = record_texts(*out);
  for (int i = 0; i < kTexts; ++i) texts[i]->assign(text(i));
  const auto figures = market_figures(*out);
  for (int i = 0; i < kFigures; ++i) {
    if (present_ & (1u << i)) {
      *figures[i] = figures_[i];
    } else {
      figures[i]->reset();
    }
  }
  out->created_at = created_at_;
  out->updated_at = updated_at_;
}

}  // namespace vdb
