#include "database/passage_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace vdb {
namespace {

using vdb::testing::TempDir;

Passage passage(uint64_t id, const std::string& file, uint32_t number, const std::string& text) {
  Passage p;
  p.id = id;
  p.source_file = file;
  p.number = number;
  p.begin = number * 100;
  p.end = p.begin + text.size();
  p.text = text;
  return p;
}

PassageDocument document(const std::string& file, const std::string& hash) {
  return PassageDocument{file, "Title of " + file, "2025-03-14", DocumentType::Journal, hash};
}

class PassageStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<PassageStore> open(bool create = true) {
    Result<std::unique_ptr<PassageStore>> store = PassageStore::open(dir_.path(), create);
    EXPECT_TRUE(store.ok()) << store.error().message;
    return store.ok() ? std::move(*store) : nullptr;
  }
  TempDir dir_;
};

TEST_F(PassageStoreTest, OpeningWithoutCreateMakesNoFile) {
  EXPECT_EQ(open(/*create=*/false), nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(PassageStoreTest, CommitReplacesADocumentWholeAndReportsTheReplacedIds) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  // Bytes that are not UTF-8, and a NUL, come back unchanged.
  const std::string odd("caf\xe9 \0 end", 10);
  ASSERT_OK(store->begin_document("a.md"));
  Result<bool> marked = store->knows("a.md");
  ASSERT_OK(marked);
  EXPECT_TRUE(*marked);  // known while being written: its vectors stay hidden
  auto first = store->commit_document(document("a.md", "h1"),
                                      {passage(1, "a.md", 0, "one"), passage(2, "a.md", 1, odd)});
  ASSERT_OK(first);
  EXPECT_TRUE(first->empty());

  auto found = store->passages({2, 7, 1});
  ASSERT_OK(found);
  ASSERT_EQ(found->size(), 3u);
  ASSERT_TRUE((*found)[0] && (*found)[2]);
  EXPECT_FALSE((*found)[1]);
  EXPECT_EQ((*found)[0]->text, odd);
  EXPECT_EQ((*found)[0]->number, 1u);
  EXPECT_EQ((*found)[0]->begin, 100u);
  EXPECT_EQ((*found)[0]->end, 100u + odd.size());
  EXPECT_EQ((*found)[2]->source_file, "a.md");

  // The new version keeps id 2 and drops id 1.
  auto second = store->commit_document(
      document("a.md", "h2"), {passage(2, "a.md", 0, "two"), passage(3, "a.md", 1, "three")});
  ASSERT_OK(second);
  EXPECT_EQ(*second, std::vector<uint64_t>{1});
  auto ids = store->passage_ids("a.md");
  ASSERT_OK(ids);
  EXPECT_EQ(*ids, (std::vector<uint64_t>{2, 3}));
  auto doc = store->document("a.md");
  ASSERT_OK(doc);
  ASSERT_TRUE(*doc);
  EXPECT_EQ((*doc)->content_hash, "h2");
  EXPECT_EQ((*doc)->title, "Title of a.md");

  // Until the caller forgets them, replaced ids are leftovers of a crash.
  auto left = store->leftovers();
  ASSERT_OK(left);
  EXPECT_EQ(left->retired, std::vector<uint64_t>{1});
  EXPECT_TRUE(left->unfinished.empty());
  ASSERT_OK(store->forget_retired({1}));

  auto removed = store->remove_document("a.md");
  ASSERT_OK(removed);
  EXPECT_EQ(*removed, (std::vector<uint64_t>{2, 3}));
  auto gone = store->knows("a.md");
  ASSERT_OK(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(PassageStoreTest, ARefusedCommitChangesNothing) {
  auto store = open();
  ASSERT_OK(store->commit_document(document("a.md", "h1"), {passage(1, "a.md", 0, "one")}));
  EXPECT_ERROR(store->commit_document(document("a.md", "h2"), {passage(2, "b.md", 0, "x")}),
               ErrorCode::InvalidArgument, "Passage belongs to another document");
  EXPECT_ERROR(store->commit_document(document("a.md", "h2"),
                                      {passage(uint64_t{1} << 63, "a.md", 0, "x")}),
               ErrorCode::InvalidArgument, "Passage id is too large for the passage store");
  auto ids = store->passage_ids("a.md");
  ASSERT_OK(ids);
  EXPECT_EQ(*ids, std::vector<uint64_t>{1});
}

TEST_F(PassageStoreTest, AReopenedStoreKeepsDocumentsAndUnfinishedMarks) {
  {
    auto store = open();
    ASSERT_OK(store->commit_document(document("a.md", "h1"), {passage(1, "a.md", 0, "one")}));
    ASSERT_OK(store->begin_document("b.md"));  // a run that ended before the commit
  }
  auto store = open(/*create=*/false);
  ASSERT_NE(store, nullptr);
  auto docs = store->documents();
  ASSERT_OK(docs);
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ((*docs)[0].source_file, "a.md");
  auto left = store->leftovers();
  ASSERT_OK(left);
  EXPECT_EQ(left->unfinished, std::vector<std::string>{"b.md"});
  ASSERT_OK(store->clear_marks(left->unfinished));
  auto cleared = store->leftovers();
  ASSERT_OK(cleared);
  EXPECT_TRUE(cleared->unfinished.empty());
}

TEST_F(PassageStoreTest, RefusesFilesItCannotRead) {
  vdb::testing::write_bytes(dir_ / PassageStore::kFileName, std::string(4096, 'x'));
  Result<std::unique_ptr<PassageStore>> garbage = PassageStore::open(dir_.path(), false);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().code, ErrorCode::IoError);
  EXPECT_EQ(garbage.error().message.rfind("Failed to open passage store: ", 0), 0u)
      << garbage.error().message;
}

}  // namespace
}  // namespace vdb
