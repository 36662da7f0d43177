#include "ingest/ingest_pipeline.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "database/database_test_util.h"
#include "ingest/chunker.h"
#include "test_util.h"

namespace vdb {

namespace {
namespace fs = std::filesystem;

constexpr const char* kTextEncoding = "Text encoding requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)";
constexpr const char* kImageEncoding = "Image encoding requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)";

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::vector<std::string> names(const std::vector<fs::path>& paths, const fs::path& root) {
  std::vector<std::string> out;
  for (const fs::path& p : paths) out.push_back(p.lexically_relative(root).string());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class IngestPipelineTest : public ::testing::Test {
 protected:
  IngestPipelineTest() : db_(testing::small_config(dir_.path() / "db")), pipeline_(db_) {
    EXPECT_OK(db_.init());
    config_.vovedu_output = dir_.path() / "out";
  }

  fs::path root() const { return config_.vovedu_output; }

  // Without encoders every add fails; with these fake ones (which never open
  // a chart) the database stores what the pipeline hands it.
  void use_fake_encoders() {
    ASSERT_OK(db_.set_text_encoder(testing::fake_text_encoder(8)));
    ASSERT_OK(db_.set_image_encoder(testing::fake_image_encoder(8)));
  }
  // The stored records in the order they were added: texts (journals and
  // reports) and images (charts).
  std::vector<Metadata> stored(bool charts) const {
    std::vector<Metadata> out;
    for (int type = 0; type <= static_cast<int>(DocumentType::Unknown); ++type) {
      if ((type == static_cast<int>(DocumentType::Chart)) != charts) continue;
      for (Metadata& m : db_.find_by_type(static_cast<DocumentType>(type))) out.push_back(m);
    }
    std::sort(out.begin(), out.end(),
              [](const Metadata& a, const Metadata& b) { return a.id < b.id; });
    return out;
  }
  std::vector<Metadata> texts() const { return stored(false); }
  std::vector<Metadata> images() const { return stored(true); }

  testing::TempDir dir_;
  VectorDatabase db_;
  RodadoZezeda pipeline_;
  IngestConfig config_;
};

TEST_F(IngestPipelineTest, DiscoveryRules) {
  write(root() / "2025-03-14_Journal.md", "# J");
  write(root() / "2025-03-14_journal.md", "lower-case j");
  write(root() / "Journal.txt", "not markdown");
  write(root() / "notes.md", "no Journal in the name");
  fs::create_directories(root() / "dir_Journal.md");  // listed though not a file
  write(root() / "charts" / "GOLD.png", "png");
  write(root() / "charts" / "SILVER.PNG", "upper-case extension");
  write(root() / "charts" / "weekly_gold.png", "png");
  write(root() / "charts" / "deeper" / "X.png", "not visited");
  write(root() / "reports" / "a.md", "report");
  write(root() / "reports" / "b.txt", "not markdown");
  write(root() / "reports" / "deeper" / "c.md", "not visited");

  const std::vector<std::string> found = names(pipeline_.discover_files(config_), root());
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(sorted({found[0], found[1]}),
            (std::vector<std::string>{"2025-03-14_Journal.md", "dir_Journal.md"}));
  EXPECT_EQ(sorted({found[2], found[3]}),
            (std::vector<std::string>{"charts/GOLD.png", "charts/weekly_gold.png"}));
  EXPECT_EQ(found[4], "reports/a.md");

  config_.include_journals = false;
  config_.include_reports = false;
  EXPECT_EQ(sorted(names(pipeline_.discover_files(config_), root())),
            (std::vector<std::string>{"charts/GOLD.png", "charts/weekly_gold.png"}));
  config_.include_charts = false;
  EXPECT_TRUE(pipeline_.discover_files(config_).empty());
}

TEST_F(IngestPipelineTest, SinceDateKeepsEqualAndUndatedNames) {
  write(root() / "2025-02-28_Journal.md", "");
  write(root() / "2025-03-01_Journal.md", "");
  write(root() / "Journal_notes.md", "");
  write(root() / "charts" / "2025-02-01_GOLD.png", "");
  write(root() / "reports" / "2025-03-02_weekly.md", "");
  config_.since_date = "2025-03-01";
  EXPECT_EQ(sorted(names(pipeline_.discover_files(config_), root())),
            (std::vector<std::string>{"2025-03-01_Journal.md", "Journal_notes.md",
                                      "reports/2025-03-02_weekly.md"}));
}

TEST_F(IngestPipelineTest, MissingRootGivesAnEmptyRun) {
  config_.vovedu_output = dir_.path() / "nowhere";
  EXPECT_TRUE(pipeline_.discover_files(config_).empty());
  auto stats = pipeline_.ingest(config_);
  ASSERT_OK(stats);
  EXPECT_EQ(stats->journals_added + stats->charts_added + stats->reports_added + stats->skipped +
                stats->errors,
            0u);
  EXPECT_TRUE(stats->error_messages.empty());
}

TEST_F(IngestPipelineTest, EveryAddEndsAsAnErrorEntryWithoutAnEncoder) {
  const fs::path journal = root() / "2025-03-14_Journal.md";
  const fs::path chart = root() / "charts" / "GOLD.png";
  const fs::path weekly_chart = root() / "charts" / "weekly_gold.png";
  const fs::path report = root() / "reports" / "gold_3m.md";
  const fs::path bad_figure = root() / "reports" / "bad_1y.md";
  const fs::path journal_named_report = root() / "reports" / "gold_journal_review.md";
  write(journal, "# Gold Journal\n\nGold: $2,650.50\n## Summary\nUp.\n");
  write(chart, "\x89PNG");
  write(weekly_chart, "\x89PNG\r\n\x1a\n");
  write(report, "# 3M\n");
  write(bad_figure, "Gold, silver and copper");
  // Directories named like markdown files are listed; reading them fails with
  // the message of the operation the name chose.
  fs::create_directories(journal_named_report);

  std::map<std::string, std::string> expected = {
      {journal.string(), kTextEncoding},
      {chart.string(), kImageEncoding},
      // An image in charts is a chart whatever its name holds ("weekly" in
      // the name once sent it to ingest_report, which read its bytes).
      {weekly_chart.string(), kImageEncoding},
      {report.string(), kTextEncoding},
      // A figure that does not convert is only a warning; the add fails.
      {bad_figure.string(), kTextEncoding},
      {journal_named_report.string(), "Failed to open journal file"},
  };
  auto stats = pipeline_.ingest(config_);
  ASSERT_OK(stats);
  EXPECT_EQ(stats->errors, expected.size());
  EXPECT_EQ(stats->journals_added + stats->charts_added + stats->reports_added + stats->skipped,
            0u);
  std::map<std::string, std::string> got;
  for (const std::string& entry : stats->error_messages) {
    const size_t sep = entry.rfind(": ");
    ASSERT_NE(sep, std::string::npos) << entry;
    got[entry.substr(0, sep)] = entry.substr(sep + 2);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(stats->warnings, std::vector<std::string>{bad_figure.string() +
                                                      ": gold figure \",\" is not a number; "
                                                      "left out"});

  // Nothing was marked as ingested: the next run tries every file again.
  auto again = pipeline_.ingest(config_);
  ASSERT_OK(again);
  EXPECT_EQ(again->errors, expected.size());
  EXPECT_EQ(again->skipped, 0u);
  EXPECT_EQ(pipeline_.last_stats().error_messages.size(), expected.size());
}

TEST_F(IngestPipelineTest, DirectCallsReportOpenFailuresAndDatabaseErrors) {
  EXPECT_ERROR(pipeline_.ingest_journal(root() / "missing.md"), ErrorCode::IoError,
               "Failed to open journal file");
  EXPECT_ERROR(pipeline_.ingest_report(root() / "missing.md"), ErrorCode::IoError,
               "Failed to open report file");
  // The chart itself is never opened by the pipeline.
  EXPECT_ERROR(pipeline_.ingest_chart(root() / "missing.png"), ErrorCode::NotSupported,
               kImageEncoding);
  write(root() / "x_Journal.md", "text");
  EXPECT_ERROR(pipeline_.ingest_journal(root() / "x_Journal.md"), ErrorCode::NotSupported,
               kTextEncoding);
  EXPECT_FALSE(pipeline_.is_ingested(root() / "x_Journal.md"));
  write(root() / "y_Journal.md", "DXY ..");
  EXPECT_THROW((void)pipeline_.ingest_journal(root() / "y_Journal.md"), std::invalid_argument);
}

TEST_F(IngestPipelineTest, IncrementalRunsSkipWhatThisObjectAdded) {
  use_fake_encoders();
  write(root() / "2025-03-14_Journal.md", "# J\nBias: bearish\n");
  write(root() / "charts" / "GOLD.png", "png");
  write(root() / "reports" / "2025-03-14_premarket.md", "# P\n");

  auto first = pipeline_.ingest(config_);
  ASSERT_OK(first);
  EXPECT_EQ(first->journals_added, 1u);
  EXPECT_EQ(first->charts_added, 1u);
  EXPECT_EQ(first->reports_added, 1u);
  EXPECT_EQ(first->errors, 0u);
  EXPECT_TRUE(pipeline_.is_ingested(root() / "charts" / "GOLD.png"));

  auto second = pipeline_.ingest(config_);
  ASSERT_OK(second);
  EXPECT_EQ(second->skipped, 3u);
  EXPECT_EQ(second->journals_added + second->charts_added + second->reports_added, 0u);
  EXPECT_EQ(texts().size(), 2u);

  config_.incremental = false;
  auto third = pipeline_.ingest(config_);
  ASSERT_OK(third);
  EXPECT_EQ(third->skipped, 0u);
  EXPECT_EQ(third->journals_added + third->charts_added + third->reports_added, 3u);

  // A new pipeline object starts with nothing ingested.
  RodadoZezeda fresh(db_);
  EXPECT_FALSE(fresh.is_ingested(root() / "charts" / "GOLD.png"));
}

TEST_F(IngestPipelineTest, ProgressIsToldAfterEveryFileInRunOrder) {
  use_fake_encoders();
  write(root() / "2025-03-14_Journal.md", "# J\n");
  write(root() / "charts" / "GOLD.png", "png");
  write(root() / "reports" / "2025-03-14_premarket.md", "# P\n");
  // Made unreadable by being a directory: a failed file is reported too.
  fs::create_directories(root() / "reports" / "broken.md");

  struct Call {
    uint64_t done, total;
    fs::path path;
    uint64_t added_so_far;
  };
  std::vector<Call> calls;
  const IngestProgress record = [&](uint64_t done, uint64_t total, const fs::path& path) {
    calls.push_back({done, total, path, texts().size() + images().size()});
  };

  auto first = pipeline_.ingest(config_, record);
  ASSERT_OK(first);
  EXPECT_EQ(first->errors, 1u);
  const std::vector<fs::path> files = pipeline_.discover_files(config_);
  ASSERT_EQ(calls.size(), files.size());
  uint64_t previous_added = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].done, i + 1);
    EXPECT_EQ(calls[i].total, files.size());
    EXPECT_EQ(calls[i].path, files[i]);
    // Called after the file was handled, never before.
    EXPECT_GE(calls[i].added_so_far, previous_added);
    previous_added = calls[i].added_so_far;
  }
  EXPECT_EQ(calls.front().added_so_far, files.front().filename() == "broken.md" ? 0u : 1u);

  // Skipped files are reported as well.
  calls.clear();
  auto second = pipeline_.ingest(config_, record);
  ASSERT_OK(second);
  EXPECT_EQ(second->skipped, 3u);
  EXPECT_EQ(calls.size(), files.size());
  EXPECT_EQ(calls.back().done, files.size());
}

TEST_F(IngestPipelineTest, AnExceptionFromProgressEndsTheRunAndKeepsTheLastStats) {
  use_fake_encoders();
  write(root() / "2025-03-13_Journal.md", "# J\n");
  write(root() / "2025-03-14_Journal.md", "# K\n");
  const IngestProgress stop = [](uint64_t, uint64_t, const fs::path&) {
    throw std::runtime_error("interrupted");
  };
  EXPECT_THROW((void)pipeline_.ingest(config_, stop), std::runtime_error);
  EXPECT_EQ(texts().size(), 1u);  // the first file was handled, the second never started
  EXPECT_EQ(pipeline_.last_stats().journals_added, 0u);

  auto rest = pipeline_.ingest(config_);
  ASSERT_OK(rest);
  EXPECT_EQ(rest->skipped, 1u);
  EXPECT_EQ(rest->journals_added, 1u);
}

TEST_F(IngestPipelineTest, MarkedPathsAreSkippedByIncrementalRuns) {
  use_fake_encoders();
  write(root() / "2025-03-13_Journal.md", "# J\n");
  write(root() / "2025-03-14_Journal.md", "# K\n");
  pipeline_.mark_ingested(root() / "2025-03-13_Journal.md");
  EXPECT_TRUE(pipeline_.is_ingested(root() / "2025-03-13_Journal.md"));

  auto run = pipeline_.ingest(config_);
  ASSERT_OK(run);
  EXPECT_EQ(run->skipped, 1u);
  EXPECT_EQ(run->journals_added, 1u);
  ASSERT_EQ(texts().size(), 1u);
  EXPECT_EQ(texts()[0].date, "2025-03-14");
}

TEST_F(IngestPipelineTest, MetadataHandedToTheDatabase) {
  use_fake_encoders();
  const std::string content =
      "# Gold Journal\nGold: $2,650.50 Silver 31.25 GSR 84.8 DXY 104.2 VIX 14.1 10Y: 4.25% "
      "Bias: bullish\n## Summary\nUp.\n";
  const fs::path journal = root() / "2025-03-14_Journal.md";
  write(journal, content);
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  auto id = pipeline_.ingest_journal(journal);
  ASSERT_OK(id);
  EXPECT_EQ(*id, 1u);
  ASSERT_EQ(texts().size(), 1u);
  const Metadata m = texts()[0];
  // The pipeline hands over id 0; the database stores the record under the
  // id it returns.
  Result<ParsedDocument> parsed = parse_markdown(content, journal.filename().string());
  ASSERT_OK(parsed);
  EXPECT_EQ(pipeline_.create_metadata(*parsed, journal).id, 0u);
  EXPECT_EQ(m.id, *id);
  EXPECT_EQ(m.type, DocumentType::Journal);
  EXPECT_EQ(m.date, "2025-03-14");
  EXPECT_EQ(m.source_file, journal.string());
  EXPECT_EQ(m.asset, "");
  EXPECT_EQ(m.bias, "BULLISH");
  EXPECT_EQ(m.gold_price, 2650.5f);
  EXPECT_EQ(m.silver_price, 31.25f);
  EXPECT_EQ(m.gsr, 84.8f);
  EXPECT_EQ(m.dxy, 104.2f);
  EXPECT_EQ(m.vix, 14.1f);
  EXPECT_EQ(m.yield_10y, 4.25f);
  EXPECT_EQ(m.content_hash, content_hash(content));
  EXPECT_GE(m.created_at, before);
  EXPECT_GE(m.updated_at, m.created_at);
  EXPECT_TRUE(pipeline_.is_ingested(journal));

  // A report whose name says nothing is classified by its first 500 bytes.
  write(root() / "reports" / "notes.md", "# Economic Calendar\n");
  ASSERT_OK(pipeline_.ingest_report(root() / "reports" / "notes.md"));
  EXPECT_EQ(texts().back().type, DocumentType::EconomicCalendar);

  // Charts: the date comes from the parent path first, then the file name;
  // the asset is the name before its last ".".
  ASSERT_OK(pipeline_.ingest_chart(root() / "charts" / "2025-03-14" / "GOLD.png"));
  ASSERT_OK(pipeline_.ingest_chart(root() / "2025-01-01" / "charts" / "2025-02-02_SILVER.1y.png"));
  ASSERT_OK(pipeline_.ingest_chart(root() / "charts" / "2025-02-02_DXY"));
  ASSERT_EQ(images().size(), 3u);
  EXPECT_EQ(images()[0].type, DocumentType::Chart);
  EXPECT_EQ(images()[0].date, "2025-03-14");
  EXPECT_EQ(images()[0].asset, "GOLD");
  EXPECT_EQ(images()[0].content_hash, "");
  EXPECT_EQ(images()[1].date, "2025-01-01");
  EXPECT_EQ(images()[1].asset, "2025-02-02_SILVER.1y");
  EXPECT_EQ(images()[2].date, "2025-02-02");
  EXPECT_EQ(images()[2].asset, "");
}

TEST_F(IngestPipelineTest, FiguresThatDoNotConvertCostTheFigureNotTheDocument) {
  use_fake_encoders();
  const std::string premarket_text = "# Pre-market\n\nGold, silver and copper open flat.\n";
  const std::string nines(45, '9');
  const fs::path premarket = root() / "reports" / "2025-03-10_premarket.md";
  const fs::path later = root() / "2025-03-11_Journal.md";
  const fs::path dots = root() / "reports" / "2025-03-12_weekly.md";
  const fs::path range = root() / "reports" / "2025-03-13_3m.md";
  const fs::path clean = root() / "2025-03-14_Journal.md";
  write(premarket, premarket_text);
  write(later, "# J\nGold, then Gold: $2,650.50 Bias: bullish\n## Summary\nUp.\n");
  write(dots, "# W\nVIX ... DXY 104.2\n");
  write(range, "# R\ngold " + nines + " GSR 84.8\n");
  write(clean, "# J\nGold: $2,650.50 VIX 14.1\n");

  auto stats = pipeline_.ingest(config_);
  ASSERT_OK(stats);
  EXPECT_EQ(stats->errors, 0u);
  EXPECT_TRUE(stats->error_messages.empty());
  EXPECT_EQ(stats->journals_added, 2u);
  EXPECT_EQ(stats->reports_added, 3u);
  EXPECT_EQ(sorted(stats->warnings),
            sorted({
                premarket.string() + ": gold figure \",\" is not a number; left out",
                later.string() +
                    ": gold figure \",\" is not a number; used \"2,650.50\" from later in the text",
                dots.string() + ": VIX figure \"...\" is not a number; left out",
                range.string() + ": gold figure \"" + nines + "\" is out of range; left out",
            }));
  EXPECT_EQ(pipeline_.last_stats().warnings, stats->warnings);

  std::map<std::string, Metadata> stored;
  for (const Metadata& m : texts()) stored[m.source_file] = m;
  ASSERT_EQ(stored.size(), 5u);
  const Metadata& p = stored[premarket.string()];
  EXPECT_EQ(p.type, DocumentType::PreMarket);
  EXPECT_EQ(p.date, "2025-03-10");
  EXPECT_EQ(p.content_hash, content_hash(premarket_text));
  EXPECT_EQ(p.gold_price, std::nullopt);
  EXPECT_EQ(p.silver_price, std::nullopt);
  EXPECT_EQ(stored[later.string()].gold_price, 2650.5f);
  EXPECT_EQ(stored[later.string()].bias, "BULLISH");
  EXPECT_EQ(stored[dots.string()].vix, std::nullopt);
  EXPECT_EQ(stored[dots.string()].dxy, 104.2f);
  EXPECT_EQ(stored[range.string()].gold_price, std::nullopt);
  EXPECT_EQ(stored[range.string()].gsr, 84.8f);
  EXPECT_EQ(stored[clean.string()].gold_price, 2650.5f);
  EXPECT_EQ(stored[clean.string()].vix, 14.1f);

  // Stored files are skipped next time, so their warnings are not repeated;
  // a direct call still converts strictly.
  auto again = pipeline_.ingest(config_);
  ASSERT_OK(again);
  EXPECT_EQ(again->skipped, 5u);
  EXPECT_TRUE(again->warnings.empty());
  EXPECT_THROW((void)pipeline_.ingest_report(premarket), std::invalid_argument);
}

TEST_F(IngestPipelineTest, DiscoveryFailureLeavesTheLastStats) {
  write(root() / "a_Journal.md", "x");
  auto run = pipeline_.ingest(config_);
  ASSERT_OK(run);
  ASSERT_EQ(run->errors, 1u);
  // A root that is a file cannot be listed.
  config_.vovedu_output = root() / "a_Journal.md";
  EXPECT_THROW((void)pipeline_.ingest(config_), fs::filesystem_error);
  EXPECT_EQ(pipeline_.last_stats().errors, 1u);
}

TEST_F(IngestPipelineTest, WatchAsksBeforeEveryRun) {
  use_fake_encoders();
  write(root() / "a_Journal.md", "x");

  int asked = 0;
  ASSERT_OK(pipeline_.watch(config_, [&] { return ++asked > 0; }));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(texts().empty());

  config_.incremental = false;
  asked = 0;
  ASSERT_OK(pipeline_.watch(config_, [&] { return ++asked > 2; }, std::chrono::milliseconds(1)));
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(texts().size(), 2u);
}

void ignore_signal(int) {}

TEST_F(IngestPipelineTest, WatchSleepResumesAfterSignals) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: the sleep sees EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  const pthread_t self = pthread_self();
  std::atomic<bool> done{false};
  std::thread poker([&] {
    while (!done.load()) {
      pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  int asked = 0;
  const auto start = std::chrono::steady_clock::now();
  const Status status =
      pipeline_.watch(config_, [&] { return ++asked > 1; }, std::chrono::milliseconds(200));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  done = true;
  poker.join();
  sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_OK(status);
  EXPECT_EQ(asked, 2);
  EXPECT_GE(elapsed, std::chrono::milliseconds(200));
}

// A ready database with a text and an image encoder: the pipeline stores
// what it finds through the database's own text and image operations.
class IngestWithEncodersTest : public ::testing::Test {
 protected:
  IngestWithEncodersTest() : db_(testing::small_config(dir_.path() / "db")), pipeline_(db_) {
    EXPECT_OK(db_.init());
    config_.vovedu_output = dir_.path() / "out";
    // Texts that say "UNREADABLE" fail to embed, as a model may refuse input.
    TextEncoder text = testing::fake_text_encoder(8);
    text.encode = [inner = text.encode](const std::vector<std::string>& texts)
        -> Result<std::vector<Vector>> {
      for (const std::string& t : texts) {
        if (t.find("UNREADABLE") != std::string::npos) {
          return Error{ErrorCode::InvalidData, "text cannot be embedded"};
        }
      }
      return inner(texts);
    };
    EXPECT_OK(db_.set_text_encoder(text));
    EXPECT_OK(db_.set_image_encoder(testing::fake_image_encoder(8)));
  }

  fs::path root() const { return config_.vovedu_output; }

  testing::TempDir dir_;
  VectorDatabase db_;
  RodadoZezeda pipeline_;
  IngestConfig config_;
};

TEST_F(IngestWithEncodersTest, StoresJournalsReportsAndChartsThenSkipsThem) {
  const std::string journal_text = "# Gold Journal\nGold: $2,650.50\nBias: bullish\n";
  const fs::path journal = root() / "2025-03-14_Journal.md";
  const fs::path unreadable = root() / "2025-03-15_Journal.md";
  const fs::path report = root() / "reports" / "2025-03-14_premarket.md";
  write(journal, journal_text);
  write(unreadable, "# Journal\nUNREADABLE\n");
  write(report, "# Premarket\nDXY 104.2\n");
  write(root() / "charts" / "DXY.png", "\x89PNG");
  write(root() / "charts" / "2025-03-14_GOLD.png", "\x89PNG");

  auto first = pipeline_.ingest(config_);
  ASSERT_OK(first);
  EXPECT_EQ(first->journals_added, 1u);
  EXPECT_EQ(first->reports_added, 1u);
  EXPECT_EQ(first->charts_added, 2u);
  EXPECT_EQ(first->errors, 1u);
  EXPECT_EQ(first->error_messages,
            std::vector<std::string>{unreadable.string() + ": text cannot be embedded"});
  EXPECT_EQ(db_.size(), 4u);

  // The journal is stored whole, under its parsed metadata.
  std::vector<Metadata> journals = db_.find_by_type(DocumentType::Journal);
  ASSERT_EQ(journals.size(), 1u);
  EXPECT_EQ(journals[0].source_file, journal.string());
  EXPECT_EQ(journals[0].date, "2025-03-14");
  EXPECT_EQ(journals[0].content_hash, content_hash(journal_text));
  EXPECT_EQ(db_.get_vector(journals[0].id)->data, testing::fake_embedding(journal_text, 8).data);
  EXPECT_EQ(db_.find_by_type(DocumentType::PreMarket).size(), 1u);
  std::vector<Metadata> charts = db_.find_by_asset("2025-03-14_GOLD");
  ASSERT_EQ(charts.size(), 1u);
  EXPECT_EQ(charts[0].type, DocumentType::Chart);
  EXPECT_EQ(charts[0].date, "2025-03-14");
  Result<std::vector<QueryResult>> found = db_.query_text(journal_text);
  ASSERT_OK(found);
  EXPECT_EQ(found->front().id, journals[0].id);

  // The second run skips what the first stored and tries the failed file
  // again; the database is unchanged.
  auto second = pipeline_.ingest(config_);
  ASSERT_OK(second);
  EXPECT_EQ(second->skipped, 4u);
  EXPECT_EQ(second->errors, 1u);
  EXPECT_EQ(second->journals_added + second->reports_added + second->charts_added, 0u);
  EXPECT_EQ(db_.size(), 4u);

  write(unreadable, "# Journal\nreadable now\n");
  auto third = pipeline_.ingest(config_);
  ASSERT_OK(third);
  EXPECT_EQ(third->journals_added, 1u);
  EXPECT_EQ(third->errors, 0u);
  EXPECT_EQ(db_.size(), 5u);
}

TEST_F(IngestWithEncodersTest, AFigureThatDoesNotConvertCostsOnlyTheFigure) {
  const fs::path premarket = root() / "reports" / "2025-03-10_premarket.md";
  const fs::path journal = root() / "2025-03-11_Journal.md";
  write(premarket, "# Pre-market\n\nGold, silver and copper open flat.\n");
  write(journal, "# J\nGold, then Gold: $2,650.50 VIX 14.1\n");

  auto stats = pipeline_.ingest(config_);
  ASSERT_OK(stats);
  EXPECT_EQ(stats->errors, 0u);
  EXPECT_EQ(stats->reports_added, 1u);
  EXPECT_EQ(stats->journals_added, 1u);
  EXPECT_EQ(stats->warnings.size(), 2u);
  const std::vector<Metadata> reports = db_.find_by_type(DocumentType::PreMarket);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].source_file, premarket.string());
  EXPECT_EQ(reports[0].gold_price, std::nullopt);
  const std::vector<Metadata> journals = db_.find_by_type(DocumentType::Journal);
  ASSERT_EQ(journals.size(), 1u);
  EXPECT_EQ(journals[0].gold_price, 2650.5f);
  EXPECT_EQ(journals[0].vix, 14.1f);
}

}  // namespace
}  // namespace vdb
