#pragma once
// Text analysis shared by the lexical components: a byte-level tokenizer,
// ASCII lower-casing, a fixed English stop-word set and a one-rule suffix
// stemmer, plus the fixed pipelines the BM25 engine, the keyword extractor and
// the query rewriter build from them. Pure functions over bytes; safe from any
// thread (STOP_WORDS is built once at load time and only read).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vdb::hybrid {

// The 29 lower-case stop words. Membership is exact byte equality.
extern const std::unordered_set<std::string> STOP_WORDS;

// True for the bytes that make up words: A-Z, a-z, 0-9, '-' and '_'.
inline bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The maximal runs of word bytes of the text, in text order, case unchanged.
std::vector<std::string> tokenize(std::string_view text);

// A copy with A-Z mapped to a-z; every other byte unchanged.
std::string to_lower(std::string_view token);

// True when the token is, byte for byte, one of STOP_WORDS.
bool is_stop_word(std::string_view token);

// The word with at most one suffix removed: words of 3 bytes or fewer stay;
// else "ing", then "ed", then a final "s" (but not "ss") is removed.
std::string stem(std::string_view word);
// The same rule as a length: the stem is word.substr(0, stem_length(word)).
size_t stem_length(std::string_view word);

// The BM25 pipeline: tokenize; lower-case unless case_sensitive; drop terms
// shorter than min_term_length bytes and stop words; stem when use_stemming.
// Duplicates are kept, in text order.
std::vector<std::string> analyze(std::string_view text, uint64_t min_term_length,
                                 bool use_stemming, bool case_sensitive);

// A selected word of the keyword extractor and its index in the full token list.
struct KeywordToken {
  std::string word;
  uint64_t position = 0;
};

// The keyword extractor's words: every token lower-cased, skipping those
// shorter than 2 bytes and stop words; positions count the skipped tokens.
std::vector<KeywordToken> keyword_tokens(std::string_view text);

// Calls emit(term) for each term analyze() returns, in order, without
// allocating per term. A term is a std::string_view into `scratch` (or into
// text when case_sensitive) and is valid until scratch or text changes.
template <typename Emit>
void for_each_analyzed_term(std::string_view text, uint64_t min_term_length, bool use_stemming,
                            bool case_sensitive, std::string& scratch, Emit&& emit) {
  std::string_view src = text;
  if (!case_sensitive) {
    // Lower-casing is byte-wise and never changes word boundaries, so the
    // whole text can be lowered once.
    scratch.assign(text);
    for (char& c : scratch) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    src = scratch;
  }
  const size_t n = src.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && !is_word_byte(static_cast<unsigned char>(src[i]))) ++i;
    const size_t start = i;
    while (i < n && is_word_byte(static_cast<unsigned char>(src[i]))) ++i;
    if (i == start) break;
    std::string_view term = src.substr(start, i - start);
    if (term.size() < min_term_length || is_stop_word(term)) continue;
    if (use_stemming) term = term.substr(0, stem_length(term));
    emit(term);
  }
}

// One token of a query as the rewriter sees it.
struct RewriteToken {
  std::string original;  // as in the query
  std::string lower;     // to_lower(original)
  std::string stemmed;   // stem(lower)
};

// The query rewriter's view of a query: every token with its lower-cased form
// and the stem of that form. No length filter and no stop words.
std::vector<RewriteToken> rewrite_tokens(std::string_view query);

}  // namespace vdb::hybrid
