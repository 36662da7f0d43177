#include "hybrid/database_search.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "database/query_filter.h"

namespace vdb::hybrid {

namespace {

// The vector side, fetched by the caller, fused with the lexical side.
Result<std::vector<HybridResult>> fuse(const VectorDatabase& db, const BM25Engine& engine,
                                       std::vector<QueryResult> vector_results,
                                       std::string_view text, const QueryOptions& options,
                                       const HybridSearchConfig& config) {
  Result<std::vector<BM25Result>> lexical = lexical_query(db, engine, text, options);
  std::vector<BM25Result> lexical_results;
  if (lexical.ok()) {
    lexical_results = std::move(lexical).value();
  } else if (lexical.error().code != ErrorCode::InvalidArgument) {
    return std::move(lexical).error();
  }  // a text of stop words only leaves the vector side alone

  const HybridSearchEngine fusion(config);
  // Every candidate, so that deduplication below can still fill k.
  Result<std::vector<HybridResult>> fused =
      fusion.combine(vector_results, lexical_results, vector_results.size() + lexical_results.size());
  if (!fused.ok()) return fused;

  // Lexical-only results carry no record yet: fetch them in one call.
  std::vector<uint64_t> missing;
  for (const HybridResult& result : *fused) {
    if (!result.metadata) missing.push_back(result.id);
  }
  std::vector<std::optional<Metadata>> records = db.get_records(missing);
  size_t next_record = 0;

  std::vector<HybridResult> results;
  std::set<std::string> seen_dates;
  for (HybridResult& result : *fused) {
    if (results.size() >= options.k) break;
    if (!result.metadata) result.metadata = std::move(records[next_record++]);
    if (options.deduplicate_by_date && result.metadata &&
        !seen_dates.insert(result.metadata->date).second) {
      continue;
    }
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace

bool matches_filters(const Metadata& record, const QueryOptions& options) {
  return QueryFilter(options).passes(record);
}

Result<std::vector<BM25Result>> lexical_query(const VectorDatabase& db, const BM25Engine& engine,
                                              std::string_view query,
                                              const QueryOptions& options) {
  // Every hit, since the filters decide which of them make the k.
  Result<std::vector<BM25Result>> hits = engine.search(query, engine.document_count(), 0.0f);
  if (!hits.ok()) return hits;

  const QueryFilter filter(options);
  std::vector<BM25Result> results;
  std::set<std::string> seen_dates;
  // The records are fetched a slice at a time (one database call each),
  // growing while the filters keep too few.
  size_t begin = 0;
  size_t slice = std::max<size_t>(64, 4 * std::min<uint64_t>(options.k, 1u << 20));
  while (results.size() < options.k && begin < hits->size()) {
    const size_t end = std::min(hits->size(), begin + slice);
    std::vector<uint64_t> ids;
    ids.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) ids.push_back((*hits)[i].id);
    const std::vector<std::optional<Metadata>> records = db.get_records(ids);
    for (size_t i = begin; i < end && results.size() < options.k; ++i) {
      const std::optional<Metadata>& record = records[i - begin];
      if (!record || !filter.passes(*record)) continue;
      if (options.deduplicate_by_date && !seen_dates.insert(record->date).second) continue;
      results.push_back(std::move((*hits)[i]));
    }
    begin = end;
    slice *= 2;
  }
  return results;
}

Result<std::vector<HybridResult>> hybrid_query(VectorDatabase& db, const BM25Engine& engine,
                                               VectorView vector, std::string_view text,
                                               const QueryOptions& options,
                                               const HybridSearchConfig& config) {
  QueryOptions with_records = options;
  with_records.include_metadata = true;
  Result<std::vector<QueryResult>> vector_results = db.query_vector(vector, with_records);
  if (!vector_results.ok()) return std::move(vector_results).error();
  return fuse(db, engine, std::move(vector_results).value(), text, with_records, config);
}

Result<std::vector<HybridResult>> hybrid_query(VectorDatabase& db, const BM25Engine& engine,
                                               std::string_view text,
                                               const QueryOptions& options,
                                               const HybridSearchConfig& config) {
  QueryOptions with_records = options;
  with_records.include_metadata = true;
  Result<std::vector<QueryResult>> vector_results =
      db.query_text(std::string(text), with_records);
  if (!vector_results.ok()) return std::move(vector_results).error();
  return fuse(db, engine, std::move(vector_results).value(), text, with_records, config);
}

}  // namespace vdb::hybrid
