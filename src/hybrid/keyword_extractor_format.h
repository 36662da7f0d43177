#pragma once
// The constants of the keyword extractor file (layout in
// doc/keyword_extractor_file_format.md): a tag line, key=value lines with the
// configuration and the corpus size, then one "<word>\t<count>" line per word
// between two tag lines.

#include <string_view>

namespace vdb::hybrid::keyword_file {

inline constexpr std::string_view kMagic = "KEYWORD_EXTRACTOR_V1";
inline constexpr std::string_view kFrequencyStart = "DOCUMENT_FREQUENCY_START";
inline constexpr std::string_view kFrequencyEnd = "DOCUMENT_FREQUENCY_END";
inline constexpr std::string_view kKeyMaxKeywords = "max_keywords";
inline constexpr std::string_view kKeyMinScore = "min_score";
inline constexpr std::string_view kKeyUseTfidf = "use_tfidf";
inline constexpr std::string_view kKeyUsePositionWeight = "use_position_weight";
inline constexpr std::string_view kKeyTotalDocuments = "total_documents";
inline constexpr std::string_view kKeyTrained = "trained";

}  // namespace vdb::hybrid::keyword_file
