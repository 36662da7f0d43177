#include "database/vector_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "database/database_test_util.h"
#include "index/hnsw_index.h"
#include "test_util.h"

namespace vdb {
namespace {

namespace fs = std::filesystem;
using testing::line_vector;
using testing::read_text;
using testing::record;
using testing::seeded_vector;
using testing::small_config;
using testing::TempDir;
using testing::write_text;

constexpr const char* kNotReady = "Database is not initialized";

class DatabaseTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_ / "db"; }

  VectorDatabase make(DatabaseConfig config) {
    VectorDatabase db(std::move(config));
    Status s = db.init();
    EXPECT_TRUE(s.ok()) << s.error().message;
    return db;
  }
  VectorDatabase make_small(uint32_t dimension = 8, DistanceMetric metric = DistanceMetric::L2) {
    return make(small_config(dir(), dimension, metric));
  }
  VectorDatabase reopen() {
    Result<VectorDatabase> r = open_database(dir());
    EXPECT_TRUE(r.ok()) << r.error().message;
    return std::move(r).value();
  }

  std::vector<uint64_t> ids_of(const std::vector<QueryResult>& results) {
    std::vector<uint64_t> ids;
    for (const QueryResult& r : results) ids.push_back(r.id);
    return ids;
  }

  TempDir tmp_;
};

// ---------------------------------------------------------------------------
// Directory, configuration and opening

TEST_F(DatabaseTest, NewDefaultDatabaseCreatesItsFiles) {
  Result<VectorDatabase> db = rozaze_verudu_vo(dir());
  ASSERT_OK(db);
  EXPECT_TRUE(db->is_ready());
  EXPECT_EQ(read_text(dir() / "config.json"),
            "{\n  \"dimension\": 512,\n  \"hnsw_diverse_neighbors\": true,\n  \"hnsw_m\": 16,\n"
            "  \"metric\": 0,\n  \"version\": 1\n}");
  EXPECT_EQ(fs::file_size(dir() / "vectors.bin"), 20480064u);
  EXPECT_TRUE(fs::is_directory(dir() / "models"));
  EXPECT_TRUE(fs::is_empty(dir() / "models"));
  EXPECT_FALSE(fs::exists(dir() / "index.hnsw"));
  EXPECT_FALSE(fs::exists(dir() / "metadata.jsonl"));
  EXPECT_FALSE(fs::exists(dir() / "config.json.tmp"));
}

TEST_F(DatabaseTest, PathsAreDerivedFromTheRoot) {
  DatabasePaths p("/data/db");
  EXPECT_EQ(p.root, fs::path("/data/db"));
  EXPECT_EQ(p.vectors, fs::path("/data/db/vectors.bin"));
  EXPECT_EQ(p.index, fs::path("/data/db/index.hnsw"));
  EXPECT_EQ(p.metadata, fs::path("/data/db/metadata.jsonl"));
  EXPECT_EQ(p.config, fs::path("/data/db/config.json"));
  EXPECT_EQ(p.models, fs::path("/data/db/models"));
  EXPECT_EQ(p.text_model, fs::path("/data/db/models/all-MiniLM-L6-v2.onnx"));
  EXPECT_EQ(p.image_model, fs::path("/data/db/models/clip-vit-b32.onnx"));
  EXPECT_EQ(p.projection, fs::path("/data/db/models/projection.bin"));
}

TEST_F(DatabaseTest, ConfigurationIsReadBackOnOpen) {
  DatabaseConfig config = small_config(dir(), 12, DistanceMetric::DotProduct);
  config.hnsw_m = 7;
  config.hnsw_ef_search = 99;
  config.hnsw_diverse_neighbors = false;
  { VectorDatabase db = make(config); }
  EXPECT_EQ(read_text(dir() / "config.json"),
            "{\n  \"dimension\": 12,\n  \"hnsw_m\": 7,\n  \"metric\": 2,\n  \"version\": 1\n}");
  VectorDatabase db = reopen();
  EXPECT_EQ(db.config().path, dir());
  EXPECT_EQ(db.config().dimension, 12u);
  EXPECT_EQ(db.config().hnsw_m, 7u);
  EXPECT_EQ(db.config().metric, DistanceMetric::DotProduct);
  EXPECT_EQ(db.config().hnsw_ef_search, 50u);  // not stored: the default
}

// A database records its neighbour selection in config.json, where a reader
// that knows only "dimension", "hnsw_m" and "metric" passes over it, and
// writes index.hnsw as version 2 either way. A directory whose config.json
// lacks the key was built with the nearest rule and keeps it, however it is
// opened; an index file of version 3 (written before) still says diverse.
TEST_F(DatabaseTest, NeighbourSelectionIsRecordedInConfigJson) {
  auto index_version = [&] { return read_text(dir() / "index.hnsw")[4]; };
  auto add_some = [](VectorDatabase& db, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i <= to; ++i) ASSERT_OK(db.add_vector(seeded_vector(i), {}));
  };
  {
    VectorDatabase db = make(small_config(dir()));  // the default: diverse
    EXPECT_TRUE(db.config().hnsw_diverse_neighbors);
    add_some(db, 1, 40);
  }
  EXPECT_EQ(read_text(dir() / "config.json"),
            "{\n  \"dimension\": 8,\n  \"hnsw_diverse_neighbors\": true,\n  \"hnsw_m\": 16,\n"
            "  \"metric\": 1,\n  \"version\": 1\n}");
  EXPECT_EQ(index_version(), 2);
  Result<HnswIndex> plain = HnswIndex::load((dir() / "index.hnsw").string());
  ASSERT_OK(plain);
  EXPECT_EQ(plain->size(), 40u);
  EXPECT_TRUE(reopen().config().hnsw_diverse_neighbors);
  {
    // Asked for the nearest rule, an existing diverse database stays diverse.
    DatabaseConfig nearest = small_config(dir());
    nearest.hnsw_diverse_neighbors = false;
    VectorDatabase db = make(nearest);
    EXPECT_TRUE(db.config().hnsw_diverse_neighbors);
  }
  fs::remove(dir() / "index.hnsw");
  EXPECT_TRUE(reopen().config().hnsw_diverse_neighbors);  // config.json alone

  // A database built with the nearest rule: no key, and every way of opening
  // it keeps the rule (rozaze_verudu_vo rewrites config.json from the
  // default configuration, which asks for the diverse one).
  fs::remove_all(dir());
  DatabaseConfig nearest = small_config(dir());
  nearest.hnsw_diverse_neighbors = false;
  { VectorDatabase db = make(nearest); add_some(db, 1, 5); }
  const std::string nearest_config =
      "{\n  \"dimension\": 8,\n  \"hnsw_m\": 16,\n  \"metric\": 1,\n  \"version\": 1\n}";
  EXPECT_EQ(read_text(dir() / "config.json"), nearest_config);
  EXPECT_FALSE(reopen().config().hnsw_diverse_neighbors);
  EXPECT_FALSE(make(small_config(dir())).config().hnsw_diverse_neighbors);
  fs::remove(dir() / "index.hnsw");
  EXPECT_FALSE(make(small_config(dir())).config().hnsw_diverse_neighbors);
  EXPECT_EQ(read_text(dir() / "config.json"), nearest_config);

  // An index file of version 3 with a config.json that lacks the key.
  {
    HnswConfig hc;
    hc.dimension = 8;
    hc.metric = DistanceMetric::L2;
    hc.neighbor_selection = NeighborSelection::Diverse;
    HnswIndex index(hc);
    ASSERT_OK(index.add(1, seeded_vector(1)));
    ASSERT_OK(index.save((dir() / "index.hnsw").string()));
  }
  EXPECT_EQ(index_version(), 3);
  EXPECT_TRUE(reopen().config().hnsw_diverse_neighbors);
}

TEST_F(DatabaseTest, CloseSyncsReleasesTheDirectoryAndRefusesLaterCalls) {
  VectorDatabase db = make_small();
  ASSERT_OK(db.add_vector(seeded_vector(1), record(DocumentType::Journal, "2025-01-02")));
  ASSERT_OK(db.close());
  EXPECT_FALSE(db.is_ready());
  EXPECT_TRUE(db.is_closed());
  EXPECT_TRUE(fs::exists(dir() / "index.hnsw"));
  EXPECT_ERROR(db.add_vector(seeded_vector(2), {}), ErrorCode::IoError, "Database is closed");
  EXPECT_ERROR(db.sync(), ErrorCode::IoError, "Database is closed");
  EXPECT_ERROR(db.remove(1), ErrorCode::IoError, "Database is closed");
  EXPECT_EQ(db.size(), 0u);
  EXPECT_FALSE(db.get_metadata(1).has_value());
  EXPECT_OK(db.close());  // again: nothing to do
  {
    // The LOCK is free: another handle opens the directory and sees the add.
    VectorDatabase other = reopen();
    EXPECT_EQ(other.size(), 1u);
    EXPECT_EQ(other.get_metadata(1)->date, "2025-01-02");
  }
  ASSERT_OK(db.init());
  EXPECT_FALSE(db.is_closed());
  EXPECT_EQ(db.size(), 1u);
  // A database that was never opened closes as a no-op and is not "closed".
  VectorDatabase unopened(small_config(dir() / "other"));
  EXPECT_OK(unopened.close());
  EXPECT_ERROR(unopened.sync(), ErrorCode::IoError, kNotReady);
}

TEST_F(DatabaseTest, MissingKeysTakeTheirDefaults) {
  fs::create_directories(dir());
  write_text(dir() / "config.json", "{\"version\": 1}");
  VectorDatabase db = reopen();
  EXPECT_EQ(db.config().dimension, 512u);
  EXPECT_EQ(db.config().hnsw_m, 16u);
  EXPECT_EQ(db.config().metric, DistanceMetric::Cosine);
}

TEST_F(DatabaseTest, OpeningFailures) {
  // Every file but config.json: not a database.
  { VectorDatabase db = make_small(); ASSERT_OK(db.add_vector(seeded_vector(1), {})); }
  fs::remove(dir() / "config.json");
  EXPECT_ERROR(open_database(dir()), ErrorCode::IoError, "Database not found at path");
  EXPECT_ERROR(open_database(tmp_ / "nowhere"), ErrorCode::IoError, "Database not found at path");

  // vectors.bin was made with 8 floats per vector.
  write_text(dir() / "config.json", "{\"dimension\": 4, \"metric\": 1}");
  EXPECT_ERROR(open_database(dir()), ErrorCode::DimensionMismatch,
               "Dimension mismatch: file has 8 but config has 4");

}

TEST_F(DatabaseTest, BadConfigurationFailsInitWithAnError) {
  struct Case {
    const char* name;
    void (*change)(DatabaseConfig&);
    const char* message;
  };
  const Case cases[] = {
      {"dimension 0", [](DatabaseConfig& c) { c.dimension = 0; },
       "Invalid configuration: dimension must be between 1 and 4294967295"},
      {"hnsw_m 0", [](DatabaseConfig& c) { c.hnsw_m = 0; },
       "Invalid configuration: hnsw_m must be at least 2"},
      {"hnsw_m 1", [](DatabaseConfig& c) { c.hnsw_m = 1; },
       "Invalid configuration: hnsw_m must be at least 2"},
      {"max_elements 0", [](DatabaseConfig& c) { c.max_elements = 0; },
       "Invalid configuration: max_elements must be at least 1"},
      {"ef_construction 0", [](DatabaseConfig& c) { c.hnsw_ef_construction = 0; },
       "Invalid configuration: hnsw_ef_construction must be at least 1"},
      {"ef_search 0", [](DatabaseConfig& c) { c.hnsw_ef_search = 0; },
       "Invalid configuration: hnsw_ef_search must be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseConfig config = small_config(dir());
    c.change(config);
    VectorDatabase db(config);
    EXPECT_ERROR(db.init(), ErrorCode::InvalidArgument, c.message);
    EXPECT_FALSE(db.is_ready());
    EXPECT_ERROR(db.add_vector(seeded_vector(1, config.dimension), {}), ErrorCode::IoError,
                 kNotReady);
  }
  EXPECT_FALSE(fs::exists(dir() / "config.json"));

  // The same through config.json.
  fs::create_directories(dir());
  for (const char* text : {"{\"hnsw_m\": 1}", "{\"dimension\": 0}", "{\"dimension\": -1}",
                           "{\"dimension\": 8589934592}"}) {
    SCOPED_TRACE(text);
    write_text(dir() / "config.json", text);
    Result<VectorDatabase> r = open_database(dir());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::InvalidArgument);
  }
}

TEST_F(DatabaseTest, DatabaseThatIsNotReadyRefusesMutationsAndFindsNothing) {
  const fs::path path = tmp_ / "never";
  {
    VectorDatabase db(small_config(path));
    EXPECT_FALSE(db.is_ready());
    Metadata m = record(DocumentType::Journal, "2025-01-01");
    EXPECT_ERROR(db.add_vector(seeded_vector(1), m), ErrorCode::IoError, kNotReady);
    EXPECT_ERROR(db.update_metadata(1, m), ErrorCode::IoError, kNotReady);
    EXPECT_ERROR(db.remove(1), ErrorCode::IoError, kNotReady);
    EXPECT_ERROR(db.sync(), ErrorCode::IoError, kNotReady);
    EXPECT_ERROR(db.compact(), ErrorCode::IoError, kNotReady);
    EXPECT_ERROR(db.export_training_data(tmp_ / "out.jsonl"), ErrorCode::IoError, kNotReady);
    db.optimize();
    EXPECT_EQ(db.remove_by_date("2025-01-01"), 0u);

    Result<std::vector<QueryResult>> q = db.query_vector(seeded_vector(1));
    ASSERT_OK(q);
    EXPECT_TRUE(q->empty());
    QueryOptions filtered;
    filtered.type_filter = DocumentType::Journal;
    ASSERT_OK(db.query_vector(seeded_vector(1), filtered));
    EXPECT_ERROR(db.query_vector(seeded_vector(1, 3)), ErrorCode::DimensionMismatch,
                 "Query dimension mismatch");
    EXPECT_FALSE(db.get_vector(1));
    EXPECT_FALSE(db.get_metadata(1));
    EXPECT_TRUE(db.find_by_date("2025-01-01").empty());
    EXPECT_TRUE(db.find_by_type(DocumentType::Journal).empty());
    EXPECT_TRUE(db.find_by_asset("").empty());
    EXPECT_TRUE(db.all_dates().empty());
    EXPECT_EQ(db.size(), 0u);
    EXPECT_EQ(db.count_by_type(DocumentType::Journal), 0u);
    EXPECT_EQ(db.stats().total_vectors, 0u);
    std::vector<QueryResult> scored = db.apply_filters({{3, 0.25f}}, QueryOptions{});
    ASSERT_EQ(scored.size(), 1u);
    EXPECT_FLOAT_EQ(scored[0].score, 0.75f);
    // The embedding operations fail the same way in either state.
    EXPECT_ERROR(db.add_text("x", m), ErrorCode::NotSupported,
                 "Text encoding requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)");
  }
  // Destroying it wrote nothing.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(tmp_ / "out.jsonl"));
}

TEST_F(DatabaseTest, DestructionAndMovesSync) {
  {
    VectorDatabase db = make_small();
    ASSERT_OK(db.add_vector(seeded_vector(1), record(DocumentType::Journal, "2025-01-01")));
  }  // the destructor syncs
  EXPECT_TRUE(fs::exists(dir() / "index.hnsw"));

  VectorDatabase a = reopen();
  EXPECT_EQ(a.size(), 1u);
  VectorDatabase b(std::move(a));
  EXPECT_FALSE(a.is_ready());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.size(), 0u);     // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(b.is_ready());
  Result<uint64_t> id = b.add_vector(seeded_vector(2), {});
  ASSERT_OK(id);
  EXPECT_EQ(*id, 2u);

  // Moving onto a ready database syncs it first.
  VectorDatabase other = make(small_config(tmp_ / "other"));
  ASSERT_OK(other.add_vector(seeded_vector(3), {}));
  EXPECT_FALSE(fs::exists(tmp_ / "other" / "index.hnsw"));
  other = std::move(b);
  EXPECT_TRUE(fs::exists(tmp_ / "other" / "index.hnsw"));
  EXPECT_EQ(other.config().path, dir());
  EXPECT_EQ(other.size(), 2u);
  EXPECT_FALSE(b.is_ready());  // NOLINT(bugprone-use-after-move)
  // A moved-from database can be initialised again like a new one.
  VectorDatabase fresh = make(small_config(tmp_ / "other"));
  EXPECT_EQ(fresh.size(), 1u);
}

TEST_F(DatabaseTest, InitAgainReloadsTheIndexAndReplaysTheLog) {
  VectorDatabase db = make_small();
  ASSERT_OK(db.add_vector(seeded_vector(1), {}));
  ASSERT_OK(db.sync());
  ASSERT_OK(db.add_vector(seeded_vector(2), {}));
  ASSERT_OK(db.init());
  // The add after the sync comes back from the write-ahead log.
  EXPECT_EQ(db.size(), 2u);
  EXPECT_TRUE(db.get_vector(1));
  EXPECT_EQ(db.get_vector(2)->data, seeded_vector(2).data);
  Result<uint64_t> id = db.add_vector(seeded_vector(3), {});
  ASSERT_OK(id);
  EXPECT_EQ(*id, 3u);
}

// ---------------------------------------------------------------------------
// Adding

TEST_F(DatabaseTest, IdsCountUpAndFailedAddsUseTheirId) {
  DatabaseConfig config = small_config(dir());
  config.max_elements = 2;
  VectorDatabase db = make(config);
  EXPECT_EQ(*db.add_vector(seeded_vector(1), {}), 1u);
  // A wrong dimension is refused before an id is taken.
  EXPECT_ERROR(db.add_vector(seeded_vector(1, 7), {}), ErrorCode::DimensionMismatch,
               "Dimension mismatch");
  EXPECT_EQ(*db.add_vector(seeded_vector(2), {}), 2u);
  // The index refuses id 3; the store and the metadata are untouched.
  EXPECT_ERROR(db.add_vector(seeded_vector(3), record(DocumentType::Chart, "2025-01-01")),
               ErrorCode::CapacityExceeded, "Index capacity reached");
  EXPECT_FALSE(db.get_metadata(3));
  EXPECT_EQ(db.size(), 2u);
  ASSERT_OK(db.remove(1));
  EXPECT_EQ(*db.add_vector(seeded_vector(4), {}), 4u);
}

TEST_F(DatabaseTest, AddStoresTheRecordUnderTheNewId) {
  VectorDatabase db = make_small();
  Metadata m = record(DocumentType::WeeklyRundown, "2025-02-03", "XAUUSD", "BULLISH");
  m.id = 77;
  m.created_at = 123;
  m.updated_at = 456;
  m.gold_price = 2650.5f;
  Result<uint64_t> id = db.add_vector(seeded_vector(1), m);
  ASSERT_OK(id);
  std::optional<Metadata> stored = db.get_metadata(*id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, *id);
  EXPECT_EQ(stored->type, DocumentType::WeeklyRundown);
  EXPECT_EQ(stored->asset, "XAUUSD");
  EXPECT_EQ(stored->created_at, 123);
  EXPECT_EQ(stored->updated_at, 456);
  EXPECT_EQ(stored->gold_price, 2650.5f);
  EXPECT_FALSE(db.get_metadata(77));
  std::optional<Vector> v = db.get_vector(*id);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->data, seeded_vector(1).data);
}

TEST_F(DatabaseTest, EmbeddingOperationsReportTheMissingRuntime) {
  VectorDatabase db = make_small();
  const std::string text = "Text encoding requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)";
  const std::string image = "Image encoding requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)";
  EXPECT_ERROR(db.add_text("gold", Metadata{}), ErrorCode::NotSupported, text);
  EXPECT_ERROR(db.add_text("gold", DocumentType::Journal, "2025-01-01"), ErrorCode::NotSupported,
               text);
  EXPECT_ERROR(db.add_image("charts/XAUUSD.png", Metadata{}), ErrorCode::NotSupported, image);
  EXPECT_ERROR(db.add_image("charts/XAUUSD.png"), ErrorCode::NotSupported, image);
  EXPECT_ERROR(db.query_text("gold"), ErrorCode::NotSupported,
               "Text query requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)");
  EXPECT_ERROR(db.query_image("a.png"), ErrorCode::NotSupported,
               "Image query requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)");

  EXPECT_ERROR(db.add_texts({"a", "b"}, {Metadata{}}), ErrorCode::InvalidArgument,
               "Texts and metadata arrays must have the same size");
  EXPECT_ERROR(db.add_texts({"a", "b"}, {Metadata{}, Metadata{}}), ErrorCode::InvalidData,
               "Failed at index 0: " + text);
  EXPECT_ERROR(db.add_images({"a.png"}, {}), ErrorCode::InvalidArgument,
               "Paths and metadata arrays must have the same size");
  EXPECT_ERROR(db.add_images({"a.png"}, {Metadata{}}), ErrorCode::InvalidData,
               "Failed at index 0: " + image);
  Result<std::vector<uint64_t>> none = db.add_texts({}, {});
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  // No id was used up.
  EXPECT_EQ(*db.add_vector(seeded_vector(1), {}), 1u);
}

// ---------------------------------------------------------------------------
// Querying

TEST_F(DatabaseTest, QueryReturnsTheNearestInOrderWithScores) {
  VectorDatabase db = make_small();
  std::vector<Vector> data;
  for (uint64_t i = 1; i <= 10; ++i) {
    data.push_back(seeded_vector(i));
    ASSERT_OK(db.add_vector(data.back(), {}));
  }
  const Vector query = seeded_vector(100);
  // Brute force: squared L2 over the ten vectors.
  std::vector<std::pair<float, uint64_t>> exact;
  for (uint64_t i = 0; i < data.size(); ++i) {
    float d = 0;
    for (uint32_t j = 0; j < 8; ++j) d += (data[i][j] - query[j]) * (data[i][j] - query[j]);
    exact.emplace_back(d, i + 1);
  }
  std::sort(exact.begin(), exact.end());

  QueryOptions options;
  options.k = 3;
  Result<std::vector<QueryResult>> r = db.query_vector(query, options);
  ASSERT_OK(r);
  ASSERT_EQ(r->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*r)[i].id, exact[i].second);
    EXPECT_NEAR((*r)[i].distance, std::sqrt(exact[i].first), 1e-5);
    EXPECT_EQ((*r)[i].score, 1.0f - (*r)[i].distance);
    ASSERT_TRUE((*r)[i].metadata);
    EXPECT_EQ((*r)[i].metadata->id, (*r)[i].id);
  }
  EXPECT_ERROR(db.query_vector(seeded_vector(1, 9)), ErrorCode::DimensionMismatch,
               "Query dimension mismatch");
  options.k = 0;
  EXPECT_TRUE(db.query_vector(query, options)->empty());
}

TEST_F(DatabaseTest, CosineScoresAnIdenticalVectorOne) {
  VectorDatabase db = make_small(16, DistanceMetric::Cosine);
  for (uint64_t i = 1; i <= 5; ++i) ASSERT_OK(db.add_vector(seeded_vector(i, 16), {}));
  Result<std::vector<QueryResult>> r = db.query_vector(seeded_vector(4, 16));
  ASSERT_OK(r);
  ASSERT_FALSE(r->empty());
  EXPECT_EQ((*r)[0].id, 4u);
  EXPECT_NEAR((*r)[0].score, 1.0f, 1e-6);
}

// Points 1..100 on a line, queried from the origin: the i-th nearest is id i.
class LineDatabaseTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseConfig config = small_config(dir());
    config.hnsw_ef_search = 200;  // wider than the data: searches are exact
    db_.emplace(make(config));
  }
  void fill(const std::function<Metadata(uint64_t)>& meta, uint64_t n = 100) {
    for (uint64_t i = 1; i <= n; ++i) {
      Result<uint64_t> id = db_->add_vector(line_vector(static_cast<float>(i)), meta(i));
      ASSERT_OK(id);
      ASSERT_EQ(*id, i);
    }
  }
  std::vector<uint64_t> query(const QueryOptions& options) {
    Result<std::vector<QueryResult>> r = db_->query_vector(line_vector(0.0f), options);
    EXPECT_TRUE(r.ok());
    return r.ok() ? ids_of(*r) : std::vector<uint64_t>{};
  }

  std::optional<VectorDatabase> db_;
};

TEST_F(LineDatabaseTest, TypeFilterOverFetchesTwiceK) {
  // Journals at ranks 3, 30 and 31; everything else is a chart.
  fill([](uint64_t i) {
    return record(i == 3 || i == 30 || i == 31 ? DocumentType::Journal : DocumentType::Chart,
                  "2025-01-01");
  });
  QueryOptions options;
  options.k = 5;
  options.type_filter = DocumentType::Journal;
  // The index is asked for 2 * 5 = 10 hits and examines the 30 nearest, so
  // rank 31 is out of reach.
  EXPECT_EQ(query(options), (std::vector<uint64_t>{3, 30}));
  options.k = 6;
  EXPECT_EQ(query(options), (std::vector<uint64_t>{3, 30, 31}));

  options.k = 5;
  options.type_filter = DocumentType::Chart;
  EXPECT_EQ(query(options), (std::vector<uint64_t>{1, 2, 4, 5, 6}));
  options.type_filter = DocumentType::Unknown;
  EXPECT_TRUE(query(options).empty());
}

TEST_F(LineDatabaseTest, DateAssetAndBiasFilters) {
  const char* dates[] = {"2024-12-31", "2025-01-01", "2025-01-31", "2025-02-01", "2025-01-15"};
  fill(
      [&](uint64_t i) {
        return record(DocumentType::Journal, dates[i - 1], i % 2 ? "XAUUSD" : "XAGUSD",
                      i <= 2 ? "BULLISH" : "BEARISH");
      },
      5);
  QueryOptions options;
  options.date_from = "2025-01-01";
  options.date_to = "2025-01-31";
  EXPECT_EQ(query(options), (std::vector<uint64_t>{2, 3, 5}));
  options.include_metadata = false;  // the post-filters need the records
  Result<std::vector<QueryResult>> plain = db_->query_vector(line_vector(0.0f), options);
  ASSERT_OK(plain);
  EXPECT_EQ(ids_of(*plain), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  for (const QueryResult& r : *plain) EXPECT_FALSE(r.metadata);

  QueryOptions bias;
  bias.bias_filter = "BULLISH";
  EXPECT_EQ(query(bias), (std::vector<uint64_t>{1, 2}));
  QueryOptions date;
  date.date_filter = "2025-01-31";
  EXPECT_EQ(query(date), (std::vector<uint64_t>{3}));
  QueryOptions asset;
  asset.asset_filter = "XAGUSD";
  EXPECT_EQ(query(asset), (std::vector<uint64_t>{2, 4}));
  asset.date_from = "2025-02-01";  // pre-filter and post-filter together
  EXPECT_EQ(query(asset), (std::vector<uint64_t>{4}));
}

TEST_F(LineDatabaseTest, DeduplicationKeepsTheNearestOfEachDate) {
  const char* dates[] = {"2025-03-01", "2025-03-01", "2025-03-02", "", "", "2025-03-02"};
  fill([&](uint64_t i) { return record(DocumentType::Journal, dates[i - 1]); }, 6);
  QueryOptions options;
  options.deduplicate_by_date = true;
  // An empty date counts as a date too.
  EXPECT_EQ(query(options), (std::vector<uint64_t>{1, 3, 4}));
  // The unfiltered search fetches exactly k hits; post-filters may leave fewer.
  options.k = 2;
  EXPECT_EQ(query(options), (std::vector<uint64_t>{1}));
  options.k = 3;
  EXPECT_EQ(query(options), (std::vector<uint64_t>{1, 3}));
}

// A vector whose record a damaged metadata.jsonl lost used to open as a hit
// without metadata; the opening now refuses the file, and a repair removes
// the vector.
TEST_F(LineDatabaseTest, AVectorWithoutRecordIsRefusedUntilRepaired) {
  fill([](uint64_t) { return record(DocumentType::Journal, "2025-01-01", "XAUUSD"); }, 3);
  db_.reset();  // syncs
  // Drop the record of id 2 from metadata.jsonl.
  std::string kept;
  for (const std::string& line : testing::lines_of(read_text(dir() / "metadata.jsonl"))) {
    if (line.find("\"id\":2,") == std::string::npos) kept += line + "\n";
  }
  write_text(dir() / "metadata.jsonl", kept);
  const std::string root = dir().string();
  EXPECT_ERROR(open_database(dir()), ErrorCode::IoError,
               "Damaged metadata file: " + root +
                   "/metadata.jsonl has no record for 1 of 3 vectors (the first: id 2); restore "
                   "the file from a backup, or run `zuziz repair --db " + root +
                   "` to remove those vectors");
  ASSERT_OK(repair_database(dir()));
  db_.emplace(reopen());
  QueryOptions asset;
  asset.asset_filter = "XAUUSD";
  EXPECT_EQ(query(QueryOptions{}), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(query(asset), (std::vector<uint64_t>{1, 3}));
}

TEST_F(DatabaseTest, QueryEfSearchStaysForLaterQueries) {
  VectorDatabase db = make_small();
  for (uint64_t i = 1; i <= 1000; ++i) ASSERT_OK(db.add_vector(seeded_vector(i), {}));
  QueryOptions options;
  options.k = 100;
  EXPECT_EQ(db.query_vector(seeded_vector(5000), options)->size(), 50u);
  options.ef_search = 200;
  EXPECT_EQ(db.query_vector(seeded_vector(5000), options)->size(), 100u);
  options.ef_search = 0;
  EXPECT_EQ(db.query_vector(seeded_vector(5001), options)->size(), 100u);
}

TEST_F(DatabaseTest, ApplyFiltersScoresAndStopsAtK) {
  VectorDatabase db = make_small();
  ASSERT_OK(db.add_vector(seeded_vector(1), record(DocumentType::Journal, "2025-01-02")));
  ASSERT_OK(db.add_vector(seeded_vector(2), record(DocumentType::Journal, "2025-01-01")));
  const std::vector<SearchResult> hits = {{2, 0.5f}, {9, 0.75f}, {1, 1.5f}};
  QueryOptions options;
  options.k = 2;
  std::vector<QueryResult> r = db.apply_filters(hits, options);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].id, 2u);
  EXPECT_EQ(r[0].score, 0.5f);
  EXPECT_EQ(r[0].metadata->date, "2025-01-01");
  EXPECT_EQ(r[1].id, 9u);
  EXPECT_FALSE(r[1].metadata);
  EXPECT_EQ(r[1].score, 0.25f);
  options.k = 10;
  options.date_from = "2025-01-02";
  r = db.apply_filters(hits, options);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].id, 1u);
  EXPECT_EQ(r[1].score, -0.5f);
}

// ---------------------------------------------------------------------------
// Lookups, updates and removal

TEST_F(DatabaseTest, UpdateLookupsAndCounts) {
  VectorDatabase db = make_small();
  ASSERT_OK(db.add_vector(seeded_vector(1), record(DocumentType::Journal, "2025-01-01", "A")));
  ASSERT_OK(db.add_vector(seeded_vector(2), record(DocumentType::Journal, "2025-01-02", "B")));
  ASSERT_OK(db.add_vector(seeded_vector(3), record(DocumentType::Chart, "2025-01-02", "A")));
  EXPECT_EQ(db.count_by_type(DocumentType::Journal), 2u);
  EXPECT_EQ(db.count_by_type(DocumentType::Chart), 1u);
  EXPECT_EQ(db.find_by_date("2025-01-02").size(), 2u);
  EXPECT_EQ(db.find_by_asset("A").size(), 2u);

  // An id the database never assigned gets a record all the same.
  Metadata m = record(DocumentType::PreMarket, "2025-05-05");
  m.id = 99;
  ASSERT_OK(db.update_metadata(5, m));
  std::optional<Metadata> five = db.get_metadata(5);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->id, 5u);
  EXPECT_EQ(five->type, DocumentType::PreMarket);
  EXPECT_EQ(db.size(), 3u);
  EXPECT_FALSE(db.get_vector(5));

  ASSERT_OK(db.update_metadata(3, record(DocumentType::Journal, "2025-01-03")));
  EXPECT_EQ(db.count_by_type(DocumentType::Journal), 3u);
  EXPECT_EQ(db.count_by_type(DocumentType::Chart), 0u);
}

TEST_F(DatabaseTest, RemoveTwiceAndReuseOfTheSlot) {
  VectorDatabase db = make_small();
  for (uint64_t i = 1; i <= 3; ++i) {
    ASSERT_OK(db.add_vector(seeded_vector(i), record(DocumentType::Journal, "2025-01-01")));
  }
  ASSERT_OK(db.remove(2));
  EXPECT_ERROR(db.remove(2), ErrorCode::NotFound, "Vector ID not found");
  EXPECT_ERROR(db.remove(42), ErrorCode::NotFound, "Vector ID not found");
  EXPECT_EQ(db.size(), 2u);
  EXPECT_FALSE(db.get_metadata(2));
  EXPECT_FALSE(db.get_vector(2));
  std::vector<Metadata> left = db.find_by_date("2025-01-01");
  EXPECT_EQ(left.size(), 2u);
  for (const Metadata& m : left) EXPECT_NE(m.id, 2u);
  EXPECT_EQ(*db.add_vector(seeded_vector(4), {}), 4u);
  // The freed slot took the new vector: vectors.bin holds it at slot 1.
  const std::string bytes = read_text(dir() / "vectors.bin");
  const Vector four = seeded_vector(4);
  EXPECT_EQ(std::memcmp(bytes.data() + 64 + 1 * 8 * 4, four.data.data(), 8 * 4), 0);
}

TEST_F(DatabaseTest, RemoveByDateCountsOnlyIndexedVectors) {
  VectorDatabase db = make_small();
  for (uint64_t i = 1; i <= 4; ++i) {
    ASSERT_OK(db.add_vector(seeded_vector(i),
                            record(DocumentType::Journal, i <= 3 ? "2025-01-01" : "2025-01-02")));
  }
  ASSERT_OK(db.update_metadata(50, record(DocumentType::Journal, "2025-01-01")));
  EXPECT_EQ(db.remove_by_date("2025-01-01"), 3u);
  EXPECT_EQ(db.remove_by_date("2025-01-01"), 0u);
  EXPECT_EQ(db.remove_by_date("1999-01-01"), 0u);
  EXPECT_EQ(db.size(), 1u);
  EXPECT_TRUE(db.get_metadata(50));  // no vector, so not removed
}

TEST_F(DatabaseTest, AllDatesAreSortedAndUnique) {
  VectorDatabase db = make_small();
  for (const char* date : {"2025-02-01", "2025-01-15", "", "2025-02-01"}) {
    ASSERT_OK(db.add_vector(seeded_vector(1), record(DocumentType::Journal, date)));
  }
  EXPECT_EQ(db.all_dates(), (std::vector<std::string>{"2025-01-15", "2025-02-01"}));
}

TEST_F(DatabaseTest, StatsCompactAndOptimize) {
  VectorDatabase db = make_small(8, DistanceMetric::L2Squared);
  for (uint64_t i = 1; i <= 20; ++i) ASSERT_OK(db.add_vector(seeded_vector(i), {}));
  for (uint64_t i = 2; i <= 20; i += 3) ASSERT_OK(db.remove(i));
  ASSERT_OK(db.compact());
  db.optimize();
  IndexStats s = db.stats();
  EXPECT_EQ(s.total_vectors, 13u);
  EXPECT_EQ(s.dimension, 8u);
  EXPECT_EQ(s.metric, DistanceMetric::L2Squared);
  EXPECT_EQ(s.index_type, "HNSW");
  // Compaction does not change what is found.
  for (uint64_t i = 1; i <= 20; ++i) {
    Result<std::vector<QueryResult>> r = db.query_vector(seeded_vector(i));
    ASSERT_OK(r);
    ASSERT_FALSE(r->empty());
    if (i % 3 == 2) {
      for (const QueryResult& q : *r) EXPECT_NE(q.id, i);
    } else {
      EXPECT_EQ((*r)[0].id, i);
    }
  }
}

// ---------------------------------------------------------------------------
// Sync, reopening and export

TEST_F(DatabaseTest, SyncWritesTheIndexAndOnlyNeededMetadata) {
  VectorDatabase db = make_small();
  ASSERT_OK(db.sync());
  EXPECT_TRUE(fs::exists(dir() / "index.hnsw"));
  EXPECT_FALSE(fs::exists(dir() / "metadata.jsonl"));
  EXPECT_FALSE(fs::exists(dir() / "index.hnsw.tmp"));
  ASSERT_OK(db.update_metadata(3, record(DocumentType::Chart, "2025-01-01")));
  ASSERT_OK(db.sync());
  EXPECT_EQ(testing::lines_of(read_text(dir() / "metadata.jsonl")).size(), 1u);
}

TEST_F(DatabaseTest, FailedSyncLeavesThePreviousFilesWhole) {
  VectorDatabase db = make_small();
  ASSERT_OK(db.add_vector(seeded_vector(1), {}));
  ASSERT_OK(db.sync());
  const std::string index_before = read_text(dir() / "index.hnsw");
  ASSERT_OK(db.add_vector(seeded_vector(2), {}));
  ASSERT_OK(db.remove(1));
  const std::string metadata_before = read_text(dir() / "metadata.jsonl");
  // The new index file cannot be created: nothing is replaced, and the
  // metadata rewrite after it is not attempted.
  fs::create_directories(dir() / "index.hnsw.tmp" / "blocker");
  EXPECT_ERROR(db.sync(), ErrorCode::IoError, "Failed to open file for writing");
  EXPECT_EQ(read_text(dir() / "index.hnsw"), index_before);
  EXPECT_EQ(read_text(dir() / "metadata.jsonl"), metadata_before);
  fs::remove_all(dir() / "index.hnsw.tmp");
  ASSERT_OK(db.sync());
  EXPECT_NE(read_text(dir() / "index.hnsw"), index_before);
}

// Regression: a reopened database used to restart its ids at the record count
// + 1, handing out an id still in use, and could not add into vectors.bin.
TEST_F(DatabaseTest, ReopenedDatabaseAddsRemovesAndCompacts) {
  {
    VectorDatabase db = make_small();
    for (uint64_t i = 1; i <= 3; ++i) ASSERT_OK(db.add_vector(line_vector(i), {}));
    ASSERT_OK(db.remove(1));
  }
  {
    VectorDatabase db = reopen();
    EXPECT_EQ(db.size(), 2u);
    Result<uint64_t> id = db.add_vector(line_vector(4), record(DocumentType::Chart, "2025-04-04"));
    ASSERT_OK(id);
    EXPECT_EQ(*id, 4u);
    Result<std::vector<QueryResult>> r = db.query_vector(line_vector(4));
    ASSERT_OK(r);
    ASSERT_FALSE(r->empty());
    EXPECT_EQ((*r)[0].id, 4u);
    ASSERT_OK(db.remove(2));
    ASSERT_OK(db.compact());
    ASSERT_OK(db.sync());
  }
  VectorDatabase db = reopen();
  EXPECT_EQ(db.size(), 2u);
  EXPECT_FALSE(db.get_vector(2));
  std::optional<Vector> v = db.get_vector(4);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->data, line_vector(4).data);
  EXPECT_EQ(db.get_metadata(4)->date, "2025-04-04");
  EXPECT_EQ(*db.add_vector(line_vector(5), {}), 5u);
  // vectors.bin mirrors the live vectors in slots 0..n-1 after a reopen.
  const std::string bytes = read_text(dir() / "vectors.bin");
  std::set<float> stored;
  for (int slot = 0; slot < 3; ++slot) {
    float x;
    std::memcpy(&x, bytes.data() + 64 + slot * 8 * 4, 4);
    stored.insert(x);
  }
  EXPECT_EQ(stored, (std::set<float>{3.0f, 4.0f, 5.0f}));
}

TEST_F(DatabaseTest, NextIdFollowsTheLargestKnownId) {
  {
    VectorDatabase db = make_small();
    ASSERT_OK(db.add_vector(seeded_vector(1), {}));
    ASSERT_OK(db.update_metadata(40, Metadata{}));  // a record with no vector
  }
  EXPECT_EQ(*reopen().add_vector(seeded_vector(2), {}), 41u);
  // An empty database starts at 1.
  VectorDatabase empty = make(small_config(tmp_ / "empty"));
  // next_id expects its caller to hold the lock; no other thread uses `empty`.
  const auto take = [&empty]() NO_THREAD_SAFETY_ANALYSIS { return empty.next_id(); };
  EXPECT_EQ(take(), 1u);
  EXPECT_EQ(take(), 2u);
}

TEST_F(DatabaseTest, ExportWritesOneSortedLinePerRecord) {
  VectorDatabase db = make_small();
  Metadata yearly = record(DocumentType::YearlyReport, "2025-01-01", "XAUUSD", "BULLISH");
  yearly.gold_price = 2650.5f;
  yearly.yield_10y = 0.1f;
  yearly.dxy = 104.25f;
  yearly.source_file = "reports/y.md";
  yearly.content_hash = "abc";
  yearly.created_at = 5;
  Metadata unknown = record(DocumentType::Unknown, "", "", "");
  Metadata bad_utf8 = record(DocumentType::Journal, "2025-01-02", "XAU\xff", "");
  ASSERT_OK(db.add_vector(seeded_vector(1), yearly));
  ASSERT_OK(db.add_vector(seeded_vector(2), unknown));
  ASSERT_OK(db.add_vector(seeded_vector(3), bad_utf8));
  const fs::path out = tmp_ / "train.jsonl";
  ASSERT_OK(db.export_training_data(out));
  std::vector<std::string> lines = testing::lines_of(read_text(out));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "{\"asset\":\"\",\"bias\":\"\",\"date\":\"\",\"id\":2,\"source\":\"\","
                       "\"type\":\"unknown\"}",
                       "{\"asset\":\"XAUUSD\",\"bias\":\"BULLISH\",\"date\":\"2025-01-01\","
                       "\"dxy\":104.25,\"gold_price\":2650.5,\"id\":1,\"source\":\"reports/y.md\","
                       "\"type\":\"yearly_report\",\"yield_10y\":0.10000000149011612}",
                       "{\"asset\":\"XAU\xef\xbf\xbd\",\"bias\":\"\",\"date\":\"2025-01-02\","
                       "\"id\":3,\"source\":\"\",\"type\":\"journal\"}",
                   }));
  EXPECT_EQ(read_text(out).back(), '\n');
  EXPECT_ERROR(db.export_training_data(tmp_ / "missing" / "train.jsonl"), ErrorCode::IoError,
               "Failed to create output file");
}

}  // namespace
}  // namespace vdb
