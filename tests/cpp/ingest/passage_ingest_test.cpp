// Passage mode of the ingest pipeline and document search over what it
// stores, with a bag-of-words stand-in for an embedding model: a passage
// that shares words with a query lies near it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/database_test_util.h"
#include "database/passage_store.h"
#include "hybrid/bm25_engine/bm25_engine.h"
#include "hybrid/document_search.h"
#include "hybrid/text_analysis.h"
#include "ingest/chunker.h"
#include "ingest/ingest_pipeline.h"
#include "test_util.h"

namespace vdb {
namespace {

namespace fs = std::filesystem;
using hybrid::DocumentResult;
using hybrid::SearchMode;
using vdb::testing::TempDir;

constexpr uint32_t kDim = 256;

// Each analysed word adds 1 to the coordinate its hash picks; unit length.
TextEncoder bag_of_words_encoder() {
  TextEncoder encoder;
  encoder.dimension = kDim;
  encoder.encode = [](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
    std::vector<Vector> out;
    for (const std::string& text : texts) {
      Vector v(kDim);
      for (const std::string& word : hybrid::analyze(text, 2, true, false)) {
        uint64_t h = 14695981039346656037ull;
        for (unsigned char c : word) h = (h ^ c) * 1099511628211ull;
        v[h % kDim] += 1.0f;
      }
      float norm = 0;
      for (float x : v.data) norm += x * x;
      if (norm == 0) v[0] = 1, norm = 1;
      for (float& x : v.data) x /= std::sqrt(norm);
      out.push_back(std::move(v));
    }
    return out;
  };
  return encoder;
}

// `n` words of filler that differ from one paragraph to the next.
std::string filler(int paragraph, int n) {
  static const char* const kWords[] = {"market", "session", "traders", "watched", "levels",
                                       "range",  "flows",   "desk",    "notes",   "quiet"};
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += kWords[(i * 7 + paragraph) % 10];
    out += i % 12 == 11 ? ".\n" : " ";
  }
  return out;
}

class PassageIngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<VectorDatabase>(
        vdb::testing::small_config(dir_ / "db", kDim, DistanceMetric::Cosine));
    ASSERT_OK(db_->init());
    ASSERT_OK(db_->set_text_encoder(bag_of_words_encoder()));
    fs::create_directories(root() / "reports");
    config_.vovedu_output = root();
    config_.passages = true;
    config_.passage_batch = 8;  // batches that span files
  }
  fs::path root() const { return dir_ / "tree"; }
  void write(const fs::path& path, const std::string& text) {
    vdb::testing::write_bytes(path, text);
  }
  // A journal of `paragraphs` sections of filler with `fact` at the end.
  std::string journal(const std::string& title, int paragraphs, const std::string& fact,
                      const std::string& vix = "14.1") {
    std::string text = "# " + title + "\nVIX " + vix + "\n\n";
    for (int p = 0; p < paragraphs; ++p) {
      text += "## Part " + std::to_string(p) + "\n" + filler(p, 90) + "\n";
    }
    return text + fact + "\n";
  }
  std::unique_ptr<PassageStore> store() {
    auto opened = PassageStore::open(dir_ / "db", false);
    EXPECT_TRUE(opened.ok());
    return opened.ok() ? std::move(*opened) : nullptr;
  }
  // A BM25 engine over every stored passage, under its vector id.
  hybrid::BM25Engine lexical_index() {
    hybrid::BM25Engine engine;
    auto passages = store();
    const std::vector<PassageDocument> docs = passages->documents().value();
    for (const PassageDocument& doc : docs) {
      const std::vector<uint64_t> ids = passages->passage_ids(doc.source_file).value();
      const auto texts = passages->passages(ids).value();
      for (const auto& p : texts) EXPECT_TRUE(engine.add_document(p->id, p->text).ok());
    }
    return engine;
  }
  Result<std::vector<DocumentResult>> search(const std::string& text, SearchMode mode,
                                             QueryOptions options = {},
                                             const hybrid::BM25Engine* engine = nullptr) {
    return hybrid::search_documents(*db_, engine, text, options, mode);
  }

  TempDir dir_;
  std::unique_ptr<VectorDatabase> db_;
  IngestConfig config_;
};

TEST(PassageSpansTest, CutsSectionsJoinsShortOnesAndWindowsLongOnes) {
  const PassageConfig small{10, 3, true};
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> passages;
  };
  const std::vector<Case> cases = {
      {"no words", " \n\t\r\n", {}},
      {"one short text", "  a b\nc  ", {"a b\nc"}},
      {"short sections are joined", "# T\na b\n## S\nc d\n", {"# T\na b\n## S\nc d"}},
      {"a heading mid-line opens nothing", "a # b", {"a # b"}},
      {"a long section is windowed with overlap",
       "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15",
       {"1 2 3 4 5 6 7 8 9 10", "8 9 10 11 12 13 14 15"}},
      {"sections that do not fit together stay apart",
       "# A\n1 2 3 4 5 6\n# B\n7 8 9 10 11 12\n",
       {"# A\n1 2 3 4 5 6", "# B\n7 8 9 10 11 12"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const PassageSpan& span : passage_spans(c.text, small)) {
      got.push_back(c.text.substr(span.begin, span.end - span.begin));
    }
    EXPECT_EQ(got, c.passages) << c.name;
  }
  // Without sections (the default), headings are words like any other.
  EXPECT_EQ(passage_spans("# A\n1 2 3\n# B\n4 5", {20, 0}).size(), 1u);
  EXPECT_EQ(passage_spans("# A\n1 2 3\n# B\n4 5", {5, 0}).size(), 2u);
  // An overlap as large as the window still moves forward.
  EXPECT_EQ(passage_spans("a b c d", {2, 5}).size(), 3u);
  EXPECT_EQ(passage_spans("a b c d e", {2, 0}).size(), 3u);
}

TEST_F(PassageIngestTest, StoresOneVectorPerPassageWithTheDocumentsRecord) {
  const fs::path path = root() / "2025-03-14_Journal.md";
  const std::string text = journal("Gold Journal", 4, "Zinc tonnage doubled overnight.", "22.5");
  write(path, text);
  write(root() / "reports" / "2025-03-15_weekly_rundown.md", journal("Week", 1, "Quiet week."));

  RodadoZezeda pipeline(*db_);
  Result<IngestStats> stats = pipeline.ingest(config_);
  ASSERT_OK(stats);
  EXPECT_EQ(stats->errors, 0u) << stats->error_messages.front();
  EXPECT_EQ(stats->journals_added, 1u);
  EXPECT_EQ(stats->reports_added, 1u);
  const auto spans = passage_spans(
      text, {config_.passage_words, config_.passage_overlap_words, config_.passage_sections});
  ASSERT_GT(spans.size(), 2u);
  EXPECT_EQ(db_->size(), stats->passages_added);

  auto passages = store();
  ASSERT_NE(passages, nullptr);
  auto ids = passages->passage_ids(path.string());
  ASSERT_OK(ids);
  ASSERT_EQ(ids->size(), spans.size());
  auto stored = passages->passages(*ids);
  ASSERT_OK(stored);
  for (size_t i = 0; i < ids->size(); ++i) {
    const Passage& p = *(*stored)[i];
    EXPECT_EQ(p.number, i);
    EXPECT_EQ(p.text, text.substr(p.begin, p.end - p.begin));
    EXPECT_EQ(p.begin, spans[i].begin);
    const std::optional<Metadata> record = db_->get_metadata((*ids)[i]);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->source_file, path.string());
    EXPECT_EQ(record->type, DocumentType::Journal);
    EXPECT_EQ(record->date, "2025-03-14");
    EXPECT_EQ(record->vix, 22.5f);
    EXPECT_EQ(record->content_hash, content_hash(text));
  }
  auto doc = passages->document(path.string());
  ASSERT_OK(doc);
  ASSERT_TRUE(*doc);
  EXPECT_EQ((*doc)->title, "Gold Journal");
}

TEST_F(PassageIngestTest, DefaultIngestCreatesNoPassageStore) {
  write(root() / "2025-03-14_Journal.md", journal("J", 1, "x"));
  RodadoZezeda pipeline(*db_);
  IngestConfig plain;
  plain.vovedu_output = root();
  Result<IngestStats> stats = pipeline.ingest(plain);
  ASSERT_OK(stats);
  EXPECT_EQ(stats->journals_added, 1u);
  EXPECT_EQ(db_->size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "db" / PassageStore::kFileName));
}

TEST_F(PassageIngestTest, AFactInTheLastParagraphFindsItsDocumentFirst) {
  write(root() / "2025-03-14_Journal.md",
        journal("Long", 12, "The smelter in Antofagasta halted cobalt shipments."));
  for (int i = 0; i < 4; ++i) {
    write(root() / ("2025-03-0" + std::to_string(i + 1) + "_Journal.md"),
          journal("Other " + std::to_string(i), 3, "Nothing else happened."));
  }
  RodadoZezeda pipeline(*db_);
  ASSERT_OK(pipeline.ingest(config_));

  hybrid::BM25Engine engine = lexical_index();
  auto passages = store();
  for (SearchMode mode : {SearchMode::Vector, SearchMode::Lexical, SearchMode::Hybrid}) {
    auto hits = search("cobalt shipments halted at the Antofagasta smelter", mode, {}, &engine);
    ASSERT_OK(hits);
    ASSERT_FALSE(hits->empty());
    const DocumentResult& top = (*hits)[0];
    EXPECT_EQ(fs::path(top.source_file).filename(), "2025-03-14_Journal.md") << int(mode);
    EXPECT_EQ(top.title, "Long");
    EXPECT_NE(top.snippet.find("cobalt"), std::string::npos) << top.snippet;
    ASSERT_TRUE(top.best_passage);
    EXPECT_GT(*top.best_passage, 0u);
    // Results are distinct documents.
    std::set<std::string> files;
    for (const DocumentResult& r : *hits) EXPECT_TRUE(files.insert(r.source_file).second);
  }
}

// The hybrid search weighs its lexical side by how much of the question the
// matched terms carry: matches on words every passage holds leave the order
// to the vector side, matches on a document's own rare words decide it.
TEST_F(PassageIngestTest, HybridWeighsTheLexicalSideByTheSpecificityOfItsMatches) {
  const std::string smelter = "The smelter in Antofagasta halted cobalt shipments.";
  const std::string harbour = "A crane collapse closed the harbour at Valparaiso for lithium barges.";
  write(root() / "2025-03-03_Journal.md", journal("Smelter", 3, smelter));
  write(root() / "2025-03-04_Journal.md", journal("Harbour", 3, harbour));
  // Its fact repeats the filler's words: the best lexical match for them.
  write(root() / "2025-03-05_Journal.md",
        journal("Desk", 3, "Desk notes: quiet desk, quiet notes, desk levels and notes."));
  for (int i = 0; i < 3; ++i) {
    write(root() / ("2025-03-1" + std::to_string(i) + "_Journal.md"),
          journal("Other " + std::to_string(i), 3, "Nothing else happened."));
  }
  RodadoZezeda pipeline(*db_);
  ASSERT_OK(pipeline.ingest(config_));
  hybrid::BM25Engine engine = lexical_index();
  auto near = [](const std::string& text) {
    return bag_of_words_encoder().encode({text}).value()[0];
  };
  auto first = [&](const std::string& text, const Vector& vector) {
    auto hits = hybrid::search_documents(*db_, &engine, text, QueryOptions{}, SearchMode::Hybrid,
                                         std::nullopt, vector.view());
    EXPECT_OK(hits);
    return hits.ok() && !hits->empty() ? fs::path((*hits)[0].source_file).filename().string()
                                       : std::string();
  };
  // Only common words match lexically (the rest of the question is unknown
  // to the index): the vector side's answer stays first.
  const Vector to_smelter = near(smelter);
  EXPECT_EQ(first("which foundry stopped sending metal in the desk notes", to_smelter),
            "2025-03-03_Journal.md");
  // The question's own rare words match one document: it comes first, though
  // the vector side ranks another one higher.
  EXPECT_EQ(first("Valparaiso harbour crane collapse", near("cobalt Antofagasta harbour")),
            "2025-03-04_Journal.md");
}

// A hit of any mode names the passage it shows: its first id is the best
// passage's, and the snippet is cut from that passage's text (a hybrid hit
// once named the vector side's best passage and showed the lexical side's).
TEST_F(PassageIngestTest, AHitsFirstIdIsThePassageItShows) {
  write(root() / "2025-03-14_Journal.md",
        journal("Long", 12, "The smelter in Antofagasta halted cobalt shipments."));
  for (int i = 0; i < 4; ++i) {
    write(root() / ("2025-03-0" + std::to_string(i + 1) + "_Journal.md"),
          journal("Other " + std::to_string(i), 4, "Traders watched the cobalt levels."));
  }
  RodadoZezeda pipeline(*db_);
  ASSERT_OK(pipeline.ingest(config_));
  hybrid::BM25Engine engine = lexical_index();
  auto passages = store();
  hybrid::HybridSearchConfig rrf;
  rrf.fusion = hybrid::FusionMethod::RRF;
  std::vector<std::pair<SearchMode, std::optional<hybrid::HybridSearchConfig>>> ways = {
      {SearchMode::Vector, std::nullopt}, {SearchMode::Lexical, std::nullopt},
      {SearchMode::Hybrid, std::nullopt}, {SearchMode::Hybrid, rrf}};
  size_t checked = 0;
  for (const std::string& question :
       {"cobalt shipments halted at the Antofagasta smelter", "traders watched the market levels",
        "quiet desk notes on the session range"}) {
    for (const auto& [mode, config] : ways) {
      QueryOptions options;
      options.k = 5;
      auto hits = hybrid::search_documents(*db_, &engine, question, options, mode, config);
      ASSERT_OK(hits);
      for (const DocumentResult& hit : *hits) {
        ASSERT_FALSE(hit.passage_ids.empty());
        ASSERT_TRUE(hit.best_passage);
        auto shown = passages->passages({hit.passage_ids[0]}).value()[0];
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->number, *hit.best_passage) << question << " mode " << int(mode);
        std::string snippet = hit.snippet;
        for (const std::string cut : {std::string("...")}) {
          if (snippet.starts_with(cut)) snippet.erase(0, cut.size());
          if (snippet.ends_with(cut)) snippet.erase(snippet.size() - cut.size());
        }
        EXPECT_NE(shown->text.find(snippet), std::string::npos) << question << ": " << hit.snippet;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 40u);
}

TEST_F(PassageIngestTest, ReturnsKDistinctDocumentsUnderASelectiveFilter) {
  // Twelve long journals share their words; three of them have VIX above 20.
  std::set<std::string> high;
  for (int i = 0; i < 12; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "2025-02-%02d_Journal.md", i + 1);
    const bool is_high = i % 4 == 1;
    write(root() / name, journal("J" + std::to_string(i), 6, "Gold steady.",
                                 is_high ? "25" : "12"));
    if (is_high) high.insert((root() / name).string());
  }
  RodadoZezeda pipeline(*db_);
  ASSERT_OK(pipeline.ingest(config_));

  QueryOptions options;
  options.k = 3;
  options.vix_min = 20;
  auto hits = search("market session levels gold", SearchMode::Vector, options);
  ASSERT_OK(hits);
  std::set<std::string> got;
  for (const DocumentResult& r : *hits) got.insert(r.source_file);
  EXPECT_EQ(got, high);

  // Unfiltered, k distinct documents although every passage looks alike.
  options = {};
  options.k = 10;
  hits = search("market session levels gold", SearchMode::Vector, options);
  ASSERT_OK(hits);
  got.clear();
  for (const DocumentResult& r : *hits) got.insert(r.source_file);
  EXPECT_EQ(got.size(), 10u);
}

TEST_F(PassageIngestTest, AnEditedFileIsReplacedWholeAndAnUnchangedOneSkipped) {
  const fs::path path = root() / "2025-03-14_Journal.md";
  write(path, journal("J", 3, "Old sentence about nickel."));
  write(root() / "2025-03-13_Journal.md", journal("K", 2, "Stays."));
  RodadoZezeda pipeline(*db_);
  ASSERT_OK(pipeline.ingest(config_));
  const uint64_t before = db_->size();

  write(path, journal("J", 3, "New sentence about lithium."));
  Result<IngestStats> second = RodadoZezeda(*db_).ingest(config_);
  ASSERT_OK(second);
  EXPECT_EQ(second->skipped, 1u);
  EXPECT_EQ(second->documents_updated, 1u);
  EXPECT_EQ(second->journals_added, 0u);
  EXPECT_EQ(db_->size(), before);  // the same passage count, old ones removed

  hybrid::BM25Engine engine = lexical_index();
  auto passages = store();
  auto lithium = search("lithium", SearchMode::Lexical, {}, &engine);
  ASSERT_OK(lithium);
  ASSERT_EQ(lithium->size(), 1u);
  EXPECT_EQ((*lithium)[0].source_file, path.string());
  auto nickel = search("nickel", SearchMode::Lexical, {}, &engine);
  ASSERT_OK(nickel);
  EXPECT_TRUE(nickel->empty());  // no stored passage holds it any more
  auto leftovers = passages->leftovers();
  ASSERT_OK(leftovers);
  EXPECT_TRUE(leftovers->retired.empty());
}

TEST_F(PassageIngestTest, VectorsWithoutCommittedPassagesStayHiddenAndAreRemovedNextRun) {
  const fs::path path = root() / "2025-03-14_Journal.md";
  write(path, journal("J", 1, "Tin output rose."));
  RodadoZezeda pipeline(*db_);
  ASSERT_OK(pipeline.ingest(config_));
  const uint64_t stored = db_->size();

  // What a crash between adding a new version's vectors and its commit leaves.
  auto passages = store();
  ASSERT_OK(passages->begin_document(path.string()));
  Metadata orphan = *db_->get_metadata(1);
  auto rows = db_->embed_texts({"tungsten tungsten tungsten"});
  ASSERT_OK(rows);
  ASSERT_OK(db_->add_vectors(BatchView(rows->data(), 1, kDim), {orphan}));

  auto hits = search("tungsten", SearchMode::Vector);
  ASSERT_OK(hits);
  ASSERT_EQ(hits->size(), 1u);
  // The snippet is a sentence of the stored passage, not the orphan's text.
  EXPECT_FALSE((*hits)[0].snippet.empty());
  EXPECT_EQ((*hits)[0].snippet.find("tungsten"), std::string::npos);
  EXPECT_EQ((*hits)[0].passage_ids.size(), stored);  // the orphan is not among them

  Result<IngestStats> next = RodadoZezeda(*db_).ingest(config_);
  ASSERT_OK(next);
  EXPECT_EQ(next->skipped, 1u);
  EXPECT_EQ(db_->size(), stored);
}

TEST_F(PassageIngestTest, RemoveMissingDropsTheRecordsOfDeletedFilesOnly) {
  const fs::path gone = root() / "2025-03-14_Journal.md";
  const fs::path early = root() / "2025-01-02_Journal.md";
  write(gone, journal("Gone", 2, "Palladium fell."));
  write(early, journal("Early", 1, "Early notes."));
  write(root() / "reports" / "2025-03-15_weekly_rundown.md", journal("W", 1, "Week."));
  RodadoZezeda pipeline(*db_);
  ASSERT_OK(pipeline.ingest(config_));
  // A record of a file outside the tree that does not exist either.
  Metadata outside;
  outside.source_file = (dir_ / "elsewhere.md").string();
  const Vector v = vdb::testing::seeded_vector(3, kDim);
  ASSERT_OK(db_->add_vector(v, outside));
  auto passages = store();
  const uint64_t gone_passages = passages->passage_ids(gone.string())->size();
  const uint64_t before = db_->size();

  fs::remove(gone);
  config_.remove_missing = true;
  config_.since_date = "2025-02-01";  // the early journal is not discovered, but exists
  Result<IngestStats> stats = pipeline.ingest(config_);
  ASSERT_OK(stats);
  EXPECT_EQ(stats->documents_removed, 1u);
  EXPECT_EQ(stats->vectors_removed, gone_passages);
  EXPECT_EQ(db_->size(), before - gone_passages);
  auto known = passages->knows(gone.string());
  ASSERT_OK(known);
  EXPECT_FALSE(*known);
  auto early_ids = passages->passage_ids(early.string());
  ASSERT_OK(early_ids);
  EXPECT_FALSE(early_ids->empty());
  auto left = passages->leftovers();
  ASSERT_OK(left);
  EXPECT_TRUE(left->retired.empty());
}

TEST_F(PassageIngestTest, EncoderCallsSpanFilesAndAFailedCallStoresNothingOfItsFiles) {
  // Calls of at most 4 passages; the call that holds "poison" fails.
  int calls = 0;
  TextEncoder inner = bag_of_words_encoder();
  TextEncoder failing{kDim, [&](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
    ++calls;
    EXPECT_LE(texts.size(), 4u);
    for (const std::string& t : texts) {
      if (t.find("poison") != std::string::npos) return Error{ErrorCode::InvalidData, "bad batch"};
    }
    return inner.encode(texts);
  }};
  ASSERT_OK(db_->set_text_encoder(failing));
  config_.passage_batch = 4;
  write(root() / "2025-03-01_Journal.md", journal("A", 6, "Fine."));
  write(root() / "2025-03-02_Journal.md", journal("B", 5, "poison"));
  write(root() / "reports" / "2025-03-03_weekly_rundown.md", journal("C", 2, "Fine."));

  Result<IngestStats> stats = RodadoZezeda(*db_).ingest(config_);
  ASSERT_OK(stats);
  EXPECT_EQ(stats->journals_added + stats->reports_added, 2u);
  ASSERT_EQ(stats->error_messages.size(), 1u);
  EXPECT_EQ(stats->error_messages[0], (root() / "2025-03-02_Journal.md").string() + ": bad batch");
  EXPECT_EQ(db_->size(), stats->passages_added);  // nothing of B stays
  EXPECT_GE(calls, int(stats->passages_added / 4));
  auto left = store()->leftovers();
  ASSERT_OK(left);
  EXPECT_TRUE(left->unfinished.empty());
  EXPECT_TRUE(left->retired.empty());
}

TEST_F(PassageIngestTest, BadInputIsOneLineAndTheOtherFilesAreStored) {
  const std::string invalid_tail = journal("Latin", 1, "caf\xe9 cr\xe8me");  // some invalid UTF-8
  static const char kBinary[] = "# B\0\x01\x02 binary";
  struct Case {
    const char* name;
    std::string content;
    const char* message;  // nullptr: stored
  };
  const std::vector<Case> cases = {
      {"2025-03-01_Journal.md", std::string(kBinary, sizeof(kBinary) - 1),
       "not a text file (NUL bytes); not stored"},
      {"2025-03-02_Journal.md", std::string(150, '\xff') + "# T\nwords",
       "not a text file (mostly not UTF-8); not stored"},
      {"2025-03-03_Journal.md", std::string(300, 'x'), "larger than the limit of 200 bytes; not stored"},
      {"2025-03-04_Journal.md", invalid_tail.substr(0, 150), nullptr},
  };
  for (const Case& c : cases) write(root() / c.name, c.content);
  write(root() / "2025-03-05_Journal.md", "");
  config_.max_file_bytes = 200;

  Result<IngestStats> stats = RodadoZezeda(*db_).ingest(config_);
  ASSERT_OK(stats);
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (c.message) expected.push_back((root() / c.name).string() + ": " + c.message);
  }
  std::vector<std::string> got = stats->error_messages;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(stats->journals_added, 1u);
  EXPECT_EQ(stats->skipped, 1u);
  EXPECT_EQ(stats->warnings,
            std::vector<std::string>{(root() / "2025-03-05_Journal.md").string() +
                                     ": no text; nothing stored"});
}

TEST_F(PassageIngestTest, ParallelEncoderCallsKeepEachVectorWithItsPassage) {
  // Calls of at most 4 passages, up to 3 at once; the call holding "poison"
  // fails. Each call sleeps a little, so that calls overlap.
  std::atomic<int> running{0}, most{0};
  TextEncoder inner = bag_of_words_encoder();
  TextEncoder slow{kDim, [&](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    for (const std::string& t : texts) {
      if (t.find("poison") != std::string::npos) return Error{ErrorCode::InvalidData, "bad batch"};
    }
    return inner.encode(texts);
  }};
  ASSERT_OK(db_->set_text_encoder(slow));
  config_.passage_batch = 4;
  config_.embed_threads = 3;
  for (int i = 1; i <= 6; ++i) {
    write(root() / ("2025-03-0" + std::to_string(i) + "_Journal.md"),
          journal("J" + std::to_string(i), i + 1, i == 4 ? "poison" : "Fact " + std::to_string(i)));
  }

  Result<IngestStats> stats = RodadoZezeda(*db_).ingest(config_);
  ASSERT_OK(stats);
  EXPECT_GE(most.load(), 2);
  // The failed call may hold passages of the poisoned file's neighbours too.
  EXPECT_EQ(stats->journals_added + stats->errors, 6u);
  EXPECT_GE(stats->journals_added, 4u);
  ASSERT_FALSE(stats->error_messages.empty());
  EXPECT_NE(std::find(stats->error_messages.begin(), stats->error_messages.end(),
                      (root() / "2025-03-04_Journal.md").string() + ": bad batch"),
            stats->error_messages.end());
  for (const std::string& m : stats->error_messages) EXPECT_TRUE(m.ends_with(": bad batch")) << m;
  EXPECT_EQ(db_->size(), stats->passages_added);
  auto passages = store();
  uint64_t checked = 0;
  const std::vector<PassageDocument> docs = passages->documents().value();
  for (const PassageDocument& doc : docs) {
    const std::vector<uint64_t> ids = passages->passage_ids(doc.source_file).value();
    const auto texts = passages->passages(ids).value();
    for (const auto& p : texts) {
      ASSERT_TRUE(p.has_value());
      const std::optional<Vector> stored = db_->get_vector(p->id);
      ASSERT_TRUE(stored.has_value());
      const Vector expected = inner.encode({p->text}).value()[0];
      for (uint32_t d = 0; d < kDim; ++d) ASSERT_NEAR(stored->data[d], expected.data[d], 1e-6);
      ++checked;
    }
  }
  EXPECT_EQ(checked, stats->passages_added);
  auto left = passages->leftovers();
  ASSERT_OK(left);
  EXPECT_TRUE(left->unfinished.empty());
}

TEST_F(PassageIngestTest, PathsThatCannotBeReadCarryTheSystemsReason) {
  write(root() / "2025-03-01_Journal.md", journal("Fine", 2, "Stored."));
  fs::create_symlink("2025-03-02_Journal.md", root() / "2025-03-02_Journal.md");  // itself
  fs::create_symlink("b.md", root() / "reports" / "a.md");  // a loop of two
  fs::create_symlink("a.md", root() / "reports" / "b.md");
  fs::create_directory_symlink(".", root() / "reports" / "again");  // not markdown: not listed
  fs::create_directory_symlink("..", root() / "reports" / "up.md");
  fs::create_symlink("missing.md", root() / "2025-03-03_Journal.md");
  fs::create_directory_symlink("charts", root() / "charts");  // the folder itself

  Result<IngestStats> stats = RodadoZezeda(*db_).ingest(config_);
  ASSERT_OK(stats);
  const std::string loop = std::strerror(ELOOP);
  std::vector<std::string> expected = {
      (root() / "2025-03-02_Journal.md").string() + ": Failed to open journal file: " + loop,
      (root() / "2025-03-03_Journal.md").string() + ": Failed to open journal file: " +
          std::strerror(ENOENT),
      (root() / "reports" / "a.md").string() + ": Failed to open report file: " + loop,
      (root() / "reports" / "b.md").string() + ": Failed to open report file: " + loop,
      (root() / "reports" / "up.md").string() + ": Failed to open report file: not a regular file",
      (root() / "charts").string() + ": " + loop + "; not searched",
  };
  std::vector<std::string> got = stats->error_messages;
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(stats->journals_added, 1u);
  EXPECT_EQ(stats->errors, expected.size());
}

}  // namespace
}  // namespace vdb

namespace vdb::hybrid {
namespace {

TEST(SnippetTest, CutsAroundTheMostDistinctTermsAndMarksTheCuts) {
  // "silver" alone, early and often; "silver" with the rarer "refinery" late.
  std::string text;
  for (int i = 0; i < 30; ++i) text += i % 3 == 0 ? "Silver " : "flat ";
  text += "the Kalgoorlie refinery shipped silver bars";
  for (int i = 0; i < 30; ++i) text += " quiet";
  const std::string cut = snippet_around(text, {"silver", "refinery"}, {}, 12);
  EXPECT_NE(cut.find("Kalgoorlie refinery shipped silver"), std::string::npos) << cut;
  EXPECT_EQ(cut.rfind("...", 0), 0u) << cut;
  EXPECT_EQ(cut.substr(cut.size() - 3), "...") << cut;

  EXPECT_EQ(snippet_around("short text with silver", {"silver"}, {}, 12),
            "short text with silver");
  EXPECT_EQ(snippet_around(text, {"platinum"}, {}, 12), text);  // no match: whole text
}

}  // namespace
}  // namespace vdb::hybrid
