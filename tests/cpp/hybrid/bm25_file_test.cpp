#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "hybrid/bm25_engine/bm25_engine.h"
#include "hybrid/bm25_engine/bm25_file_format.h"
#include "hybrid/keyword_extractor.h"
#include "hybrid/query_rewriter.h"
#include "fuzz_util.h"
#include "logging/log_test_util.h"
#include "test_util.h"

namespace vdb::hybrid {
namespace {

using Strings = std::vector<std::string>;
using testing::read_lines;

// Every test runs in its own directory, which also receives the log files.
class BM25FileTest : public ::testing::Test {
 protected:
  BM25FileTest() : cwd_(dir_.path()) {}

  std::string path(const std::string& name = "engine.bm25") const {
    return (dir_ / name).string();
  }
  void write(const std::string& text, const std::string& name = "engine.bm25") const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  static std::string header(const std::string& extra = "") {
    return "BM25_ENGINE_V1\nk1=1.2\nb=0.75\nmin_term_length=2\nuse_stemming=1\n"
           "case_sensitive=0\n" + extra + "DOCUMENTS_START\n";
  }

  testing::TempDir dir_;
  testing::ScopedCwd cwd_;
};

TEST_F(BM25FileTest, SavesTheTwoDocumentExample) {
  BM25Engine engine;
  ASSERT_OK(engine.add_document(7, "Gold rallies"));
  ASSERT_OK(engine.add_document(3, "Silver lags\nwhile gold holds"));
  ASSERT_OK(engine.save(path()));

  const Strings lines = read_lines(path());
  ASSERT_EQ(lines.size(), 13u);
  const Strings head(lines.begin(), lines.begin() + 10);
  EXPECT_EQ(head, (Strings{"BM25_ENGINE_V1", "k1=1.2", "b=0.75", "min_term_length=2",
                           "use_stemming=1", "case_sensitive=0", "total_documents=2",
                           "total_terms=7", "avg_doc_length=3.5", "DOCUMENTS_START"}));
  EXPECT_EQ(std::set<std::string>(lines.begin() + 10, lines.begin() + 12),
            (std::set<std::string>{"7\t2\tGold rallies", "3\t5\tSilver lags\\nwhile gold holds"}));
  EXPECT_EQ(lines[12], "DOCUMENTS_END");
  EXPECT_EQ(testing::read_file(path()).back(), '\n');
  EXPECT_EQ(testing::read_file(path()).find('\r'), std::string::npos);
}

TEST_F(BM25FileTest, EmptyEngineRoundTrip) {
  BM25Config config;
  config.k1 = 1e-7f;
  config.b = 0.5f;
  config.min_term_length = 3;
  config.use_stemming = false;
  config.case_sensitive = true;
  ASSERT_OK(BM25Engine(config).save(path()));
  EXPECT_EQ(read_lines(path()),
            (Strings{"BM25_ENGINE_V1", "k1=1e-07", "b=0.5", "min_term_length=3",
                     "use_stemming=0", "case_sensitive=1", "total_documents=0", "total_terms=0",
                     "avg_doc_length=0", "DOCUMENTS_START", "DOCUMENTS_END"}));
  auto loaded = BM25Engine::load(path());
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->document_count(), 0u);
  EXPECT_EQ(loaded->config().k1, 1e-7f);
  EXPECT_EQ(loaded->config().b, 0.5f);
  EXPECT_EQ(loaded->config().min_term_length, 3u);
  EXPECT_FALSE(loaded->config().use_stemming);
  EXPECT_TRUE(loaded->config().case_sensitive);
}

TEST_F(BM25FileTest, FloatsUseSixSignificantDigits) {
  EXPECT_EQ(bm25_file::format_float(37.0 / 3.0), "12.3333");
  EXPECT_EQ(bm25_file::format_float(1.2f), "1.2");
  EXPECT_EQ(bm25_file::format_float(0.0), "0");
  EXPECT_EQ(bm25_file::format_float(0.0000001), "1e-07");
  EXPECT_EQ(bm25_file::format_float(1234567.0), "1.23457e+06");
}

TEST_F(BM25FileTest, ContentRoundTripsExceptBackslashN) {
  BM25Engine engine;
  const std::string with_feed = "gold\nsilver\n\nend";
  const std::string with_tabs = "gold\tbar\t\tcoin\r\\x \\\\ back";
  ASSERT_OK(engine.add_document(1, with_feed));
  ASSERT_OK(engine.add_document(2, with_tabs));
  ASSERT_OK(engine.add_document(3, "literal \\n here"));
  ASSERT_OK(engine.save(path()));
  auto loaded = BM25Engine::load(path());
  ASSERT_OK(loaded);
  ASSERT_OK(loaded->save(path("again.bm25")));
  // The reloaded engine writes the same lines, except that the literal
  // backslash-n came back as a line feed.
  Strings first = read_lines(path());
  Strings second = read_lines(path("again.bm25"));
  std::set<std::string> a(first.begin(), first.end());
  std::set<std::string> b(second.begin(), second.end());
  EXPECT_TRUE(a.count("3\t2\tliteral \\n here"));
  a.erase("3\t2\tliteral \\n here");
  b.erase("3\t2\tliteral \\n here");
  EXPECT_EQ(a, b);

  EXPECT_EQ(bm25_file::unescape_content(bm25_file::escape_content(with_feed)), with_feed);
  EXPECT_EQ(bm25_file::unescape_content(bm25_file::escape_content(with_tabs)), with_tabs);
  EXPECT_EQ(bm25_file::unescape_content("a\\nb\\\\nc\\"), "a\nb\\\nc\\");
}

TEST_F(BM25FileTest, LoadedEngineAnswersAsTheSavedOne) {
  BM25Config config;
  config.k1 = 1.5f;
  config.b = 0.6f;
  BM25Engine engine(config);
  const Strings texts = {"Gold rallies on Fed cut", "Silver lags\nwhile gold holds",
                         "Copper miners slide", "gold gold gold silver ratio",
                         "Rates and yields rising"};
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_OK(engine.add_document(100 + i, texts[i]));
  ASSERT_OK(engine.remove_document(102));
  ASSERT_OK(engine.save(path()));
  auto loaded = BM25Engine::load(path());
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->document_count(), engine.document_count());
  EXPECT_EQ(loaded->term_count(), engine.term_count());
  for (const std::string q : {"gold", "silver ratio", "rising rates gold"}) {
    const auto want = engine.search(q, 10, 0.0f);
    const auto got = loaded->search(q, 10, 0.0f);
    ASSERT_OK(want);
    ASSERT_OK(got);
    ASSERT_EQ(got->size(), want->size());
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].id, (*want)[i].id);
      EXPECT_EQ((*got)[i].score, (*want)[i].score);
      EXPECT_EQ((*got)[i].matched_terms, (*want)[i].matched_terms);
    }
  }
}

TEST_F(BM25FileTest, LenientLoader) {
  // Header: blank lines, lines without '=', unknown keys and repeated keys
  // (the later wins); counters are ignored; a number with trailing text is
  // read up to the text.
  write("BM25_ENGINE_V1\n\nnoise\nk1=9\nk1=1.5x\nmin_term_length=4\nuse_stemming=yes\n"
        "total_documents=999\nwhatever=1\nDOCUMENTS_START\n"
        "5\t1\tnews items\n"
        "x\t1\tskipped: id is not a number\n"
        "6\tskipped: no length\n"
        "99999999999999999999\t1\tskipped: id too large\n"
        "  8   0\tgolden\tbars\n"
        "\n");  // no DOCUMENTS_END
  auto loaded = BM25Engine::load(path());
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->config().k1, 1.5f);
  EXPECT_EQ(loaded->config().b, 0.75f);
  EXPECT_EQ(loaded->config().min_term_length, 4u);
  EXPECT_FALSE(loaded->config().use_stemming);
  EXPECT_EQ(loaded->document_count(), 2u);
  auto r = loaded->search("items news golden", 10, 0.0f);
  ASSERT_OK(r);
  ASSERT_EQ(r->size(), 2u);

  // Documents after DOCUMENTS_END are not read; a header without
  // DOCUMENTS_START gives an empty engine with the configuration found.
  write(header() + "1\t1\tgold\nDOCUMENTS_END\n2\t1\tsilver\n");
  loaded = BM25Engine::load(path());
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->document_count(), 1u);
  write("BM25_ENGINE_V1\nb=0.25\n1\t1\tgold\n");
  loaded = BM25Engine::load(path());
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->document_count(), 0u);
  EXPECT_EQ(loaded->config().b, 0.25f);
}

TEST_F(BM25FileTest, LoadFailures) {
  EXPECT_ERROR(BM25Engine::load(path("missing.bm25")), ErrorCode::IoError,
               "Failed to open file for reading: " + path("missing.bm25"));
  EXPECT_ERROR(BM25Engine().save(path("no/such/dir.bm25")), ErrorCode::IoError,
               "Failed to open file for writing: " + path("no/such/dir.bm25"));
  for (const std::string text : {"", "BM25_ENGINE_V1\r\nDOCUMENTS_START\n", "BM25_ENGINE_V2\n",
                                 "bm25_engine_v1\n"}) {
    write(text);
    EXPECT_ERROR(BM25Engine::load(path()), ErrorCode::InvalidData,
                 "Invalid BM25 engine file format");
  }
  write(header() + "7\t1\tgold\n7\t1\tsilver\nDOCUMENTS_END\n");
  EXPECT_ERROR(BM25Engine::load(path()), ErrorCode::InvalidData,
               "Failed to load document 7: Document already exists");
  write(header() + "7\t1\tgold\n9\t0\tthe of and\nDOCUMENTS_END\n");
  EXPECT_ERROR(BM25Engine::load(path()), ErrorCode::InvalidData,
               "Failed to load document 9: No valid terms in document");
  write(header() + "9\t0\nDOCUMENTS_END\n");
  EXPECT_ERROR(BM25Engine::load(path()), ErrorCode::InvalidData,
               "Failed to load document 9: No valid terms in document");
}

// The text loaders opened a directory as if it were a file and then read
// nothing from it, so that loading one reported a malformed file (or, for the
// synonyms, an empty list) in place of a file that cannot be opened.
TEST_F(BM25FileTest, TextLoadersRefuseADirectoryAsAFileThatCannotBeOpened) {
  const std::string dir = path("a_directory");
  std::filesystem::create_directory(dir);
  EXPECT_ERROR(BM25Engine::load(dir), ErrorCode::IoError, "Failed to open file for reading: " + dir);
  EXPECT_ERROR(KeywordExtractor::load(dir), ErrorCode::IoError,
               "Failed to open file for reading: " + dir);
  QueryRewriter rewriter;
  EXPECT_ERROR(rewriter.load_synonyms(dir), ErrorCode::IoError,
               "Failed to open synonym file: " + dir);
}

TEST_F(BM25FileTest, MalformedHeaderNumberThrows) {
  write("BM25_ENGINE_V1\nk1=abc\nDOCUMENTS_START\n");
  EXPECT_THROW((void)BM25Engine::load(path()), std::invalid_argument);
  write("BM25_ENGINE_V1\nmin_term_length=99999999999999999999999\nDOCUMENTS_START\n");
  EXPECT_THROW((void)BM25Engine::load(path()), std::out_of_range);
}

TEST_F(BM25FileTest, FailedWriteIsReported) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  BM25Engine engine;
  ASSERT_OK(engine.add_document(1, std::string(1 << 16, 'g')));
  EXPECT_ERROR(engine.save("/dev/full"), ErrorCode::IoError, "Failed to write file: /dev/full");
}

// The logger is process-wide and opens its file on first use, so the log
// lines are checked in a child process started in a fresh directory.
TEST_F(BM25FileTest, SaveAndLoadLogOneInfoLineEachOnSuccess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // In the child the fixture made a fresh directory and entered it.
        (void)!std::freopen("/dev/null", "w", stderr);
        BM25Engine engine;
        bool ok = engine.add_document(1, "gold").ok() && engine.save(path()).ok() &&
                  BM25Engine::load(path()).ok();
        ok = ok && !engine.save(path("no/dir")).ok() && !BM25Engine::load(path("none")).ok();
        const Strings lines = read_lines(dir_ / "vectordb.log");
        ok = ok && lines.size() == 2 && lines[0].find("[INFO] ") != std::string::npos &&
             lines[0].ends_with(" - Saved BM25 engine to: " + path()) &&
             lines[1].find("[INFO] ") != std::string::npos &&
             lines[1].ends_with(" - Loaded BM25 engine from: " + path());
        std::error_code ec;
        std::filesystem::remove_all(dir_.path(), ec);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// k1 and b were written with 6 significant digits, so a loaded engine whose
// b was 0.76666665 came back with 0.766667 and scored every document
// differently from the engine that saved it.
TEST_F(BM25FileTest, SettingsReadBackExactly) {
  struct Case {
    float k1, b;
    const char* k1_line;
    const char* b_line;
  };
  const Case cases[] = {
      {1.2f, 0.75f, "k1=1.2", "b=0.75"},  // six digits suffice: written as before
      {1.0000002f, 2.3f / 3.0f, "k1=1.00000024", "b=0.766666651"},
      {1234567.9f, 1e-7f, "k1=1234567.88", "b=1e-07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k1_line);
    BM25Config config;
    config.k1 = c.k1;
    config.b = c.b;
    BM25Engine engine(config);
    ASSERT_OK(engine.add_document(1, "gold gold silver"));
    ASSERT_OK(engine.add_document(2, "silver copper zinc lead"));
    ASSERT_OK(engine.save(path()));
    const Strings lines = read_lines(path());
    EXPECT_EQ(lines.at(1), c.k1_line);
    EXPECT_EQ(lines.at(2), c.b_line);
    auto loaded = BM25Engine::load(path());
    ASSERT_OK(loaded);
    EXPECT_EQ(loaded->config().k1, c.k1);
    EXPECT_EQ(loaded->config().b, c.b);
    const auto want = engine.search("silver", 2, 0.0f);
    const auto got = loaded->search("silver", 2, 0.0f);
    ASSERT_OK(want);
    ASSERT_OK(got);
    ASSERT_EQ(got->size(), 2u);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ((*got)[i].score, (*want)[i].score);
  }
}

// Bitwise float equality, so that a NaN read from a file matches itself.
bool same_float(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether two engines hold the same configuration and documents, judged by
// their counters and their answers to a few queries.
void expect_same_engine(const BM25Engine& a, const BM25Engine& b) {
  EXPECT_TRUE(same_float(a.config().k1, b.config().k1)) << a.config().k1 << " " << b.config().k1;
  EXPECT_TRUE(same_float(a.config().b, b.config().b)) << a.config().b << " " << b.config().b;
  EXPECT_EQ(a.config().min_term_length, b.config().min_term_length);
  EXPECT_EQ(a.config().use_stemming, b.config().use_stemming);
  EXPECT_EQ(a.config().case_sensitive, b.config().case_sensitive);
  EXPECT_EQ(a.document_count(), b.document_count());
  EXPECT_EQ(a.term_count(), b.term_count());
  for (const std::string q : {"gold", "Silver lags", "copper miners rally", "n \\n"}) {
    const auto x = a.search(q, 10, 0.0f);
    const auto y = b.search(q, 10, 0.0f);
    ASSERT_EQ(x.ok(), y.ok()) << q;
    if (!x.ok()) continue;
    ASSERT_EQ(x->size(), y->size()) << q;
    for (size_t i = 0; i < x->size(); ++i) {
      EXPECT_EQ((*x)[i].id, (*y)[i].id);
      EXPECT_TRUE(same_float((*x)[i].score, (*y)[i].score));
    }
  }
}

// Every mutated file loads, fails with an Error, or throws as the loader's
// number conversion does. Whatever loads can be changed and saved, and the
// file it saves reads back as the same engine.
TEST_F(BM25FileTest, MutatedFilesRoundTrip) {
  std::vector<std::string> seeds;
  {
    BM25Engine plain;
    EXPECT_OK(plain.add_document(7, "Gold rallies"));
    EXPECT_OK(plain.add_document(3, "Silver lags\nwhile gold holds"));
    EXPECT_OK(plain.add_document(12, "copper\tminers slide \\n back \\\\n"));
    EXPECT_OK(plain.save(path()));
    seeds.push_back(testing::read_file(path()));
    BM25Config config;
    config.k1 = 1.5f;
    config.b = 0.3f;
    config.min_term_length = 3;
    config.use_stemming = false;
    config.case_sensitive = true;
    BM25Engine tuned(config);
    EXPECT_OK(tuned.add_document(1, "Gold GOLD gold rally"));
    EXPECT_OK(tuned.add_document(2, "copper miners"));
    EXPECT_OK(tuned.save(path()));
    seeds.push_back(testing::read_file(path()));
  }
  const std::string alphabet = "\n\t\\=.-+e0123456789 nkb_gold";
  const std::string out = path("out.bm25");
  const uint64_t iterations = testing::fuzz_iterations("VDB_TEXT_FUZZ_ITERATIONS", 1500);
  // Every save and load logs a line to standard error.
  std::streambuf* const saved_cerr = std::cerr.rdbuf(nullptr);
  const uint64_t loaded_count = testing::fuzz_text_loader(
      seeds, alphabet, 5, iterations, path(), out,
      [](const std::string& p) { return BM25Engine::load(p); },
      [&](BM25Engine& engine, const std::string& saved) {
        (void)engine.add_document(1000, "gold and silver rally");
        (void)engine.remove_document(7);
        ASSERT_OK(engine.save(saved));
        auto again = BM25Engine::load(saved);
        ASSERT_OK(again);
        expect_same_engine(engine, *again);
      });
  std::cerr.rdbuf(saved_cerr);
  std::cerr.clear();
  EXPECT_GT(loaded_count, iterations / 10);
}

}  // namespace
}  // namespace vdb::hybrid
