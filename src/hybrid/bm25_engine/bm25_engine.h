#pragma once
// BM25Engine: an in-memory lexical index over short texts keyed by 64-bit ids,
// ranking documents with Okapi BM25 (Robertson et al., "Okapi at TREC-3").
// Documents and queries go through the same analyze() pipeline configured by
// BM25Config. The engine can be saved to and loaded from a text file
// (doc/bm25_file_format.md).
//
// Thread-safety: no locks. search() and the counters only read and may run
// concurrently with each other; add/remove/update need exclusive use.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vdb::hybrid {

struct BM25Config {
  float k1 = 1.2f;               // term frequency saturation
  float b = 0.75f;               // length normalisation
  uint64_t min_term_length = 2;  // shortest token, in bytes, analyze() keeps
  bool use_stemming = true;
  bool case_sensitive = false;
};

struct BM25Result {
  uint64_t id = 0;
  float score = 0.0f;
  // The analysed query terms found in the document, in query order; a term
  // repeated in the query is listed as often.
  std::vector<std::string> matched_terms;
};

class BM25Engine {
 public:
  explicit BM25Engine(BM25Config config = BM25Config());
  ~BM25Engine();
  BM25Engine(BM25Engine&&) noexcept;
  BM25Engine& operator=(BM25Engine&&) noexcept;
  BM25Engine(const BM25Engine&) = delete;
  BM25Engine& operator=(const BM25Engine&) = delete;

  // Indexes content under id. InvalidData "Document already exists" or
  // "No valid terms in document"; the engine is unchanged on failure.
  Status add_document(uint64_t id, std::string_view content);
  // NotFound "Document not found: <id>"; InvalidData, changing nothing,
  // should the document counts not hold the document (they always do).
  Status remove_document(uint64_t id);
  // Removes id if present, then adds it. When content has no valid terms the
  // old document is gone and the call fails with "No valid terms in document".
  Status update_document(uint64_t id, std::string_view content);

  // At most k results with score >= min_score, best first (ties: lower id
  // first). Empty on an empty engine; InvalidArgument "No valid terms in
  // query" when the analysed query is empty. Read-only.
  Result<std::vector<BM25Result>> search(std::string_view query, uint64_t k,
                                         float min_score) const;

  // search for each query, one result list per query in order, on `threads`
  // threads (0: every core) that live only for the call. The first failing
  // query's Error comes back as InvalidData "Failed at index " + position +
  // ": " + message. Read-only, like search: the caller must keep mutations
  // of the engine away while it runs.
  Result<std::vector<std::vector<BM25Result>>> search_batch(const std::vector<std::string>& queries,
                                                            uint64_t k, float min_score,
                                                            unsigned threads) const;

  uint64_t document_count() const;
  // The ids of the indexed documents, ascending. Read-only.
  std::vector<uint64_t> document_ids() const;
  // How many documents hold the analysed term (as analyze() makes it); 0 for
  // a term the index does not know.
  uint64_t document_frequency(std::string_view term) const;
  // Distinct terms in the index.
  uint64_t term_count() const;
  // Average analysed length of the documents; 0 when empty.
  float average_document_length() const;
  const BM25Config& config() const;

  // Writes the configuration and every document's text. IoError "Failed to
  // open file for writing: <path>" (or "Failed to write file: <path>" when a
  // write fails). Logs one INFO line on success.
  Status save(const std::string& path) const;
  // Rebuilds an engine from a saved file. IoError "Failed to open file for
  // reading: <path>"; InvalidData "Invalid BM25 engine file format" or
  // "Failed to load document <id>: <reason>". A malformed header number
  // throws the conversion's std::invalid_argument / std::out_of_range. Logs
  // one INFO line on success.
  static Result<BM25Engine> load(const std::string& path);

  // The file's content written to / read from a stream, without logging:
  // save() and load() without opening a file. read() fails as load() does
  // once the file is open.
  void write(std::ostream& out) const;
  static Result<BM25Engine> read(std::istream& in);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vdb::hybrid
