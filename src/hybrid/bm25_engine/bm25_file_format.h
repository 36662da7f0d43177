#pragma once
// Constants and line helpers of the BM25 engine file: a header of key=value
// lines, then one line per document (id, tab, length, tab, content with line
// feeds escaped as backslash-n). Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vdb::hybrid::bm25_file {

inline constexpr std::string_view kMagic = "BM25_ENGINE_V1";
inline constexpr std::string_view kDocumentsStart = "DOCUMENTS_START";
inline constexpr std::string_view kDocumentsEnd = "DOCUMENTS_END";
inline constexpr std::string_view kKeyK1 = "k1";
inline constexpr std::string_view kKeyB = "b";
inline constexpr std::string_view kKeyMinTermLength = "min_term_length";
inline constexpr std::string_view kKeyUseStemming = "use_stemming";
inline constexpr std::string_view kKeyCaseSensitive = "case_sensitive";
inline constexpr std::string_view kKeyTotalDocuments = "total_documents";
inline constexpr std::string_view kKeyTotalTerms = "total_terms";
inline constexpr std::string_view kKeyAvgDocLength = "avg_doc_length";

// General notation with 6 significant digits, as printf "%g": "1.2", "1e-07".
std::string format_float(double value);

// Every line feed replaced by backslash + 'n'; nothing else changes.
std::string escape_content(std::string_view content);
// Every backslash + 'n' pair, scanned left to right, becomes a line feed.
std::string unescape_content(std::string_view escaped);

// "<id>\t<length>\t<escaped content>" without the line terminator.
std::string format_document_line(uint64_t id, uint64_t length, std::string_view content);

struct DocumentLine {
  uint64_t id = 0;
  uint64_t length = 0;
  std::string content;  // unescaped
};

// Reads two unsigned decimal numbers (leading blanks allowed before each),
// skips one byte and unescapes the rest. nullopt when a number is missing or
// does not fit in 64 bits.
std::optional<DocumentLine> parse_document_line(std::string_view line);

}  // namespace vdb::hybrid::bm25_file
