// Stored vectors that no query finds: with the nearest-candidates rule,
// tight groups of vectors link only among themselves, and on 20 000 clustered
// vectors a third to a half of them did not come back first even for their
// own vector. New databases link with the diverse selection, which keeps
// links out of each group. Rows that arrive group by group (every row of one
// cluster, then the next) were still missed: a row links only to rows linked
// before it, so early clusters had few ways into the later ones, and searches
// for a tight cluster's rows ended in another cluster (93 % found themselves
// first on 200 clusters of spread 0.05, none of them unreachable; two passes
// that linked the whole batch again still missed 0.14 % of one shape, for
// three times the build time). A diverse database now links each batch in a
// shuffled order, links it once more, and repairs the rows whose own search
// misses them.
// These tests pin what the default reaches, beside the nearest rule on the
// same data.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/distance.h"
#include "database/database_test_util.h"
#include "database/vector_database.h"
#include "test_util.h"

namespace vdb {
namespace {

using testing::TempDir;

struct Shape {
  std::string name;
  uint32_t dimension;
  DistanceMetric metric;
  // Vectors per cluster, in order; the rows of a cluster lie within `spread`
  // of its centre along every axis (a standard normal centre).
  std::vector<uint32_t> cluster_sizes;
  float spread;
  // Each cluster's first `copies` rows are one vector: ties of equal vectors.
  uint32_t copies;
  // Self-recall@1 the default database reaches at least, and the nearest
  // rule at most (both measured on this data, with a margin).
  double default_at_least;
  double nearest_at_most;
};

void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.name; }

std::vector<float> clustered_rows(const Shape& shape, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> rows;
  for (uint32_t size : shape.cluster_sizes) {
    std::vector<float> centre(shape.dimension);
    for (float& x : centre) x = normal(rng);
    for (uint32_t i = 0; i < size; ++i) {
      for (uint32_t j = 0; j < shape.dimension; ++j) {
        rows.push_back(i < shape.copies ? centre[j] + shape.spread * 0.5f
                                        : centre[j] + shape.spread * normal(rng));
      }
    }
  }
  return rows;
}

// The share of stored vectors whose own vector finds them first (or finds an
// equal vector first) at the database's default ef_search.
double self_recall_at_1(VectorDatabase& db, const std::vector<float>& rows, const Shape& shape) {
  const uint64_t n = rows.size() / shape.dimension;
  const BatchView batch(rows.data(), n, shape.dimension);
  QueryOptions options;
  options.k = 1;
  options.include_metadata = false;
  Result<std::vector<std::vector<QueryResult>>> hits = db.query_vectors(batch, options, 0);
  EXPECT_TRUE(hits.ok()) << hits.error().message;
  if (!hits.ok()) return 0.0;
  uint64_t found = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const std::vector<QueryResult>& top = (*hits)[i];
    if (top.empty()) continue;
    const float own = compute_distance(batch.row(i), batch.row(i), shape.metric);
    if (top[0].id == i + 1 || top[0].distance <= own + 1e-6f) ++found;
  }
  return static_cast<double>(found) / static_cast<double>(n);
}

double build_and_measure(const Shape& shape, bool diverse) {
  TempDir tmp;
  DatabaseConfig config;
  config.path = tmp / "db";
  config.dimension = shape.dimension;
  config.metric = shape.metric;
  config.memory_only = true;
  if (!diverse) config.hnsw_diverse_neighbors = false;
  VectorDatabase db(config);
  EXPECT_OK(db.init());
  const std::vector<float> rows = clustered_rows(shape, 7);
  const uint64_t n = rows.size() / shape.dimension;
  Result<std::vector<uint64_t>> ids = db.add_vectors(BatchView(rows.data(), n, shape.dimension),
                                                     std::vector<Metadata>(n), /*threads=*/1);
  EXPECT_TRUE(ids.ok()) << ids.error().message;
  return self_recall_at_1(db, rows, shape);
}

std::vector<uint32_t> uniform(uint32_t clusters, uint32_t size) {
  return std::vector<uint32_t>(clusters, size);
}

// A few large clusters and a long tail of small ones and single vectors.
std::vector<uint32_t> uneven() {
  std::vector<uint32_t> sizes;
  uint32_t total = 0;
  for (uint32_t i = 0; total < 20000; ++i) {
    const uint32_t size = i < 4 ? 2500 : (i % 7 == 0 ? 1 : 3 + i % 40);
    sizes.push_back(size);
    total += size;
  }
  return sizes;
}

class ReachabilityTest : public ::testing::TestWithParam<Shape> {};

// One thread builds the same graph on every run, so the figures are exact.
TEST_P(ReachabilityTest, DefaultDatabaseFindsStoredVectorsTheNearestRuleLoses) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Four builds of 20 000 rows take minutes under a sanitizer; the shuffled
  // linking and the repair run there in HnswBatchTest on a smaller batch.
  GTEST_SKIP() << "figures measured in the optimised build";
#endif
  const Shape& shape = GetParam();
  EXPECT_TRUE(DatabaseConfig{}.hnsw_diverse_neighbors);
  const double by_default = build_and_measure(shape, /*diverse=*/true);
  const double nearest = build_and_measure(shape, /*diverse=*/false);
  std::printf("%s: self-recall@1 default %.4f, nearest %.4f\n", shape.name.c_str(), by_default,
              nearest);
  EXPECT_GE(by_default, shape.default_at_least);
  EXPECT_LE(nearest, shape.nearest_at_most);
}

INSTANTIATE_TEST_SUITE_P(
    ClusteredShapes, ReachabilityTest,
    ::testing::Values(
        // 200 clusters, 64-d, L2, whose members spread half a unit around
        // their centre: the nearest rule leaves about a sixth of the vectors
        // unreachable, the default finds 0.9999.
        Shape{"spread_l2", 64, DistanceMetric::L2, uniform(200, 100), 0.5f, 1, 0.9995, 0.90},
        // The same clusters ten times tighter: the members of a cluster are
        // nearly equidistant, and linked in row order 6.5 % of the rows were
        // missed (0.9994 after two passes in row order); the default finds
        // every one (hnswlib's graph finds about 0.89 on such data).
        Shape{"tight_l2", 64, DistanceMetric::L2, uniform(200, 100), 0.05f, 1, 0.9995, 0.65},
        // Four large clusters beside a tail of small ones, cosine: 0.985
        // linked in row order, 0.9986 after two passes in row order, 1.0000
        // by default.
        Shape{"uneven_cosine", 32, DistanceMetric::Cosine, uneven(), 0.03f, 1, 0.9995, 0.85},
        // 2000 groups of five, two of each equal: a tie counts as found.
        Shape{"near_duplicates", 24, DistanceMetric::L2, uniform(2000, 5), 0.01f, 2, 0.9995, 0.70}),
    [](const ::testing::TestParamInfo<Shape>& info) { return info.param.name; });

// An open after a crash links the logged adds once, without the relinking
// passes: the rows were added one at a time and each was linked once as it
// came, so the replayed graph reaches what the uncrashed one reached.
TEST(ReplayReachabilityTest, ReplayedAddsReachWhatTheUncrashedAddsReached) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "figures measured in the optimised build";
#endif
  const Shape shape{"tight_l2", 64, DistanceMetric::L2, uniform(60, 100), 0.05f, 1, 0, 0};
  const std::vector<float> rows = clustered_rows(shape, 7);
  const uint64_t n = rows.size() / shape.dimension;
  TempDir tmp;
  DatabaseConfig config;
  config.dimension = shape.dimension;
  config.metric = shape.metric;
  config.wal_checkpoint_bytes = 0;
  auto add_one_at_a_time = [&](VectorDatabase& db) {
    for (uint64_t i = 0; i < n; ++i) {
      if (!db.add_vector(VectorView(rows.data() + i * shape.dimension, shape.dimension), Metadata{})
               .ok()) {
        return false;
      }
    }
    return true;
  };
  config.path = tmp / "uncrashed";
  VectorDatabase uncrashed(config);
  ASSERT_OK(uncrashed.init());
  ASSERT_TRUE(add_one_at_a_time(uncrashed));
  const double live = self_recall_at_1(uncrashed, rows, shape);

  config.path = tmp / "crashed";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* db = new VectorDatabase(config);  // never destroyed: the state a crash leaves
    _exit(db->init().ok() && add_one_at_a_time(*db) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  VectorDatabase reopened(config);
  ASSERT_OK(reopened.init());
  ASSERT_EQ(reopened.size(), n);
  const double replayed = self_recall_at_1(reopened, rows, shape);
  std::printf("self-recall@1 of %llu rows added one at a time: %.4f, replayed after a crash %.4f\n",
              static_cast<unsigned long long>(n), live, replayed);
  EXPECT_GE(replayed, live - 0.01);
}

}  // namespace
}  // namespace vdb
