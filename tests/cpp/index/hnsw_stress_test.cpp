#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "index/hnsw_index.h"
#include "index/index_test_util.h"
#include "test_util.h"

namespace vdb {
namespace {

// Four threads search (plainly, filtered, and through the lookups) while one
// thread adds and removes and another changes ef_search.
TEST(HnswIndexStress, SearchersRunBesideOneWriter) {
  HnswConfig cfg;
  cfg.dimension = 16;
  cfg.M = 8;
  cfg.ef_construction = 32;
  HnswIndex index(cfg);
  const auto data = testing::random_vectors(1200, 16, 1);
  for (uint64_t i = 0; i < 200; ++i) ASSERT_OK(index.add(i + 1, data[i]));
  std::atomic<bool> done{false};
  std::atomic<uint64_t> searches{0};
  std::atomic<int> searching{0};  // readers that have finished a first round
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      const auto queries = testing::random_vectors(16, 16, 100 + t);
      size_t i = 0;
      while (!done.load()) {
        const auto& q = queries[i++ % queries.size()];
        const auto r = index.search(q, 10);
        EXPECT_LE(r.size(), 10u);
        index.search_filtered(q, 3, [](uint64_t id) { return id % 3 == 0; });
        index.contains(i);
        index.get_vector(i);
        (void)index.size();
        (void)index.stats();
        ++searches;
        if (i == 1) ++searching;
      }
    });
  }
  std::thread tuner([&] {
    for (uint64_t e = 0; !done.load(); ++e) index.set_ef_search(10 + e % 50);
  });
  // The writer starts once every reader runs: on a loaded machine the threads
  // may otherwise not be scheduled before the last add.
  while (searching.load() < 4) std::this_thread::yield();
  uint64_t removed = 0;
  for (uint64_t i = 200; i < data.size(); ++i) {
    ASSERT_OK(index.add(i + 1, data[i]));
    if (i % 3 == 0) {
      ASSERT_OK(index.remove(i - 100));
      ++removed;
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  tuner.join();
  EXPECT_GT(searches.load(), 0u);
  EXPECT_EQ(index.size(), data.size() - removed);
}

}  // namespace
}  // namespace vdb
