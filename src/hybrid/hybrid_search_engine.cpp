#include "hybrid/hybrid_search_engine.h"

#include <algorithm>
#include <cmath>

#include "core/id_map.h"

namespace vdb::hybrid {
namespace {

constexpr uint32_t kAbsent = UINT32_MAX;

// One distinct id: the index of its last occurrence in each list.
struct Entry {
  uint64_t id;
  uint32_t vector_index = kAbsent;
  uint32_t lexical_index = kAbsent;
  float vector_score = 0.0f;
  float lexical_score = 0.0f;
  float combined = 0.0f;
};

// Highest combined score first, then lower id. NaN ranks below every number
// so that the order stays well defined whatever the inputs hold.
bool ranks_before(const Entry& a, const Entry& b) {
  const bool a_nan = std::isnan(a.combined);
  const bool b_nan = std::isnan(b.combined);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.combined != b.combined) return a.combined > b.combined;
  return a.id < b.id;
}

float nonzero_or_one(float max) { return max == 0.0f ? 1.0f : max; }

// One entry per distinct id, in order of first appearance; the last
// occurrence of an id in each list wins.
std::vector<Entry> gather(const std::vector<QueryResult>& vector_results,
                          const std::vector<BM25Result>& lexical_results) {
  std::vector<Entry> entries;
  const size_t inputs = vector_results.size() + lexical_results.size();
  entries.reserve(inputs);
  EntryTable entry_of(inputs);
  auto entry = [&](uint64_t id) -> Entry& {
    const uint32_t held = entry_of.find_or_insert(id, static_cast<uint32_t>(entries.size()),
                                                  [&](uint32_t e) { return entries[e].id; });
    if (held != EntryTable::kAbsent) return entries[held];
    entries.push_back(Entry{id});
    return entries.back();
  };
  for (size_t i = 0; i < vector_results.size(); ++i) {
    Entry& e = entry(vector_results[i].id);
    e.vector_index = static_cast<uint32_t>(i);
    e.vector_score = vector_results[i].score;
  }
  for (size_t i = 0; i < lexical_results.size(); ++i) {
    Entry& e = entry(lexical_results[i].id);
    e.lexical_index = static_cast<uint32_t>(i);
    e.lexical_score = lexical_results[i].score;
  }
  return entries;
}

// Each score over the largest of its kind among the entries.
void score_weighted_sum(std::vector<Entry>& entries, float vector_weight, float lexical_weight) {
  float vmax = 0.0f;
  float lmax = 0.0f;
  for (const Entry& e : entries) {
    vmax = std::max(vmax, e.vector_score);
    lmax = std::max(lmax, e.lexical_score);
  }
  vmax = nonzero_or_one(vmax);
  lmax = nonzero_or_one(lmax);
  for (Entry& e : entries) {
    e.combined = vector_weight * (e.vector_score / vmax) + lexical_weight * (e.lexical_score / lmax);
  }
}

// Reciprocal rank fusion: 1 / (rrf_k + rank) summed over the lists, ranks
// counted from 1.
void score_rrf(std::vector<Entry>& entries, uint64_t rrf_k) {
  for (Entry& e : entries) {
    float combined = 0.0f;
    if (e.vector_index != kAbsent) {
      combined += 1.0f / static_cast<float>(rrf_k + e.vector_index + 1);
    }
    if (e.lexical_index != kAbsent) {
      combined += 1.0f / static_cast<float>(rrf_k + e.lexical_index + 1);
    }
    e.combined = combined;
  }
}

// CombSUM, and CombMNZ (the sum times the number of lists that scored the id
// above zero). The maxima run over the lists themselves, overwritten
// duplicates included.
void score_comb(std::vector<Entry>& entries, const std::vector<QueryResult>& vector_results,
                const std::vector<BM25Result>& lexical_results, bool mnz) {
  float vmax = 0.0f;
  float lmax = 0.0f;
  for (const QueryResult& r : vector_results) vmax = std::max(vmax, r.score);
  for (const BM25Result& r : lexical_results) lmax = std::max(lmax, r.score);
  vmax = nonzero_or_one(vmax);
  lmax = nonzero_or_one(lmax);
  for (Entry& e : entries) {
    const float sum = e.vector_score / vmax + e.lexical_score / lmax;
    if (mnz) {
      const int systems = (e.vector_score > 0.0f ? 1 : 0) + (e.lexical_score > 0.0f ? 1 : 0);
      e.combined = sum * static_cast<float>(systems);
    } else {
      e.combined = sum;
    }
  }
}

// Borda count: a list of n results gives n points to its first, n - 1 to its
// second, and so on.
void score_borda(std::vector<Entry>& entries, uint64_t nv, uint64_t nl) {
  for (Entry& e : entries) {
    float combined = 0.0f;
    if (e.vector_index != kAbsent) combined += static_cast<float>(nv - e.vector_index);
    if (e.lexical_index != kAbsent) combined += static_cast<float>(nl - e.lexical_index);
    e.combined = combined;
  }
}

// Moves the best min(k, size) entries to the front in rank order; returns
// how many.
size_t rank_top_k(std::vector<Entry>& entries, uint64_t k) {
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(k, entries.size()));
  std::partial_sort(entries.begin(), entries.begin() + keep, entries.end(), ranks_before);
  return keep;
}

// The first `keep` entries as results, with the vector hit's metadata and the
// lexical hit's matched terms.
std::vector<HybridResult> build_results(const std::vector<Entry>& entries, size_t keep,
                                        const std::vector<QueryResult>& vector_results,
                                        const std::vector<BM25Result>& lexical_results) {
  std::vector<HybridResult> results;
  results.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    const Entry& e = entries[i];
    HybridResult r;
    r.id = e.id;
    r.combined_score = e.combined;
    r.vector_score = e.vector_score;
    r.lexical_score = e.lexical_score;
    if (e.vector_index != kAbsent) r.metadata = vector_results[e.vector_index].metadata;
    if (e.lexical_index != kAbsent) {
      r.matched_keywords = lexical_results[e.lexical_index].matched_terms;
    }
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace

struct HybridSearchEngine::Impl {
  HybridSearchConfig config;
};

HybridSearchEngine::HybridSearchEngine(HybridSearchConfig config)
    : impl_(std::make_unique<Impl>(Impl{config})) {}
HybridSearchEngine::~HybridSearchEngine() = default;
HybridSearchEngine::HybridSearchEngine(HybridSearchEngine&&) noexcept = default;
HybridSearchEngine& HybridSearchEngine::operator=(HybridSearchEngine&&) noexcept = default;

const HybridSearchConfig& HybridSearchEngine::config() const { return impl_->config; }

Result<std::vector<HybridResult>> HybridSearchEngine::combine(
    const std::vector<QueryResult>& vector_results, const std::vector<BM25Result>& lexical_results,
    uint64_t k) const {
  if (vector_results.empty() && lexical_results.empty()) return std::vector<HybridResult>();
  const HybridSearchConfig& config = impl_->config;
  std::vector<Entry> entries = gather(vector_results, lexical_results);
  switch (config.fusion) {
    case FusionMethod::WeightedSum:
      score_weighted_sum(entries, config.vector_weight, config.lexical_weight);
      break;
    case FusionMethod::RRF:
      score_rrf(entries, config.rrf_k);
      break;
    case FusionMethod::CombSUM:
    case FusionMethod::CombMNZ:
      score_comb(entries, vector_results, lexical_results,
                 config.fusion == FusionMethod::CombMNZ);
      break;
    case FusionMethod::Borda:
      score_borda(entries, vector_results.size(), lexical_results.size());
      break;
    default:
      // A method byte outside the enumeration scores every entry 0.
      for (Entry& e : entries) e.combined = 0.0f;
      break;
  }
  const size_t keep = rank_top_k(entries, k);
  return build_results(entries, keep, vector_results, lexical_results);
}

float HybridSearchEngine::weighted_sum(float vec_score, float lex_score, float vec_weight) {
  return vec_weight * vec_score + (1.0f - vec_weight) * lex_score;
}

float HybridSearchEngine::reciprocal_rank_fusion(uint64_t vec_rank, uint64_t lex_rank,
                                                 uint64_t k) {
  return 1.0f / static_cast<float>(vec_rank + k) + 1.0f / static_cast<float>(lex_rank + k);
}

float HybridSearchEngine::comb_sum(float vec_score, float lex_score) {
  return vec_score + lex_score;
}

float HybridSearchEngine::comb_mnz(float vec_score, float lex_score, uint64_t num_systems) {
  return (vec_score + lex_score) * static_cast<float>(num_systems);
}

}  // namespace vdb::hybrid
