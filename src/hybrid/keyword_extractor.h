#pragma once
// KeywordExtractor: picks the most characteristic words of a text by their
// count, scaled by an inverse document frequency learned from a training
// corpus (TF-IDF) and by a bonus for early words. The corpus statistics can be
// saved to and loaded from a text file (doc/keyword_extractor_file_format.md).
//
// Thread-safety: no locks. extract() and save() only read; train() needs
// exclusive use.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vdb::hybrid {

struct KeywordConfig {
  uint64_t max_keywords = 10;
  float min_score = 0.1f;            // keywords scoring below are dropped
  bool use_tfidf = true;             // only once trained
  bool use_position_weight = true;
};

struct Keyword {
  std::string term;  // lower-cased
  float score = 0.0f;
  uint32_t frequency = 0;
  // Indexes of the occurrences in the text's full token list, ascending.
  std::vector<uint64_t> positions;
};

class KeywordExtractor {
 public:
  explicit KeywordExtractor(KeywordConfig config = KeywordConfig());
  ~KeywordExtractor();
  KeywordExtractor(KeywordExtractor&&) noexcept;
  KeywordExtractor& operator=(KeywordExtractor&&) noexcept;
  KeywordExtractor(const KeywordExtractor&) = delete;
  KeywordExtractor& operator=(const KeywordExtractor&) = delete;

  // At most max_keywords keywords scoring at least min_score, best first
  // (ties: term in byte order). Never fails.
  Result<std::vector<Keyword>> extract(std::string_view text) const;

  // Replaces the corpus statistics with those of documents.
  void train(const std::vector<std::string>& documents);

  const KeywordConfig& config() const;
  uint64_t total_documents() const;
  bool trained() const;

  // IoError "Failed to open file for writing: <path>" (or "Failed to write
  // file: <path>" when a write fails).
  Status save(const std::string& path) const;
  // IoError "Failed to open file for reading: <path>"; InvalidData "Invalid
  // keyword extractor file format". A malformed header number throws the
  // conversion's std::invalid_argument / std::out_of_range.
  static Result<KeywordExtractor> load(const std::string& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vdb::hybrid
