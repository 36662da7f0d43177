#pragma once
// QueryRewriter: expands a free-text query before lexical search. Every word
// stays, optionally followed by its stem and by synonyms from a table filled
// from a synonym file or word by word. The output is plain text (words joined
// by single spaces) for BM25Engine::search.
//
// Thread-safety: no locks. rewrite() only reads; add_synonym() and
// load_synonyms() need exclusive use.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vdb::hybrid {

struct RewriteConfig {
  bool expand_synonyms = true;
  bool add_stems = true;
  uint64_t max_synonyms = 3;  // most synonyms appended per word
};

class QueryRewriter {
 public:
  explicit QueryRewriter(RewriteConfig config = RewriteConfig());
  ~QueryRewriter();
  QueryRewriter(QueryRewriter&&) noexcept;
  QueryRewriter& operator=(QueryRewriter&&) noexcept;
  QueryRewriter(const QueryRewriter&) = delete;
  QueryRewriter& operator=(const QueryRewriter&) = delete;

  // Each word, then its stem (when different and longer than one byte), then
  // its first max_synonyms synonyms, joined by spaces. A query without words
  // comes back unchanged. Never fails.
  Result<std::string> rewrite(std::string_view query) const;

  // Sets the synonyms of to_lower(word), replacing earlier ones; the synonyms
  // are stored as given.
  void add_synonym(std::string_view word, const std::vector<std::string>& synonyms);

  // Reads "key synonym..." lines ("#" starts a comment line); keys and
  // synonyms are lower-cased. IoError "Failed to open synonym file: <path>".
  Status load_synonyms(const std::string& path);

  // The synonyms stored for to_lower(word); empty when none.
  std::vector<std::string> synonyms_of(std::string_view word) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vdb::hybrid
