// Faults a hostile user found in the database's handling of its files and
// inputs, each pinned with the smallest fixture that shows it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/distance.h"
#include "database/database_test_util.h"
#include "database/vector_database.h"
#include "database/write_ahead_log.h"
#include "test_util.h"

namespace vdb {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::seeded_vector;
using testing::small_config;
using testing::in_crashing_child;
using testing::TempDir;
using testing::write_text;

class DurabilityTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_ / "db"; }
  VectorDatabase create() {
    VectorDatabase db(small_config(dir()));
    Status s = db.init();
    EXPECT_TRUE(s.ok()) << s.error().message;
    return db;
  }

  // Every file of the database's data and its bytes (LOCK, which names the
  // last writer to open, aside).
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dir())) {
      if (entry.is_regular_file() && entry.path().filename() != "LOCK") {
        out[entry.path().filename()] = testing::read_bytes(entry.path());
      }
    }
    return out;
  }

  TempDir tmp_;
};

// A child process holding `dir` open until it is killed: its pid once the
// open returned (0 when it failed or the fork did).
pid_t hold_open(const fs::path& dir, bool read_only) {
  int ready[2];
  if (pipe(ready) != 0) return 0;
  const pid_t child = fork();
  if (child < 0) return 0;
  if (child == 0) {
    close(ready[0]);
    Result<VectorDatabase> db = open_database(dir, read_only);
    const char byte = db.ok() ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  const bool opened = read(ready[0], &byte, 1) == 1 && byte == 'y';
  close(ready[0]);
  if (!opened) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return 0;
  }
  return child;
}

void stop(pid_t child) {
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

const std::string kWhatToDo =
    "; close the other handle, or stop `zuziz ingest --watch`, or use a server";

// add_vector accepted NaN and infinite components; afterwards ordinary queries
// returned NaN distances and results out of order.
TEST_F(DurabilityTest, NonFiniteVectorsAreRefusedByAddAndQuery) {
  VectorDatabase db = create();
  ASSERT_OK(db.add_vector(seeded_vector(1), {}));
  const float bad_values[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
  for (const float bad : bad_values) {
    Vector v = seeded_vector(2);
    v[3] = bad;
    EXPECT_ERROR(db.add_vector(v, {}), ErrorCode::InvalidArgument, kNonFiniteVector);
    EXPECT_ERROR(db.query_vector(v), ErrorCode::InvalidArgument, kNonFiniteVector);
  }
  // A refused vector uses up no id and leaves no record behind.
  EXPECT_EQ(*db.add_vector(seeded_vector(3), {}), 2u);
  EXPECT_EQ(db.size(), 2u);
  EXPECT_FALSE(db.get_metadata(3).has_value());
  const auto hits = db.query_vector(seeded_vector(3));
  ASSERT_OK(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].id, 2u);
  EXPECT_EQ((*hits)[0].distance, 0.0f);
}

// A config.json holding a number that did not fit its field was cast with
// undefined behaviour ("hnsw_m": -92233720368547758092 opened with hnsw_m
// 9223372036854775808), and a malformed file let the JSON library's exception
// escape.
TEST_F(DurabilityTest, ConfigFileValuesAreCheckedBeforeUse) {
  struct Case {
    std::string text;
    ErrorCode code;
    const char* message;
  };
  const char* kDimension = "Invalid configuration: dimension must be between 1 and 4294967295";
  const char* kM = "Invalid configuration: hnsw_m must be an unsigned integer";
  const char* kMetric = "Invalid configuration: metric must be an integer between 0 and 255";
  const Case cases[] = {
      {R"({"hnsw_m": -92233720368547758092})", ErrorCode::InvalidArgument, kM},
      {R"({"hnsw_m": -1})", ErrorCode::InvalidArgument, kM},
      {R"({"hnsw_m": 16.5})", ErrorCode::InvalidArgument, kM},
      {R"({"hnsw_m": 1e300})", ErrorCode::InvalidArgument, kM},
      {R"({"hnsw_m": "16"})", ErrorCode::InvalidArgument, kM},
      {R"({"hnsw_m": true})", ErrorCode::InvalidArgument, kM},
      {R"({"dimension": -8})", ErrorCode::InvalidArgument, kDimension},
      {R"({"dimension": 8.25})", ErrorCode::InvalidArgument, kDimension},
      {R"({"dimension": 4294967296})", ErrorCode::InvalidArgument, kDimension},
      {R"({"dimension": null})", ErrorCode::InvalidArgument, kDimension},
      {R"({"metric": 256})", ErrorCode::InvalidArgument, kMetric},
      {R"({"metric": -1})", ErrorCode::InvalidArgument, kMetric},
      {R"({"metric": [1]})", ErrorCode::InvalidArgument, kMetric},
      {R"({"dimension": )", ErrorCode::IoError, "Invalid config file: not valid JSON"},
      {"", ErrorCode::IoError, "Invalid config file: not valid JSON"},
      {"[8]", ErrorCode::IoError, "Invalid config file: not a JSON object"},
      {"{\"dimension\": 8, \"note\": \"\xff\xfe\"}", ErrorCode::IoError,
       "Invalid config file: not valid UTF-8"},
  };
  { VectorDatabase db = create(); }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(dir() / "config.json", c.text);
    EXPECT_ERROR(open_database(dir()), c.code, c.message);
  }
  // A whole number written as a float is that number.
  write_text(dir() / "config.json", R"({"dimension": 8.0, "hnsw_m": 12, "metric": 1})");
  Result<VectorDatabase> db = open_database(dir());
  ASSERT_OK(db);
  EXPECT_EQ(db->config().dimension, 8u);
  EXPECT_EQ(db->config().hnsw_m, 12u);
}

// export_training_data to a full device reported success and lost the records.
TEST_F(DurabilityTest, ExportToAFullDeviceFails) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  VectorDatabase db = create();
  Metadata m;
  m.date = "2025-01-01";
  ASSERT_OK(db.add_vector(seeded_vector(1), m));
  EXPECT_ERROR(db.export_training_data("/dev/full"), ErrorCode::IoError,
               "Failed to write output file");
  ASSERT_OK(db.export_training_data(tmp_ / "out.jsonl"));
  EXPECT_EQ(read_text(tmp_ / "out.jsonl"),
            "{\"asset\":\"\",\"bias\":\"\",\"date\":\"2025-01-01\",\"id\":1,\"source\":\"\","
            "\"type\":\"unknown\"}\n");
}

// A full disk during sync() said "Failed to write file", naming neither the
// file nor the system's reason. Files may not grow past a limit for the
// sync (RLIMIT_FSIZE, which fails a write as a full disk does, with EFBIG):
// first the index, which a sync writes first, then the metadata file, with
// an index small enough to pass.
TEST_F(DurabilityTest, AFailedSyncNamesTheFileAndTheReason) {
  struct Case {
    uint64_t vectors;
    size_t source_bytes;  // of each record's source_file
    rlim_t limit;
    std::string message;
  };
  const std::string root = dir().string();
  const std::vector<Case> cases = {
      {300, 1, 4096, "Failed to write file: write " + root + "/index.hnsw.tmp: File too large"},
      {10, 3000, 8192,
       "Failed to write metadata file: write " + root + "/metadata.jsonl.tmp: File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fs::remove_all(dir());
    VectorDatabase db = create();
    Metadata m;
    m.source_file.assign(c.source_bytes, 's');
    for (uint64_t i = 0; i < c.vectors; ++i) ASSERT_OK(db.add_vector(seeded_vector(i), m));
    struct rlimit old_limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = c.limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const Status failed = db.sync();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_ERROR(failed, ErrorCode::IoError, c.message);
    // Nothing is lost: the log holds every change, and the next sync writes it.
    ASSERT_OK(db.sync());
    ASSERT_OK(db.close());
    Result<VectorDatabase> reopened = open_database(dir());
    ASSERT_OK(reopened);
    EXPECT_EQ(reopened->size(), c.vectors);
  }
}

// Two handles on one directory (two processes, or two opens in one process)
// were not refused: after both synced, id 1 carried the vector written through
// one and the metadata written through the other, and their syncs collided on
// the same temporary file names.
TEST_F(DurabilityTest, SecondHandleOnADirectoryIsRefused) {
  const std::string prefix = "Database directory is already in use: " + dir().string();
  const std::string in_use =
      prefix + " (held by a writer: process " + std::to_string(getpid()) + " (this process))" +
      kWhatToDo;
  {
    VectorDatabase first = create();
    EXPECT_TRUE(fs::exists(dir() / "LOCK"));
    EXPECT_ERROR(open_database(dir()), ErrorCode::IoError, in_use);
    VectorDatabase second(small_config(dir()));
    EXPECT_ERROR(second.init(), ErrorCode::IoError, in_use);
    EXPECT_FALSE(second.is_ready());
    // A ready database initialised again keeps its own lock.
    ASSERT_OK(first.init());
    // The lock moves with the database and is let go by the destructor.
    VectorDatabase moved = std::move(first);
    EXPECT_ERROR(open_database(dir()), ErrorCode::IoError, in_use);
  }
  ASSERT_OK(open_database(dir()));

  // Another process holding the directory.
  const pid_t child = hold_open(dir(), false);
  ASSERT_GT(child, 0);
  // The writer's id is also in the file, for whoever looks.
  EXPECT_EQ(read_text(dir() / "LOCK"), std::to_string(child) + "\n");
  EXPECT_ERROR(open_database(dir()), ErrorCode::IoError,
               prefix + " (held by a writer: process " + std::to_string(child) + ")" + kWhatToDo);
  stop(child);
  // The kernel lets the lock go with the dead process.
  ASSERT_OK(open_database(dir()));
}

// A database on a read-only mount could not be opened at all ("Failed to
// open file: .../vectors.bin"), since the store was always reopened writable.
TEST_F(DurabilityTest, ReadOnlyDirectoryOpensForQueriesAndWritesNothing) {
  testing::TmpfsMount disk("4m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const fs::path db_dir = disk.path() / "db";
  Metadata dated;
  dated.date = "2025-02-03";
  {
    VectorDatabase db(small_config(db_dir));
    ASSERT_OK(db.init());
    for (uint64_t seed = 1; seed <= 3; ++seed) ASSERT_OK(db.add_vector(seeded_vector(seed), dated));
  }
  {
    // One change after the last sync, still in the log.
    dated.id = 4;
    WriteAheadLog log(db_dir / "wal.log", false);
    ASSERT_OK(log.append_add(4, seeded_vector(4), dated));
  }
  std::map<std::string, std::string> before;
  for (const auto& entry : fs::directory_iterator(db_dir)) {
    if (entry.is_regular_file()) before[entry.path().filename()] = testing::read_bytes(entry.path());
  }
  if (!disk.set_read_only(true)) GTEST_SKIP() << "cannot remount read-only here";
  {
    Result<VectorDatabase> opened = open_database(db_dir);
    ASSERT_OK(opened);
    VectorDatabase& db = *opened;
    EXPECT_TRUE(db.is_read_only());
    EXPECT_EQ(db.size(), 4u);
    // Readers share the directory.
    Result<VectorDatabase> second = open_database(db_dir);
    ASSERT_OK(second);
    EXPECT_EQ(second->size(), 4u);
    EXPECT_EQ(db.get_vector(4)->data, seeded_vector(4).data);
    EXPECT_EQ(db.find_by_date("2025-02-03").size(), 4u);
    const auto hits = db.query_vector(seeded_vector(2));
    ASSERT_OK(hits);
    EXPECT_EQ((*hits)[0].id, 2u);
    const char* kReadOnly = "Database is read-only";
    EXPECT_ERROR(db.add_vector(seeded_vector(9), {}), ErrorCode::IoError, kReadOnly);
    EXPECT_ERROR(db.add_vectors(BatchView(seeded_vector(9).data.data(), 1, 8), {Metadata{}}, 2),
                 ErrorCode::InvalidData, std::string("Failed at index 0: ") + kReadOnly);
    EXPECT_ERROR(db.update_metadata(1, {}), ErrorCode::IoError, kReadOnly);
    EXPECT_ERROR(db.remove(1), ErrorCode::IoError, kReadOnly);
    EXPECT_ERROR(db.sync(), ErrorCode::IoError, kReadOnly);
    EXPECT_ERROR(db.compact(), ErrorCode::IoError, kReadOnly);
    EXPECT_EQ(db.remove_by_date("2025-02-03"), 0u);
    EXPECT_EQ(db.size(), 4u);
  }
  std::map<std::string, std::string> after;
  for (const auto& entry : fs::directory_iterator(db_dir)) {
    if (entry.is_regular_file()) after[entry.path().filename()] = testing::read_bytes(entry.path());
  }
  EXPECT_TRUE(before == after) << "a read-only database changed its files";
  ASSERT_TRUE(disk.set_read_only(false));
  Result<VectorDatabase> writable = open_database(db_dir);
  ASSERT_OK(writable);
  EXPECT_FALSE(writable->is_read_only());
  EXPECT_EQ(*writable->add_vector(seeded_vector(5), {}), 5u);
}

// Replay ignored the result of each logged add: a writer with max_elements 40
// added 30 vectors and died before its first sync; a reopen with
// max_elements 10 kept 10 vectors (and 30 records), opened without an error,
// and its first sync emptied the log, losing 20 acknowledged vectors.
TEST_F(DurabilityTest, ReplayKeepsEveryLoggedAddBeyondTheCapacity) {
  auto with_capacity = [&](uint64_t capacity) {
    DatabaseConfig config = small_config(dir());
    config.max_elements = capacity;
    return config;
  };
  auto check_all_30 = [&](const VectorDatabase& db) {
    EXPECT_EQ(db.size(), 30u);
    for (uint64_t id = 1; id <= 30; ++id) {
      SCOPED_TRACE(id);
      const std::optional<Vector> v = db.get_vector(id);
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->data, seeded_vector(id).data);
      ASSERT_TRUE(db.get_metadata(id).has_value());
      EXPECT_EQ(db.get_metadata(id)->date, "2025-01-" + std::to_string(id));
    }
  };
  ASSERT_TRUE(in_crashing_child(with_capacity(40), [&](VectorDatabase& db) {
    for (uint64_t i = 1; i <= 30; ++i) {
      Metadata m;
      m.date = "2025-01-" + std::to_string(i);
      if (!db.add_vector(seeded_vector(i), m).ok()) return false;
    }
    return true;
  }));
  // The capacity is stored with the database, so open_database rebuilds the
  // writer's index; a read-only open replays into memory and writes nothing.
  EXPECT_NE(read_text(dir() / "config.json").find("\"max_elements\": 40"), std::string::npos);
  const auto crashed = files();
  {
    Result<VectorDatabase> reader = open_database(dir(), true);
    ASSERT_OK(reader);
    check_all_30(*reader);
    EXPECT_EQ(reader->config().max_elements, 40u);
  }
  EXPECT_TRUE(files() == crashed) << "a read-only open changed the files";

  // A smaller capacity grows to hold the log, and the open checkpoints: the
  // replayed state is in the files and the log is empty.
  {
    VectorDatabase db(with_capacity(10));
    ASSERT_OK(db.init());
    check_all_30(db);
    EXPECT_EQ(db.config().max_elements, 30u);
    EXPECT_EQ(fs::file_size(dir() / "wal.log"), 8u);
    EXPECT_TRUE(fs::exists(dir() / "index.hnsw"));
    EXPECT_ERROR(db.add_vector(seeded_vector(31), {}), ErrorCode::CapacityExceeded,
                 "Index capacity reached");
    ASSERT_OK(db.sync());
  }
  Result<VectorDatabase> reopened = open_database(dir());
  ASSERT_OK(reopened);
  check_all_30(*reopened);
}

// A log written for another dimension was taken for a torn tail: the open cut
// the log back to its header (losing every record) and only then failed on
// vectors.bin. Replay now refuses it first and the files stay as they were.
TEST_F(DurabilityTest, LogOfAnotherDimensionFailsTheOpenAndChangesNothing) {
  ASSERT_TRUE(in_crashing_child(small_config(dir()), [&](VectorDatabase& db) {
    for (uint64_t i = 1; i <= 3; ++i) {
      if (!db.add_vector(seeded_vector(i), {}).ok()) return false;
    }
    return true;
  }));
  const auto before = files();
  VectorDatabase wrong(small_config(dir(), 4));
  EXPECT_ERROR(wrong.init(), ErrorCode::DimensionMismatch,
               "Dimension mismatch: log file has 8 but config has 4");
  EXPECT_FALSE(wrong.is_ready());
  EXPECT_TRUE(files() == before) << "a refused open changed the files";
  Result<VectorDatabase> right = open_database(dir());
  ASSERT_OK(right);
  EXPECT_EQ(right->size(), 3u);
}

// Every open took the LOCK exclusively, so two readers (two read-only opens
// on a read-only mount, say) refused each other.
TEST_F(DurabilityTest, ReadersShareTheDirectoryAndExcludeAWriter) {
  {
    VectorDatabase db = create();
    ASSERT_OK(db.add_vector(seeded_vector(1), {}));
  }
  const std::string prefix = "Database directory is already in use: " + dir().string();
  const std::string self = std::to_string(getpid());
  const pid_t other = hold_open(dir(), true);
  ASSERT_GT(other, 0);
  {
    Result<VectorDatabase> first = open_database(dir(), true);
    ASSERT_OK(first);
    Result<VectorDatabase> second = open_database(dir(), true);
    ASSERT_OK(second);
    EXPECT_TRUE(first->is_read_only());
    EXPECT_EQ(second->get_vector(1)->data, seeded_vector(1).data);
    EXPECT_ERROR(first->add_vector(seeded_vector(2), {}), ErrorCode::IoError,
                 "Database is read-only");
    const std::string readers = std::min(other, getpid()) == other
                                    ? std::to_string(other) + ", " + self + " (this process)"
                                    : self + " (this process), " + std::to_string(other);
    EXPECT_ERROR(open_database(dir()), ErrorCode::IoError,
                 prefix + " (held by readers: processes " + readers + ")" + kWhatToDo);
  }
  EXPECT_ERROR(open_database(dir()), ErrorCode::IoError,
               prefix + " (held by readers: process " + std::to_string(other) + ")" + kWhatToDo);
  stop(other);
  // A writer shuts readers out, and they are told who it is.
  Result<VectorDatabase> writer = open_database(dir());
  ASSERT_OK(writer);
  EXPECT_ERROR(open_database(dir(), true), ErrorCode::IoError,
               prefix + " (held by a writer: process " + self + " (this process))" + kWhatToDo);
}

}  // namespace
}  // namespace vdb
