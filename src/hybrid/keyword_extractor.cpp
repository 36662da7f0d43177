#include "hybrid/keyword_extractor.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "core/file_io.h"
#include "hybrid/float_text.h"
#include "hybrid/text_analysis.h"

namespace vdb::hybrid {
namespace {

// Messages of this component.
constexpr char kOpenForWriting[] = "Failed to open file for writing: ";
constexpr char kWriteFailed[] = "Failed to write file: ";
constexpr char kOpenForReading[] = "Failed to open file for reading: ";
constexpr char kInvalidFormat[] = "Invalid keyword extractor file format";

// File tags and keys.
constexpr std::string_view kMagic = "KEYWORD_EXTRACTOR_V1";
constexpr std::string_view kFrequencyStart = "DOCUMENT_FREQUENCY_START";
constexpr std::string_view kFrequencyEnd = "DOCUMENT_FREQUENCY_END";
constexpr std::string_view kKeyMaxKeywords = "max_keywords";
constexpr std::string_view kKeyMinScore = "min_score";
constexpr std::string_view kKeyUseTfidf = "use_tfidf";
constexpr std::string_view kKeyUsePositionWeight = "use_position_weight";
constexpr std::string_view kKeyTotalDocuments = "total_documents";
constexpr std::string_view kKeyTrained = "trained";

}  // namespace

struct KeywordExtractor::Impl {
  KeywordConfig config;
  std::unordered_map<std::string, uint32_t> document_frequency;
  uint64_t total_documents = 0;
  bool trained = false;
};

KeywordExtractor::KeywordExtractor(KeywordConfig config)
    : impl_(std::make_unique<Impl>(Impl{config, {}, 0, false})) {}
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
  // The file is built in memory and replaces the old one whole.
  std::ostringstream out;
  const Impl& s = *impl_;
  out << kMagic << '\n';
  out << kKeyMaxKeywords << '=' << s.config.max_keywords << '\n';
  out << kKeyMinScore << '=' << format_setting(s.config.min_score) << '\n';
  out << kKeyUseTfidf << '=' << (s.config.use_tfidf ? "1" : "0") << '\n';
  out << kKeyUsePositionWeight << '=' << (s.config.use_position_weight ? "1" : "0") << '\n';
  out << kKeyTotalDocuments << '=' << s.total_documents << '\n';
  out << kKeyTrained << '=' << (s.trained ? "1" : "0") << '\n';
  out << kFrequencyStart << '\n';
  for (const auto& [word, count] : s.document_frequency) out << word << '\t' << count << '\n';
  out << kFrequencyEnd << '\n';
  switch (file_io::replace_file(path, out.view())) {
    case file_io::ReplaceStatus::Ok:
      return ok_status();
    case file_io::ReplaceStatus::OpenFailed:
      return Error{ErrorCode::IoError, kOpenForWriting + path};
    case file_io::ReplaceStatus::WriteFailed:
      break;
  }
  return Error{ErrorCode::IoError, kWriteFailed + path};
}

Result<KeywordExtractor> KeywordExtractor::load(const std::string& path) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) return Error{ErrorCode::IoError, kOpenForReading + path};

  std::string line;
  if (!std::getline(in, line) || line != kMagic) {
    return Error{ErrorCode::InvalidData, kInvalidFormat};
  }
  std::map<std::string, std::string, std::less<>> header;
  while (std::getline(in, line)) {
    if (line == kFrequencyStart) break;
    const size_t eq = line.find('=');
    if (line.empty() || eq == std::string::npos) continue;
    header[line.substr(0, eq)] = line.substr(eq + 1);
  }

  KeywordConfig config;
  if (auto it = header.find(kKeyMaxKeywords); it != header.end()) {
    config.max_keywords = std::stoull(it->second);
  }
  if (auto it = header.find(kKeyMinScore); it != header.end()) {
    config.min_score = std::stof(it->second);
  }
  if (auto it = header.find(kKeyUseTfidf); it != header.end()) {
    config.use_tfidf = it->second == "1";
  }
  if (auto it = header.find(kKeyUsePositionWeight); it != header.end()) {
    config.use_position_weight = it->second == "1";
  }
  KeywordExtractor extractor(config);
  Impl& s = *extractor.impl_;
  if (auto it = header.find(kKeyTotalDocuments); it != header.end()) {
    s.total_documents = std::stoull(it->second);
  }
  if (auto it = header.find(kKeyTrained); it != header.end()) s.trained = it->second == "1";

  while (std::getline(in, line)) {
    if (line == kFrequencyEnd) break;
    std::istringstream fields(line);
    std::string word;
    uint32_t count = 0;
    if (fields >> word >> count) s.document_frequency[word] = count;
  }
  return extractor;
}

}  // namespace vdb::hybrid
