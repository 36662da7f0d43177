#include "hybrid/text_analysis.h"

#include <array>
#include <cstring>

namespace vdb::hybrid {
namespace {

constexpr std::array<std::string_view, 29> kStopWords = {
    "a",  "an",   "and",  "are",  "as",   "at",   "be",   "by",   "for",  "from",
    "has", "he",  "in",   "is",   "it",   "its",  "of",   "on",   "that", "the",
    "to", "was",  "were", "will", "with", "this", "but",  "they", "have"};

// Stop words are at most 4 bytes long: each is packed with its length into
// one integer, so a membership test is a handful of integer compares.
constexpr size_t kLongestStopWord = 4;

constexpr uint64_t pack(std::string_view word) {
  uint64_t key = word.size();
  for (size_t i = 0; i < word.size(); ++i) {
    key |= static_cast<uint64_t>(static_cast<unsigned char>(word[i])) << (8 * (i + 1));
  }
  return key;
}

constexpr std::array<uint64_t, kStopWords.size()> make_packed() {
  std::array<uint64_t, kStopWords.size()> keys{};
  for (size_t i = 0; i < kStopWords.size(); ++i) keys[i] = pack(kStopWords[i]);
  return keys;
}

constexpr std::array<uint64_t, kStopWords.size()> kPackedStopWords = make_packed();

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

const std::unordered_set<std::string> STOP_WORDS = [] {
  std::unordered_set<std::string> words;
  for (std::string_view w : kStopWords) words.emplace(w);
  return words;
}();

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  for (char c : text) {
    if (is_word_byte(static_cast<unsigned char>(c))) {
      current.push_back(c);
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

std::string to_lower(std::string_view token) {
  std::string out(token);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_stop_word(std::string_view token) {
  if (token.empty() || token.size() > kLongestStopWord) return false;
  const uint64_t key = pack(token);
  for (uint64_t k : kPackedStopWords) {
    if (k == key) return true;
  }
  return false;
}

size_t stem_length(std::string_view word) {
  if (word.size() <= 3) return word.size();
  if (ends_with(word, "ing")) return word.size() - 3;
  if (ends_with(word, "ed")) return word.size() - 2;
  if (word.back() == 's') return ends_with(word, "ss") ? word.size() : word.size() - 1;
  return word.size();
}

std::string stem(std::string_view word) { return std::string(word.substr(0, stem_length(word))); }

std::vector<std::string> analyze(std::string_view text, uint64_t min_term_length,
                                 bool use_stemming, bool case_sensitive) {
  std::vector<std::string> terms;
  std::string scratch;
  for_each_analyzed_term(text, min_term_length, use_stemming, case_sensitive, scratch,
                         [&](std::string_view term) { terms.emplace_back(term); });
  return terms;
}

std::vector<KeywordToken> keyword_tokens(std::string_view text) {
  std::vector<KeywordToken> words;
  const std::vector<std::string> tokens = tokenize(text);
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string word = to_lower(tokens[i]);
    if (word.size() < 2 || is_stop_word(word)) continue;
    words.push_back({std::move(word), i});
  }
  return words;
}

std::vector<RewriteToken> rewrite_tokens(std::string_view query) {
  std::vector<RewriteToken> out;
  for (std::string& token : tokenize(query)) {
    std::string lower = to_lower(token);
    std::string stemmed = stem(lower);
    out.push_back({std::move(token), std::move(lower), std::move(stemmed)});
  }
  return out;
}

}  // namespace vdb::hybrid
