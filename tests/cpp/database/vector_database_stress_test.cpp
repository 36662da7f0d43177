// Readers query (with and without filters, some changing ef_search) while one
// writer adds, removes, syncs and compacts. Run under ThreadSanitizer in CI.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/database_test_util.h"
#include "database/vector_database.h"
#include "test_util.h"

namespace vdb {
namespace {

using testing::record;
using testing::seeded_vector;
using testing::small_config;
using testing::TempDir;

TEST(DatabaseStressTest, QueriesNeverSeeRemovedIdsWhileWriterMutates) {
  constexpr uint64_t kInitial = 200;
  constexpr uint64_t kWriterRounds = 300;
  constexpr uint64_t kMaxId = kInitial + kWriterRounds + 1;

  TempDir tmp;
  VectorDatabase db(small_config(tmp / "db"));
  ASSERT_OK(db.init());
  for (uint64_t i = 1; i <= kInitial; ++i) {
    ASSERT_OK(db.add_vector(seeded_vector(i),
                            record(i % 2 ? DocumentType::Journal : DocumentType::Chart,
                                   "2025-01-0" + std::to_string(i % 5))));
  }

  // removed_at[id] is the epoch at which the removal of id had returned.
  std::atomic<uint64_t> epoch{1};
  // Zero means the id was never removed. The entries are atomics because readers load them while
  // the writer stores them, and index 0 is never used since ids start at 1.
  auto removed_at = std::make_unique<std::atomic<uint64_t>[]>(kMaxId + 1);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> violations{0};
  std::atomic<uint64_t> queries{0};

  auto reader = [&](int which) {
    std::mt19937_64 rng(which);
    while (!done.load()) {
      QueryOptions options;
      // Readers 1 and 3 filter on Journal, reader 2 sometimes adds a date range, and readers 2 and
      // 3 set ef_search in 20..119, so k ranges over 1..20.
      options.k = 1 + rng() % 20;
      if (which % 2 == 1) options.type_filter = DocumentType::Journal;
      if (which == 2 && rng() % 4 == 0) options.date_from = "2025-01-02";
      if (which >= 2) options.ef_search = 20 + rng() % 100;
      // The epoch is read before the query starts. A hit whose removal had already returned at or
      // before this epoch means a removed id was returned.
      const uint64_t start = epoch.load();
      Result<std::vector<QueryResult>> r = db.query_vector(seeded_vector(rng() % 1000), options);
      if (!r.ok()) {
        violations.fetch_add(1);
        continue;
      }
      for (const QueryResult& hit : *r) {
        // Ids above kMaxId have no slot and count as never removed.
        const uint64_t at = hit.id <= kMaxId ? removed_at[hit.id].load() : 0;
        if (at != 0 && at <= start) violations.fetch_add(1);
        if (options.type_filter && (!hit.metadata || hit.metadata->type != DocumentType::Journal)) {
          violations.fetch_add(1);
        }
      }
      (void)db.get_metadata(1 + rng() % kMaxId);
      (void)db.stats();
      queries.fetch_add(1);
    }
  };

  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader, i);

  std::mt19937_64 rng(7);
  uint64_t writer_failures = 0;
  for (uint64_t round = 1; round <= kWriterRounds; ++round) {
    Result<uint64_t> id = db.add_vector(
        seeded_vector(kInitial + round),
        record(round % 2 ? DocumentType::Journal : DocumentType::Chart, "2025-01-03"));
    if (!id.ok()) ++writer_failures;
    // The victim may already be removed. Its remove then fails and nothing is recorded.
    const uint64_t victim = 1 + rng() % (kInitial + round);
    // fetch_add returns the old epoch, so the stored value is the new one, say 5 after 4. It is
    // written only once remove has returned, so only readers that start at epoch 5 or later can
    // flag that id.
    if (db.remove(victim).ok()) removed_at[victim].store(epoch.fetch_add(1) + 1);
    if (round % 50 == 0 && !db.sync().ok()) ++writer_failures;
    if (round % 30 == 0 && !db.compact().ok()) ++writer_failures;
    // Removals by date are not recorded in removed_at, so readers never check them.
    if (round % 100 == 0) db.remove_by_date("2025-01-04");
  }
  // Give the readers a moment with the final state too.
  while (queries.load() < 100) std::this_thread::yield();
  done.store(true);
  for (std::thread& t : readers) t.join();

  EXPECT_EQ(writer_failures, 0u);
  EXPECT_EQ(violations.load(), 0u);
  for (uint64_t id = 1; id <= kMaxId; ++id) {
    if (removed_at[id].load() != 0) {
      EXPECT_FALSE(db.get_vector(id)) << id;
    }
  }
}

}  // namespace
}  // namespace vdb
