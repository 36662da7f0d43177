#include "ingest/markdown_parser.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <stdexcept>

// Each matcher below stands for one ECMAScript pattern and returns what a
// search with that pattern returns (first match, greedy and lazy quantifiers
// resolved as a backtracking engine resolves them). The patterns:
//
//   title     ^#\s+(.+)$                  multiline
//   section   ##\s+[^\n]+                 every match, left to right
//   image     \!\[.*?\]\((.*?\.png)\)     every match, left to right
//   summary   ##\s*(?:Executive\s+)?Summary\s*\n([\s\S]*?)(?=\n##|\Z)
//   gold      gold[:\s]*\$?([\d,]+\.?\d*)     case-insensitive
//   silver    silver[:\s]*\$?([\d,]+\.?\d*)   case-insensitive
//   dxy       DXY[:\s]*([\d.]+)
//   vix       VIX[:\s]*([\d.]+)
//   10y       10Y[:\s]*([\d.]+)%
//   gsr       GSR[:\s]*([\d.]+)
//   bias      bias[:\s]*(\w+)                 case-insensitive
//   date      (\d{4}-\d{2}-\d{2})
//
// `\s` is the ASCII white-space class (space, \t, \n, \v, \f, \r), `\d` and
// `\w` are ASCII, `.` matches any byte but "\n" and "\r", and the line
// terminators for `^` and `$` are "\n" and "\r". Case folding touches ASCII
// letters only.

namespace vdb {
namespace {

constexpr size_t kMarketWindow = 1000;
constexpr size_t kContentTypeWindow = 500;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_line_end(char c) { return c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// First index >= from where `s` holds the run `word` (lower-case ASCII when
// `icase`), or npos.
size_t find_word(std::string_view s, std::string_view word, size_t from, bool icase) {
  if (!icase) return s.find(word, from);
  const size_t n = s.size();
  const size_t len = word.size();
  for (size_t p = from; p + len <= n; ++p) {
    size_t i = 0;
    while (i < len && ascii_lower(s[p + i]) == word[i]) ++i;
    if (i == len) return p;
  }
  return std::string_view::npos;
}

size_t skip_spaces(std::string_view s, size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

size_t skip_colons_and_spaces(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ':' || is_space(s[i]))) ++i;
  return i;
}

bool starts_at(std::string_view s, size_t i, std::string_view word) {
  return i <= s.size() && s.substr(i, word.size()) == word;
}

// ^#\s+(.+)$ in multiline mode: group 1 of the first match.
std::optional<std::string_view> match_title(std::string_view s) {
  const size_t n = s.size();
  for (size_t p = s.find('#'); p != std::string_view::npos; p = s.find('#', p + 1)) {
    if (p > 0 && !is_line_end(s[p - 1])) continue;
    const size_t q = skip_spaces(s, p + 1);
    if (q == p + 1) continue;
    size_t start = q;
    if (q == n) {
      // The white space runs to the end: \s+ gives back bytes until `.`
      // can take one, i.e. the last byte that is not a line end.
      start = std::string_view::npos;
      for (size_t i = n; i-- > p + 2;) {
        if (!is_line_end(s[i])) {
          start = i;
          break;
        }
      }
      if (start == std::string_view::npos) return std::nullopt;
    }
    size_t end = start;
    while (end < n && !is_line_end(s[end])) ++end;
    return s.substr(start, end - start);
  }
  return std::nullopt;
}

// ##\s+[^\n]+ : start offsets of every non-overlapping match.
std::vector<size_t> match_section_starts(std::string_view s) {
  std::vector<size_t> starts;
  const size_t n = s.size();
  size_t p = 0;
  while ((p = s.find("##", p)) != std::string_view::npos) {
    const size_t q = skip_spaces(s, p + 2);
    if (q == p + 2) {
      ++p;
      continue;
    }
    size_t end;
    if (q < n) {
      const size_t nl = s.find('\n', q);
      end = nl == std::string_view::npos ? n : nl;
    } else {
      // As in the title: the last byte that [^\n] can take.
      size_t last = std::string_view::npos;
      for (size_t i = n; i-- > p + 3;) {
        if (s[i] != '\n') {
          last = i;
          break;
        }
      }
      if (last == std::string_view::npos) break;
      end = last + 1;
    }
    starts.push_back(p);
    p = end;
  }
  return starts;
}

// \!\[.*?\]\((.*?\.png)\) : group 1 of every non-overlapping match. No part
// of a match can cross a line end, so each match lies within one line.
std::vector<std::string> match_images(std::string_view s) {
  std::vector<std::string> images;
  const size_t n = s.size();
  size_t line_end = 0;  // end of the line `last_png` was computed for
  size_t last_png = std::string_view::npos;
  bool have_line = false;
  size_t cur = 0;
  while (true) {
    const size_t p = s.find("![", cur);
    if (p == std::string_view::npos) break;
    if (!have_line || p >= line_end) {
      line_end = p;
      while (line_end < n && !is_line_end(s[line_end])) ++line_end;
      const size_t found = s.substr(p + 2, line_end - (p + 2)).rfind(".png)");
      last_png = found == std::string_view::npos ? found : p + 2 + found;
      have_line = true;
    }
    const std::string_view line = s.substr(0, line_end);
    // The lazy `.*?` takes the first "](" after which a ".png)" still follows
    // on the line; a later "![" on the same line finds no better one.
    const size_t bracket = last_png == std::string_view::npos ? std::string_view::npos
                                                              : line.find("](", p + 2);
    if (bracket == std::string_view::npos || bracket + 2 > last_png) {
      cur = line_end;
      have_line = false;
      if (cur >= n) break;
      continue;
    }
    const size_t png = line.find(".png)", bracket + 2);
    images.emplace_back(s.substr(bracket + 2, png + 4 - (bracket + 2)));
    cur = png + 5;
  }
  return images;
}

// ##\s*(?:Executive\s+)?Summary\s*\n([\s\S]*?)(?=\n##|\Z) : group 1.
std::optional<std::string_view> match_summary(std::string_view s) {
  const size_t n = s.size();
  for (size_t p = s.find("##"); p != std::string_view::npos; p = s.find("##", p + 1)) {
    const size_t q = skip_spaces(s, p + 2);
    size_t after_word;
    if (starts_at(s, q, "Summary")) {
      after_word = q + 7;
    } else if (starts_at(s, q, "Executive")) {
      const size_t t = skip_spaces(s, q + 9);
      if (t == q + 9 || !starts_at(s, t, "Summary")) continue;
      after_word = t + 7;
    } else {
      continue;
    }
    // \s*\n : the greedy run gives back bytes until a "\n" follows it, so
    // the body starts after the last "\n" of the white-space run.
    const size_t run_end = skip_spaces(s, after_word);
    size_t newline = std::string_view::npos;
    for (size_t i = run_end; i-- > after_word;) {
      if (s[i] == '\n') {
        newline = i;
        break;
      }
    }
    if (newline == std::string_view::npos) continue;
    const size_t body = newline + 1;
    size_t stop = s.find("\n##", body);
    if (stop == std::string_view::npos) stop = n;
    return s.substr(body, stop - body);
  }
  return std::nullopt;
}

// A captured group and the offset just past its match, where a search for
// the next match of the same pattern starts.
struct Capture {
  std::string_view group;
  size_t end;
};

// gold|silver [:\s]*\$?([\d,]+\.?\d*), case-insensitive: the first match
// starting at or after `from`.
std::optional<Capture> match_price(std::string_view s, std::string_view word, size_t from) {
  const size_t n = s.size();
  for (size_t p = find_word(s, word, from, true); p != std::string_view::npos;
       p = find_word(s, word, p + 1, true)) {
    size_t q = skip_colons_and_spaces(s, p + word.size());
    if (q < n && s[q] == '$') ++q;
    const size_t start = q;
    while (q < n && (is_digit(s[q]) || s[q] == ',')) ++q;
    if (q == start) continue;
    if (q < n && s[q] == '.') {
      ++q;
      while (q < n && is_digit(s[q])) ++q;
    }
    return Capture{s.substr(start, q - start), q};
  }
  return std::nullopt;
}

// WORD[:\s]*([\d.]+), with a "%" required after the group when `percent`:
// the first match starting at or after `from`.
std::optional<Capture> match_figure(std::string_view s, std::string_view word, bool percent,
                                    size_t from) {
  const size_t n = s.size();
  for (size_t p = s.find(word, from); p != std::string_view::npos; p = s.find(word, p + 1)) {
    size_t q = skip_colons_and_spaces(s, p + word.size());
    const size_t start = q;
    while (q < n && (is_digit(s[q]) || s[q] == '.')) ++q;
    if (q == start) continue;
    if (percent && (q == n || s[q] != '%')) continue;
    return Capture{s.substr(start, q - start), percent ? q + 1 : q};
  }
  return std::nullopt;
}

// bias[:\s]*(\w+), case-insensitive: group 1.
std::optional<std::string_view> match_bias(std::string_view s) {
  const size_t n = s.size();
  for (size_t p = find_word(s, "bias", 0, true); p != std::string_view::npos;
       p = find_word(s, "bias", p + 1, true)) {
    size_t q = skip_colons_and_spaces(s, p + 4);
    const size_t start = q;
    while (q < n && is_word(s[q])) ++q;
    if (q == start) continue;
    return s.substr(start, q - start);
  }
  return std::nullopt;
}

enum class Conversion { Ok, NotANumber, OutOfRange };

// The longest decimal prefix of `text`, rounded to the nearest float, as
// std::stof reads it, but with "." as the decimal point whatever the process
// locale is.
Conversion read_float(std::string_view text, float& value) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string owned(text);
  const char* begin = owned.c_str();
  char* end = nullptr;
  const int saved_errno = errno;
  errno = 0;
  value = strtof_l(begin, &end, c_locale);
  const int err = errno;
  errno = saved_errno;
  if (end == begin) return Conversion::NotANumber;
  if (err == ERANGE) return Conversion::OutOfRange;
  return Conversion::Ok;
}

// One numeric figure: its pattern, and how its group becomes a number.
struct FigurePattern {
  std::string_view word;
  bool price;    // gold/silver shape, "," removed before conversion
  bool percent;  // a "%" must follow the group
};

constexpr FigurePattern kGold{"gold", true, false};
constexpr FigurePattern kSilver{"silver", true, false};
constexpr FigurePattern kDxy{"DXY", false, false};
constexpr FigurePattern kVix{"VIX", false, false};
constexpr FigurePattern kYield10y{"10Y", false, true};
constexpr FigurePattern kGsr{"GSR", false, false};

std::optional<Capture> match(std::string_view text, const FigurePattern& pattern, size_t from) {
  return pattern.price ? match_price(text, pattern.word, from)
                       : match_figure(text, pattern.word, pattern.percent, from);
}

Conversion convert(std::string_view group, const FigurePattern& pattern, float& value) {
  if (!pattern.price) return read_float(group, value);
  std::string digits;
  digits.reserve(group.size());
  for (char c : group) {
    if (c != ',') digits.push_back(c);
  }
  return read_float(digits, value);
}

// The figure of the first match. Strict: a first match that does not convert
// throws as std::stof does. Lenient: the matches are tried in turn until one
// converts; the first that did not becomes a warning.
std::optional<float> extract_figure(std::string_view text, const FigurePattern& pattern,
                                    FigureConversion conversion,
                                    std::vector<FigureWarning>* warnings) {
  std::optional<Capture> capture = match(text, pattern, 0);
  std::optional<FigureWarning> warning;
  for (; capture; capture = match(text, pattern, capture->end)) {
    float value = 0;
    const Conversion result = convert(capture->group, pattern, value);
    if (result == Conversion::Ok) {
      if (warning && warnings) {
        warning->replacement = std::string(capture->group);
        warnings->push_back(std::move(*warning));
      }
      return value;
    }
    if (conversion == FigureConversion::Strict) {
      if (result == Conversion::OutOfRange) throw std::out_of_range("stof");
      throw std::invalid_argument("stof");
    }
    if (!warning) {
      warning = FigureWarning{std::string(pattern.word), std::string(capture->group),
                              result == Conversion::OutOfRange ? FigureFault::OutOfRange
                                                               : FigureFault::NotANumber,
                              std::nullopt};
    }
  }
  if (warning && warnings) warnings->push_back(std::move(*warning));
  return std::nullopt;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

std::string_view trim_markdown_space(std::string_view text) {
  auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && trimmed(text[begin])) ++begin;
  while (end > begin && trimmed(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

MarketData extract_market_data(std::string_view text, FigureConversion conversion,
                               std::vector<FigureWarning>* warnings) {
  MarketData data;
  data.gold_price = extract_figure(text, kGold, conversion, warnings);
  data.silver_price = extract_figure(text, kSilver, conversion, warnings);
  data.dxy = extract_figure(text, kDxy, conversion, warnings);
  data.vix = extract_figure(text, kVix, conversion, warnings);
  data.yield_10y = extract_figure(text, kYield10y, conversion, warnings);
  data.gsr = extract_figure(text, kGsr, conversion, warnings);
  if (const auto bias = match_bias(text)) {
    std::string upper(*bias);
    for (char& c : upper) c = ascii_upper(c);
    if (upper == "BULLISH" || upper == "BEARISH" || upper == "NEUTRAL") data.bias = upper;
  }
  return data;
}

DocumentType detect_document_type(std::string_view filename, std::string_view content) {
  const std::string name = ascii_lower(filename);
  if (contains(name, "journal")) return DocumentType::Journal;
  if (contains(name, "catalyst")) return DocumentType::CatalystWatchlist;
  if (contains(name, "inst_matrix") || contains(name, "institutional")) {
    return DocumentType::InstitutionalMatrix;
  }
  if (contains(name, "economic_calendar") || contains(name, "calendar")) {
    return DocumentType::EconomicCalendar;
  }
  if (contains(name, "weekly")) return DocumentType::WeeklyRundown;
  if (contains(name, "3m") || contains(name, "three_month")) return DocumentType::ThreeMonthReport;
  if (contains(name, "1y") || contains(name, "one_year")) return DocumentType::OneYearReport;
  if (contains(name, "monthly_yearly")) return DocumentType::MonthlyReport;
  if (contains(name, "premarket") || contains(name, "pre_market")) return DocumentType::PreMarket;
  const std::string_view view = name;
  if (view.size() > 3 && (view.ends_with(".png") || view.ends_with(".jpg"))) {
    return DocumentType::Chart;
  }
  if (!content.empty()) {
    const std::string head = ascii_lower(content.substr(0, kContentTypeWindow));
    if (contains(head, "catalyst watchlist")) return DocumentType::CatalystWatchlist;
    if (contains(head, "institutional scenario")) return DocumentType::InstitutionalMatrix;
    if (contains(head, "economic calendar")) return DocumentType::EconomicCalendar;
  }
  return DocumentType::Unknown;
}

std::optional<std::string> extract_date_from_filename(std::string_view name) {
  static constexpr std::string_view kShape = "dddd-dd-dd";
  for (size_t p = 0; p + kShape.size() <= name.size(); ++p) {
    size_t i = 0;
    while (i < kShape.size() &&
           (kShape[i] == 'd' ? is_digit(name[p + i]) : name[p + i] == kShape[i])) {
      ++i;
    }
    if (i == kShape.size()) return std::string(name.substr(p, kShape.size()));
  }
  return std::nullopt;
}

Result<ParsedDocument> parse_markdown(const std::string& content, const std::string& path,
                                      FigureConversion conversion,
                                      std::vector<FigureWarning>* warnings) {
  ParsedDocument doc;
  doc.content = content;
  if (!path.empty()) {
    if (auto date = extract_date_from_filename(path)) doc.date = std::move(*date);
  }
  doc.type = detect_document_type(path, content);

  const std::string_view text = content;
  MarketData market = extract_market_data(text.substr(0, kMarketWindow), conversion, warnings);
  copy_market_figures(market, doc);
  if (market.bias) doc.bias = std::move(*market.bias);

  if (const auto title = match_title(text)) doc.title = std::string(*title);

  const std::vector<size_t> starts = match_section_starts(text);
  doc.sections.reserve(starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    doc.sections.emplace_back(text.substr(starts[i], end - starts[i]));
  }

  doc.images = match_images(text);

  if (const auto summary = match_summary(text)) {
    doc.summary = std::string(trim_markdown_space(*summary));
  }
  return doc;
}

}  // namespace vdb
