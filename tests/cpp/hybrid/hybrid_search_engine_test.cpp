#include "hybrid/hybrid_search_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_util.h"

namespace vdb::hybrid {
namespace {

using Strings = std::vector<std::string>;

QueryResult vec(uint64_t id, float score, const std::string& date = "") {
  QueryResult r;
  r.id = id;
  r.score = score;
  r.distance = 1.0f - score;
  if (!date.empty()) {
    Metadata m;
    m.id = id;
    m.date = date;
    r.metadata = m;
  }
  return r;
}

BM25Result lex(uint64_t id, float score, Strings terms = {}) {
  return BM25Result{id, score, std::move(terms)};
}

std::vector<HybridResult> fuse(FusionMethod method, const std::vector<QueryResult>& v,
                               const std::vector<BM25Result>& l, uint64_t k = 10,
                               HybridSearchConfig config = HybridSearchConfig()) {
  config.fusion = method;
  auto r = HybridSearchEngine(config).combine(v, l, k);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : std::vector<HybridResult>();
}

std::vector<uint64_t> ids(const std::vector<HybridResult>& results) {
  std::vector<uint64_t> out;
  for (const auto& r : results) out.push_back(r.id);
  return out;
}

TEST(HybridSearchEngineTest, Defaults) {
  const HybridSearchConfig c;
  EXPECT_EQ(c.vector_weight, 0.7f);
  EXPECT_EQ(c.lexical_weight, 0.3f);
  EXPECT_EQ(c.fusion, FusionMethod::RRF);
  EXPECT_EQ(c.rrf_k, 60u);
  EXPECT_TRUE(c.rerank);
  const HybridResult r;
  EXPECT_EQ(r.id, 0u);
  EXPECT_EQ(r.combined_score, 0.0f);
  EXPECT_FALSE(r.metadata.has_value());
  EXPECT_TRUE(r.matched_keywords.empty());
}

TEST(HybridSearchEngineTest, RrfWorkedExample) {
  const uint64_t A = 1, B = 2, C = 3;
  const auto out = fuse(FusionMethod::RRF, {vec(A, 0.9f, "2025-01-02"), vec(B, 0.8f, "2025-01-03")},
                        {lex(B, 4.0f, {"gold"}), lex(C, 2.0f, {"silver", "gold"})});
  ASSERT_EQ(ids(out), (std::vector<uint64_t>{B, A, C}));
  EXPECT_EQ(out[0].combined_score, 1.0f / 62.0f + 1.0f / 61.0f);
  EXPECT_NEAR(out[0].combined_score, 0.032522, 1e-6);
  EXPECT_EQ(out[1].combined_score, 1.0f / 61.0f);
  EXPECT_EQ(out[2].combined_score, 1.0f / 62.0f);
  EXPECT_EQ(out[0].vector_score, 0.8f);
  EXPECT_EQ(out[0].lexical_score, 4.0f);
  EXPECT_EQ(out[0].matched_keywords, Strings{"gold"});
  ASSERT_TRUE(out[0].metadata.has_value());
  EXPECT_EQ(out[0].metadata->date, "2025-01-03");
  EXPECT_EQ(out[1].lexical_score, 0.0f);
  EXPECT_TRUE(out[1].matched_keywords.empty());
  EXPECT_FALSE(out[2].metadata.has_value());
  EXPECT_EQ(out[2].vector_score, 0.0f);
}

TEST(HybridSearchEngineTest, EmptyInputsAndK) {
  for (FusionMethod m : {FusionMethod::WeightedSum, FusionMethod::RRF, FusionMethod::CombSUM,
                         FusionMethod::CombMNZ, FusionMethod::Borda}) {
    EXPECT_TRUE(fuse(m, {}, {}, 100).empty());
    EXPECT_TRUE(fuse(m, {vec(1, 0.5f)}, {lex(2, 1.0f)}, 0).empty());
    EXPECT_EQ(fuse(m, {vec(1, 0.5f)}, {lex(2, 1.0f), lex(1, 2.0f)}, 100).size(), 2u);
    EXPECT_EQ(fuse(m, {vec(1, 0.5f), vec(3, 0.4f)}, {lex(2, 1.0f)}, 2).size(), 2u);
  }
}

TEST(HybridSearchEngineTest, WeightedSumNormalisesByTheMaxima) {
  // Only lexical results: the vector maximum 0 becomes 1.
  auto out = fuse(FusionMethod::WeightedSum, {}, {lex(1, 8.0f), lex(2, 2.0f)});
  ASSERT_EQ(ids(out), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(out[0].combined_score, 0.3f);
  EXPECT_EQ(out[1].combined_score, 0.3f * (2.0f / 8.0f));

  HybridSearchConfig config;
  config.vector_weight = 2.0f;  // weights are used as given
  config.lexical_weight = 1.0f;
  out = fuse(FusionMethod::WeightedSum, {vec(1, 0.5f), vec(2, 0.25f)}, {lex(2, 3.0f)}, 10, config);
  ASSERT_EQ(ids(out), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(out[0].combined_score, 2.0f);
  EXPECT_EQ(out[1].combined_score, 2.0f * 0.5f + 1.0f);

  // Negative vector scores: the maximum stays 0, becomes 1, scores pass through.
  out = fuse(FusionMethod::WeightedSum, {vec(1, -0.5f)}, {});
  EXPECT_EQ(out[0].combined_score, 0.7f * -0.5f);
}

TEST(HybridSearchEngineTest, CombSumAndCombMnz) {
  auto out = fuse(FusionMethod::CombSUM, {vec(1, 0.8f), vec(2, 0.4f)}, {});
  EXPECT_EQ(out[0].combined_score, 1.0f);
  EXPECT_EQ(out[1].combined_score, 0.4f / 0.8f);
  out = fuse(FusionMethod::CombSUM, {vec(1, -0.2f), vec(2, -0.6f)}, {});
  EXPECT_EQ(out[0].combined_score, -0.2f);
  EXPECT_EQ(out[1].combined_score, -0.6f);

  // The maxima run over the lists, duplicates included: id 1's first vector
  // score 1.0 is overwritten by 0.5, yet stays the vector maximum.
  out = fuse(FusionMethod::CombSUM, {vec(1, 1.0f), vec(2, 0.25f), vec(1, 0.5f)}, {lex(2, 2.0f)});
  ASSERT_EQ(ids(out), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(out[0].combined_score, 0.25f + 1.0f);
  EXPECT_EQ(out[1].combined_score, 0.5f);

  // CombMNZ: doubled when both scores are positive; a score of 0 or below
  // does not count as a finding system.
  out = fuse(FusionMethod::CombMNZ, {vec(1, 0.8f), vec(2, 0.0f), vec(3, -0.4f)},
             {lex(1, 4.0f), lex(2, 2.0f), lex(3, 1.0f)});
  ASSERT_EQ(ids(out), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(out[0].combined_score, (1.0f + 1.0f) * 2.0f);
  EXPECT_EQ(out[1].combined_score, 0.5f);
  EXPECT_EQ(out[2].combined_score, (-0.4f / 0.8f + 0.25f) * 1.0f);
}

TEST(HybridSearchEngineTest, BordaCountsFromTheListSizes) {
  const auto out = fuse(FusionMethod::Borda, {vec(1, 0.9f), vec(2, 0.8f), vec(3, 0.7f)},
                        {lex(1, 5.0f), lex(4, 4.0f)});
  ASSERT_EQ(ids(out), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(out[0].combined_score, 5.0f);  // 3 + 2
  EXPECT_EQ(out[1].combined_score, 2.0f);
  EXPECT_EQ(out[2].combined_score, 1.0f);
  EXPECT_EQ(out[3].combined_score, 1.0f);  // ties: lower id first
}

TEST(HybridSearchEngineTest, LastOccurrenceWins) {
  auto out = fuse(FusionMethod::RRF, {vec(7, 0.9f, "2025-01-01"), vec(8, 0.5f), vec(7, 0.1f)},
                  {lex(7, 1.0f, {"a"}), lex(7, 3.0f, {"b"})});
  ASSERT_EQ(ids(out), (std::vector<uint64_t>{7, 8}));
  EXPECT_EQ(out[0].vector_score, 0.1f);
  EXPECT_FALSE(out[0].metadata.has_value());  // the last occurrence had none
  EXPECT_EQ(out[0].lexical_score, 3.0f);
  EXPECT_EQ(out[0].matched_keywords, Strings{"b"});
  EXPECT_EQ(out[0].combined_score, 1.0f / 63.0f + 1.0f / 62.0f);  // last positions 3 and 2
  out = fuse(FusionMethod::Borda, {vec(7, 0.9f), vec(8, 0.5f), vec(7, 0.1f)}, {});
  EXPECT_EQ(out[0].id, 8u);
  EXPECT_EQ(out[0].combined_score, 2.0f);
  EXPECT_EQ(out[1].combined_score, 1.0f);
}

TEST(HybridSearchEngineTest, RerankChangesNothing) {
  HybridSearchConfig on, off;
  off.rerank = false;
  const std::vector<QueryResult> v = {vec(1, 0.9f), vec(2, 0.3f), vec(5, 0.2f)};
  const std::vector<BM25Result> l = {lex(5, 9.0f), lex(3, 1.0f)};
  for (FusionMethod m : {FusionMethod::WeightedSum, FusionMethod::RRF, FusionMethod::CombSUM,
                         FusionMethod::CombMNZ, FusionMethod::Borda}) {
    const auto a = fuse(m, v, l, 10, on);
    const auto b = fuse(m, v, l, 10, off);
    ASSERT_EQ(ids(a), ids(b));
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].combined_score, b[i].combined_score);
  }
}

TEST(HybridSearchEngineTest, NanScoresRankLast) {
  const float nan = std::nanf("");
  const auto out = fuse(FusionMethod::CombSUM, {vec(1, nan), vec(2, 0.5f), vec(3, 0.25f)}, {});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].id, 1u);
}

TEST(HybridSearchEngineTest, StaticFormulas) {
  EXPECT_EQ(HybridSearchEngine::weighted_sum(0.5f, 0.25f, 0.7f), 0.7f * 0.5f + (1.0f - 0.7f) * 0.25f);
  EXPECT_EQ(HybridSearchEngine::reciprocal_rank_fusion(1, 2, 60), 1.0f / 61.0f + 1.0f / 62.0f);
  EXPECT_EQ(HybridSearchEngine::reciprocal_rank_fusion(0, 0, 0), INFINITY);
  EXPECT_EQ(HybridSearchEngine::comb_sum(0.5f, 0.25f), 0.75f);
  EXPECT_EQ(HybridSearchEngine::comb_mnz(0.5f, 0.25f, 2), 1.5f);
}

}  // namespace
}  // namespace vdb::hybrid
