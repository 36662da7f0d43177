// BM25Engine::search_batch: searches run concurrently on worker threads (and
// from several callers at once) and give what search gives. Run under
// ThreadSanitizer in CI.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "hybrid/bm25_engine/bm25_engine.h"
#include "test_util.h"

namespace vdb::hybrid {
namespace {

TEST(BM25BatchStress, ConcurrentBatchesEqualOneSearchPerQuery) {
  const std::vector<std::string> words = {"gold",  "silver", "dollar", "yield",
                                          "rally", "miners", "copper", "inflation"};
  BM25Engine engine;
  for (uint64_t i = 0; i < 400; ++i) {
    std::string text;
    for (uint64_t j = 1; j < 12; ++j) text += words[(i * j + j) % words.size()] + " ";
    ASSERT_OK(engine.add_document(i, text));
  }
  std::vector<std::string> queries;
  for (size_t i = 0; i < 64; ++i) queries.push_back(words[i % 8] + " " + words[(i / 8) % 8]);

  std::vector<std::vector<BM25Result>> expected;
  for (const std::string& q : queries) expected.push_back(*engine.search(q, 5, 0.0f));
  auto check = [&](unsigned threads) {
    for (int round = 0; round < 5; ++round) {
      auto batch = engine.search_batch(queries, 5, 0.0f, threads);
      ASSERT_OK(batch);
      ASSERT_EQ(batch->size(), queries.size());
      for (size_t i = 0; i < queries.size(); ++i) {
        ASSERT_EQ((*batch)[i].size(), expected[i].size());
        for (size_t j = 0; j < expected[i].size(); ++j) {
          EXPECT_EQ((*batch)[i][j].id, expected[i][j].id);
          EXPECT_EQ((*batch)[i][j].score, expected[i][j].score);
          EXPECT_EQ((*batch)[i][j].matched_terms, expected[i][j].matched_terms);
        }
      }
    }
  };
  std::thread other([&] { check(2); });
  check(3);
  other.join();

  EXPECT_ERROR(engine.search_batch({"gold", "the and of"}, 5, 0.0f, 2), ErrorCode::InvalidData,
               "Failed at index 1: No valid terms in query");
}

}  // namespace
}  // namespace vdb::hybrid
