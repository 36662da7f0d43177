// Damaged stores taken for empty ones: an emptied or deleted passages.sqlite
// was taken for a new store (the next ingest stored every document again and
// the old vectors stayed as hidden orphans), an emptied metadata.jsonl opened
// with every vector and no record (the next sync made the loss final), and an
// index.hnsw counting more vectors than it holds opened and reported the
// wrong count. Each open now fails naming the file and what to do, changes
// nothing, and repair_database mends what it can.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "database/database_state.h"
#include "database/database_test_util.h"
#include "database/passage_store.h"
#include "database/vector_database.h"
#include "test_util.h"

namespace vdb {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::seeded_vector;
using testing::small_config;
using testing::TempDir;

class DamagedStoreTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_ / "db"; }
  std::string root() const { return dir().string(); }

  // Three journals of a.md (stored as passages) and one chart, closed.
  void build(bool passages) {
    VectorDatabase db(small_config(dir()));
    ASSERT_OK(db.init());
    std::vector<Passage> rows;
    for (uint64_t seed = 1; seed <= 4; ++seed) {
      Metadata m;
      m.type = seed == 4 ? DocumentType::Chart : DocumentType::Journal;
      m.source_file = seed == 4 ? "GOLD.png" : "a.md";
      Result<uint64_t> id = db.add_vector(seeded_vector(seed), m);
      ASSERT_OK(id);
      if (seed < 4) {
        rows.push_back(Passage{*id, "a.md", static_cast<uint32_t>(seed - 1), 0, 1, "t"});
      }
    }
    if (passages) {
      Result<std::unique_ptr<PassageStore>> store = PassageStore::open(dir(), true);
      ASSERT_OK(store);
      ASSERT_OK((*store)->commit_document(
          PassageDocument{"a.md", "A", "2025-01-01", DocumentType::Journal, "h"}, rows));
    }
    ASSERT_OK(db.close());
  }

  // Every file with its bytes (LOCK, which names the last opener, aside).
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dir())) {
      if (entry.is_regular_file() && entry.path().filename() != "LOCK") {
        out[entry.path().filename()] = read_bytes(entry.path());
      }
    }
    return out;
  }

  // The open fails with `message`, read-only or not, and leaves every file
  // as it was.
  void expect_refused(const std::string& message) {
    const auto before = files();
    EXPECT_ERROR(open_database(dir()), ErrorCode::IoError, message);
    EXPECT_ERROR(open_database(dir(), true), ErrorCode::IoError, message);
    EXPECT_EQ(files(), before);
  }

  TempDir tmp_;
};

TEST_F(DamagedStoreTest, AnEmptiedMetadataFileIsRefusedAndRepairRemovesTheVectors) {
  build(false);
  testing::write_text(dir() / "metadata.jsonl", "");
  expect_refused("Damaged metadata file: " + root() +
                 "/metadata.jsonl has no record for 4 of 4 vectors (the first: id 1); restore "
                 "the file from a backup, or run `zuziz repair --db " + root() +
                 "` to remove those vectors");
  Result<std::vector<std::string>> mended = repair_database(dir());
  ASSERT_OK(mended);
  EXPECT_EQ(*mended, (std::vector<std::string>{
                         root() + "/metadata.jsonl: no record for 4 vectors",
                         "removed 4 vectors; the next ingest stores their documents again"}));
  Result<VectorDatabase> db = open_database(dir());
  ASSERT_OK(db);
  EXPECT_EQ(db->size(), 0u);
  EXPECT_EQ(*db->add_vector(seeded_vector(9), Metadata{}), 5u);  // no id twice
}

TEST_F(DamagedStoreTest, AnIndexCountingMoreVectorsThanItHoldsIsRefusedAndCountedAgain) {
  build(false);
  // index.hnsw of version 2 keeps element_count at byte 53.
  std::string bytes = read_bytes(dir() / "index.hnsw");
  ASSERT_EQ(file_io::load_le<uint64_t>(bytes.data() + 53), 4u);
  file_io::store_le<uint64_t>(bytes.data() + 53, 9);
  testing::write_text(dir() / "index.hnsw", bytes);
  expect_refused("Damaged index file: " + root() +
                 "/index.hnsw counts 9 vectors but holds 4; restore the file from a backup, or "
                 "run `zuziz repair --db " + root() + "`");
  Result<std::vector<std::string>> mended = repair_database(dir());
  ASSERT_OK(mended);
  EXPECT_EQ(*mended, (std::vector<std::string>{root() +
                                               "/index.hnsw counts 9 vectors but holds 4; "
                                               "counted again"}));
  Result<VectorDatabase> db = open_database(dir());
  ASSERT_OK(db);
  EXPECT_EQ(db->size(), 4u);
  EXPECT_EQ(db->stats().total_vectors, 4u);
}

TEST_F(DamagedStoreTest, ALostPassageStoreIsRefusedAndRepairRemovesItsDocuments) {
  for (const bool emptied : {true, false}) {
    SCOPED_TRACE(emptied ? "emptied" : "deleted");
    fs::remove_all(dir());
    build(true);
    ASSERT_TRUE(read_database_state(dir() / "state.json")->passages);
    const fs::path file = dir() / "passages.sqlite";
    if (emptied) {
      testing::write_text(file, "");
    } else {
      fs::remove(file);
    }
    expect_refused(std::string(emptied ? "Passage store is empty: " : "Passage store is missing: ") +
                   file.string() +
                   "; the database holds vectors of passages it can no longer show. Restore the "
                   "file from a backup, or run `zuziz repair --db " + root() +
                   " --tree <tree>` to store the documents again");
    Result<std::vector<std::string>> mended = repair_database(dir());
    ASSERT_OK(mended);
    EXPECT_EQ(*mended, (std::vector<std::string>{
                           file.string() + (emptied ? ": empty" : ": missing") +
                               "; its documents' vectors are removed",
                           "removed 3 vectors; the next ingest stores their documents again"}));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(read_database_state(dir() / "state.json")->passages);
    Result<VectorDatabase> db = open_database(dir());
    ASSERT_OK(db);
    EXPECT_EQ(db->size(), 1u);  // the chart
    EXPECT_TRUE(db->get_vector(4));
  }
}

TEST_F(DamagedStoreTest, RepairOfASoundDatabaseMendsNothing) {
  build(true);
  Result<std::vector<std::string>> mended = repair_database(dir());
  ASSERT_OK(mended);
  EXPECT_TRUE(mended->empty());
  Result<VectorDatabase> db = open_database(dir());
  ASSERT_OK(db);
  EXPECT_EQ(db->size(), 4u);
}

}  // namespace
}  // namespace vdb
