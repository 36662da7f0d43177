#include "hybrid/bm25_engine/bm25_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "hybrid/text_analysis.h"
#include "test_util.h"

namespace vdb::hybrid {
namespace {

using Strings = std::vector<std::string>;

std::vector<BM25Result> search_ok(const BM25Engine& engine, const std::string& query,
                                  uint64_t k = 10, float min_score = 0.0f) {
  auto r = engine.search(query, k, min_score);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? r.value() : std::vector<BM25Result>();
}

TEST(BM25EngineTest, SingleDocumentScoreIsLnFourThirds) {
  BM25Engine engine;
  ASSERT_OK(engine.add_document(1, "gold price rises"));
  const auto results = search_ok(engine, "Gold");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, 1u);
  EXPECT_EQ(results[0].matched_terms, Strings{"gold"});
  EXPECT_EQ(results[0].score, static_cast<float>(std::log(4.0 / 3.0)));
  EXPECT_NEAR(results[0].score, 0.28768, 1e-5);

  // A repeated query term is processed again each time.
  const auto twice = search_ok(engine, "gold gold");
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].matched_terms, (Strings{"gold", "gold"}));
  EXPECT_EQ(twice[0].score, static_cast<float>(static_cast<double>(results[0].score) +
                                               std::log(4.0 / 3.0)));
}

TEST(BM25EngineTest, ErrorsLeaveTheEngineUnchanged) {
  BM25Engine engine;
  // An empty engine answers every query, even one without terms, with nothing.
  EXPECT_TRUE(search_ok(engine, "").empty());
  EXPECT_TRUE(search_ok(engine, "the and of").empty());

  ASSERT_OK(engine.add_document(7, "Gold rallies"));
  EXPECT_ERROR(engine.add_document(7, "silver"), ErrorCode::InvalidData,
               "Document already exists");
  EXPECT_ERROR(engine.add_document(8, "the of a ?!"), ErrorCode::InvalidData,
               "No valid terms in document");
  EXPECT_ERROR(engine.remove_document(99), ErrorCode::NotFound, "Document not found: 99");
  EXPECT_ERROR(engine.search("the and of", 10, 0.0f), ErrorCode::InvalidArgument,
               "No valid terms in query");
  EXPECT_EQ(engine.document_count(), 1u);
  EXPECT_EQ(engine.term_count(), 2u);
  EXPECT_EQ(engine.average_document_length(), 2.0f);
  EXPECT_EQ(search_ok(engine, "rallies")[0].id, 7u);
}

TEST(BM25EngineTest, UpdateReplacesOrAdds) {
  BM25Engine engine;
  ASSERT_OK(engine.update_document(3, "silver lags"));  // not indexed yet: added
  EXPECT_EQ(engine.document_count(), 1u);
  ASSERT_OK(engine.update_document(3, "gold holds firm"));
  EXPECT_EQ(engine.document_count(), 1u);
  EXPECT_EQ(engine.term_count(), 3u);
  EXPECT_TRUE(search_ok(engine, "silver").empty());
  EXPECT_EQ(search_ok(engine, "gold").size(), 1u);
  // New content without terms: the old document is gone.
  EXPECT_ERROR(engine.update_document(3, "the"), ErrorCode::InvalidData,
               "No valid terms in document");
  EXPECT_EQ(engine.document_count(), 0u);
  EXPECT_EQ(engine.term_count(), 0u);
}

TEST(BM25EngineTest, CountersFollowRemovals) {
  BM25Engine engine;
  ASSERT_OK(engine.add_document(1, "gold silver"));
  ASSERT_OK(engine.add_document(2, "gold copper platinum"));
  EXPECT_EQ(engine.term_count(), 4u);
  EXPECT_EQ(engine.average_document_length(), 2.5f);
  EXPECT_EQ(engine.document_frequency("gold"), 2u);
  EXPECT_EQ(engine.document_frequency("copper"), 1u);
  EXPECT_EQ(engine.document_frequency("tin"), 0u);
  ASSERT_OK(engine.remove_document(2));
  EXPECT_EQ(engine.term_count(), 2u);  // copper and platinum had no other document
  EXPECT_EQ(engine.document_frequency("gold"), 1u);
  EXPECT_EQ(engine.document_frequency("copper"), 0u);
  EXPECT_EQ(engine.average_document_length(), 2.0f);
  ASSERT_OK(engine.remove_document(1));
  EXPECT_EQ(engine.document_count(), 0u);
  EXPECT_EQ(engine.term_count(), 0u);
  EXPECT_EQ(engine.average_document_length(), 0.0f);
  EXPECT_TRUE(search_ok(engine, "the").empty());  // empty again: no query check
}

TEST(BM25EngineTest, RankingMinScoreAndK) {
  BM25Engine engine;
  ASSERT_OK(engine.add_document(10, "gold"));
  ASSERT_OK(engine.add_document(11, "gold silver silver copper"));
  ASSERT_OK(engine.add_document(12, "silver copper zinc"));
  ASSERT_OK(engine.add_document(13, "zinc"));

  const auto all = search_ok(engine, "silver gold");
  ASSERT_EQ(all.size(), 3u);
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].score, all[i].score);
  for (const auto& r : all) {
    if (r.id == 11) {
      EXPECT_EQ(r.matched_terms, (Strings{"silver", "gold"}));
    } else if (r.id == 10) {
      EXPECT_EQ(r.matched_terms, Strings{"gold"});
    }
  }
  // A term occurring in every document keeps a positive idf.
  BM25Engine common;
  ASSERT_OK(common.add_document(1, "gold"));
  ASSERT_OK(common.add_document(2, "gold"));
  const auto c = search_ok(common, "gold");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].score, static_cast<float>(std::log(1.0 + 0.5 / 2.5)));

  // min_score is inclusive; k cuts the tail; k = 0 returns nothing.
  const auto kept = search_ok(engine, "silver gold", 10, all[1].score);
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(search_ok(engine, "silver gold", 1).size(), 1u);
  EXPECT_EQ(search_ok(engine, "silver gold", 1)[0].id, all[0].id);
  EXPECT_TRUE(search_ok(engine, "silver gold", 0).empty());
  EXPECT_TRUE(search_ok(engine, "nickel").empty());  // terms unknown: no results, no error
}

TEST(BM25EngineTest, EqualScoresComeInIdOrder) {
  BM25Engine engine;
  for (uint64_t id : {42u, 7u, 19u, 3u}) ASSERT_OK(engine.add_document(id, "gold bar"));
  std::vector<uint64_t> ids;
  for (const auto& r : search_ok(engine, "gold")) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{3, 7, 19, 42}));
}

TEST(BM25EngineTest, ConfigurationReachesAnalysisAndScore) {
  BM25Config config;
  config.case_sensitive = true;
  config.use_stemming = false;
  config.k1 = 2.0f;
  config.b = 0.0f;
  BM25Engine engine(config);
  ASSERT_OK(engine.add_document(1, "Gold prices"));
  ASSERT_OK(engine.add_document(2, "gold gold price"));
  EXPECT_EQ(search_ok(engine, "Gold").size(), 1u);
  EXPECT_TRUE(search_ok(engine, "price")[0].id == 2u);
  EXPECT_EQ(search_ok(engine, "prices").size(), 1u);
  // b = 0: no length normalisation; tf 2 scores idf * 2 * 3 / (2 + 2).
  const auto r = search_ok(engine, "gold");
  ASSERT_EQ(r.size(), 1u);
  const double idf = std::log((1 + 0.5) / 1.5 + 1.0);
  EXPECT_EQ(r[0].score, static_cast<float>(idf * 2.0 * 3.0 / (2.0 + 2.0 * (1.0 + 0.0))));
}

// The same formula over plain maps, term by term as the engine documents it.
std::map<uint64_t, float> reference_scores(const std::map<uint64_t, std::string>& docs,
                                           const std::string& query) {
  std::map<uint64_t, std::map<std::string, uint32_t>> tf;
  std::map<uint64_t, uint64_t> length;
  std::map<std::string, uint64_t> df;
  uint64_t total = 0;
  for (const auto& [id, text] : docs) {
    for (const std::string& t : analyze(text, 2, true, false)) {
      if (tf[id][t]++ == 0) ++df[t];
      ++length[id];
      ++total;
    }
  }
  const double avgdl = static_cast<double>(total) / static_cast<double>(docs.size());
  std::map<uint64_t, float> scores;
  for (const std::string& t : analyze(query, 2, true, false)) {
    if (df.count(t) == 0) continue;
    const uint64_t n = docs.size();
    const double idf =
        std::log((static_cast<double>(n - df[t]) + 0.5) / (static_cast<double>(df[t]) + 0.5) + 1);
    for (const auto& [id, terms] : tf) {
      auto it = terms.find(t);
      if (it == terms.end()) continue;
      const double f = it->second;
      const float dl_b = static_cast<float>(length[id]) * 0.75f;
      const double c = idf * f * (1.2f + 1.0) /
                       (f + 1.2f * (1.0 - 0.75f + static_cast<double>(dl_b) / avgdl));
      scores[id] = static_cast<float>(static_cast<double>(scores[id]) + c);
    }
  }
  return scores;
}

TEST(BM25EngineTest, AgreesWithReferenceThroughAddsRemovesAndUpdates) {
  const Strings vocab = {"gold",  "silver", "copper", "rally", "rallies", "fed",  "rates",
                         "yield", "dollar", "bullion", "miners", "ratio", "spot", "futures"};
  std::mt19937_64 rng(7);
  const auto random_text = [&] {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) text += vocab[rng() % vocab.size()] + " ";
    return text;
  };
  BM25Engine engine;
  std::map<uint64_t, std::string> docs;
  for (int step = 0; step < 400; ++step) {
    const uint64_t id = rng() % 60;
    const int op = static_cast<int>(rng() % 3);
    if (op == 0 && docs.count(id) == 0) {
      const std::string text = random_text();
      ASSERT_OK(engine.add_document(id, text));
      docs[id] = text;
    } else if (op == 1 && docs.count(id) != 0) {
      ASSERT_OK(engine.remove_document(id));
      docs.erase(id);
    } else if (op == 2) {
      const std::string text = random_text();
      ASSERT_OK(engine.update_document(id, text));
      docs[id] = text;
    }
    if (step % 40 != 39 || docs.empty()) continue;
    for (const std::string query : {"gold", "silver rally gold", "fed rates rates", "spot"}) {
      const auto expected = reference_scores(docs, query);
      const auto got = search_ok(engine, query, 1000);
      ASSERT_EQ(got.size(), expected.size()) << query;
      for (const auto& r : got) {
        ASSERT_TRUE(expected.count(r.id)) << r.id;
        EXPECT_EQ(r.score, expected.at(r.id)) << query << " id " << r.id;
      }
    }
  }
}

std::string numbered(const char* prefix, int i) {
  std::string s = prefix;
  s += std::to_string(i);
  return s;
}

TEST(BM25EngineTest, TermLookupSurvivesManyRemovals) {
  // Thousands of distinct terms, most removed again in a scattered order:
  // every remaining term must still be found, every removed one not.
  BM25Engine engine;
  const int n = 3000;
  for (int i = 0; i < n; ++i) {
    ASSERT_OK(engine.add_document(i, numbered("t", i) + " common"));
  }
  for (int i = 0; i < n; ++i) {
    if (i % 3 != 0) ASSERT_OK(engine.remove_document((i * 7) % n));
  }
  std::vector<bool> kept(n, false);
  for (int i = 0; i < n; i += 3) kept[(i * 7) % n] = true;
  EXPECT_EQ(engine.term_count(), static_cast<uint64_t>(n / 3 + 1));
  for (int i = 0; i < n; ++i) {
    const auto r = search_ok(engine, numbered("t", i));
    ASSERT_EQ(r.size(), kept[i] ? 1u : 0u) << i;
    if (kept[i]) {
      EXPECT_EQ(r[0].id, static_cast<uint64_t>(i));
    }
  }
  // Re-adding reuses the freed slots and term numbers.
  for (int i = 0; i < n; ++i) {
    if (!kept[i]) ASSERT_OK(engine.add_document(i, numbered("u", i)));
  }
  EXPECT_EQ(engine.document_count(), static_cast<uint64_t>(n));
  EXPECT_EQ(search_ok(engine, "u1")[0].id, 1u);
  EXPECT_EQ(search_ok(engine, "common", n).size(), static_cast<size_t>(n / 3));
}

TEST(BM25EngineTest, MovedEngineKeepsItsDocuments) {
  BM25Engine a;
  ASSERT_OK(a.add_document(1, "gold"));
  BM25Engine b(std::move(a));
  EXPECT_EQ(b.document_count(), 1u);
  BM25Engine c;
  c = std::move(b);
  EXPECT_EQ(search_ok(c, "gold").size(), 1u);
}

}  // namespace
}  // namespace vdb::hybrid
