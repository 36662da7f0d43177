// Batch queries and batch adds of the database, and filtered queries that
// find k among every matching vector.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/distance.h"
#include "database/database_test_util.h"
#include "database/vector_database.h"
#include "test_util.h"

namespace vdb {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::record;
using testing::seeded_vector;
using testing::small_config;
using testing::TempDir;

std::vector<float> flatten(const std::vector<Vector>& vectors) {
  std::vector<float> flat;
  for (const Vector& v : vectors) flat.insert(flat.end(), v.data.begin(), v.data.end());
  return flat;
}

std::vector<Vector> gaussian(size_t n, uint32_t dim, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<Vector> out(n, Vector(dim));
  for (Vector& v : out) {
    for (uint32_t j = 0; j < dim; ++j) v[j] = g(rng);
  }
  return out;
}

// Records whose fields vary with the row: kinds, dates, assets and biases in
// cycles of different lengths.
Metadata varied_record(size_t i) {
  static const DocumentType kTypes[] = {DocumentType::Journal, DocumentType::Chart,
                                        DocumentType::WeeklyRundown};
  static const char* kBiases[] = {"BULLISH", "BEARISH"};
  return record(kTypes[i % 3], "2025-01-" + std::to_string(10 + i % 7),
                i % 4 == 0 ? "XAUUSD" : "XAGUSD", kBiases[i % 2]);
}

void expect_same(const std::vector<QueryResult>& got, const std::vector<QueryResult>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t j = 0; j < want.size(); ++j) {
    EXPECT_EQ(got[j].id, want[j].id);
    EXPECT_EQ(got[j].distance, want[j].distance);
    EXPECT_EQ(got[j].score, want[j].score);
    ASSERT_EQ(got[j].metadata.has_value(), want[j].metadata.has_value());
    if (want[j].metadata) {
      EXPECT_EQ(got[j].metadata->date, want[j].metadata->date);
    }
  }
}

class DatabaseBatchTest : public ::testing::Test {
 protected:
  VectorDatabase make(const std::string& name, uint32_t dim = 8, uint64_t max_elements = 1000000) {
    DatabaseConfig config = small_config(tmp_ / name, dim);
    config.max_elements = max_elements;
    VectorDatabase db(std::move(config));
    EXPECT_OK(db.init());
    return db;
  }
  TempDir tmp_;
};

TEST_F(DatabaseBatchTest, QueryVectorsEqualOneQueryPerRow) {
  VectorDatabase db = make("db", 16);
  const auto data = gaussian(400, 16, 1);
  for (size_t i = 0; i < data.size(); ++i) ASSERT_OK(db.add_vector(data[i], varied_record(i)));
  const auto queries = gaussian(25, 16, 2);
  const auto flat = flatten(queries);
  std::vector<QueryOptions> table(5);
  table[1].k = 4;
  table[1].type_filter = DocumentType::Chart;
  table[2].date_from = "2025-01-12";
  table[2].date_to = "2025-01-14";
  table[2].deduplicate_by_date = true;
  table[3].asset_filter = "XAUUSD";
  table[3].include_metadata = false;
  table[4].bias_filter = "BULLISH";
  table[4].exhaustive_filter = true;
  for (size_t c = 0; c < table.size(); ++c) {
    for (unsigned threads : {1u, 3u}) {
      auto batch = db.query_vectors(BatchView(flat.data(), queries.size(), 16), table[c], threads);
      ASSERT_OK(batch);
      ASSERT_EQ(batch->size(), queries.size());
      for (size_t i = 0; i < queries.size(); ++i) {
        auto one = db.query_vector(queries[i], table[c]);
        ASSERT_OK(one);
        SCOPED_TRACE("options " + std::to_string(c) + ", row " + std::to_string(i));
        expect_same((*batch)[i], *one);
      }
    }
  }
  auto empty = db.query_vectors(BatchView(flat.data(), 0, 16), {}, 2);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_ERROR(db.query_vectors(BatchView(flat.data(), 2, 15), {}, 2), ErrorCode::InvalidData,
               "Failed at index 0: Query dimension mismatch");
  auto bad = flat;
  bad[2 * 16 + 3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_ERROR(db.query_vectors(BatchView(bad.data(), 4, 16), {}, 2), ErrorCode::InvalidData,
               "Failed at index 2: Vector contains NaN or infinite values");
  // The options' ef_search is set once for the batch and stays.
  QueryOptions wide;
  wide.ef_search = 120;
  ASSERT_OK(db.query_vectors(BatchView(flat.data(), 2, 16), wide, 2));
  EXPECT_EQ(db.query_vector(queries[0], QueryOptions{})->size(), 10u);
}

// One thread stores what add_vector row by row stores: the same ids, the same
// metadata and vector files, and with the nearest rule the same index file.
// A diverse database (the default) links the batch again afterwards, so its
// index differs from the row-by-row one but is the same on every run.
TEST_F(DatabaseBatchTest, AddVectorsWithOneThreadMatchesAddVector) {
  const auto data = gaussian(300, 8, 3);
  std::vector<Metadata> records;
  for (size_t i = 0; i < data.size(); ++i) records.push_back(varied_record(i));
  const auto flat = flatten(data);
  for (const bool diverse : {false, true}) {
    SCOPED_TRACE(diverse ? "diverse" : "nearest");
    const std::string tag = diverse ? "_diverse" : "_nearest";
    auto open = [&](const std::string& name) {
      DatabaseConfig config = small_config(tmp_ / (name + tag));
      config.hnsw_diverse_neighbors = diverse;
      VectorDatabase db(std::move(config));
      EXPECT_OK(db.init());
      return db;
    };
    {
      VectorDatabase one = open("one");
      VectorDatabase batch = open("batch");
      VectorDatabase again = open("again");
      for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(*one.add_vector(data[i], records[i]), i + 1);
      for (VectorDatabase* db : {&batch, &again}) {
        auto ids = db->add_vectors(BatchView(flat.data(), data.size(), 8), records, 1);
        ASSERT_OK(ids);
        ASSERT_EQ(ids->size(), data.size());
        for (size_t i = 0; i < ids->size(); ++i) EXPECT_EQ((*ids)[i], i + 1);
        ASSERT_OK(db->sync());
      }
      EXPECT_EQ(batch.get_metadata(7)->date, records[6].date);
      ASSERT_OK(one.sync());
    }
    const fs::path one = tmp_ / ("one" + tag), batch = tmp_ / ("batch" + tag);
    for (const char* file : {"metadata.jsonl", "vectors.bin"}) {
      EXPECT_EQ(read_bytes(one / file), read_bytes(batch / file)) << file;
    }
    EXPECT_EQ(read_bytes(tmp_ / ("again" + tag) / "index.hnsw"), read_bytes(batch / "index.hnsw"));
    EXPECT_EQ(read_bytes(one / "index.hnsw") == read_bytes(batch / "index.hnsw"), !diverse);
  }
}

TEST_F(DatabaseBatchTest, ParallelAddVectorsStoresEveryRow) {
  VectorDatabase db = make("db", 16);
  const auto data = gaussian(2000, 16, 4);
  std::vector<Metadata> records;
  for (size_t i = 0; i < data.size(); ++i) records.push_back(varied_record(i));
  const auto flat = flatten(data);
  auto ids = db.add_vectors(BatchView(flat.data(), data.size(), 16), records, 2);
  ASSERT_OK(ids);
  EXPECT_EQ(db.size(), data.size());
  for (size_t i = 0; i < data.size(); i += 97) {
    EXPECT_EQ(db.get_vector((*ids)[i])->data, data[i].data);
    EXPECT_EQ(db.get_metadata((*ids)[i])->asset, records[i].asset);
    const auto hit = db.query_vector(data[i], QueryOptions{});
    ASSERT_FALSE(hit->empty());
    EXPECT_EQ(hit->front().id, (*ids)[i]);
  }
}

TEST_F(DatabaseBatchTest, FailedAddVectorsStoresNothing) {
  const auto data = gaussian(6, 8, 5);
  const auto flat = flatten(data);
  const std::vector<Metadata> six(6, varied_record(0));
  for (unsigned threads : {1u, 2u}) {
    VectorDatabase db = make("cap" + std::to_string(threads), 8, 5);
    ASSERT_OK(db.add_vector(data[0], varied_record(0)));
    // Rows 0..3 fit; row 4 would be the sixth vector.
    EXPECT_ERROR(db.add_vectors(BatchView(flat.data(), 6, 8), six, threads),
                 ErrorCode::InvalidData, "Failed at index 4: Index capacity reached");
    EXPECT_EQ(db.size(), 1u);
    EXPECT_EQ(db.find_by_date("2025-01-10").size(), 1u);
    // The failed batch used up its ids.
    EXPECT_EQ(*db.add_vector(data[1], varied_record(1)), 8u);
    EXPECT_FALSE(db.get_metadata(2).has_value());

    EXPECT_ERROR(db.add_vectors(BatchView(flat.data(), 2, 8), six, threads),
                 ErrorCode::InvalidArgument, "Vectors and metadata arrays must have the same size");
    EXPECT_ERROR(db.add_vectors(BatchView(flat.data(), 2, 7), {six[0], six[0]}, threads),
                 ErrorCode::InvalidData, "Failed at index 0: Dimension mismatch");
    // Every row is checked before an id is taken: a refused row 2 costs the
    // rows before it no id either.
    auto bad = flat;
    bad[2 * 8 + 1] = -std::numeric_limits<float>::infinity();
    EXPECT_ERROR(db.add_vectors(BatchView(bad.data(), 3, 8), {six[0], six[0], six[0]}, threads),
                 ErrorCode::InvalidData,
                 "Failed at index 2: Vector contains NaN or infinite values");
    auto none = db.add_vectors(BatchView(flat.data(), 0, 7), {}, threads);
    ASSERT_OK(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(db.size(), 2u);
    EXPECT_EQ(*db.add_vector(data[2], varied_record(2)), 9u);
  }
}

// A stopped batch (Ctrl-C in the Python binding) is taken back as a refused
// one is: its ids stay used, and neither memory nor the log keeps a row.
TEST_F(DatabaseBatchTest, StoppedBatchesStoreNothing) {
  const auto data = gaussian(300, 8, 9);
  const auto flat = flatten(data);
  const std::vector<Metadata> records(data.size(), varied_record(0));
  const BatchView batch(flat.data(), data.size(), 8);
  for (unsigned threads : {1u, 2u}) {
    const std::string name = "db" + std::to_string(threads);
    {
      VectorDatabase db = make(name);
      ASSERT_OK(db.add_vector(data[0], varied_record(0)));
      StopFlag stop{true};
      EXPECT_ERROR(db.add_vectors(batch, records, threads, &stop), ErrorCode::Cancelled,
                   "Batch stopped before it finished");
      EXPECT_EQ(db.size(), 1u);
      EXPECT_FALSE(db.get_metadata(2).has_value());
      EXPECT_EQ(db.query_vector(data[5], QueryOptions{})->front().id, 1u);
      EXPECT_EQ(*db.add_vector(data[1], varied_record(1)), data.size() + 2);
      EXPECT_ERROR(db.query_vectors(batch, QueryOptions{}, threads, &stop), ErrorCode::Cancelled,
                   "Batch stopped before it finished");
      stop = false;
      ASSERT_OK(db.query_vectors(batch, QueryOptions{}, threads, &stop));
    }
    VectorDatabase reopened = make(name);
    EXPECT_EQ(reopened.size(), 2u);
  }
}

// A batch refused after its rows were logged was taken out of memory but not
// out of the log, so a crash before the next sync brought the refused rows
// back when the log was replayed.
TEST_F(DatabaseBatchTest, FailedBatchStaysOutAfterACrash) {
  const fs::path dir = tmp_ / "db";
  const auto data = gaussian(4, 8, 6);
  const auto flat = flatten(data);
  {
    VectorDatabase db = make("db");
    ASSERT_OK(db.add_vector(data[0], varied_record(0)));
  }
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The reopened database appends its first metadata line with this
      // batch; a directory in the file's place refuses it after the rows
      // are logged.
      Result<VectorDatabase> db = open_database(dir);
      if (!db.ok()) _exit(2);
      std::error_code ec;
      fs::rename(dir / "metadata.jsonl", dir / "metadata.keep", ec);
      if (ec || !fs::create_directory(dir / "metadata.jsonl", ec)) _exit(3);
      const std::vector<Metadata> three(3, varied_record(1));
      const auto log_size = [&] {
        std::error_code e;
        const uintmax_t n = fs::file_size(dir / "wal.log", e);
        return e ? uintmax_t{0} : n;
      };
      const uintmax_t log_before = log_size();
      Result<std::vector<uint64_t>> ids = db->add_vectors(BatchView(flat.data() + 8, 3, 8), three,
                                                          threads);
      const bool refused =
          !ids.ok() &&
          ids.error().message == "Failed at index 0: Failed to open metadata file for append";
      // The batch's records are cut out of the log again (a new log keeps its
      // 8-byte header).
      if (log_size() > std::max<uintmax_t>(log_before, 8)) _exit(5);
      // Ends without a sync, as a crash would.
      _exit(refused ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    fs::remove(dir / "metadata.jsonl");
    fs::rename(dir / "metadata.keep", dir / "metadata.jsonl");

    Result<VectorDatabase> db = open_database(dir);
    ASSERT_OK(db);
    EXPECT_EQ(db->size(), 1u);
    EXPECT_EQ(db->find_by_date("2025-01-11").size(), 0u);
    const auto hits = db->query_vector(data[2], QueryOptions{});
    ASSERT_OK(hits);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->front().id, 1u);
    for (uint64_t id = 2; id <= 4; ++id) {
      EXPECT_FALSE(db->get_vector(id).has_value()) << id;
      EXPECT_FALSE(db->get_metadata(id).has_value()) << id;
    }
  }
}

// exhaustive_filter against brute force over the matching vectors, from a
// filter that half the vectors pass to one that a handful pass.
TEST_F(DatabaseBatchTest, ExhaustiveFilterFindsTheNearestMatches) {
  constexpr size_t kN = 8000;
  constexpr uint32_t kDim = 16;
  VectorDatabase db = make("db", kDim);
  const auto data = gaussian(kN, kDim, 6);
  // Each field marks its own share of the vectors: type 50 %, asset 5 %,
  // bias 0.5 % (a filter applied after the search), date 0.05 %; the other
  // dates spread over 19 days.
  std::vector<Metadata> records(kN);
  for (size_t i = 0; i < kN; ++i) {
    records[i].type = i % 2 == 0 ? DocumentType::Chart : DocumentType::Journal;
    records[i].asset = i % 20 == 1 ? "XAUUSD" : "XAGUSD";
    records[i].bias = i % 200 == 5 ? "BULLISH" : "NEUTRAL";
    records[i].date = i % 2000 == 7 ? "2024-12-31" : "2025-02-" + std::to_string(10 + i * 7 % 19);
  }
  const auto flat = flatten(data);
  ASSERT_OK(db.add_vectors(BatchView(flat.data(), kN, kDim), records, 2));

  struct Case {
    std::string name;
    std::function<void(QueryOptions&)> set;
    std::function<bool(const Metadata&)> pass;
    double min_recall;
  };
  const std::vector<Case> cases = {
      {"50%", [](QueryOptions& o) { o.type_filter = DocumentType::Chart; },
       [](const Metadata& m) { return m.type == DocumentType::Chart; }, 0.95},
      {"5%", [](QueryOptions& o) { o.asset_filter = "XAUUSD"; },
       [](const Metadata& m) { return m.asset == "XAUUSD"; }, 0.95},
      {"0.5%", [](QueryOptions& o) { o.bias_filter = "BULLISH"; },
       [](const Metadata& m) { return m.bias == "BULLISH"; }, 1.0},
      {"0.05%", [](QueryOptions& o) { o.date_filter = "2024-12-31"; },
       [](const Metadata& m) { return m.date == "2024-12-31"; }, 1.0},
      {"range and kind",
       [](QueryOptions& o) {
         o.date_from = "2025-02-13";
         o.date_to = "2025-02-14";
         o.type_filter = DocumentType::Journal;
       },
       [](const Metadata& m) {
         return m.type == DocumentType::Journal && m.date >= "2025-02-13" && m.date <= "2025-02-14";
       },
       0.95},
  };
  const auto queries = gaussian(30, kDim, 7);
  for (const Case& c : cases) {
    size_t hits = 0, wanted = 0;
    for (const Vector& q : queries) {
      std::vector<std::pair<float, uint64_t>> truth;
      for (size_t i = 0; i < kN; ++i) {
        if (c.pass(records[i])) truth.push_back({compute_distance(q, data[i], DistanceMetric::L2), i + 1});
      }
      std::sort(truth.begin(), truth.end());
      truth.resize(std::min<size_t>(truth.size(), 10));
      QueryOptions options;
      c.set(options);
      options.exhaustive_filter = true;
      auto got = db.query_vector(q, options);
      ASSERT_OK(got);
      ASSERT_EQ(got->size(), truth.size()) << c.name;
      for (const QueryResult& r : *got) EXPECT_TRUE(c.pass(*r.metadata)) << c.name;
      for (const auto& [d, id] : truth) {
        const uint64_t want = id;
        hits += std::count_if(got->begin(), got->end(), [&](const QueryResult& r) { return r.id == want; });
      }
      wanted += truth.size();
    }
    EXPECT_GE(double(hits) / double(wanted), c.min_recall) << c.name;
  }
  // The specified over-fetch stays the default: at 0.5 % it finds too few.
  QueryOptions plain;
  plain.bias_filter = "BULLISH";
  EXPECT_LT(db.query_vector(queries[0], plain)->size(), 10u);
}

// Deduplication by date keeps the nearest vector of each date among every
// matching vector.
TEST_F(DatabaseBatchTest, ExhaustiveFilterDeduplicatesByDate) {
  VectorDatabase db = make("db", 8);
  // Points on a line, dated in runs of three: ids 1-3 share a date, and so on.
  for (int i = 0; i < 600; ++i) {
    Metadata m = record(i % 100 == 0 ? DocumentType::Chart : DocumentType::Journal,
                        "2025-03-" + std::to_string(100 + i / 3));
    ASSERT_OK(db.add_vector(testing::line_vector(float(i)), m));
  }
  QueryOptions options;
  options.k = 3;
  options.deduplicate_by_date = true;
  options.exhaustive_filter = true;
  auto got = db.query_vector(testing::line_vector(0.0f), options);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].id, 1u);
  EXPECT_EQ((*got)[1].id, 4u);
  EXPECT_EQ((*got)[2].id, 7u);
  options.type_filter = DocumentType::Chart;
  got = db.query_vector(testing::line_vector(250.0f), options);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].id, 201u);
  EXPECT_EQ((*got)[1].id, 301u);
  EXPECT_EQ((*got)[2].id, 101u);
}

}  // namespace
}  // namespace vdb
