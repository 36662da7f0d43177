// Faults a hostile user found in the database's handling of its files and
// inputs, each pinned with the smallest fixture that shows it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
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

  TempDir tmp_;
};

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

// Two handles on one directory (two processes, or two opens in one process)
// were not refused: after both synced, id 1 carried the vector written through
// one and the metadata written through the other, and their syncs collided on
// the same temporary file names.
TEST_F(DurabilityTest, SecondHandleOnADirectoryIsRefused) {
  const std::string in_use = "Database directory is already in use: " + dir().string();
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
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    Result<VectorDatabase> db = open_database(dir());
    const char byte = db.ok() ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  EXPECT_EQ(byte, 'y');
  EXPECT_ERROR(open_database(dir()), ErrorCode::IoError, in_use);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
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

}  // namespace
}  // namespace vdb
