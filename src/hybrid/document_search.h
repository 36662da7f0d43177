#pragma once
// Document search: vector, lexical or hybrid search whose results are
// documents rather than vectors. A document stored as passages
// (database/passage_store.h) is ranked by its best passage and shown with
// that passage as a snippet; a vector stored whole (a chart, or a document
// added by the default pipeline) is a document of its own. The search
// over-fetches until it holds k distinct documents that pass the options'
// filters, or the database has no more.
//
// Thread-safety: as database_search.h; the database and the passage store
// take their own locks, the engine is only read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "core/types.h"
#include "database/passage_store.h"
#include "database/vector_database.h"
#include "hybrid/bm25_engine/bm25_engine.h"
#include "hybrid/hybrid_search_engine.h"

namespace vdb::hybrid {

enum class SearchMode : uint8_t { Vector = 0, Lexical = 1, Hybrid = 2 };

struct DocumentResult {
  std::string source_file;
  std::string title;  // empty for a document stored whole
  std::string date;
  DocumentType type = DocumentType::Unknown;
  // Vector: 1 - distance of the best passage; lexical: the best passage's
  // BM25 score; hybrid: the best passage's fused score.
  float score = 0.0f;
  // The best passage's number in its document (hybrid: the passage that
  // ranks the document); absent for a document stored whole.
  std::optional<uint32_t> best_passage;
  // The sentence or sentences of the best passage closest to the query: by
  // the database's text encoder, when it has one (for the first three
  // results), plus the query's terms (hybrid/snippet.h); cut to the words around the terms when longer than
  // kSnippetMaxWords ("..." marks a cut). Empty for a document stored whole.
  std::string snippet;
  // The ids of the document's passages (or its one vector) that matched:
  // the best passage's (the one the snippet shows) first.
  std::vector<uint64_t> passage_ids;
  // The record of the best passage (or of the vector).
  Metadata metadata;
  // The snippet with the sentences either side of it in its passage, so
  // that it can be shown marked in its place (it occurs in `context` once
  // at least); the snippet itself when it was cut, empty when it is.
  std::string context;
};

// The words a snippet holds at most.
inline constexpr size_t kSnippetMaxWords = 60;

// At most options.k documents, best first, holding every filter of the
// options (deduplicate_by_date keeps the best document of each date;
// include_metadata is taken as true). `vector`, when given, is the query
// vector; otherwise the text is embedded by the database's text encoder in
// the vector and hybrid modes. `engine` indexes the passages by their vector
// ids; the lexical mode needs it and the hybrid mode without it is the
// vector mode. The hybrid mode fuses the two sides by `config`'s method
// (HybridSearchEngine over the passage lists) when given; without it, by the
// documents' own fusion, which weighs the lexical side by how much of the
// question's term weight (idf) its matches carry. `store` is the database's
// passage store, or null when it has none. Errors: the database's (NotSupported without an encoder,
// DimensionMismatch "Query dimension mismatch"); InvalidArgument "Lexical
// search needs a lexical index" for the lexical mode without an engine,
// "No valid terms in query" from the engine; the store's IoError.
Result<std::vector<DocumentResult>> search_documents(
    VectorDatabase& db, const PassageStore* store, const BM25Engine* engine, std::string_view text,
    const QueryOptions& options, SearchMode mode,
    const std::optional<HybridSearchConfig>& config = std::nullopt,
    std::optional<VectorView> vector = std::nullopt);

// As above with the database's passage store, opened for the call (none
// when the database has never stored passages).
Result<std::vector<DocumentResult>> search_documents(
    VectorDatabase& db, const BM25Engine* engine, std::string_view text,
    const QueryOptions& options, SearchMode mode,
    const std::optional<HybridSearchConfig>& config = std::nullopt,
    std::optional<VectorView> vector = std::nullopt);

// The words of `text` around the first place where the most distinct of
// `terms` meet, then the most matches (words are compared as `analysis`
// makes BM25 terms of them), at most `words` of
// them, with "..." where the text was cut; the text unchanged when it has no
// more words or none of the terms.
std::string snippet_around(std::string_view text, const std::vector<std::string>& terms,
                           const BM25Config& analysis = {}, size_t words = 40);

}  // namespace vdb::hybrid
