// Sentences of market prose and markdown, and the snippet chosen among them.

#include "hybrid/snippet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vdb::hybrid {
namespace {

std::vector<std::string> sentences(const std::string& text) {
  std::vector<std::string> out;
  for (const TextSpan& s : sentence_spans(text)) out.push_back(text.substr(s.begin, s.end - s.begin));
  return out;
}

TEST(SentenceSpansTest, CutsProseAndMarkdownIntoSentences) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Gold rose 2% to $2,650.50. Silver fell! Why? Nobody knows",
       {"Gold rose 2% to $2,650.50.", "Silver fell!", "Why?", "Nobody knows"}},
      // Abbreviations, initials and a stop before a lower-case word end nothing.
      {"The U.S. Treasury sold bills, e.g. short ones. J. Powell spoke at 2 p.m. today.",
       {"The U.S. Treasury sold bills, e.g. short ones.", "J. Powell spoke at 2 p.m. today."}},
      {"He said \"buy gold.\" Then he left.", {"He said \"buy gold.\"", "Then he left."}},
      // A wrapped paragraph is one sentence; headings, items, tables and blank
      // lines end one; rules and separators are no sentence.
      {"# Gold Journal\nPrices rose as\nyields fell.\n\n- first item\n- second item\n"
       "| Gold | 2650 |\n|---|---|\n---\n1. numbered point",
       {"# Gold Journal", "Prices rose as\nyields fell.", "first item", "second item",
        "| Gold | 2650 |", "numbered point"}},
      {"", {}},
      {"  \n\n---\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(sentences(c.text), c.want) << c.text;
}

TEST(ChooseSnippetTest, ClosestSentenceWithNeighboursWhenShort) {
  const std::string text =
      "# Heading about copper strikes\n\nVolumes were thin across the board for most of the "
      "long and quiet day. Strikes at two Chilean mines cut copper output by nine percent "
      "in the quarter. Short one. Analysts kept their quarterly view and saw no reason "
      "to change it.";
  const std::vector<TextSpan> spans = sentence_spans(text);
  ASSERT_EQ(spans.size(), 5u);
  auto shown = [&](const SnippetChoice& c) {
    return text.substr(c.answer.begin, c.answer.end - c.answer.begin);
  };
  // The terms alone: the sentence holding most of them (the heading holds as
  // many but is not chosen while prose is there).
  const SnippetChoice by_terms = choose_snippet(text, spans, {}, {"copper", "strike"}, {});
  EXPECT_EQ(shown(by_terms), "Strikes at two Chilean mines cut copper output by nine percent "
                             "in the quarter.");
  const std::string context = text.substr(by_terms.context.begin,
                                          by_terms.context.end - by_terms.context.begin);
  EXPECT_EQ(context.find("Volumes were thin"), 0u);
  EXPECT_NE(context.find("Short one."), std::string::npos);
  // The encoder's cosine outweighs a term; a short sentence takes in its
  // better neighbour until it is long enough to read.
  const SnippetChoice by_vector =
      choose_snippet(text, spans, {0.9f, 0.1f, 0.2f, 0.8f, 0.5f}, {"copper"}, {});
  EXPECT_EQ(shown(by_vector), "Short one. Analysts kept their quarterly view and saw no reason "
                              "to change it.");
  // Nothing to go by: the first sentence that is not a heading.
  EXPECT_EQ(shown(choose_snippet(text, spans, {}, {}, {})).find("Volumes were thin"), 0u);
  // No sentences: the whole text.
  const SnippetChoice whole = choose_snippet("---", {}, {}, {}, {});
  EXPECT_EQ(whole.answer.end, 3u);
}

}  // namespace
}  // namespace vdb::hybrid
