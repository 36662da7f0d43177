#pragma once
// Searches that join a VectorDatabase and a BM25Engine indexing the same ids
// (the lexical index of lexical_index_file.h): a lexical query held to the
// database's metadata filters, and a hybrid query that fuses the database's
// vector results with the lexical ones through HybridSearchEngine in one call.
//
// Thread-safety: the database takes its own lock for each query and lookup;
// the engine is only read, so these may run concurrently with each other but
// not with changes to the engine.

#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "core/types.h"
#include "database/vector_database.h"
#include "hybrid/bm25_engine/bm25_engine.h"
#include "hybrid/hybrid_search_engine.h"

namespace vdb::hybrid {

// Whether the record passes the options' kind, date, asset, date-range and
// bias filters (deduplication is a property of a list, not of one record).
bool matches_filters(const Metadata& record, const QueryOptions& options);

// The BM25 hits for `query` whose record in `db` passes the options' filters,
// best first, at most options.k of them; with deduplicate_by_date only the
// best hit of each date. Hits whose id has no record in the database (a
// vector removed after its text was indexed) are left out. The filters apply
// whatever include_metadata says. InvalidArgument "No valid terms in query"
// from the engine.
Result<std::vector<BM25Result>> lexical_query(const VectorDatabase& db, const BM25Engine& engine,
                                              std::string_view query,
                                              const QueryOptions& options);

// The database's vector results for `vector` (query_vector with the options)
// fused with lexical_query for `text` by `config`'s method; every result
// carries its record, deduplicate_by_date holds for the fused list, and at
// most options.k results come back, highest combined score first. A text
// without valid terms contributes no lexical results. The database's Error
// (DimensionMismatch "Query dimension mismatch").
Result<std::vector<HybridResult>> hybrid_query(VectorDatabase& db, const BM25Engine& engine,
                                               VectorView vector, std::string_view text,
                                               const QueryOptions& options,
                                               const HybridSearchConfig& config = {});

// As above, with the vector results of query_text: the text is embedded by
// the database's text encoder. The database's Error (NotSupported without an
// encoder).
Result<std::vector<HybridResult>> hybrid_query(VectorDatabase& db, const BM25Engine& engine,
                                               std::string_view text,
                                               const QueryOptions& options,
                                               const HybridSearchConfig& config = {});

}  // namespace vdb::hybrid
