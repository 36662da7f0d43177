#pragma once
// The constants of metadata.jsonl (layout in doc/metadata_file_format.md):
// one compact JSON object per line, one line per record, its keys in
// ascending byte order.

#include <array>
#include <string_view>

namespace vdb::metadata_file {

inline constexpr const char* kFileName = "metadata.jsonl";

// The keys of a record's line, in the order they are written (ascending).
enum Key : int {
  kAsset, kBias, kContentHash, kCreatedAt, kDate, kDxy, kGoldPrice, kGsr, kId,
  kSilverPrice, kSourceFile, kType, kUpdatedAt, kVix, kYield10y, kKeyCount, kUnknownKey = -1,
};
inline constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "asset", "bias", "content_hash", "created_at", "date", "dxy", "gold_price", "gsr", "id",
    "silver_price", "source_file", "type", "updated_at", "vix", "yield_10y"};

}  // namespace vdb::metadata_file
