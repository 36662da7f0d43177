// A process that adds and syncs in a loop is killed at random moments; every
// vector synced before its last completed sync must be found after reopening.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

// Runs in the child: adds and syncs until killed, reporting the ids covered
// by each completed sync through the pipe.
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
  std::uniform_int_distribution<int> delay_ms(5, 120);
  std::vector<uint64_t> synced;  // ids covered by a completed sync
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      add_and_sync_forever(dir, 1000000ull * (round + 1), fds[1]);
    }
    close(fds[1]);
    // Let the child get past at least one sync on most rounds, then kill it
    // wherever it is.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms(rng));
    auto drain = [&] {
      uint64_t id = 0;
      while (read(fds[0], &id, sizeof id) == sizeof id) synced.push_back(id);
    };
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 5) > 0) drain();
    }
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    drain();
    close(fds[0]);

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

enum class Op : uint32_t { Add = 1, Remove = 2, Update = 3 };

// What the child reports about each call: once before it (done = 0) and once
// after it returned successfully (done = 1).
struct Report {
  uint32_t done = 0;
  Op op = Op::Add;
  uint64_t id = 0;
  uint64_t seed = 0;  // of the vector (Add) or of the record (Add, Update)
};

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

// Runs in the child: random adds, removals and updates, never syncing,
// until killed.
[[noreturn]] void mutate_forever(const std::filesystem::path& dir, std::vector<uint64_t> live,
                                 uint64_t seed, int report_fd) {
  Result<VectorDatabase> opened = open_database(dir);
  if (!opened.ok()) _exit(2);
  VectorDatabase& db = *opened;
  std::mt19937_64 rng(seed);
  auto report = [&](const Report& r) {
    if (write(report_fd, &r, sizeof r) != sizeof r) _exit(5);
  };
  for (uint64_t next_seed = seed * 1000;; ++next_seed) {
    const uint64_t dice = rng() % 10;
    if (dice < 6 || live.empty()) {
      report({0, Op::Add, 0, next_seed});
      Result<uint64_t> id = db.add_vector(seeded_vector(next_seed), record_of(next_seed));
      if (!id.ok()) _exit(3);
      report({1, Op::Add, *id, next_seed});
      live.push_back(*id);
    } else {
      const size_t at = rng() % live.size();
      const uint64_t id = live[at];
      if (dice < 8) {
        report({0, Op::Remove, id, 0});
        if (!db.remove(id).ok()) _exit(4);
        report({1, Op::Remove, id, 0});
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        report({0, Op::Update, id, next_seed});
        if (!db.update_metadata(id, record_of(next_seed)).ok()) _exit(6);
        report({1, Op::Update, id, next_seed});
      }
    }
  }
}

TEST(DatabaseCrashTest, UnsyncedChangesSurviveSigkill) {
  TempDir tmp;
  const std::filesystem::path dir = tmp / "db";
  { VectorDatabase db(small_config(dir)); ASSERT_OK(db.init()); }
  struct Expected {
    uint64_t vector_seed;
    uint64_t record_seed;
  };
  std::map<uint64_t, Expected> live;
  std::set<uint64_t> removed;
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> delay_ms(2, 40);
  uint64_t acknowledged = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<uint64_t> ids;
    for (const auto& entry : live) ids.push_back(entry.first);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      mutate_forever(dir, ids, static_cast<uint64_t>(round) + 1, fds[1]);
    }
    close(fds[1]);
    std::vector<Report> reports;
    auto drain = [&] {
      Report r;
      while (read(fds[0], &r, sizeof r) == sizeof r) reports.push_back(r);
    };
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms(rng));
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 2) > 0) drain();
    }
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    drain();
    close(fds[0]);

    // Every call that returned is applied; the one in flight may or may not
    // have happened.
    std::optional<Report> in_flight;
    for (const Report& r : reports) {
      if (r.done == 0) {
        in_flight = r;
        continue;
      }
      in_flight.reset();
      ++acknowledged;
      if (r.op == Op::Add) {
        live[r.id] = {r.seed, r.seed};
      } else if (r.op == Op::Remove) {
        live.erase(r.id);
        removed.insert(r.id);
      } else {
        live[r.id].record_seed = r.seed;
      }
    }

    Result<VectorDatabase> reopened = open_database(dir);
    ASSERT_OK(reopened);
    VectorDatabase& db = *reopened;
    const bool unsure_remove = in_flight && in_flight->op == Op::Remove;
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
      if (in_flight && in_flight->op == Op::Update && in_flight->id == id &&
          line == line_of(id, in_flight->seed)) {
        continue;
      }
      EXPECT_EQ(line, line_of(id, want.record_seed)) << "id " << id;
    }
    for (uint64_t id : removed) {
      EXPECT_FALSE(db.get_vector(id)) << "removed id " << id << " is back";
      EXPECT_FALSE(db.get_metadata(id)) << "removed id " << id << " is back";
    }
    // What the uncertain call did is now known.
    if (in_flight && in_flight->op == Op::Remove && !db.get_vector(in_flight->id)) {
      live.erase(in_flight->id);
      removed.insert(in_flight->id);
    } else if (in_flight && in_flight->op == Op::Update) {
      const std::string now = MetadataStore::format_line(*db.get_metadata(in_flight->id));
      if (now == line_of(in_flight->id, in_flight->seed)) {
        live[in_flight->id].record_seed = in_flight->seed;
      }
    }
    // An add that happened but was not acknowledged holds an id nobody
    // checks; later rounds never touch it.
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(acknowledged, 100u);
}

}  // namespace
}  // namespace vdb
