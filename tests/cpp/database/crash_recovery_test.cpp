// A process that adds and syncs in a loop is killed at random moments; every
// vector synced before its last completed sync must be found after reopening.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "database/crash_harness.h"
#include "database/database_test_util.h"
#include "database/vector_database.h"
#include "storage/metadata_store.h"
#include "test_util.h"

namespace vdb {
namespace {

using testing::seeded_vector;
using testing::small_config;
using testing::TempDir;

constexpr uint64_t kAddsPerSync = 16;

// Runs in the child: adds and syncs until killed, reporting a 0 after each
// add (progress, by which the parent times its kill) and the ids covered by
// each completed sync through the pipe.
[[noreturn]] void add_and_sync_forever(const std::filesystem::path& dir, uint64_t first_seed,
                                       int report_fd) {
  Result<VectorDatabase> opened = open_database(dir);
  if (!opened.ok()) _exit(2);
  VectorDatabase& db = *opened;
  for (uint64_t seed = first_seed;;) {
    uint64_t added[kAddsPerSync];
    for (uint64_t i = 0; i < kAddsPerSync; ++i, ++seed) {
      // The record names the seed of its vector.
      Metadata m;
      m.source_file = std::to_string(seed);
      Result<uint64_t> id = db.add_vector(seeded_vector(seed), m);
      if (!id.ok()) _exit(3);
      added[i] = *id;
      const uint64_t tick = 0;
      if (write(report_fd, &tick, sizeof tick) != sizeof tick) _exit(5);
    }
    if (!db.sync().ok()) _exit(4);
    if (write(report_fd, added, sizeof added) != sizeof added) _exit(5);
  }
}

TEST(DatabaseCrashTest, SyncedVectorsSurviveSigkill) {
  TempDir tmp;
  const std::filesystem::path dir = tmp / "db";
  {
    VectorDatabase db(small_config(dir));
    ASSERT_OK(db.init());
  }
  std::mt19937 rng(20250101);
  // A sync reports 16 ticks and then 16 ids: the kills land anywhere in the
  // first four rounds of adds and syncs.
  std::uniform_int_distribution<uint64_t> messages(1, 4 * 2 * kAddsPerSync);
  std::vector<uint64_t> synced;  // ids covered by a completed sync
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Let the child get past at least one sync on most rounds, then kill it
    // wherever it is.
    std::optional<crash::Killed<uint64_t>> killed = crash::run_and_kill<uint64_t>(
        [&](int fd) { add_and_sync_forever(dir, 1000000ull * (round + 1), fd); }, messages(rng));
    ASSERT_TRUE(killed);
    ASSERT_TRUE(WIFSIGNALED(killed->status)) << "child exited with " << WEXITSTATUS(killed->status);
    for (uint64_t id : killed->reports) {
      if (id != 0) synced.push_back(id);
    }

    Result<VectorDatabase> reopened = open_database(dir);
    ASSERT_OK(reopened);
    VectorDatabase& db = *reopened;
    ASSERT_GE(db.size(), synced.size());
    QueryOptions exhaustive;
    exhaustive.k = 1;
    exhaustive.ef_search = db.size() + 10;
    for (uint64_t id : synced) {
      std::optional<Vector> v = db.get_vector(id);
      ASSERT_TRUE(v) << "synced id " << id << " lost";
      std::optional<Metadata> m = db.get_metadata(id);
      ASSERT_TRUE(m) << "record " << id << " lost";
      EXPECT_EQ(v->data, seeded_vector(std::stoull(m->source_file)).data) << "id " << id;
      if (id % 7 == 0) {
        Result<std::vector<QueryResult>> r = db.query_vector(*v, exhaustive);
        ASSERT_OK(r);
        ASSERT_FALSE(r->empty());
        EXPECT_EQ((*r)[0].distance, 0.0f) << "id " << id;
      }
    }
  }
  EXPECT_FALSE(synced.empty());
}

// Adds, removals and metadata updates made after the last sync were lost on
// a crash, while the metadata lines of the adds were already on disk: after a
// SIGKILL, find_by_date returned records whose vectors no query could reach.

Metadata record_of(uint64_t seed) {
  Metadata m;
  m.type = static_cast<DocumentType>(seed % 12);
  m.date = "2025-01-" + std::to_string(10 + seed % 20);
  m.source_file = std::to_string(seed);
  m.gold_price = static_cast<float>(seed) * 0.5f;
  if (seed % 3 == 0) m.vix = 1.0f / static_cast<float>(seed + 1);
  m.created_at = static_cast<int64_t>(seed) * 1000;
  m.updated_at = -static_cast<int64_t>(seed);
  return m;
}

std::string line_of(uint64_t id, uint64_t seed) {
  Metadata m = record_of(seed);
  m.id = id;
  return MetadataStore::format_line(m);
}

TEST(DatabaseCrashTest, UnsyncedChangesSurviveSigkill) {
  TempDir tmp;
  const std::filesystem::path dir = tmp / "db";
  { VectorDatabase db(small_config(dir)); ASSERT_OK(db.init()); }
  crash::Model model;
  std::map<uint64_t, crash::Model::Expected>& live = model.live;
  std::set<uint64_t>& removed = model.removed;
  std::mt19937 rng(20261216);
  // Two messages per call (before and after it): 0 to 40 acknowledged calls
  // a round, the kill landing before, during or after the next one.
  std::uniform_int_distribution<uint64_t> messages(1, 81);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint64_t seed = static_cast<uint64_t>(round) + 1;
    std::optional<crash::Killed<crash::Report>> killed = crash::run_and_kill(
        [&](int fd) {
          crash::mutate_forever(
              dir, model.live_ids(), seed, seed * 1000, fd,
              [](uint64_t s) { return seeded_vector(s); }, record_of);
        },
        messages(rng));
    ASSERT_TRUE(killed);
    ASSERT_TRUE(WIFSIGNALED(killed->status)) << "child exited with " << WEXITSTATUS(killed->status);
    // Every call that returned is applied; the one in flight may or may not
    // have happened.
    const std::optional<crash::Report> in_flight = model.apply(killed->reports);

    Result<VectorDatabase> reopened = open_database(dir);
    ASSERT_OK(reopened);
    VectorDatabase& db = *reopened;
    const bool unsure_remove = in_flight && in_flight->op == crash::Op::Remove;
    for (const auto& [id, want] : live) {
      std::optional<Vector> v = db.get_vector(id);
      std::optional<Metadata> m = db.get_metadata(id);
      if (unsure_remove && in_flight->id == id && !v) {
        EXPECT_FALSE(m) << "id " << id;
        continue;
      }
      ASSERT_TRUE(v) << "acknowledged id " << id << " lost";
      EXPECT_EQ(v->data, seeded_vector(want.vector_seed).data) << "id " << id;
      ASSERT_TRUE(m) << "record " << id << " lost";
      const std::string line = MetadataStore::format_line(*m);
      if (in_flight && in_flight->op == crash::Op::Update && in_flight->id == id &&
          line == line_of(id, in_flight->seed)) {
        continue;
      }
      EXPECT_EQ(line, line_of(id, want.record_seed)) << "id " << id;
    }
    for (uint64_t id : removed) {
      EXPECT_FALSE(db.get_vector(id)) << "removed id " << id << " is back";
      EXPECT_FALSE(db.get_metadata(id)) << "removed id " << id << " is back";
    }
    EXPECT_EQ(model.reused_ids, 0u) << "an add took an id handed out before";
    // What the uncertain call did is now known.
    if (in_flight && in_flight->op == crash::Op::Remove && !db.get_vector(in_flight->id)) {
      live.erase(in_flight->id);
      removed.insert(in_flight->id);
    } else if (in_flight && in_flight->op == crash::Op::Update) {
      const std::string now = MetadataStore::format_line(*db.get_metadata(in_flight->id));
      if (now == line_of(in_flight->id, in_flight->seed)) {
        live[in_flight->id].record_seed = in_flight->seed;
      }
    }
    // An add that happened but was not acknowledged holds an id nobody
    // checks; later rounds never touch it.
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(model.acknowledged, 100u);
}

}  // namespace
}  // namespace vdb
