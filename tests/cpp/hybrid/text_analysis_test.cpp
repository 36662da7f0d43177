#include "hybrid/text_analysis.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vdb::hybrid {
namespace {

using Strings = std::vector<std::string>;

TEST(TextAnalysisTest, TokenizeSplitsOnEveryNonWordByte) {
  EXPECT_EQ(tokenize(""), Strings{});
  EXPECT_EQ(tokenize("  ,.;!? \t\n"), Strings{});
  EXPECT_EQ(tokenize("The Gold-Silver ratio's rise"),
            (Strings{"The", "Gold-Silver", "ratio", "s", "rise"}));
  EXPECT_EQ(tokenize("gold_price S&P-500 don't"),
            (Strings{"gold_price", "S", "P-500", "don", "t"}));
  EXPECT_EQ(tokenize("-- _ a"), (Strings{"--", "_", "a"}));
  // Bytes of multi-byte UTF-8 sequences separate words.
  EXPECT_EQ(tokenize("caf\xc3\xa9 na\xc3\xafve"), (Strings{"caf", "na", "ve"}));
}

TEST(TextAnalysisTest, ToLowerTouchesOnlyAsciiCapitals) {
  EXPECT_EQ(to_lower("GoLD-42_\xc3\x89Z"), "gold-42_\xc3\x89z");
}

TEST(TextAnalysisTest, StopWordsAreExactlyTheTwentyNine) {
  const std::set<std::string> expected = {
      "a",  "an",  "and",  "are",  "as",   "at",   "be",  "by",   "for",  "from",
      "has", "he", "in",   "is",   "it",   "its",  "of",  "on",   "that", "the",
      "to", "was", "were", "will", "with", "this", "but", "they", "have"};
  EXPECT_EQ(std::set<std::string>(STOP_WORDS.begin(), STOP_WORDS.end()), expected);
  for (const std::string& w : expected) EXPECT_TRUE(is_stop_word(w)) << w;
  for (const char* w : {"or", "not", "if", "no", "into", "their", "The", "THE", "", "thes"}) {
    EXPECT_FALSE(is_stop_word(w)) << w;
  }
  EXPECT_FALSE(is_stop_word(std::string("a\0", 2)));
}

TEST(TextAnalysisTest, StemAppliesTheFirstMatchingRuleOnce) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"rising", "ris"}, {"reading", "read"}, {"sing", "s"},     {"traded", "trad"},
      {"need", "ne"},    {"prices", "price"}, {"things", "thing"}, {"news", "new"},
      {"class", "class"}, {"gases", "gase"},  {"gas", "gas"},     {"bed", "bed"},
      {"yes", "yes"},    {"RISING", "RISING"}, {"PRICES", "PRICES"}, {"rise", "rise"},
      {"", ""},          {"ings", "ing"},     {"seeding", "seed"}};
  for (const auto& [word, expected] : table) EXPECT_EQ(stem(word), expected) << word;
}

TEST(TextAnalysisTest, AnalyzeWithDefaults) {
  EXPECT_EQ(analyze("The Gold-Silver ratio's rise", 2, true, false),
            (Strings{"gold-silver", "ratio", "rise"}));
  EXPECT_EQ(analyze("", 2, true, false), Strings{});
  EXPECT_EQ(analyze("?! ...", 2, true, false), Strings{});
  EXPECT_EQ(analyze("the and of", 2, true, false), Strings{});
  EXPECT_EQ(analyze("-- gold gold", 2, true, false), (Strings{"--", "gold", "gold"}));
}

TEST(TextAnalysisTest, AnalyzeOptions) {
  // The length test comes before stemming.
  EXPECT_EQ(analyze("news is sing", 4, true, false), (Strings{"new", "s"}));
  EXPECT_EQ(analyze("Rising prices", 2, false, false), (Strings{"rising", "prices"}));
  EXPECT_EQ(analyze("The the Prices PRICES", 2, true, true),
            (Strings{"The", "Price", "PRICES"}));
  EXPECT_EQ(analyze("a bb ccc", 0, false, false), (Strings{"bb", "ccc"}));
  EXPECT_EQ(analyze("x yz", 1, false, false), (Strings{"x", "yz"}));
}

TEST(TextAnalysisTest, KeywordTokensCountSkippedTokens) {
  const std::vector<KeywordToken> words = keyword_tokens("The Gold x of GOLD-bugs");
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].word, "gold");
  EXPECT_EQ(words[0].position, 1u);
  EXPECT_EQ(words[1].word, "gold-bugs");
  EXPECT_EQ(words[1].position, 4u);
}

TEST(TextAnalysisTest, RewriteTokensKeepEveryToken) {
  const std::vector<RewriteToken> tokens = rewrite_tokens("A Rising");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].original, "A");
  EXPECT_EQ(tokens[0].lower, "a");
  EXPECT_EQ(tokens[0].stemmed, "a");
  EXPECT_EQ(tokens[1].original, "Rising");
  EXPECT_EQ(tokens[1].lower, "rising");
  EXPECT_EQ(tokens[1].stemmed, "ris");
}

}  // namespace
}  // namespace vdb::hybrid
