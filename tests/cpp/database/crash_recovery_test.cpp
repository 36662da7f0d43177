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
#include <random>
#include <string>
#include <vector>

#include "database/database_test_util.h"
#include "database/vector_database.h"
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

}  // namespace
}  // namespace vdb
