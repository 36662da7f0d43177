#include "hybrid/database_search.h"

#include <optional>
#include <set>
#include <string>
#include <utility>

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

  std::vector<HybridResult> results;
  std::set<std::string> seen_dates;
  for (HybridResult& result : *fused) {
    if (results.size() >= options.k) break;
    if (!result.metadata) result.metadata = db.get_metadata(result.id);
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
  if (options.type_filter && record.type != *options.type_filter) return false;
  if (options.date_filter && record.date != *options.date_filter) return false;
  if (options.asset_filter && record.asset != *options.asset_filter) return false;
  if (options.date_from && record.date < *options.date_from) return false;
  if (options.date_to && record.date > *options.date_to) return false;
  if (options.bias_filter && record.bias != *options.bias_filter) return false;
  return true;
}

Result<std::vector<BM25Result>> lexical_query(const VectorDatabase& db, const BM25Engine& engine,
                                              std::string_view query,
                                              const QueryOptions& options) {
  // Every hit, since the filters decide which of them make the k.
  Result<std::vector<BM25Result>> hits = engine.search(query, engine.document_count(), 0.0f);
  if (!hits.ok()) return hits;

  std::vector<BM25Result> results;
  std::set<std::string> seen_dates;
  for (BM25Result& hit : *hits) {
    if (results.size() >= options.k) break;
    const std::optional<Metadata> record = db.get_metadata(hit.id);
    if (!record || !matches_filters(*record, options)) continue;
    if (options.deduplicate_by_date && !seen_dates.insert(record->date).second) continue;
    results.push_back(std::move(hit));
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
