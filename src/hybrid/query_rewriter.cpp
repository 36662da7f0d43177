#include "hybrid/query_rewriter.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/file_io.h"
#include "hybrid/text_analysis.h"

namespace vdb::hybrid {
namespace {

// Messages of this component.
constexpr char kOpenFailed[] = "Failed to open synonym file: ";

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string> split_blanks(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace

struct QueryRewriter::Impl {
  RewriteConfig config;
  std::unordered_map<std::string, std::vector<std::string>> synonyms;
};

QueryRewriter::QueryRewriter(RewriteConfig config)
    : impl_(std::make_unique<Impl>(Impl{config, {}})) {}
QueryRewriter::~QueryRewriter() = default;
QueryRewriter::QueryRewriter(QueryRewriter&&) noexcept = default;
QueryRewriter& QueryRewriter::operator=(QueryRewriter&&) noexcept = default;

Result<std::string> QueryRewriter::rewrite(std::string_view query) const {
  const Impl& s = *impl_;
  const std::vector<RewriteToken> tokens = rewrite_tokens(query);
  if (tokens.empty()) return std::string(query);

  std::string out;
  const auto append = [&out](std::string_view word) {
    if (!out.empty()) out += ' ';
    out += word;
  };
  for (const RewriteToken& t : tokens) {
    append(t.original);
    if (s.config.add_stems && t.stemmed != t.lower && t.stemmed.size() > 1) append(t.stemmed);
    if (s.config.expand_synonyms) {
      auto it = s.synonyms.find(t.lower);
      if (it != s.synonyms.end()) {
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>(s.config.max_synonyms, it->second.size()));
        for (size_t i = 0; i < n; ++i) append(it->second[i]);
      }
    }
  }
  return out;
}

void QueryRewriter::add_synonym(std::string_view word, const std::vector<std::string>& synonyms) {
  impl_->synonyms[to_lower(word)] = synonyms;
}

Status QueryRewriter::load_synonyms(const std::string& path) {
  std::string text;
  if (file_io::read_whole_file(path, text) != file_io::ReadStatus::Ok) {
    return Error{ErrorCode::IoError, kOpenFailed + path};
  }
  file_io::LineReader lines(text);
  for (std::string_view line; lines.next(line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> words = split_blanks(line);
    if (words.size() < 2) continue;
    std::vector<std::string> synonyms;
    synonyms.reserve(words.size() - 1);
    for (size_t i = 1; i < words.size(); ++i) synonyms.push_back(to_lower(words[i]));
    impl_->synonyms[to_lower(words[0])] = std::move(synonyms);
  }
  return ok_status();
}

std::vector<std::string> QueryRewriter::synonyms_of(std::string_view word) const {
  auto it = impl_->synonyms.find(to_lower(word));
  return it == impl_->synonyms.end() ? std::vector<std::string>() : it->second;
}

}  // namespace vdb::hybrid
