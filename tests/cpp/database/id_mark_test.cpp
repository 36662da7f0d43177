// Ids handed out twice: a reopen handed out again the ids above the largest
// one in use, so the id of a removed newest vector named a new vector, and
// an id left in the passage store's retired table could be taken by an add
// that the next ingest's recovery then removed.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "database/database_state.h"
#include "database/database_test_util.h"
#include "database/passage_store.h"
#include "database/vector_database.h"
#include "test_util.h"

namespace vdb {
namespace {

namespace fs = std::filesystem;
using testing::in_crashing_child;
using testing::seeded_vector;
using testing::small_config;
using testing::TempDir;

class IdMarkTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_ / "db"; }
  Result<uint64_t> add(VectorDatabase& db, uint64_t seed) {
    return db.add_vector(seeded_vector(seed), Metadata{});
  }
  // The id the next add gets after a reopen.
  uint64_t next_after_reopen() {
    Result<VectorDatabase> db = open_database(dir());
    EXPECT_TRUE(db.ok()) << db.error().message;
    if (!db.ok()) return 0;
    Result<uint64_t> id = add(*db, 99);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : 0;
  }
  TempDir tmp_;
};

TEST_F(IdMarkTest, RemovedNewestIdsAreNotHandedOutAgain) {
  // Each way removes ids 4 and 5, the newest of five, and leaves the
  // directory to a reopen.
  struct Way {
    const char* name;
    std::function<bool(VectorDatabase&)> after_removal;
    bool crash;
  };
  const std::vector<Way> ways = {
      {"closed", [](VectorDatabase& db) { return db.close().ok(); }, false},
      {"compacted", [](VectorDatabase& db) { return db.compact().ok() && db.close().ok(); }, false},
      {"crashed before a sync (the log replays)", [](VectorDatabase&) { return true; }, true},
      {"crashed after a sync", [](VectorDatabase& db) { return db.sync().ok(); }, true},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    fs::remove_all(dir());
    auto body = [&](VectorDatabase& db) {
      for (uint64_t seed = 1; seed <= 5; ++seed) {
        if (!add(db, seed).ok()) return false;
      }
      return db.remove(5).ok() && db.remove(4).ok() && way.after_removal(db);
    };
    if (way.crash) {
      ASSERT_TRUE(in_crashing_child(small_config(dir()), body));
    } else {
      VectorDatabase db(small_config(dir()));
      ASSERT_OK(db.init());
      ASSERT_TRUE(body(db));
    }
    EXPECT_EQ(next_after_reopen(), 6u);
    // And again after that reopen's own removal of its newest id.
    {
      Result<VectorDatabase> db = open_database(dir());
      ASSERT_OK(db);
      ASSERT_OK(db->remove(6));
    }
    EXPECT_EQ(next_after_reopen(), 7u);
  }
}

TEST_F(IdMarkTest, StateFileRecordsTheMarkAndThePassageStore) {
  {
    VectorDatabase db(small_config(dir()));
    ASSERT_OK(db.init());
    ASSERT_OK(db.sync());
    // Nothing handed out yet: a new database writes no state.json.
    EXPECT_FALSE(fs::exists(dir() / "state.json"));
    ASSERT_OK(add(db, 1));
    ASSERT_OK(add(db, 2));
  }
  EXPECT_EQ(testing::read_bytes(dir() / "state.json"),
            "{\n  \"next_id\": 3,\n  \"passages\": false\n}\n");
  {
    Result<std::unique_ptr<PassageStore>> store = PassageStore::open(dir(), true);
    ASSERT_OK(store);
  }
  {
    Result<VectorDatabase> db = open_database(dir());
    ASSERT_OK(db);
  }
  Result<DatabaseState> state = read_database_state(dir() / "state.json");
  ASSERT_OK(state);
  EXPECT_EQ(state->next_id, 3u);
  EXPECT_TRUE(state->passages);
}

TEST_F(IdMarkTest, ADirectoryWithoutTheMarkSkipsThePassageStoresRetiredIds) {
  {
    VectorDatabase db(small_config(dir()));
    ASSERT_OK(db.init());
    for (uint64_t seed = 1; seed <= 3; ++seed) ASSERT_OK(add(db, seed));
  }
  // A kill during remove_missing in a version that kept no mark: ids 4 to 9
  // were removed and 9 left retired in the passage store.
  {
    Result<std::unique_ptr<PassageStore>> store = PassageStore::open(dir(), true);
    ASSERT_OK(store);
    Passage p;
    p.id = 9;
    p.source_file = "a.md";
    p.text = "t";
    p.end = 1;
    ASSERT_OK((*store)->commit_document(
        PassageDocument{"a.md", "A", "2025-01-01", DocumentType::Journal, "h"}, {p}));
    ASSERT_OK((*store)->remove_document("a.md"));
  }
  fs::remove(dir() / "state.json");
  EXPECT_EQ(next_after_reopen(), 10u);
}

TEST_F(IdMarkTest, ADamagedStateFileFailsTheOpenAndChangesNothing) {
  {
    VectorDatabase db(small_config(dir()));
    ASSERT_OK(db.init());
    ASSERT_OK(add(db, 1));
  }
  const std::string root = dir().string();
  const std::map<std::string, std::string> cases = {
      {"{", "not a JSON object"},
      {"{\"next_id\": -1, \"passages\": false}", "next_id must be a positive integer"},
      {"{\"next_id\": 4}", "passages must be true or false"},
  };
  for (const auto& [text, what] : cases) {
    SCOPED_TRACE(text);
    testing::write_text(dir() / "state.json", text);
    const std::string log = testing::read_bytes(dir() / "wal.log");
    EXPECT_ERROR(open_database(dir()), ErrorCode::IoError,
                 "Invalid state file: " + root + "/state.json: " + what +
                     "; run `zuziz repair --db " + root + "`");
    EXPECT_EQ(testing::read_bytes(dir() / "state.json"), text);
    EXPECT_EQ(testing::read_bytes(dir() / "wal.log"), log);
  }
}

}  // namespace
}  // namespace vdb
