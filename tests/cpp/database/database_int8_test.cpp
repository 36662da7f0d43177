// A database with int8 codes: once coded, its index reads the float rows from
// vectors.bin instead of keeping them, and nothing the database answers or
// writes changes for it.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/distance.h"
#include "database/database_test_util.h"
#include "test_util.h"

namespace vdb {
namespace {

using testing::TempDir;

constexpr uint32_t kDim = 20;

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

// Answers are the float distances of the rows added (checked against
// compute_distance), the same before and after a reopen that lends the index
// vectors.bin, and a sync after the reopen writes the index file it read;
// adds, removals and a compaction (which refits the codes from the lent
// rows) keep the answers exact.
TEST(DatabaseInt8Test, IndexReadsRowsFromTheVectorsFile) {
  TempDir dir;
  DatabaseConfig config = testing::small_config(dir.path() / "db", kDim, DistanceMetric::L2);
  config.hnsw_quantization = "int8";
  std::mt19937_64 rng(4);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<Vector> rows(1600, Vector(kDim));
  for (auto& v : rows) {
    for (uint32_t d = 0; d < kDim; ++d) v[d] = g(rng) * (1.0f + d % 4);
  }
  std::vector<float> flat;
  for (size_t i = 0; i < 1300; ++i) flat.insert(flat.end(), rows[i].data.begin(), rows[i].data.end());
  std::vector<Vector> queries(12, Vector(kDim));
  for (auto& q : queries) {
    for (uint32_t d = 0; d < kDim; ++d) q[d] = g(rng) * 2.0f;
  }
  auto answers = [&](VectorDatabase& db) {
    std::vector<std::vector<QueryResult>> out;
    QueryOptions options;
    options.include_metadata = false;
    for (const Vector& q : queries) {
      auto r = db.query_vector(q, options);
      EXPECT_TRUE(r.ok());
      for (const QueryResult& hit : *r) {
        EXPECT_TRUE(same_bits(hit.distance, compute_distance(q, rows[hit.id - 1], DistanceMetric::L2)))
            << hit.id;
      }
      out.push_back(*r);
    }
    return out;
  };
  auto same = [](const std::vector<std::vector<QueryResult>>& a,
                 const std::vector<std::vector<QueryResult>>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].size() != b[i].size()) return false;
      for (size_t j = 0; j < a[i].size(); ++j) {
        if (a[i][j].id != b[i][j].id || !same_bits(a[i][j].distance, b[i][j].distance)) return false;
      }
    }
    return true;
  };

  std::vector<std::vector<QueryResult>> before;
  std::string index_file;
  {
    VectorDatabase db(config);
    ASSERT_OK(db.init());
    ASSERT_OK(db.add_vectors(BatchView(flat.data(), 1300, kDim), std::vector<Metadata>(1300), 1));
    before = answers(db);
    ASSERT_OK(db.sync());
    index_file = file_bytes(config.path / "index.hnsw");
  }
  auto reopened = open_database(config.path);
  ASSERT_OK(reopened);
  EXPECT_TRUE(same(answers(*reopened), before));
  const auto v = reopened->get_vector(17);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->data, rows[16].data);
  ASSERT_OK(reopened->sync());
  EXPECT_EQ(file_bytes(config.path / "index.hnsw"), index_file);

  for (size_t i = 1300; i < rows.size(); ++i) {
    auto id = reopened->add_vector(rows[i], Metadata());
    ASSERT_OK(id);
    ASSERT_EQ(*id, i + 1);
  }
  for (uint64_t id : {2u, 40u, 700u, 1500u}) ASSERT_OK(reopened->remove(id));
  answers(*reopened);
  ASSERT_OK(reopened->compact());
  answers(*reopened);
  ASSERT_OK(reopened->close());
  auto again = open_database(config.path);
  ASSERT_OK(again);
  answers(*again);
}

}  // namespace
}  // namespace vdb
