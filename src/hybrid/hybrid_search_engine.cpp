#include "hybrid/hybrid_search_engine.h"

#include <algorithm>
#include <cmath>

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

// Maps ids to entry numbers: open addressing with linear probing over entry
// numbers (the ids live in the entries), sized to at least twice the number
// of inputs.
class IdTable {
 public:
  explicit IdTable(size_t capacity_hint) {
    size_t capacity = 16;
    while (capacity < 2 * capacity_hint) capacity <<= 1;
    mask_ = capacity - 1;
    slots_.assign(capacity, kAbsent);
  }

  // The entry of id, appended to entries when it is new.
  Entry& find_or_add(uint64_t id, std::vector<Entry>& entries) {
    for (size_t i = hash(id) & mask_;; i = (i + 1) & mask_) {
      const uint32_t e = slots_[i];
      if (e == kAbsent) {
        slots_[i] = static_cast<uint32_t>(entries.size());
        entries.push_back(Entry{id});
        return entries.back();
      }
      if (entries[e].id == id) return entries[e];
    }
  }

 private:
  static size_t hash(uint64_t id) {
    id ^= id >> 33;
    id *= 0xff51afd7ed558ccdULL;
    id ^= id >> 33;
    return static_cast<size_t>(id);
  }
  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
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

  // Merge: the last occurrence of an id in each list wins.
  std::vector<Entry> entries;
  entries.reserve(vector_results.size() + lexical_results.size());
  IdTable table(vector_results.size() + lexical_results.size());
  for (size_t i = 0; i < vector_results.size(); ++i) {
    Entry& e = table.find_or_add(vector_results[i].id, entries);
    e.vector_index = static_cast<uint32_t>(i);
    e.vector_score = vector_results[i].score;
  }
  for (size_t i = 0; i < lexical_results.size(); ++i) {
    Entry& e = table.find_or_add(lexical_results[i].id, entries);
    e.lexical_index = static_cast<uint32_t>(i);
    e.lexical_score = lexical_results[i].score;
  }

  switch (config.fusion) {
    case FusionMethod::WeightedSum: {
      float vmax = 0.0f;
      float lmax = 0.0f;
      for (const Entry& e : entries) {
        vmax = std::max(vmax, e.vector_score);
        lmax = std::max(lmax, e.lexical_score);
      }
      vmax = nonzero_or_one(vmax);
      lmax = nonzero_or_one(lmax);
      for (Entry& e : entries) {
        e.combined = config.vector_weight * (e.vector_score / vmax) +
                     config.lexical_weight * (e.lexical_score / lmax);
      }
      break;
    }
    case FusionMethod::RRF: {
      for (Entry& e : entries) {
        float combined = 0.0f;
        if (e.vector_index != kAbsent) {
          combined += 1.0f / static_cast<float>(config.rrf_k + e.vector_index + 1);
        }
        if (e.lexical_index != kAbsent) {
          combined += 1.0f / static_cast<float>(config.rrf_k + e.lexical_index + 1);
        }
        e.combined = combined;
      }
      break;
    }
    case FusionMethod::CombSUM:
    case FusionMethod::CombMNZ: {
      // The maxima run over the lists themselves, overwritten duplicates
      // included.
      float vmax = 0.0f;
      float lmax = 0.0f;
      for (const QueryResult& r : vector_results) vmax = std::max(vmax, r.score);
      for (const BM25Result& r : lexical_results) lmax = std::max(lmax, r.score);
      vmax = nonzero_or_one(vmax);
      lmax = nonzero_or_one(lmax);
      const bool mnz = config.fusion == FusionMethod::CombMNZ;
      for (Entry& e : entries) {
        const float sum = e.vector_score / vmax + e.lexical_score / lmax;
        if (mnz) {
          const int systems = (e.vector_score > 0.0f ? 1 : 0) + (e.lexical_score > 0.0f ? 1 : 0);
          e.combined = sum * static_cast<float>(systems);
        } else {
          e.combined = sum;
        }
      }
      break;
    }
    case FusionMethod::Borda: {
      const uint64_t nv = vector_results.size();
      const uint64_t nl = lexical_results.size();
      for (Entry& e : entries) {
        float combined = 0.0f;
        if (e.vector_index != kAbsent) combined += static_cast<float>(nv - e.vector_index);
        if (e.lexical_index != kAbsent) combined += static_cast<float>(nl - e.lexical_index);
        e.combined = combined;
      }
      break;
    }
    default:
      // A method byte outside the enumeration scores every entry 0.
      for (Entry& e : entries) e.combined = 0.0f;
      break;
  }

  const size_t keep = static_cast<size_t>(std::min<uint64_t>(k, entries.size()));
  std::partial_sort(entries.begin(), entries.begin() + keep, entries.end(), ranks_before);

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
