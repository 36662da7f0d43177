#pragma once
// Markdown parsing and market-figure extraction for the workflow's documents:
// title, file-name date, document kind, summary, level-2 sections, linked
// chart images and the market figures written near the top of a document.
//
// Every function here is pure (reads only its arguments, keeps no state) and
// safe to call from any number of threads. The text patterns are matched by
// small hand-written matchers that give the first-match results of the
// ECMAScript patterns listed in markdown_parser.cpp, in time linear in the
// input and without recursion, so no input (long lines, binary bytes, very
// large files) can exhaust the stack.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/records.h"

namespace vdb {

struct ParsedDocument {
  std::string title;  // text of the first level-1 heading
  std::string date;   // first YYYY-MM-DD in the file name
  DocumentType type = DocumentType::Unknown;
  std::string bias;     // "BULLISH", "BEARISH", "NEUTRAL" or empty
  std::string content;  // the whole markdown text, unchanged
  std::string summary;  // body of the summary section, trimmed
  std::optional<float> gold_price;
  std::optional<float> silver_price;
  std::optional<float> gsr;  // gold/silver ratio
  std::optional<float> dxy;  // dollar index
  std::optional<float> vix;  // volatility index
  std::optional<float> yield_10y;  // ten-year yield, in percent
  std::vector<std::string> sections;  // level-2 sections, in text order
  std::vector<std::string> images;    // ".png" image-link targets, in text order
};

// What extraction does with a captured number that does not convert (no
// decimal prefix, or outside the float range).
enum class FigureConversion {
  Strict,   // throw as std::stof does; only the first match of a pattern counts
  Lenient,  // use the first later match that converts, else leave the figure out
};

// Why a captured number did not convert.
enum class FigureFault { NotANumber, OutOfRange };

// A figure whose first match did not convert, seen by a lenient extraction.
struct FigureWarning {
  std::string figure;  // the pattern's word: "gold", "silver", "DXY", "VIX", "10Y", "GSR"
  std::string text;    // the captured text of the first match, as written
  FigureFault fault = FigureFault::NotANumber;
  std::optional<std::string> replacement;  // captured text of the later match used, if any
};

struct MarketData {
  std::optional<float> gold_price;
  std::optional<float> silver_price;
  std::optional<float> dxy;
  std::optional<float> vix;
  std::optional<float> yield_10y;
  std::optional<float> gsr;
  std::optional<std::string> bias;
};

// Parses one markdown text; `path` is the file name it came from (may be
// empty) and supplies the date and, with the content, the kind. Market
// figures are read from the first 1000 bytes only, as extract_market_data
// reads them under `conversion`. Never returns an Error; in Strict mode the
// number-conversion exceptions of extract_market_data pass through.
Result<ParsedDocument> parse_markdown(const std::string& content, const std::string& path,
                                      FigureConversion conversion = FigureConversion::Strict,
                                      std::vector<FigureWarning>* warnings = nullptr);

// The market figures of `text`, each from the first match of its pattern.
// Strict: throws std::invalid_argument("stof") for a captured number that has
// no decimal prefix and std::out_of_range("stof") for one outside the float
// range, as std::stof does in the "C" locale. Lenient: never throws; a figure
// whose first match does not convert takes the first later match of the same
// pattern that does, or stays absent, and gets one entry in `warnings` (when
// not null), in the order of the fields.
MarketData extract_market_data(std::string_view text,
                               FigureConversion conversion = FigureConversion::Strict,
                               std::vector<FigureWarning>* warnings = nullptr);

// The document kind from the (ASCII lower-cased) file name, then from the
// first 500 bytes of `content`; Unknown when nothing decides.
DocumentType detect_document_type(std::string_view filename, std::string_view content);

// The first YYYY-MM-DD in `name`, unvalidated; nothing when there is none.
std::optional<std::string> extract_date_from_filename(std::string_view name);

// Removes space, tab, "\n" and "\r" from both ends.
std::string_view trim_markdown_space(std::string_view text);

}  // namespace vdb
