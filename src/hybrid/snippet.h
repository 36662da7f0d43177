#pragma once
// Snippets that show why a passage answers a question: the passage is cut
// into sentences, each sentence is scored by its closeness to the question
// (the text encoder's cosine, when the caller has one, plus the share of the
// question's terms it holds), and the best sentence, with a neighbour when
// it is too short to read alone, is the snippet. Pure functions over bytes;
// safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "hybrid/bm25_engine/bm25_engine.h"

namespace vdb::hybrid {

// A byte span [begin, end) of a text.
struct TextSpan {
  size_t begin = 0;
  size_t end = 0;
};

// The sentences of a passage of prose or markdown, in text order, trimmed of
// spaces and of a list item's marker. A sentence ends after ".", "!" or "?"
// (and any closing quotes or brackets) followed by a space and a word that
// is not lower-case, unless the word before the stop is an abbreviation
// ("e.g.", "U.S.", "Dr."); at a blank line; at the end of a heading or table
// line; and before a line that opens a heading, list item, quote or table
// row. Spans without a letter or digit (rules, table separators) are left
// out.
std::vector<TextSpan> sentence_spans(std::string_view text);

// The chosen snippet of one passage.
struct SnippetChoice {
  TextSpan answer;   // the sentence or sentences that answer, within the passage
  TextSpan context;  // the answer with the sentences either side of it
};

// The sentence of `sentences` (spans of `text`, from sentence_spans) closest
// to a question: highest `similarity[i]` (the encoder's cosine of sentence i
// and the question; empty when there is no encoder) plus kSnippetTermWeight
// times the share of the question's distinct `terms` (BM25 terms as
// `analysis` makes them) the sentence holds; the first of equals. Headings
// are chosen only when the passage has nothing else. A choice of fewer than
// kSnippetMinWords words is joined with the better-scoring neighbour until
// it has them. With no sentences, the whole text.
SnippetChoice choose_snippet(std::string_view text, const std::vector<TextSpan>& sentences,
                             const std::vector<float>& similarity,
                             const std::vector<std::string>& terms, const BM25Config& analysis);

// The weight of the question's terms beside the encoder's cosine, and the
// shortest snippet that is shown alone; set by hand, not tuned
// (bench/retrieval/snippets.py measures what the snippets show).
inline constexpr float kSnippetTermWeight = 0.3f;
inline constexpr size_t kSnippetMinWords = 12;

}  // namespace vdb::hybrid
