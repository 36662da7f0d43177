// Batch search and batch insertion of the HNSW index, sequential and
// parallel.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/distance.h"
#include "index/hnsw_index.h"
#include "index/index_test_util.h"
#include "test_util.h"

namespace vdb {
namespace {

using testing::random_vectors;
using testing::read_bytes;
using testing::TempDir;

// The rows of the vectors, one after another, as a batch reads them.
std::vector<float> flatten(const std::vector<Vector>& vectors) {
  std::vector<float> flat;
  for (const Vector& v : vectors) flat.insert(flat.end(), v.data.begin(), v.data.end());
  return flat;
}

std::vector<uint64_t> ids_from(uint64_t first, size_t n) {
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = first + i;
  return ids;
}

HnswConfig config(uint32_t dim, DistanceMetric metric) {
  HnswConfig c;
  c.dimension = dim;
  c.metric = metric;
  c.M = 8;
  c.ef_construction = 48;
  c.ef_search = 32;
  return c;
}

// Share of the exact 10 nearest (brute force) that the index finds.
double recall_at_10(const HnswIndex& index, const std::vector<Vector>& data,
                    const std::vector<Vector>& queries, DistanceMetric metric) {
  size_t hits = 0;
  for (const Vector& q : queries) {
    std::vector<std::pair<float, uint64_t>> all;
    for (size_t i = 0; i < data.size(); ++i) all.push_back({compute_distance(q, data[i], metric), i + 1});
    std::partial_sort(all.begin(), all.begin() + 10, all.end());
    std::set<uint64_t> got;
    for (const SearchResult& r : index.search(q, 10)) got.insert(r.id);
    for (size_t i = 0; i < 10; ++i) hits += got.count(all[i].second);
  }
  return double(hits) / double(10 * queries.size());
}

// Every list within its limit, without repeats or self links, every node with
// links on level 0, and the link count of stats that of the file.
void expect_valid_graph(const HnswIndex& index, const HnswConfig& cfg, size_t nodes,
                        const std::filesystem::path& path) {
  const auto file = testing::saved_file(index, path.string());
  ASSERT_EQ(file.nodes.size(), nodes);
  uint64_t links = 0;
  for (const auto& node : file.nodes) {
    for (size_t l = 0; l < node.links.size(); ++l) {
      links += node.links[l].size();
      EXPECT_LE(node.links[l].size(), l == 0 ? 2 * cfg.M : cfg.M);
      std::set<uint64_t> distinct(node.links[l].begin(), node.links[l].end());
      EXPECT_EQ(distinct.size(), node.links[l].size());
      EXPECT_EQ(distinct.count(node.id), 0u);
    }
    EXPECT_FALSE(node.links[0].empty()) << node.id;
  }
  EXPECT_EQ(index.stats().index_size_bytes, 8 * links);
}

TEST(HnswBatchTest, SearchBatchEqualsOneSearchPerRow) {
  for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::L2}) {
    HnswIndex index(config(16, metric));
    const auto data = random_vectors(600, 16, 3);
    for (size_t i = 0; i < data.size(); ++i) ASSERT_OK(index.add(i + 1, data[i]));
    const auto queries = random_vectors(40, 16, 4);
    const auto flat = flatten(queries);
    for (unsigned threads : {1u, 2u, 0u}) {
      const auto batch = index.search_batch(BatchView(flat.data(), queries.size(), 16), 7, threads);
      ASSERT_EQ(batch.size(), queries.size());
      for (size_t i = 0; i < queries.size(); ++i) {
        const auto one = index.search(queries[i], 7);
        ASSERT_EQ(batch[i].size(), one.size());
        for (size_t j = 0; j < one.size(); ++j) {
          EXPECT_EQ(batch[i][j].id, one[j].id);
          EXPECT_EQ(batch[i][j].distance, one[j].distance);
        }
      }
    }
    // Another dimension or k = 0: one empty list per row.
    const auto wrong = index.search_batch(BatchView(flat.data(), 5, 15), 7, 2);
    ASSERT_EQ(wrong.size(), 5u);
    for (const auto& row : wrong) EXPECT_TRUE(row.empty());
    for (const auto& row : index.search_batch(BatchView(flat.data(), 3, 16), 0, 2)) {
      EXPECT_TRUE(row.empty());
    }
    // A row with a NaN or infinite component gets an empty list, as search
    // gives it; the other rows are answered.
    auto bad = flat;
    bad[16 + 5] = std::numeric_limits<float>::quiet_NaN();
    bad[3 * 16] = -std::numeric_limits<float>::infinity();
    const auto mixed = index.search_batch(BatchView(bad.data(), 4, 16), 7, 2);
    ASSERT_EQ(mixed.size(), 4u);
    EXPECT_TRUE(mixed[1].empty());
    EXPECT_TRUE(mixed[3].empty());
    EXPECT_EQ(mixed[0].size(), 7u);
    EXPECT_EQ(mixed[2].size(), 7u);
  }
}

// One thread must build exactly the graph of one add per row, also on top of
// an index that already holds vectors and a removed id that comes back, with
// either neighbour selection.
TEST(HnswBatchTest, OneThreadBuildsTheSequentialGraph) {
  for (NeighborSelection selection : {NeighborSelection::Nearest, NeighborSelection::Diverse}) {
    SCOPED_TRACE(static_cast<int>(selection));
    TempDir dir;
    auto cfg = config(12, DistanceMetric::Cosine);
    cfg.neighbor_selection = selection;
    const auto data = random_vectors(500, 12, 5);
    HnswIndex one_by_one(cfg);
    HnswIndex batched(cfg);
    for (size_t i = 0; i < 100; ++i) {
      ASSERT_OK(one_by_one.add(i + 1, data[i]));
      ASSERT_OK(batched.add(i + 1, data[i]));
    }
    ASSERT_OK(one_by_one.remove(7));
    ASSERT_OK(batched.remove(7));
    std::vector<uint64_t> ids = ids_from(101, 400);
    ids[10] = 7;
    const std::vector<Vector> rest(data.begin() + 100, data.end());
    for (size_t i = 0; i < rest.size(); ++i) ASSERT_OK(one_by_one.add(ids[i], rest[i]));
    const auto flat = flatten(rest);
    ASSERT_OK(batched.add_batch(ids, BatchView(flat.data(), rest.size(), 12), 1));
    ASSERT_OK(one_by_one.save((dir / "a.hnsw").string()));
    ASSERT_OK(batched.save((dir / "b.hnsw").string()));
    EXPECT_EQ(read_bytes(dir / "a.hnsw"), read_bytes(dir / "b.hnsw"));
  }
}

// Several threads link the rows concurrently: a valid graph (every list
// within its limit, no self links, every vector finds itself) whose recall
// against brute force is that of the sequential build, with either neighbour
// selection.
class HnswParallelBuildTest : public ::testing::TestWithParam<NeighborSelection> {};

TEST_P(HnswParallelBuildTest, MatchesSequentialRecall) {
  constexpr size_t kN = 4000;
  constexpr uint32_t kDim = 24;
  TempDir dir;
  auto cfg = config(kDim, DistanceMetric::L2);
  cfg.neighbor_selection = GetParam();
  // A wide search and many queries, so that recall is high and its sampling
  // noise well below the margin.
  cfg.ef_search = 160;
  const auto data = random_vectors(kN, kDim, 8);
  const auto queries = random_vectors(400, kDim, 9);
  const auto flat = flatten(data);
  const BatchView batch(flat.data(), kN, kDim);

  HnswIndex sequential(cfg);
  ASSERT_OK(sequential.add_batch(ids_from(1, kN), batch, 1));
  const double base = recall_at_10(sequential, data, queries, cfg.metric);
  // How many of every tenth vector find themselves first.
  auto self_hits = [&](const HnswIndex& index) {
    size_t found = 0;
    for (size_t i = 0; i < kN; i += 10) {
      const auto r = index.search(data[i], 1);
      found += !r.empty() && r[0].id == i + 1;
    }
    return found;
  };
  const size_t base_self = self_hits(sequential);

  for (unsigned threads : {2u, 4u}) {
    HnswIndex parallel(cfg);
    ASSERT_OK(parallel.add_batch(ids_from(1, kN), batch, threads));
    ASSERT_EQ(parallel.size(), kN);
    const double recall = recall_at_10(parallel, data, queries, cfg.metric);
    EXPECT_GE(recall, base - 0.005) << threads << " threads; sequential " << base;

    expect_valid_graph(parallel, cfg, kN, dir / "p.hnsw");
    EXPECT_GE(self_hits(parallel) + 4, base_self) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(Selections, HnswParallelBuildTest,
                         ::testing::Values(NeighborSelection::Nearest,
                                           NeighborSelection::Diverse),
                         [](const auto& info) {
                           return info.param == NeighborSelection::Diverse ? "Diverse"
                                                                           : "Nearest";
                         });

// 60 tight clusters of 50 rows (32-d, L2), one cluster after the other.
std::vector<Vector> clusters_in_order() {
  const auto centres = random_vectors(60, 32, 31);
  std::mt19937_64 rng(32);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<Vector> data;
  for (const Vector& centre : centres) {
    for (size_t i = 0; i < 50; ++i) {
      Vector v = centre;
      for (float& x : v.data) x += noise(rng);
      data.push_back(v);
    }
  }
  return data;
}

// The share of rows whose own vector finds them (ids from 1, in row order)
// first.
double self_recall(const HnswIndex& index, const std::vector<Vector>& data) {
  size_t found = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    const auto r = index.search(data[i], 1);
    found += !r.empty() && r[0].id == i + 1;
  }
  return double(found) / double(data.size());
}

// A batch of tight clusters that arrives one cluster after the other: its
// early clusters are linked only to what came before them, and searches for
// many of their rows end in the wrong cluster. The relinking passes give them
// links to the later clusters, on one thread (the same graph on every run)
// and on several, on top of rows already in the index, and they leave a
// replaced id's old node alone.
TEST(HnswBatchTest, RelinkingPassesLinkEarlyClustersToLaterOnes) {
  constexpr uint32_t kDim = 32;
  TempDir dir;
  const auto data = clusters_in_order();
  const size_t kN = data.size();
  const auto flat = flatten(data);
  auto cfg = config(kDim, DistanceMetric::L2);
  cfg.neighbor_selection = NeighborSelection::Diverse;
  cfg.allow_replace = true;
  // The first 100 rows go in alone, so that the batch lands on an index with
  // rows; the batch then brings every row, the first 100 as replacements
  // (inserted one by one) on one thread, as new ids on two.
  auto build = [&](uint32_t passes, unsigned threads) {
    auto c = cfg;
    c.relink_passes = passes;
    auto index = std::make_unique<HnswIndex>(c);
    const uint64_t first_batch_id = threads == 1 ? 1 : 101;
    const uint64_t skip = threads == 1 ? 0 : 100;
    for (size_t i = 0; i < 100; ++i) EXPECT_OK(index->add(i + 1, data[i]));
    EXPECT_OK(index->add_batch(ids_from(first_batch_id, kN - skip),
                               BatchView(flat.data() + skip * kDim, kN - skip, kDim), threads));
    return index;
  };
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    const auto plain = build(0, threads);
    const auto relinked = build(2, threads);
    const double before = self_recall(*plain, data), after = self_recall(*relinked, data);
    std::printf("%u threads: self-recall@1 %.4f without passes, %.4f with two\n", threads, before,
                after);
    EXPECT_LT(before, 0.95);
    EXPECT_GE(after, 0.975);
    // A replaced id's old node stays in the file and in the count.
    const size_t nodes = threads == 1 ? kN + 100 : kN;
    EXPECT_EQ(relinked->size(), nodes);
    expect_valid_graph(*relinked, cfg, nodes, dir / "r.hnsw");
    if (threads == 1) {
      const auto again = build(2, 1);
      ASSERT_OK(again->save((dir / "again.hnsw").string()));
      EXPECT_EQ(read_bytes(dir / "again.hnsw"), read_bytes(dir / "r.hnsw"));
    }
  }
}

// The same batch linked in a shuffled order and then repaired: searches for
// the early clusters' rows ended in later clusters because those rows were
// linked before the later clusters existed. A shuffled order links every
// cluster among rows of all of them, the repair gives the rows still missed
// new links, and rows keep their ids, node order and levels; on one thread
// the graph is the same on every run.
TEST(HnswBatchTest, ShuffledLinkingAndRepairFindRowsOfClustersAddedInOrder) {
  constexpr uint32_t kDim = 32;
  TempDir dir;
  const auto data = clusters_in_order();
  const size_t kN = data.size();
  const auto flat = flatten(data);
  auto cfg = config(kDim, DistanceMetric::L2);
  cfg.neighbor_selection = NeighborSelection::Diverse;
  // The first 100 rows go in alone, so that the batch lands on an index with
  // rows.
  auto build = [&](bool shuffled, uint32_t rounds, unsigned threads) {
    auto c = cfg;
    c.shuffled_linking = shuffled;
    c.repair_rounds = rounds;
    auto index = std::make_unique<HnswIndex>(c);
    for (size_t i = 0; i < 100; ++i) EXPECT_OK(index->add(i + 1, data[i]));
    EXPECT_OK(index->add_batch(ids_from(101, kN - 100),
                               BatchView(flat.data() + 100 * kDim, kN - 100, kDim), threads));
    return index;
  };
  const auto in_order = build(false, 0, 1);
  const auto in_order_file = testing::saved_file(*in_order, (dir / "o.hnsw").string());
  const double plain = self_recall(*in_order, data);
  const double shuffled = self_recall(*build(true, 0, 1), data);
  const double repaired = self_recall(*build(false, 2, 1), data);
  std::printf("self-recall@1 %.4f in row order, %.4f shuffled, %.4f repaired\n", plain, shuffled,
              repaired);
  EXPECT_LT(plain, 0.95);
  EXPECT_GT(shuffled, plain + 0.02);
  EXPECT_GE(repaired, 0.99);
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    const auto both = build(true, 2, threads);
    const double best = self_recall(*both, data);
    std::printf("%u threads: self-recall@1 %.4f shuffled and repaired\n", threads, best);
    EXPECT_GE(best, 0.999);
    EXPECT_EQ(both->live_ids(), ids_from(1, kN));
    expect_valid_graph(*both, cfg, kN, dir / "b.hnsw");
    const auto file = testing::parse_index_file(read_bytes(dir / "b.hnsw"));
    for (size_t i = 0; i < kN; ++i) {
      ASSERT_EQ(file.nodes[i].vector, data[i].data) << i;
      ASSERT_EQ(file.nodes[i].level, in_order_file.nodes[i].level) << i;
    }
    if (threads == 1) {
      ASSERT_OK(build(true, 2, 1)->save((dir / "again.hnsw").string()));
      EXPECT_EQ(read_bytes(dir / "again.hnsw"), read_bytes(dir / "b.hnsw"));
    }
  }
}

TEST(HnswBatchTest, FailedBatchAddsNothing) {
  auto cfg = config(4, DistanceMetric::L2);
  cfg.max_elements = 6;
  auto data = random_vectors(8, 4, 1);
  data[5][2] = std::numeric_limits<float>::infinity();
  const auto flat = flatten(data);
  struct Case {
    std::string name;
    std::vector<uint64_t> ids;
    uint32_t dimension;
    ErrorCode code;
    std::string message;
    uint64_t row;
    size_t first = 0;  // the batch's first row in data
  };
  const std::vector<Case> cases = {
      {"live id", {10, 11, 2}, 4, ErrorCode::DuplicateId, "Vector ID already exists", 2},
      {"repeated id", {10, 11, 10}, 4, ErrorCode::DuplicateId, "Vector ID already exists", 2},
      {"capacity", {10, 11, 12, 13, 14}, 4, ErrorCode::CapacityExceeded, "Index capacity reached",
       4},
      {"dimension", {10, 11}, 3, ErrorCode::DimensionMismatch, "Expected dimension 4, got 3", 0},
      {"infinite", {10, 11, 12}, 4, ErrorCode::InvalidArgument, kNonFiniteVector, 1, 4},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 2u}) {
      HnswIndex index(cfg);
      ASSERT_OK(index.add(1, data[6]));
      ASSERT_OK(index.add(2, data[7]));
      uint64_t row = 99;
      Status s = index.add_batch(
          c.ids, BatchView(flat.data() + c.first * 4, c.ids.size(), c.dimension), threads, &row);
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().code, c.code) << c.name;
      EXPECT_EQ(s.error().message, c.message) << c.name;
      EXPECT_EQ(row, c.row) << c.name;
      EXPECT_EQ(index.size(), 2u) << c.name;
      EXPECT_FALSE(index.contains(10)) << c.name;
    }
  }
  HnswIndex index(cfg);
  Status s = index.add_batch({1, 2}, BatchView(flat.data(), 3, 4), 2);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "IDs and vectors count mismatch");
  ASSERT_OK(index.add_batch({}, BatchView(flat.data(), 0, 4), 2));
  EXPECT_EQ(index.size(), 0u);
}

// A batch stopped through its flag, before it starts or while it links,
// either completes or is taken back out: the same live ids as before, none of
// the batch's in any answer. Rows linked before the stop leave their reverse
// links behind (as a refused batch's rows do; compaction drops them), so
// answers equal those before only when the stop came before the first row.
TEST(HnswBatchTest, AStoppedBatchIsTakenBackOut) {
  const auto base = random_vectors(50, 8, 3);
  const auto data = random_vectors(4000, 8, 4);
  const auto flat = flatten(data);
  const auto queries = random_vectors(20, 8, 5);
  for (unsigned threads : {1u, 2u}) {
    for (int delay_us : {-1, 0, 2000}) {
      HnswIndex index(config(8, DistanceMetric::L2));
      for (size_t i = 0; i < base.size(); ++i) ASSERT_OK(index.add(i + 1, base[i]));
      std::vector<std::vector<SearchResult>> before;
      for (const Vector& q : queries) before.push_back(index.search(q, 5));
      StopFlag stop{delay_us < 0};
      std::thread stopper([&] {
        if (delay_us >= 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
          stop = true;
        }
      });
      uint64_t row = 99;
      const Status s = index.add_batch(ids_from(1000, data.size()),
                                       BatchView(flat.data(), data.size(), 8), threads, &row, &stop);
      stopper.join();
      const std::string label = std::to_string(threads) + " threads, " + std::to_string(delay_us);
      if (s.ok()) {  // finished before the flag was set
        EXPECT_EQ(index.size(), base.size() + data.size()) << label;
        continue;
      }
      EXPECT_EQ(s.error(), batch_stopped()) << label;
      EXPECT_LE(row, data.size()) << label;
      EXPECT_EQ(index.size(), base.size()) << label;
      for (size_t i = 0; i < queries.size(); ++i) {
        const auto after = index.search(queries[i], 5);
        for (const SearchResult& r : after) EXPECT_LE(r.id, base.size()) << label;
        if (delay_us < 0) {
          EXPECT_EQ(row, 0u) << label;
          ASSERT_EQ(after.size(), before[i].size()) << label;
          for (size_t j = 0; j < after.size(); ++j) EXPECT_EQ(after[j].id, before[i][j].id) << label;
        }
      }
      // The index takes new rows as before.
      ASSERT_OK(index.add_batch(ids_from(9000, 10), BatchView(flat.data(), 10, 8), threads));
      EXPECT_EQ(index.size(), base.size() + 10) << label;
      EXPECT_TRUE(index.contains(9003)) << label;
    }
  }
}

}  // namespace
}  // namespace vdb
