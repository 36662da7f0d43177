#include "hybrid/lexical_index_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "test_util.h"

namespace vdb::hybrid {
namespace {
namespace fs = std::filesystem;

using vdb::testing::read_bytes;
using vdb::testing::write_bytes;

class LexicalIndexFileTest : public ::testing::Test {
 protected:
  fs::path db() const { return dir_.path(); }
  fs::path file() const { return dir_.path() / "lexical.bm25"; }

  vdb::testing::TempDir dir_;
};

TEST_F(LexicalIndexFileTest, ADirectoryWithoutTheFileGivesAnEmptyEngine) {
  Result<BM25Engine> engine = load_lexical_index(db());
  ASSERT_OK(engine);
  EXPECT_EQ(engine->document_count(), 0u);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(LexicalIndexFileTest, SaveWritesTheEngineFileFormatAndLoadsBack) {
  BM25Config config;
  config.k1 = 1.5f;
  BM25Engine engine(config);
  ASSERT_OK(engine.add_document(7, "Gold rallies"));
  ASSERT_OK(engine.add_document(3, "Silver lags\nwhile gold holds"));
  ASSERT_OK(save_lexical_index(engine, db()));

  // The same bytes as the engine's own file, and no temporary file left.
  std::ostringstream expected;
  engine.write(expected);
  EXPECT_EQ(read_bytes(file()), expected.str());
  EXPECT_EQ(read_bytes(file()).rfind("BM25_ENGINE_V1\nk1=1.5\n", 0), 0u);
  EXPECT_FALSE(fs::exists(dir_.path() / "lexical.bm25.tmp"));

  Result<BM25Engine> loaded = load_lexical_index(db());
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->config().k1, 1.5f);
  auto before = engine.search("gold", 10, 0.0f);
  auto after = loaded->search("gold", 10, 0.0f);
  ASSERT_OK(before);
  ASSERT_OK(after);
  ASSERT_EQ(after->size(), before->size());
  for (size_t i = 0; i < before->size(); ++i) {
    EXPECT_EQ((*after)[i].id, (*before)[i].id);
    EXPECT_EQ((*after)[i].score, (*before)[i].score);
  }

  // A later save replaces the file whole.
  ASSERT_OK(loaded->add_document(9, "copper"));
  ASSERT_OK(save_lexical_index(*loaded, db()));
  Result<BM25Engine> again = load_lexical_index(db());
  ASSERT_OK(again);
  EXPECT_EQ(again->document_count(), 3u);
}

TEST_F(LexicalIndexFileTest, DamagedFilesAreErrorsNotExceptions) {
  struct Case {
    const char* name;
    std::string bytes;
    ErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"wrong tag", "BM25_ENGINE_V2\n", ErrorCode::InvalidData, "Invalid BM25 engine file format"},
      {"empty", "", ErrorCode::InvalidData, "Invalid BM25 engine file format"},
      {"header number", "BM25_ENGINE_V1\nk1=abc\nDOCUMENTS_START\nDOCUMENTS_END\n",
       ErrorCode::InvalidData, "Invalid BM25 engine file format"},
      {"duplicate id", "BM25_ENGINE_V1\nDOCUMENTS_START\n1\t1\tgold\n1\t1\tgold\nDOCUMENTS_END\n",
       ErrorCode::InvalidData, "Failed to load document 1: Document already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(file(), c.bytes);
    EXPECT_ERROR(load_lexical_index(db()), c.code, c.message);
  }
}

TEST_F(LexicalIndexFileTest, SavingIntoAMissingDirectoryFails) {
  const fs::path missing = dir_.path() / "nowhere";
  EXPECT_ERROR(save_lexical_index(BM25Engine(), missing), ErrorCode::IoError,
               "Failed to write file: " + (missing / "lexical.bm25").string() + ": open " +
                   (missing / "lexical.bm25.tmp").string() + ": No such file or directory");
}

}  // namespace
}  // namespace vdb::hybrid
