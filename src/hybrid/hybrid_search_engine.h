#pragma once
// HybridSearchEngine: fuses a ranked vector result list (QueryResult) and a
// ranked lexical one (BM25Result) into one list keyed by document id, by
// weighted sum, reciprocal rank fusion (Cormack et al., SIGIR 2009), CombSUM,
// CombMNZ (Fox and Shaw, TREC-2) or a Borda count. The engine holds only its
// configuration, so combine() is a pure function of its inputs; any number of
// threads may call it on one engine at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "hybrid/bm25_engine/bm25_engine.h"

namespace vdb::hybrid {

// The values never change.
enum class FusionMethod : uint8_t {
  WeightedSum = 0,
  RRF = 1,
  CombSUM = 2,
  CombMNZ = 3,
  Borda = 4,
};

struct HybridSearchConfig {
  float vector_weight = 0.7f;   // WeightedSum only; never normalised
  float lexical_weight = 0.3f;  // WeightedSum only; never normalised
  FusionMethod fusion = FusionMethod::RRF;
  uint64_t rrf_k = 60;  // rank offset of RRF
  bool rerank = true;   // carried along; combine() does not consult it
};

struct HybridResult {
  uint64_t id = 0;
  float combined_score = 0.0f;
  float vector_score = 0.0f;   // 0 when only in the lexical list
  float lexical_score = 0.0f;  // 0 when only in the vector list
  std::optional<Metadata> metadata;           // from the vector result
  std::vector<std::string> matched_keywords;  // from the BM25 result
};

class HybridSearchEngine {
 public:
  explicit HybridSearchEngine(HybridSearchConfig config = HybridSearchConfig());
  ~HybridSearchEngine();
  HybridSearchEngine(HybridSearchEngine&&) noexcept;
  HybridSearchEngine& operator=(HybridSearchEngine&&) noexcept;
  HybridSearchEngine(const HybridSearchEngine&) = delete;
  HybridSearchEngine& operator=(const HybridSearchEngine&) = delete;

  // At most k fused results, highest combined_score first (ties: lower id
  // first). An id listed twice in one list keeps its last occurrence. Never
  // fails.
  Result<std::vector<HybridResult>> combine(const std::vector<QueryResult>& vector_results,
                                            const std::vector<BM25Result>& lexical_results,
                                            uint64_t k) const;

  const HybridSearchConfig& config() const;

  // vec_weight * vec_score + (1 - vec_weight) * lex_score.
  static float weighted_sum(float vec_score, float lex_score, float vec_weight);
  // 1 / float(vec_rank + k) + 1 / float(lex_rank + k); ranks taken as given.
  static float reciprocal_rank_fusion(uint64_t vec_rank, uint64_t lex_rank, uint64_t k);
  // vec_score + lex_score.
  static float comb_sum(float vec_score, float lex_score);
  // (vec_score + lex_score) * num_systems.
  static float comb_mnz(float vec_score, float lex_score, uint64_t num_systems);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vdb::hybrid
