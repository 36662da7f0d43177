// GCC 12 reports a false "may be used uninitialized" inside the standard
// library's regex compiler at -O1 with sanitizers; the reference engine below
// needs that compiler, so the warning is silenced for this file only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "ingest/markdown_parser.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_util.h"

namespace vdb {
namespace {

// Calls parse_markdown with the default figure conversion and records a non-fatal failure if the
// result is not ok. It then moves the document out so each test can compare its fields directly.
ParsedDocument parse(const std::string& content, const std::string& path = "") {
  auto result = parse_markdown(content, path);
  EXPECT_TRUE(result.ok());
  return std::move(result).value();
}

// The date comes from the leading YYYY-MM-DD of the file name and the type from its "_Journal"
// part. The summary is the trimmed body under "## Summary", ending before the next "\n##".
TEST(MarkdownParserTest, JournalExample) {
  const std::string text = "# Gold Journal\n\n## Summary\nGold rallied.\n\n## Levels\nSupport 2600";
  const ParsedDocument doc = parse(text, "2025-03-14_Journal.md");
  EXPECT_EQ(doc.title, "Gold Journal");
  EXPECT_EQ(doc.date, "2025-03-14");
  EXPECT_EQ(doc.type, DocumentType::Journal);
  EXPECT_EQ(doc.summary, "Gold rallied.");
  // The content is kept byte for byte, including the title line and the blank lines.
  EXPECT_EQ(doc.content, text);
  // Sections are cut exactly at the start of each "##" heading, so the first one keeps the "\n\n"
  // that comes before "## Levels".
  EXPECT_EQ(doc.sections,
            (std::vector<std::string>{"## Summary\nGold rallied.\n\n", "## Levels\nSupport 2600"}));
  EXPECT_TRUE(doc.images.empty());
  // "Support 2600" mentions no figure keyword; "Gold rallied." has no number.
  EXPECT_FALSE(doc.gold_price.has_value());
}

TEST(MarkdownParserTest, SectionsAndTitleShapes) {
  // Text before the first heading belongs to no section; a text starting
  // with a level-2 heading has it as its first section.
  EXPECT_EQ(parse("## Overview\nx\n## Next").sections,
            (std::vector<std::string>{"## Overview\nx\n", "## Next"}));
  // "intro\n" comes before any "##" match, so no section includes it.
  EXPECT_EQ(parse("intro\n## A\nbody").sections, (std::vector<std::string>{"## A\nbody"}));
  // In "### Levels" the section starts at the second "#"; the first one stays
  // with the previous section.
  EXPECT_EQ(parse("## A\nx\n### Levels\ny").sections,
            (std::vector<std::string>{"## A\nx\n#", "## Levels\ny"}));
  // A level-2 heading is no title; "#\tT" is, and so is "#\n\nT" (\s crosses lines).
  EXPECT_EQ(parse("## Not a title\n# Real\n").title, "Real");
  // The title stops before "\r" because "." never matches a line terminator, so it is "T" and not
  // "T\r".
  EXPECT_EQ(parse("#\tT\r\nrest").title, "T");
  EXPECT_EQ(parse("#\n\nT").title, "T");
  // The "#" has to begin a line, and "x " comes before it here, so there is no title at all.
  EXPECT_EQ(parse("x # not at line start").title, "");
  // A lone "\r" also starts a new line for the multiline "^", so the heading after it is found.
  EXPECT_EQ(parse("text\r# After CR").title, "After CR");
}

TEST(MarkdownParserTest, SummaryBoundaries) {
  // Runs to the end of the text when it is the last section, and a capital Z
  // in the body does not end it.
  EXPECT_EQ(parse("# T\n## Summary\nZebra Zone\nZ\n").summary, "Zebra Zone\nZ");
  // \s+ allows several spaces between "Executive" and "Summary", and \s* allows trailing spaces
  // before the newline. The captured "  body" then loses its surrounding space when trimmed.
  EXPECT_EQ(parse("## Executive   Summary  \n  body\n## Next").summary, "body");
  // "Summary" is matched with its exact case, so a lower-case heading gives an empty summary.
  EXPECT_EQ(parse("## summary\nlower case\n").summary, "");
  // A newline has to follow "Summary" and its optional white space, so text on the heading line
  // prevents any match.
  EXPECT_EQ(parse("## Summary text on the heading line").summary, "");
  // Only trimming of space, tab, \n and \r.
  EXPECT_EQ(parse("## Summary\n\v x \t\r\n").summary, "\v x");
  // The lazy body stops at the first "\n##", capturing "A\r\n\r"; trimming then reduces it to "A".
  EXPECT_EQ(parse("## Summary\r\nA\r\n\r\n## B").summary, "A");
}

TEST(MarkdownParserTest, ImagesArePngLinksOnOneLine) {
  // ".png" is matched case-sensitively, so the "a.PNG" link is not listed.
  EXPECT_EQ(parse("![GOLD](charts/GOLD.png) ![x](a.PNG)").images,
            (std::vector<std::string>{"charts/GOLD.png"}));
  // Matches do not overlap: the lazy ".*?" ends the first link at its own ".png)", and the second
  // link is then found on its own.
  EXPECT_EQ(parse("![a](x.png)![b](y.png)").images, (std::vector<std::string>{"x.png", "y.png"}));
  // ".*?" never crosses a newline, so a target broken over two lines is not an image.
  EXPECT_TRUE(parse("![a](x\n.png)").images.empty());
  // Lazy parts: the first "](" that still has a ".png)" after it wins.
  EXPECT_EQ(parse("![a](b.jpg) c](d.png)").images, (std::vector<std::string>{"b.jpg) c](d.png"}));
}

TEST(MarkdownParserTest, MarketFiguresComeFromTheFirst1000Bytes) {
  // The keywords start at byte 1000, one past the window that parse_markdown reads figures from.
  // extract_market_data on its own still searches the whole text.
  const std::string late = std::string(1000, 'x') + " Gold: 2650 DXY 104";
  const ParsedDocument doc = parse(late);
  EXPECT_FALSE(doc.gold_price.has_value());
  EXPECT_FALSE(doc.dxy.has_value());
  EXPECT_EQ(extract_market_data(late).gold_price, 2650.0f);

  // The "$" and the commas are skipped, so "$2,650.50" becomes 2650.5. The bias word is stored in
  // upper case.
  const ParsedDocument early = parse("Gold: $2,650.50 Silver 31.2 GSR: 85 VIX 14 Bias: bullish");
  EXPECT_EQ(early.gold_price, 2650.5f);
  EXPECT_EQ(early.silver_price, 31.2f);
  EXPECT_EQ(early.gsr, 85.0f);
  EXPECT_EQ(early.vix, 14.0f);
  EXPECT_EQ(early.bias, "BULLISH");
}

TEST(MarketDataTest, PatternTable) {
  struct Case {
    const char* text;
    std::optional<float> gold, dxy, yield_10y;
  };
  // "1.2.3" after gold stops at "1.2" because the gold pattern allows only one dot, while DXY
  // takes "[\d.]+" and stof reads just the prefix. DXY is case-sensitive, and 10Y needs a trailing
  // "%". In "Goldman" the "m" stops the first gold match, so the search moves on to "gold: 7".
  const Case cases[] = {
      {"gold 2,650", 2650.0f, {}, {}},
      {"GOLD:$2650", 2650.0f, {}, {}},
      {"gold: 1.2.3", 1.2f, {}, {}},
      {"Gold 2650.", 2650.0f, {}, {}},
      {"dxy 104.2", {}, {}, {}},
      {"DXY: 104.2", {}, 104.2f, {}},
      {"DXY 1.2.3", {}, 1.2f, {}},
      {"10Y: 4.25%", {}, {}, 4.25f},
      {"10Y: 4.25", {}, {}, {}},
      {"10Y: 4.25 then 10Y 3.9%", {}, {}, 3.9f},
      {"Goldman gold: 7", 7.0f, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const MarketData m = extract_market_data(c.text);
    EXPECT_EQ(m.gold_price, c.gold);
    EXPECT_EQ(m.dxy, c.dxy);
    EXPECT_EQ(m.yield_10y, c.yield_10y);
  }
  EXPECT_EQ(extract_market_data("Bias: bullish").bias, "BULLISH");
  // Only the first bias match counts.
  EXPECT_FALSE(extract_market_data("bias: mixed. Bias: BEARISH").bias.has_value());
  // \w+ takes "neutral_x" as one word, including the underscore, and that word is not one of the
  // three accepted biases.
  EXPECT_EQ(extract_market_data("BIAS neutral_x").bias, std::nullopt);
  // [:\s]* crosses the newline and the space, and the word is upper-cased to "NEUTRAL".
  EXPECT_EQ(extract_market_data("bias:\n Neutral").bias, "NEUTRAL");
}

TEST(MarketDataTest, ConversionFailuresThrowLikeStof) {
  // Both helpers require the exact standard exception type and its what() text "stof", the same as
  // std::stof raises.
  auto expect_invalid = [](const std::string& text) {
    SCOPED_TRACE(text);
    try {
      (void)extract_market_data(text);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "stof");
    }
  };
  auto expect_range = [](const std::string& text) {
    SCOPED_TRACE(text);
    try {
      (void)extract_market_data(text);
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "stof");
    }
  };
  // "Gold" is followed straight away by ",", which "[\d,]+" accepts. Once the comma is removed the
  // string is empty, and stof rejects it.
  expect_invalid("Gold, silver and copper");
  expect_invalid("DXY ...");
  expect_invalid("GSR: .");
  // 45 nines is far above the largest float, so the conversion reports out_of_range.
  expect_range("gold " + std::string(45, '9'));
  // A value of 1e-61 is far below the smallest float, and the test expects out_of_range for it as
  // well.
  expect_range("VIX 0." + std::string(60, '0') + "1");
  // parse_markdown lets the exception through.
  EXPECT_THROW((void)parse_markdown("Gold, silver", "x.md"), std::invalid_argument);
  // A figure beyond the window cannot fail the parse.
  EXPECT_NO_THROW((void)parse_markdown(std::string(1000, ' ') + "Gold, silver", "x.md"));
}

TEST(DocumentTypeTest, RulesInOrder) {
  struct Case {
    const char* name;
    const char* content;
    DocumentType type;
  };
  // "Economic Calendar" starting at byte 600 is not seen, so content detection only searches a
  // leading part of the content.
  const std::string calendar_late = std::string(600, ' ') + "Economic Calendar";
  // The file name is checked first and content only when no name rule applies, as "chart.png" with
  // calendar content shows. "weekly" outranks the image extension, and ".jpeg" counts as no image.
  const Case cases[] = {
      {"weekly_journal.md", "", DocumentType::Journal},
      {"gold_catalyst_list.md", "", DocumentType::CatalystWatchlist},
      {"INST_MATRIX.md", "", DocumentType::InstitutionalMatrix},
      {"institutional.md", "", DocumentType::InstitutionalMatrix},
      {"economic_calendar.md", "", DocumentType::EconomicCalendar},
      {"my_calendar.md", "", DocumentType::EconomicCalendar},
      {"weekly_gold.png", "", DocumentType::WeeklyRundown},
      {"GOLD_3M.md", "", DocumentType::ThreeMonthReport},
      {"three_month.md", "", DocumentType::ThreeMonthReport},
      {"GOLD_1y.png", "", DocumentType::OneYearReport},
      {"one_year.md", "", DocumentType::OneYearReport},
      {"monthly_yearly.md", "", DocumentType::MonthlyReport},
      {"PreMarket.md", "", DocumentType::PreMarket},
      {"pre_market.md", "", DocumentType::PreMarket},
      {"chart.PNG", "", DocumentType::Chart},
      {"a.jpg", "", DocumentType::Chart},
      {".png", "", DocumentType::Chart},
      {"photo.jpeg", "", DocumentType::Unknown},
      {"notes.md", "# The Catalyst Watchlist", DocumentType::CatalystWatchlist},
      {"notes.md", "institutional SCENARIO", DocumentType::InstitutionalMatrix},
      {"", "Economic Calendar for the week", DocumentType::EconomicCalendar},
      {"", calendar_late.c_str(), DocumentType::Unknown},
      {"chart.png", "Economic Calendar", DocumentType::Chart},
      {"", "", DocumentType::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_document_type(c.name, c.content), c.type);
  }
  // parse_markdown decides with the file name and the content.
  EXPECT_EQ(parse("Economic Calendar", "").type, DocumentType::EconomicCalendar);
}

TEST(DocumentTypeTest, DateFromFileName) {
  EXPECT_EQ(extract_date_from_filename("2025-03-14_Journal.md"), "2025-03-14");
  // Only the digit shape is checked, so a month of 13 and a day of 45 are still returned.
  EXPECT_EQ(extract_date_from_filename("x2025-13-45y"), "2025-13-45");
  // "2025-03-1" fails because its day has only one digit, so the first complete date, 2024-01-02,
  // is returned.
  EXPECT_EQ(extract_date_from_filename("1-2025-03-1 2024-01-02 2023-01-01"), "2024-01-02");
  EXPECT_EQ(extract_date_from_filename("2025-3-14"), std::nullopt);
  EXPECT_EQ(extract_date_from_filename(""), std::nullopt);
  // The content is never searched for a date.
  EXPECT_EQ(parse("2025-01-01", "").date, "");
}

TEST(MarkdownParserTest, HugeAndBinaryInputsParse) {
  // One 4 MB line, deep runs of the tokens the patterns backtrack over, and
  // every byte value: none of them may crash or take long.
  std::string line(4 << 20, 'a');
  // The first 11 bytes become "## Summary\n", so the whole 4 MB line is a single section and the
  // summary.
  line.replace(0, 11, "## Summary\n");
  line += "![";
  // Each "![](" could start a link. Together they test that the lazy parts do not blow up on a
  // long run of candidates.
  for (int i = 0; i < 100000; ++i) line += "![](";
  line += ".png)";
  ParsedDocument doc = parse(line);
  EXPECT_EQ(doc.sections.size(), 1u);
  // The first "![" is matched lazily up to the first "](" and then to the single ".png)" at the
  // end, so there is exactly one image.
  EXPECT_EQ(doc.images.size(), 1u);
  // The body after the 11-byte heading ends in ".png)", so there is nothing to trim and no "\n##"
  // to stop at.
  EXPECT_EQ(doc.summary.size(), line.size() - 11);

  // White space to the end: \s+ gives back everything but the final space.
  doc = parse("#" + std::string(1 << 20, '\n') + " \n");
  EXPECT_EQ(doc.title, " ");
  doc = parse("##" + std::string(1 << 20, ' ') + "\n");
  // \s+ gives back the last space so "[^\n]+" can match it, which makes the heading one section.
  EXPECT_EQ(doc.sections.size(), 1u);

  std::string binary;
  // A fixed seed makes the megabyte of pseudo-random bytes the same on every run. All 256 byte
  // values are then added at the end.
  std::mt19937 rng(7);
  for (int i = 0; i < (1 << 20); ++i) binary.push_back(static_cast<char>(rng()));
  for (int b = 0; b < 256; ++b) binary.push_back(static_cast<char>(b));
  // std::invalid_argument and std::out_of_range both derive from std::logic_error, so this one
  // catch accepts either stof failure.
  try {
    (void)parse_markdown(binary, "x");
  } catch (const std::logic_error&) {
    // A figure keyword followed by an unconvertible number is allowed.
  }
}

// ---- Differential test against the standard library's ECMAScript engine.
//
// std::regex recurses per character, so the inputs stay short. The summary
// pattern's end-of-text alternative is written `$` without the multiline flag:
// the standard library reads `\Z` as a literal "Z".

struct Reference {
  // Each pattern is compiled once, when the Reference is built. The test builds it one time and
  // reuses it for all inputs.
  std::regex title{"^#\\s+(.+)$", std::regex::ECMAScript | std::regex::multiline};
  std::regex section{"##\\s+[^\\n]+"};
  std::regex image{"\\!\\[.*?\\]\\((.*?\\.png)\\)"};
  // The lookahead stops the lazy body before the first "\n##" or at the end of the text.
  std::regex summary{"##\\s*(?:Executive\\s+)?Summary\\s*\\n([\\s\\S]*?)(?=\\n##|$)"};
  // Gold and silver ignore case and allow commas and one dot. DXY, VIX, 10Y and GSR are
  // case-sensitive and take any run of digits and dots.
  std::regex gold{"gold[:\\s]*\\$?([\\d,]+\\.?\\d*)", std::regex::icase};
  std::regex silver{"silver[:\\s]*\\$?([\\d,]+\\.?\\d*)", std::regex::icase};
  std::regex dxy{"DXY[:\\s]*([\\d.]+)"};
  std::regex vix{"VIX[:\\s]*([\\d.]+)"};
  std::regex yield{"10Y[:\\s]*([\\d.]+)%"};
  std::regex gsr{"GSR[:\\s]*([\\d.]+)"};
  std::regex bias{"bias[:\\s]*(\\w+)", std::regex::icase};
  std::regex date{"(\\d{4}-\\d{2}-\\d{2})"};

  // Uses only the first match. It returns the first capture group when the pattern has one, and
  // otherwise the whole match.
  std::optional<std::string> group(const std::string& text, const std::regex& re) const {
    std::smatch m;
    if (!std::regex_search(text, m, re)) return std::nullopt;
    return m.size() > 1 ? m[1].str() : m[0].str();
  }

  // The strict form: an exception from stof is passed on to the caller unchanged.
  std::optional<float> number(const std::string& text, const std::regex& re, bool commas) const {
    auto g = group(text, re);
    if (!g) return std::nullopt;
    // Commas are removed before converting, so "2,650" becomes "2650".
    if (commas) std::erase(*g, ',');
    return std::stof(*g);
  }

  // Every match in turn until one converts; the first that does not is
  // remembered as the figure's warning.
  std::optional<float> first_number(const std::string& text, const std::regex& re, bool commas,
                                    const char* figure,
                                    std::vector<FigureWarning>& warnings) const {
    // Holds the first match that failed to convert; failures after it are not recorded.
    std::optional<FigureWarning> warning;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re);
         it != std::sregex_iterator(); ++it) {
      // The raw capture, commas included, is what the warning shows, while the comma-free copy is
      // what gets converted.
      const std::string g = (*it)[1].str();
      std::string digits = g;
      if (commas) std::erase(digits, ',');
      FigureFault fault;
      try {
        const float value = std::stof(digits);
        if (warning) {
          // A later match converted, so the earlier failure is reported with that raw text as its
          // replacement.
          warning->replacement = g;
          warnings.push_back(*warning);
        }
        return value;
      } catch (const std::invalid_argument&) {
        fault = FigureFault::NotANumber;
      } catch (const std::out_of_range&) {
        fault = FigureFault::OutOfRange;
      }
      if (!warning) warning = FigureWarning{figure, g, fault, std::nullopt};
    }
    // No match converted, so the first failure is reported with no replacement.
    if (warning) warnings.push_back(*warning);
    return std::nullopt;
  }

  // Warnings are appended in field order, gold through GSR, and the lenient parser is checked
  // against that order.
  MarketData lenient_market(const std::string& text, std::vector<FigureWarning>& warnings) const {
    MarketData m = market_bias(text);
    m.gold_price = first_number(text, gold, true, "gold", warnings);
    m.silver_price = first_number(text, silver, true, "silver", warnings);
    m.dxy = first_number(text, dxy, false, "DXY", warnings);
    m.vix = first_number(text, vix, false, "VIX", warnings);
    m.yield_10y = first_number(text, yield, false, "10Y", warnings);
    m.gsr = first_number(text, gsr, false, "GSR", warnings);
    return m;
  }

  // Only the first bias match is looked at; if its upper-cased word is not BULLISH, BEARISH or
  // NEUTRAL, there is no bias.
  MarketData market_bias(const std::string& text) const {
    MarketData m;
    if (auto b = group(text, bias)) {
      for (char& c : *b) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (*b == "BULLISH" || *b == "BEARISH" || *b == "NEUTRAL") m.bias = *b;
    }
    return m;
  }

  // Figures are converted in field order, so the first one that throws decides which exception the
  // whole extraction ends with.
  MarketData market(const std::string& text) const {
    MarketData m = market_bias(text);
    m.gold_price = number(text, gold, true);
    m.silver_price = number(text, silver, true);
    m.dxy = number(text, dxy, false);
    m.vix = number(text, vix, false);
    m.yield_10y = number(text, yield, false);
    m.gsr = number(text, gsr, false);
    return m;
  }

  // Each section runs from one match start to the next, or to the end of the text. The length of
  // the heading match is not used, and text before the first match is dropped.
  std::vector<std::string> sections(const std::string& text) const {
    std::vector<size_t> starts;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), section);
         it != std::sregex_iterator(); ++it) {
      starts.push_back(static_cast<size_t>(it->position(0)));
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < starts.size(); ++i) {
      const size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
      out.push_back(text.substr(starts[i], end - starts[i]));
    }
    return out;
  }

  // Collects capture group 1 of each non-overlapping match, in order.
  std::vector<std::string> images(const std::string& text) const {
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), image);
         it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1].str());
    }
    return out;
  }
};

// The market data, or the name of the exception it ended with.
std::string market_outcome(const std::function<MarketData()>& run) {
  try {
    const MarketData m = run();
    // Floats are written as their bit patterns, so even a one-ulp rounding difference makes the
    // two outcomes differ.
    auto f = [](const std::optional<float>& v) {
      if (!v) return std::string("-");
      uint32_t bits;
      std::memcpy(&bits, &*v, sizeof bits);
      return std::to_string(bits);
    };
    return f(m.gold_price) + "," + f(m.silver_price) + "," + f(m.dxy) + "," + f(m.vix) + "," +
           f(m.yield_10y) + "," + f(m.gsr) + "," + m.bias.value_or("-");
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument:") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range:") + e.what();
  }
}

// Reduces the reference summary with the same trimming the parser applies to its own summary.
std::string trim(const std::string& s) { return std::string(trim_markdown_space(s)); }

// A figure warning as one comparable line.
std::string describe(const FigureWarning& w) {
  // Gives a line such as: gold "," nan -> "2,650.50". A missing replacement is shown as "-".
  return w.figure + " \"" + w.text + "\" " +
         (w.fault == FigureFault::OutOfRange ? "range" : "nan") + " -> " +
         (w.replacement ? "\"" + *w.replacement + "\"" : std::string("-"));
}

std::vector<std::string> describe(const std::vector<FigureWarning>& warnings) {
  std::vector<std::string> out;
  // Keeps the order of the warnings, so the comparison also checks their order.
  for (const FigureWarning& w : warnings) out.push_back(describe(w));
  return out;
}

TEST(MarkdownParserDifferentialTest, MatchesStdRegexOnGeneratedInputs) {
  const Reference ref;
  const std::vector<std::string> tokens = {
      "#", "##", "###", "# ", "## ", " ", "  ", "\t", "\n", "\r", "\r\n", "\n\n", "\v", "\f",
      "Summary", "Executive", "Executive ", "Z", "x", "a", "Levels", "gold", "GOLD", "Gold:",
      "silver", "Silver: $", "$", "2,650", ",", ".", "1.2.3", "2650.", "2650.50", "0", "7", "DXY",
      "dxy", "VIX", "10Y", "%", "GSR", ":", "bias", "Bias:", "bullish", "BEARISH", "neutral",
      "mixed", "_", "![", "]", "(", ")", "](", ".png", ".png)", ".PNG)", "\xc3\xa9", "\xff",
      "\x80", std::string(1, '\0'), "2025-03-14", "-", "12", std::string(40, '9'),
      "0." + std::string(50, '0') + "1", "## Summary\n", "## Executive Summary \n", "\n## ",
      "![a](", "](b.png)", "![x](y.png)", "Summary \r\n", ".png)"};
  // A fixed seed means any failing input can be reproduced.
  std::mt19937 rng(20250314);
  std::uniform_int_distribution<size_t> pick(0, tokens.size() - 1);
  std::uniform_int_distribution<size_t> alphabet_size(1, 8);
  // Zero to forty tokens per input, so the empty text is tested as well.
  std::uniform_int_distribution<int> count(0, 40);
  for (int iteration = 0; iteration < 4000; ++iteration) {
    // Each input draws from a few tokens only, so that the structures the
    // patterns look for (and their near misses) occur often.
    std::vector<size_t> alphabet(alphabet_size(rng));
    for (size_t& t : alphabet) t = pick(rng);
    std::uniform_int_distribution<size_t> from_alphabet(0, alphabet.size() - 1);
    std::string text;
    const int n = count(rng);
    for (int i = 0; i < n; ++i) text += tokens[alphabet[from_alphabet(rng)]];
    // Prints the input with its control bytes escaped, so a failure shows exactly what was parsed.
    SCOPED_TRACE(::testing::PrintToString(text));

    const std::string ours = market_outcome([&] { return extract_market_data(text); });
    const std::string theirs = market_outcome([&] { return ref.market(text); });
    // The strict results must match, including which exception is thrown and its text.
    ASSERT_EQ(ours, theirs);
    std::vector<FigureWarning> our_warnings, their_warnings;
    const std::string lenient = market_outcome(
        [&] { return extract_market_data(text, FigureConversion::Lenient, &our_warnings); });
    ASSERT_EQ(lenient, market_outcome([&] { return ref.lenient_market(text, their_warnings); }));
    ASSERT_EQ(describe(our_warnings), describe(their_warnings));
    // A strict failure is recognised by the "stof" text that market_outcome adds after the
    // exception's type.
    const bool strict_failed = ours.find("stof") != std::string::npos;
    if (!strict_failed) {
      // When the strict run converts every figure, the lenient run has to give the same figures
      // and no warnings.
      ASSERT_EQ(lenient, ours);
      ASSERT_TRUE(our_warnings.empty());
    }

    // Without a usable figure the strict parse throws; the lenient one reads
    // everything else the same way.
    auto lenient_doc = parse_markdown(text, "", FigureConversion::Lenient);
    // The lenient parse has to succeed on every input, whatever the figures contain.
    ASSERT_TRUE(lenient_doc.ok());
    const ParsedDocument doc = strict_failed ? std::move(lenient_doc).value() : parse(text);
    ASSERT_EQ(doc.title, ref.group(text, ref.title).value_or(""));
    ASSERT_EQ(doc.sections, ref.sections(text));
    ASSERT_EQ(doc.images, ref.images(text));
    ASSERT_EQ(doc.summary, trim(ref.group(text, ref.summary).value_or("")));
    // The date search is run on the generated text itself so that arbitrary strings are compared
    // with the reference date pattern.
    ASSERT_EQ(extract_date_from_filename(text), ref.group(text, ref.date));
  }
}


TEST(MarketDataTest, LenientConversionSkipsOrDropsFiguresThatDoNotConvert) {
  const std::string nines(45, '9');
  const std::string tiny = "0." + std::string(60, '0') + "1";
  struct Case {
    std::string text;
    std::optional<float> gold, dxy, vix, yield_10y, gsr;
    std::vector<std::string> warnings;
  };
  // Each case lists the expected warnings in the form produced by describe.
  const Case cases[] = {
      {"Gold, silver and copper open flat.", {}, {}, {}, {}, {}, {"gold \",\" nan -> -"}},
      {"Gold, then Gold: $2,650.50", 2650.5f, {}, {}, {}, {}, {"gold \",\" nan -> \"2,650.50\""}},
      {"VIX ... calm", {}, {}, {}, {}, {}, {"VIX \"...\" nan -> -"}},
      {"VIX . VIX .. VIX 14.1 VIX 99", {}, {}, 14.1f, {}, {}, {"VIX \".\" nan -> \"14.1\""}},
      {"10Y: ..% 10Y: 4.25%", {}, {}, {}, 4.25f, {}, {"10Y \"..\" nan -> \"4.25\""}},
      {"gold " + nines, {}, {}, {}, {}, {}, {"gold \"" + nines + "\" range -> -"}},
      {"DXY " + nines + " DXY ... DXY 104.2", {}, 104.2f, {}, {}, {},
       {"DXY \"" + nines + "\" range -> \"104.2\""}},
      {"GSR " + tiny, {}, {}, {}, {}, {}, {"GSR \"" + tiny + "\" range -> -"}},
      // Every figure is handled on its own, in the order of the fields.
      {"GSR . DXY , Gold, VIX .", {}, {}, {}, {}, {},
       {"gold \",\" nan -> -", "VIX \".\" nan -> -", "GSR \".\" nan -> -"}},
      {"Gold: $2,650.50 DXY 104.2 VIX 14.1 10Y: 4.25% GSR 84.8 Gold, x", 2650.5f, 104.2f, 14.1f,
       4.25f, 84.8f, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<FigureWarning> warnings;
    const MarketData m = extract_market_data(c.text, FigureConversion::Lenient, &warnings);
    EXPECT_EQ(m.gold_price, c.gold);
    EXPECT_EQ(m.dxy, c.dxy);
    EXPECT_EQ(m.vix, c.vix);
    EXPECT_EQ(m.yield_10y, c.yield_10y);
    EXPECT_EQ(m.gsr, c.gsr);
    EXPECT_EQ(describe(warnings), c.warnings);
    // With no warnings, the strict and lenient results have to be identical.
    if (c.warnings.empty()) {
      EXPECT_EQ(market_outcome([&] { return extract_market_data(c.text); }),
                market_outcome([&] { return m; }));
    } else {
      // The strict extraction still throws on the same text.
      EXPECT_THROW((void)extract_market_data(c.text), std::logic_error);
    }
  }

  // parse_markdown reads the same 1000 bytes either way: a later match beyond
  // them does not replace the figure.
  const std::string text = "# T\nGold, " + std::string(1000, ' ') + "Gold 5";
  std::vector<FigureWarning> warnings;
  auto doc = parse_markdown(text, "a_Journal.md", FigureConversion::Lenient, &warnings);
  ASSERT_OK(doc);
  EXPECT_EQ(doc->gold_price, std::nullopt);
  EXPECT_EQ(doc->title, "T");
  EXPECT_EQ(describe(warnings), std::vector<std::string>{"gold \",\" nan -> -"});
}

}  // namespace
}  // namespace vdb
