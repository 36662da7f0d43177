// Replay of wal.log at open (consecutive adds built as one batch, the other
// records in log order) and the checkpoints that keep the log short.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "database/database_test_util.h"
#include "database/vector_database.h"
#include "database/write_ahead_log.h"
#include "storage/metadata_store.h"
#include "test_util.h"

namespace vdb {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::seeded_vector;
using testing::small_config;
using testing::in_crashing_child;
using testing::TempDir;

Metadata record_of(uint64_t seed) {
  Metadata m;
  m.type = static_cast<DocumentType>(seed % 11);
  m.date = "2025-02-" + std::to_string(10 + seed % 19);
  m.source_file = "file_" + std::to_string(seed) + ".md";
  if (seed % 3 == 0) m.gold_price = static_cast<float>(seed) * 0.25f;
  m.created_at = static_cast<int64_t>(seed);
  m.updated_at = static_cast<int64_t>(seed) + 1;
  return m;
}

// What a replay one record at a time leaves: the vector of every id the
// index holds and the record of every id the metadata holds.
struct Model {
  std::map<uint64_t, Vector> vectors;
  std::map<uint64_t, std::string> records;  // metadata.jsonl lines

  void add(uint64_t id, const Vector& v, Metadata m) {
    vectors[id] = v;
    m.id = id;
    records[id] = MetadataStore::format_line(m);
  }
  void remove(uint64_t id) {
    vectors.erase(id);
    records.erase(id);
  }
  void update(Metadata m) { records[m.id] = MetadataStore::format_line(m); }

  // Every id up to `last` holds exactly what the model says.
  void expect_in(const VectorDatabase& db, uint64_t last) const {
    EXPECT_EQ(db.size(), vectors.size());
    for (uint64_t id = 1; id <= last; ++id) {
      SCOPED_TRACE(id);
      const std::optional<Vector> v = db.get_vector(id);
      const auto want_v = vectors.find(id);
      ASSERT_EQ(v.has_value(), want_v != vectors.end());
      if (v) {
        EXPECT_EQ(v->data, want_v->second.data);
      }
      const std::optional<Metadata> m = db.get_metadata(id);
      const auto want_m = records.find(id);
      ASSERT_EQ(m.has_value(), want_m != records.end());
      if (m) {
        EXPECT_EQ(MetadataStore::format_line(*m), want_m->second);
      }
    }
  }
};

// A log of runs of adds broken by removals, updates (also of ids without a
// vector), adds of an id the log added before (live, waiting in the batch,
// or removed) and adds of an id the synced files hold, replayed on one and on
// two threads, must leave exactly the state of the records applied in order.
TEST(WalReplayTest, MixedLogReplaysToTheStateOfItsRecordsInOrder) {
  for (int32_t threads : {1, 2}) {
    SCOPED_TRACE(threads);
    TempDir tmp;
    const fs::path dir = tmp.path() / "db";
    DatabaseConfig config = small_config(dir);
    config.num_threads = threads;
    config.max_elements = 50;  // the log holds more: the index grows
    Model model;
    {
      // Ids 1..20 in the files.
      VectorDatabase db(config);
      ASSERT_OK(db.init());
      for (uint64_t i = 1; i <= 20; ++i) {
        ASSERT_OK(db.add_vector(seeded_vector(i), record_of(i)));
        model.add(i, seeded_vector(i), record_of(i));
      }
    }
    std::mt19937_64 rng(11);
    {
      WriteAheadLog log(dir / "wal.log", false);
      auto add = [&](uint64_t id, uint64_t seed) {
        Metadata m = record_of(seed);
        m.id = id;
        ASSERT_OK(log.append_add(id, seeded_vector(seed), m));
        model.add(id, seeded_vector(seed), m);
      };
      // A synced id logged again with its own vector and with a new one.
      add(3, 3);
      add(4, 1004);
      uint64_t next = 21;
      for (int step = 0; step < 400; ++step) {
        const uint64_t pick = rng() % 100;
        const uint64_t some = 1 + rng() % (next - 1);
        if (pick < 70) {
          add(next, next);
          ++next;
        } else if (pick < 80) {
          ASSERT_OK(log.append_remove(some));
          model.remove(some);
        } else if (pick < 90) {
          Metadata m = record_of(5000 + step);
          m.id = some + (pick % 2 == 0 ? 0 : 1000);  // also an id with no vector
          ASSERT_OK(log.append_update(m));
          model.update(m);
        } else {
          // An id added earlier: live (maybe still in the batch) or removed.
          add(some, 9000 + step);
        }
      }
      add(next - 1, 7777);  // the last add again, straight after it
    }
    VectorDatabase db(config);
    ASSERT_OK(db.init());
    model.expect_in(db, 1400);
    // Every live vector is found by a query for itself.
    uint64_t found = 0;
    for (const auto& [id, v] : model.vectors) {
      QueryOptions options;
      options.k = 1;
      Result<std::vector<QueryResult>> hits = db.query_vector(v.view(), options);
      ASSERT_OK(hits);
      if (!hits->empty() && hits->front().distance == 0.0f) ++found;
    }
    EXPECT_GE(found * 100, model.vectors.size() * 99);
    // The open checkpointed: the log is empty and the files hold the state.
    EXPECT_EQ(fs::file_size(dir / "wal.log"), 8u);
    ASSERT_OK(db.close());
    Result<VectorDatabase> reopened = open_database(dir);
    ASSERT_OK(reopened);
    model.expect_in(*reopened, 1400);
  }
}

// A crash after adds, batches, removals and updates, some of them before and
// some after the checkpoints the log's size set off: everything acknowledged
// is back, exactly.
TEST(WalReplayTest, CrashAfterCheckpointsLosesNothing) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "db";
  DatabaseConfig config = small_config(dir);
  config.wal_checkpoint_bytes = 1500;
  Model model;
  // The child succeeds only when every call did; the model is what the
  // calls did, id for id.
  ASSERT_TRUE(in_crashing_child(config, [&](VectorDatabase& db) {
    for (uint64_t i = 1; i <= 60; ++i) {
      Result<uint64_t> id = db.add_vector(seeded_vector(i), record_of(i));
      if (!id.ok() || *id != i) return false;
    }
    std::vector<float> rows;
    std::vector<Metadata> records;
    for (uint64_t i = 61; i <= 100; ++i) {
      const Vector v = seeded_vector(i);
      rows.insert(rows.end(), v.data.begin(), v.data.end());
      records.push_back(record_of(i));
    }
    if (!db.add_vectors(BatchView(rows.data(), 40, 8), records, 2).ok()) return false;
    for (uint64_t id = 5; id <= 100; id += 10) {
      if (!db.remove(id).ok()) return false;
    }
    for (uint64_t id = 2; id <= 100; id += 7) {
      if (!db.update_metadata(id, record_of(id + 500)).ok()) return false;
    }
    return db.add_vector(seeded_vector(101), record_of(101)).ok();
  }));
  for (uint64_t i = 1; i <= 101; ++i) model.add(i, seeded_vector(i), record_of(i));
  for (uint64_t id = 5; id <= 100; id += 10) model.remove(id);
  for (uint64_t id = 2; id <= 100; id += 7) {
    Metadata m = record_of(id + 500);
    m.id = id;
    model.update(m);
  }
  const uint64_t log_at_crash = fs::file_size(dir / "wal.log");
  // Checkpoints ran (the files hold most of it) and the log stayed short;
  // the crash left a non-empty log to replay.
  EXPECT_TRUE(fs::exists(dir / "index.hnsw"));
  EXPECT_GT(log_at_crash, 8u);
  EXPECT_LE(log_at_crash, 1500u);
  Result<VectorDatabase> reopened = open_database(dir);
  ASSERT_OK(reopened);
  EXPECT_EQ(reopened->config().wal_checkpoint_bytes, 1500u);
  model.expect_in(*reopened, 110);
}

// The checkpoint waits for the log to pass both the configured size and a
// eighth of the stored vectors' bytes; 0 never checkpoints; config.json
// keeps the setting only when it is not the default.
TEST(WalReplayTest, CheckpointThresholds) {
  TempDir tmp;
  {
    DatabaseConfig config = small_config(tmp.path() / "default");
    VectorDatabase db(config);
    ASSERT_OK(db.init());
    EXPECT_EQ(db.config().wal_checkpoint_bytes, 4u << 20);
    EXPECT_EQ(db.config().wal_checkpoint_floats, 128u << 10);
    EXPECT_EQ(read_text(tmp.path() / "default" / "config.json").find("wal_checkpoint"),
              std::string::npos);
  }
  {
    DatabaseConfig config = small_config(tmp.path() / "off");
    config.wal_checkpoint_bytes = 0;
    VectorDatabase db(config);
    ASSERT_OK(db.init());
    for (uint64_t i = 1; i <= 50; ++i) ASSERT_OK(db.add_vector(seeded_vector(i), {}));
    EXPECT_FALSE(fs::exists(tmp.path() / "off" / "index.hnsw"));
    EXPECT_GT(fs::file_size(tmp.path() / "off" / "wal.log"), 50u * 32);
    EXPECT_NE(read_text(tmp.path() / "off" / "config.json").find("\"wal_checkpoint_bytes\": 0"),
              std::string::npos);
  }
  // 1 byte: the share decides. 800 stored vectors of 8 floats are 25600
  // bytes, so the log waits for 3200 bytes: about 32 adds of 99 bytes.
  const fs::path dir = tmp.path() / "share";
  DatabaseConfig config = small_config(dir);
  config.wal_checkpoint_bytes = 1;
  VectorDatabase db(config);
  ASSERT_OK(db.init());
  std::vector<float> rows;
  for (uint64_t i = 1; i <= 800; ++i) {
    const Vector v = seeded_vector(i);
    rows.insert(rows.end(), v.data.begin(), v.data.end());
  }
  ASSERT_OK(db.add_vectors(BatchView(rows.data(), 800, 8), std::vector<Metadata>(800), 1));
  // The batch alone passed both limits.
  EXPECT_EQ(fs::file_size(dir / "wal.log"), 8u);
  uint64_t adds = 0;
  uint64_t longest = 0;
  while (fs::file_size(dir / "wal.log") != 8u || adds == 0) {
    ASSERT_OK(db.add_vector(seeded_vector(1000 + adds), {}));
    ++adds;
    longest = std::max<uint64_t>(longest, fs::file_size(dir / "wal.log"));
    ASSERT_LT(adds, 100u);
  }
  const uint64_t share = (800 + adds) * 8 * 4 / 8;
  EXPECT_LT(longest, share);
  EXPECT_GE(longest + 200, share);
  EXPECT_NE(read_text(dir / "config.json").find("\"wal_checkpoint_bytes\": 1"), std::string::npos);
}

// A config.json whose setting is not an unsigned integer fails the open.
TEST(WalReplayTest, CheckpointSettingInConfigFileIsChecked) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "db";
  {
    VectorDatabase db(small_config(dir));
    ASSERT_OK(db.init());
  }
  for (const std::string key : {"wal_checkpoint_bytes", "wal_checkpoint_floats"}) {
    for (const char* value : {"-1", "1.5", "\"big\"", "true"}) {
      SCOPED_TRACE(key + " " + value);
      testing::write_text(dir / "config.json",
                          "{\"dimension\": 8, \"" + key + "\": " + value + "}");
      EXPECT_ERROR(open_database(dir), ErrorCode::InvalidArgument,
                   "Invalid configuration: " + key + " must be an unsigned integer");
    }
  }
}

// The checkpoint by replay cost: a change that leaves more than
// wal_checkpoint_floats floats of adds in the log is followed by a sync,
// however short the log (the size rules alone would wait for 4 MiB); a crash
// then replays at most that many; 0, or wal_checkpoint_bytes = 0, turns it
// off.
TEST(WalReplayTest, CheckpointByReplayCost) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "db";
  DatabaseConfig config = small_config(dir);
  config.wal_checkpoint_floats = 80;  // ten adds of 8 floats
  Model model;
  ASSERT_TRUE(in_crashing_child(config, [&](VectorDatabase& db) {
    // 30 adds: checkpoints after the 11th and the 22nd, so the log holds 8
    // at the crash. A removal and an update add no floats.
    for (uint64_t i = 1; i <= 30; ++i) {
      if (!db.add_vector(seeded_vector(i), record_of(i)).ok()) return false;
      const bool emptied = fs::file_size(dir / "wal.log") == 8u;
      if (emptied != (i == 11 || i == 22)) return false;
      if (i == 25 && (!db.remove(3).ok() || !db.update_metadata(4, record_of(44)).ok())) {
        return false;
      }
    }
    // A batch of 12 rows passes the limit at once.
    std::vector<float> rows;
    for (uint64_t i = 31; i <= 42; ++i) {
      const Vector v = seeded_vector(i);
      rows.insert(rows.end(), v.data.begin(), v.data.end());
    }
    if (!db.add_vectors(BatchView(rows.data(), 12, 8), std::vector<Metadata>(12, record_of(0)))
             .ok()) {
      return false;
    }
    if (fs::file_size(dir / "wal.log") != 8u) return false;
    for (uint64_t i = 43; i <= 50; ++i) {
      if (!db.add_vector(seeded_vector(i), record_of(i)).ok()) return false;
    }
    return fs::file_size(dir / "wal.log") > 8u;
  }));
  for (uint64_t i = 1; i <= 50; ++i) {
    model.add(i, seeded_vector(i), i >= 31 && i <= 42 ? record_of(0) : record_of(i));
  }
  model.remove(3);
  Metadata updated = record_of(44);
  updated.id = 4;
  model.update(updated);
  Result<VectorDatabase> reopened = open_database(dir);
  ASSERT_OK(reopened);
  EXPECT_EQ(reopened->config().wal_checkpoint_floats, 80u);
  model.expect_in(*reopened, 52);
  EXPECT_NE(read_text(dir / "config.json").find("\"wal_checkpoint_floats\": 80"),
            std::string::npos);

  // In a larger database the rule waits for a 64th of the stored floats too:
  // after a batch of 1 000 rows of 8 floats (itself past the limit), the
  // 16th single add is the first whose log holds 1 016 * 8 / 64 floats.
  {
    DatabaseConfig c = small_config(tmp.path() / "share");
    c.wal_checkpoint_floats = 80;
    VectorDatabase db(c);
    ASSERT_OK(db.init());
    std::vector<float> rows;
    for (uint64_t i = 1; i <= 1000; ++i) {
      const Vector v = seeded_vector(i);
      rows.insert(rows.end(), v.data.begin(), v.data.end());
    }
    ASSERT_OK(db.add_vectors(BatchView(rows.data(), 1000, 8), std::vector<Metadata>(1000)));
    ASSERT_EQ(fs::file_size(c.path / "wal.log"), 8u);
    for (uint64_t i = 1; i <= 16; ++i) {
      ASSERT_OK(db.add_vector(seeded_vector(1000 + i), {}));
      EXPECT_EQ(fs::file_size(c.path / "wal.log") == 8u, i == 16) << i;
    }
  }

  // Off: the size rules alone, which wait for 4 MiB.
  for (const bool bytes_off : {false, true}) {
    const fs::path off = tmp.path() / (bytes_off ? "bytes_off" : "floats_off");
    DatabaseConfig c = small_config(off);
    c.wal_checkpoint_floats = bytes_off ? 80 : 0;
    if (bytes_off) c.wal_checkpoint_bytes = 0;
    VectorDatabase db(c);
    ASSERT_OK(db.init());
    for (uint64_t i = 1; i <= 30; ++i) ASSERT_OK(db.add_vector(seeded_vector(i), {}));
    EXPECT_FALSE(fs::exists(off / "index.hnsw")) << off;
  }
}

}  // namespace
}  // namespace vdb
