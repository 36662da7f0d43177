#include "hybrid/keyword_extractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "logging/log_test_util.h"
#include "test_util.h"

namespace vdb::hybrid {
namespace {

std::vector<Keyword> extract(const KeywordExtractor& e, const std::string& text) {
  auto r = e.extract(text);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : std::vector<Keyword>();
}

TEST(KeywordExtractorTest, UntrainedScoresAreCountsWithPositionBonus) {
  KeywordExtractor e;
  EXPECT_TRUE(extract(e, "The the THE").empty());
  EXPECT_TRUE(extract(e, "a b c").empty());
  EXPECT_TRUE(extract(e, "").empty());

  const auto k = extract(e, "gold gold silver");
  ASSERT_EQ(k.size(), 2u);
  EXPECT_EQ(k[0].term, "gold");
  EXPECT_EQ(k[0].score, 4.0f);
  EXPECT_EQ(k[0].frequency, 2u);
  EXPECT_EQ(k[0].positions, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(k[1].term, "silver");
  EXPECT_NEAR(k[1].score, 1.8333f, 1e-4);
  EXPECT_EQ(k[1].score, 1.0f * (1.0f + 1.0f / (1.0f + 2.0f / 10.0f)));
  EXPECT_EQ(k[1].positions, (std::vector<uint64_t>{2}));

  // Positions count the skipped tokens; index 10 multiplies by 1.5.
  const auto late = extract(e, "a b c d e f g h i j Gold");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].positions, (std::vector<uint64_t>{10}));
  EXPECT_EQ(late[0].score, 1.5f);
}

TEST(KeywordExtractorTest, ConfigurationLimits) {
  KeywordConfig raw;
  raw.use_position_weight = false;
  const auto k = extract(KeywordExtractor(raw), "zinc gold gold copper");
  ASSERT_EQ(k.size(), 3u);
  EXPECT_EQ(k[0].score, 2.0f);
  EXPECT_EQ(k[1].score, 1.0f);  // ties in byte order of the term
  EXPECT_EQ(k[1].term, "copper");
  EXPECT_EQ(k[2].term, "zinc");

  KeywordConfig none;
  none.max_keywords = 0;
  EXPECT_TRUE(extract(KeywordExtractor(none), "gold silver").empty());
  KeywordConfig two;
  two.max_keywords = 2;
  EXPECT_EQ(extract(KeywordExtractor(two), "aa bb cc dd").size(), 2u);
  KeywordConfig high;
  high.min_score = 2.0f;
  high.use_position_weight = false;
  const auto only = extract(KeywordExtractor(high), "gold gold silver");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].term, "gold");
}

TEST(KeywordExtractorTest, TrainingScalesByIdf) {
  KeywordExtractor e;
  e.train({"gold rallies", "silver lags", "copper slides"});
  EXPECT_TRUE(e.trained());
  EXPECT_EQ(e.total_documents(), 3u);
  auto k = extract(e, "gold");
  ASSERT_EQ(k.size(), 1u);
  EXPECT_NEAR(k[0].score, 3.3863f, 1e-4);
  EXPECT_EQ(k[0].score, 1.0f * (std::log(4.0f / 2.0f) + 1.0f) * 2.0f);

  // A word in every training document scores its count (idf 1); an unknown
  // word keeps its plain count too.
  e.train({"gold x", "gold y"});
  KeywordConfig raw;
  raw.use_position_weight = false;
  KeywordExtractor f(raw);
  f.train({"gold x", "gold y"});
  k = extract(f, "gold nickel");
  ASSERT_EQ(k.size(), 2u);
  EXPECT_EQ(k[0].score, 1.0f);
  EXPECT_EQ(k[1].score, 1.0f);

  // Training replaces the statistics; an empty corpus still marks trained.
  f.train({});
  EXPECT_EQ(f.total_documents(), 0u);
  EXPECT_TRUE(f.trained());
}

class KeywordFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name = "kw.txt") const { return (dir_ / name).string(); }
  void write(const std::string& text) const { std::ofstream(path(), std::ios::binary) << text; }
  testing::TempDir dir_;
};

TEST_F(KeywordFileTest, SaveAndLoadRoundTrip) {
  KeywordConfig config;
  config.max_keywords = 4;
  config.min_score = 0.25f;
  config.use_tfidf = true;
  config.use_position_weight = false;
  KeywordExtractor e(config);
  e.train({"gold rallies", "gold silver", "copper miners slide"});
  ASSERT_OK(e.save(path()));
  const auto lines = testing::read_lines(path());
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 8),
            (std::vector<std::string>{"KEYWORD_EXTRACTOR_V1", "max_keywords=4", "min_score=0.25",
                                      "use_tfidf=1", "use_position_weight=0", "total_documents=3",
                                      "trained=1", "DOCUMENT_FREQUENCY_START"}));
  EXPECT_EQ(lines.back(), "DOCUMENT_FREQUENCY_END");
  EXPECT_EQ(lines.size(), 8u + 6u + 1u);  // six distinct words
  bool found = false;
  for (const auto& l : lines) found |= l == "gold\t2";
  EXPECT_TRUE(found);

  auto loaded = KeywordExtractor::load(path());
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->config().max_keywords, 4u);
  EXPECT_EQ(loaded->config().min_score, 0.25f);
  EXPECT_FALSE(loaded->config().use_position_weight);
  for (const std::string text : {"gold silver copper zinc gold", "miners rallies", "nothing"}) {
    const auto a = extract(e, text);
    const auto b = extract(*loaded, text);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].term, b[i].term);
      EXPECT_EQ(a[i].score, b[i].score);
    }
  }
}

TEST_F(KeywordFileTest, LenientLoadAndFailures) {
  write("KEYWORD_EXTRACTOR_V1\n\nnoise\nmax_keywords=3\nDOCUMENT_FREQUENCY_START\n"
        "gold\t1\nbad line\n  silver 2 extra\ngold\t5\n");
  auto loaded = KeywordExtractor::load(path());
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->config().max_keywords, 3u);
  EXPECT_EQ(loaded->total_documents(), 0u);  // missing keys: 0 and untrained
  EXPECT_FALSE(loaded->trained());

  write("KEYWORD_EXTRACTOR_V1\ntrained=1\ntotal_documents=9\nuse_position_weight=0\n"
        "DOCUMENT_FREQUENCY_START\ngold\t1\ngold\t4\nDOCUMENT_FREQUENCY_END\nsilver\t1\n");
  loaded = KeywordExtractor::load(path());
  ASSERT_OK(loaded);
  EXPECT_TRUE(loaded->trained());
  auto k = extract(*loaded, "gold silver");
  ASSERT_EQ(k.size(), 2u);
  EXPECT_EQ(k[0].term, "gold");  // the later line wins: df 4
  EXPECT_EQ(k[0].score, std::log(10.0f / 5.0f) + 1.0f);
  EXPECT_EQ(k[1].score, 1.0f);  // silver came after the end tag: unknown

  EXPECT_ERROR(KeywordExtractor::load(path("none")), ErrorCode::IoError,
               "Failed to open file for reading: " + path("none"));
  EXPECT_ERROR(KeywordExtractor().save(path("no/dir")), ErrorCode::IoError,
               "Failed to open file for writing: " + path("no/dir"));
  for (const std::string text : {"", "KEYWORD_EXTRACTOR_V1\r\n", "BM25_ENGINE_V1\n"}) {
    write(text);
    EXPECT_ERROR(KeywordExtractor::load(path()), ErrorCode::InvalidData,
                 "Invalid keyword extractor file format");
  }
  write("KEYWORD_EXTRACTOR_V1\nmin_score=x\n");
  EXPECT_THROW((void)KeywordExtractor::load(path()), std::invalid_argument);
}

// min_score was written with 6 significant digits, so a score threshold such
// as 1/3 came back as 0.333333 and let through scores the saved extractor
// dropped.
TEST_F(KeywordFileTest, MinScoreReadsBackExactly) {
  for (const float min_score : {0.1f, 0.25f, 1.0f / 3.0f, 1234567.9f, 3.0e-7f}) {
    SCOPED_TRACE(min_score);
    KeywordConfig config;
    config.min_score = min_score;
    ASSERT_OK(KeywordExtractor(config).save(path()));
    auto loaded = KeywordExtractor::load(path());
    ASSERT_OK(loaded);
    EXPECT_EQ(loaded->config().min_score, min_score);
  }
  KeywordConfig config;
  ASSERT_OK(KeywordExtractor(config).save(path()));
  EXPECT_EQ(testing::read_lines(path()).at(2), "min_score=0.1");  // six digits suffice
  config.min_score = 1.0f / 3.0f;
  ASSERT_OK(KeywordExtractor(config).save(path()));
  EXPECT_EQ(testing::read_lines(path()).at(2), "min_score=0.333333343");
}

// Every mutated file loads, fails with an Error, or throws as the loader's
// number conversion does. Whatever loads can be trained and saved, and the
// file it saves reads back as the same extractor.
TEST_F(KeywordFileTest, MutatedFilesRoundTrip) {
  std::vector<std::string> seeds;
  {
    KeywordConfig config;
    config.max_keywords = 4;
    config.min_score = 0.25f;
    config.use_position_weight = false;
    KeywordExtractor trained(config);
    trained.train({"gold rallies", "gold silver", "copper miners slide"});
    EXPECT_OK(trained.save(path()));
    seeds.push_back(testing::read_file(path()));
    EXPECT_OK(KeywordExtractor().save(path()));
    seeds.push_back(testing::read_file(path()));
  }
  const std::string alphabet = "\n\t=.-+e0123456789 _gold";
  const std::string out = path("out.txt");
  const std::vector<std::string> texts = {"gold silver copper zinc gold", "miners rallies",
                                          "gold"};
  auto same_keywords = [&](const KeywordExtractor& a, const KeywordExtractor& b) {
    EXPECT_EQ(a.config().max_keywords, b.config().max_keywords);
    EXPECT_EQ(std::memcmp(&a.config().min_score, &b.config().min_score, sizeof(float)), 0);
    EXPECT_EQ(a.config().use_tfidf, b.config().use_tfidf);
    EXPECT_EQ(a.config().use_position_weight, b.config().use_position_weight);
    EXPECT_EQ(a.total_documents(), b.total_documents());
    EXPECT_EQ(a.trained(), b.trained());
    for (const std::string& text : texts) {
      const auto x = extract(a, text);
      const auto y = extract(b, text);
      ASSERT_EQ(x.size(), y.size()) << text;
      for (size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(x[i].term, y[i].term);
        EXPECT_EQ(std::memcmp(&x[i].score, &y[i].score, sizeof(float)), 0);
      }
    }
  };
  const uint64_t iterations = testing::fuzz_iterations("VDB_TEXT_FUZZ_ITERATIONS", 1500);
  const uint64_t loaded_count = testing::fuzz_text_loader(
      seeds, alphabet, 9, iterations, path(), out,
      [](const std::string& p) { return KeywordExtractor::load(p); },
      [&](const KeywordExtractor& loaded, const std::string& saved) {
        ASSERT_OK(loaded.save(saved));
        auto again = KeywordExtractor::load(saved);
        ASSERT_OK(again);
        same_keywords(loaded, *again);
      });
  EXPECT_GT(loaded_count, iterations / 10);
}

}  // namespace
}  // namespace vdb::hybrid
