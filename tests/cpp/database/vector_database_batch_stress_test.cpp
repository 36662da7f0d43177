// Batch queries and parallel batch adds beside single writers, for
// ThreadSanitizer: readers run query_vectors on worker threads while writers
// add batches on worker threads, add single vectors and remove.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/database_test_util.h"
#include "database/vector_database.h"
#include "index/hnsw_index.h"
#include "test_util.h"

namespace vdb {
namespace {

using testing::record;
using testing::seeded_vector;
using testing::small_config;
using testing::TempDir;

std::vector<float> rows(uint64_t first, uint64_t n) {
  std::vector<float> flat;
  for (uint64_t i = 0; i < n; ++i) {
    const Vector v = seeded_vector(first + i);
    flat.insert(flat.end(), v.data.begin(), v.data.end());
  }
  return flat;
}

TEST(DatabaseBatchStress, BatchQueriesBesideParallelBatchAddsAndRemovals) {
  TempDir tmp;
  DatabaseConfig config = small_config(tmp / "db");
  config.hnsw_ef_construction = 32;
  VectorDatabase db(config);
  ASSERT_OK(db.init());
  const auto first = rows(1, 100);
  ASSERT_OK(db.add_vectors(BatchView(first.data(), 100, 8),
                           std::vector<Metadata>(100, record(DocumentType::Journal, "2025-01-01")),
                           2));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      const auto queries = rows(1000 + t * 50, 16);
      QueryOptions options;
      options.k = 5;
      if (t == 1) {
        options.type_filter = DocumentType::Journal;
        options.exhaustive_filter = true;
      }
      while (!done.load()) {
        auto r = db.query_vectors(BatchView(queries.data(), 16, 8), options, 2);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->size(), 16u);
      }
    });
  }
  uint64_t expected = 100;
  for (uint64_t round = 0; round < 12; ++round) {
    const auto batch = rows(200 + round * 20, 20);
    auto ids = db.add_vectors(
        BatchView(batch.data(), 20, 8),
        std::vector<Metadata>(20, record(round % 2 ? DocumentType::Chart : DocumentType::Journal,
                                         "2025-01-02")),
        2);
    ASSERT_OK(ids);
    ASSERT_OK(db.add_vector(seeded_vector(900 + round), record(DocumentType::Journal, "")));
    ASSERT_OK(db.remove((*ids)[round]));
    expected += 20;
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(db.size(), expected);
}

// The index alone: search_batch on worker threads beside a parallel
// add_batch and removals, with either neighbour selection (Diverse prunes a
// full list by reading its neighbours' vectors). The first batch is larger
// than the room an index reserves at first, so its arenas grow.
TEST(HnswBatchStress, SearchBatchBesideParallelAddBatch) {
  for (NeighborSelection selection : {NeighborSelection::Nearest, NeighborSelection::Diverse}) {
    SCOPED_TRACE(static_cast<int>(selection));
    HnswConfig cfg;
    cfg.dimension = 8;
    cfg.M = 6;
    cfg.ef_construction = 24;
    cfg.neighbor_selection = selection;
    HnswIndex index(cfg);
    constexpr uint64_t kFirst = 1100;
    const auto seed = rows(1, kFirst);
    std::vector<uint64_t> ids(kFirst);
    for (uint64_t i = 0; i < kFirst; ++i) ids[i] = i + 1;
    ASSERT_OK(index.add_batch(ids, BatchView(seed.data(), kFirst, 8), 2));
    std::atomic<bool> done{false};
    std::thread reader([&] {
      const auto queries = rows(5000, 8);
      while (!done.load()) {
        const auto r = index.search_batch(BatchView(queries.data(), 8, 8), 4, 2);
        EXPECT_EQ(r.size(), 8u);
      }
    });
    for (uint64_t round = 0; round < 10; ++round) {
      const auto batch = rows(10000 + round * 40, 40);
      std::vector<uint64_t> batch_ids(40);
      for (uint64_t i = 0; i < 40; ++i) batch_ids[i] = 10000 + round * 40 + i;
      ASSERT_OK(index.add_batch(batch_ids, BatchView(batch.data(), 40, 8), 3));
      ASSERT_OK(index.remove(batch_ids[round]));
    }
    done = true;
    reader.join();
    EXPECT_EQ(index.size(), kFirst + 10 * 39);
  }
}

}  // namespace
}  // namespace vdb
