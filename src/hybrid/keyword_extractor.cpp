#include "hybrid/keyword_extractor.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "hybrid/keyword_extractor_file.h"
#include "hybrid/text_analysis.h"

namespace vdb::hybrid {

// The state is exactly what the file holds.
struct KeywordExtractor::Impl : keyword_file::Contents {};

KeywordExtractor::KeywordExtractor(KeywordConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = config;
}
KeywordExtractor::~KeywordExtractor() = default;
KeywordExtractor::KeywordExtractor(KeywordExtractor&&) noexcept = default;
KeywordExtractor& KeywordExtractor::operator=(KeywordExtractor&&) noexcept = default;

const KeywordConfig& KeywordExtractor::config() const { return impl_->config; }
uint64_t KeywordExtractor::total_documents() const { return impl_->total_documents; }
bool KeywordExtractor::trained() const { return impl_->trained; }

Result<std::vector<Keyword>> KeywordExtractor::extract(std::string_view text) const {
  const Impl& s = *impl_;
  std::unordered_map<std::string, Keyword> found;
  for (KeywordToken& token : keyword_tokens(text)) {
    Keyword& k = found[token.word];
    ++k.frequency;
    k.positions.push_back(token.position);
  }

  std::vector<Keyword> keywords;
  keywords.reserve(found.size());
  for (auto& [word, k] : found) {
    float score = static_cast<float>(k.frequency);
    if (s.config.use_tfidf && s.trained) {
      auto df = s.document_frequency.find(word);
      if (df != s.document_frequency.end()) {
        const float ratio = static_cast<float>(s.total_documents + 1) /
                            static_cast<float>(static_cast<uint64_t>(df->second) + 1);
        score = static_cast<float>(k.frequency) * (std::log(ratio) + 1.0f);
      }
    }
    if (s.config.use_position_weight) {
      const float p = static_cast<float>(k.positions.front());
      score = score * (1.0f + 1.0f / (1.0f + p / 10.0f));
    }
    if (score >= s.config.min_score) {
      k.term = word;
      k.score = score;
      keywords.push_back(std::move(k));
    }
  }

  const size_t keep =
      static_cast<size_t>(std::min<uint64_t>(s.config.max_keywords, keywords.size()));
  std::partial_sort(keywords.begin(), keywords.begin() + keep, keywords.end(),
                    [](const Keyword& a, const Keyword& b) {
                      if (a.score != b.score) return a.score > b.score;
                      return a.term < b.term;
                    });
  keywords.resize(keep);
  return keywords;
}

void KeywordExtractor::train(const std::vector<std::string>& documents) {
  Impl& s = *impl_;
  s.document_frequency.clear();
  s.total_documents = documents.size();
  std::unordered_set<std::string> seen;
  for (const std::string& doc : documents) {
    seen.clear();
    for (KeywordToken& token : keyword_tokens(doc)) {
      if (seen.insert(token.word).second) ++s.document_frequency[token.word];
    }
  }
  s.trained = true;
}

Status KeywordExtractor::save(const std::string& path) const {
  return keyword_file::write(path, *impl_);
}

Result<KeywordExtractor> KeywordExtractor::load(const std::string& path) {
  Result<keyword_file::Contents> contents = keyword_file::read(path);
  if (!contents.ok()) return contents.error();
  KeywordExtractor extractor;
  static_cast<keyword_file::Contents&>(*extractor.impl_) = std::move(*contents);
  return extractor;
}

}  // namespace vdb::hybrid
