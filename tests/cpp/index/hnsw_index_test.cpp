/*
 * Tests HnswIndex by driving it through random sequences of adds, removals, re-adds and
 * replacements alongside ReferenceHnsw, then checking that the saved file's entry point, levels,
 * links and search results match the model and that the file loads back into an index that
 * searches the same way. The behaviour tests cover edge inputs, the ef_search cap on result
 * counts, build determinism, removal and re-adding, capacity and batch errors, filtered search,
 * dot-product distances, recall against brute force, diverse neighbour selection, entry-point
 * removal, replacement, stats, moves and the clamp on M. They share the helpers small_config,
 * ids_of and exact_knn, and read the graph through saved_file, which writes the index to a path
 * that can later be loaded.
 */
#include "index/hnsw_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>

#include "core/distance.h"
#include "index/index_test_util.h"
#include "test_util.h"

namespace vdb {
namespace {

using testing::random_vectors;
using testing::ReferenceHnsw;
using testing::saved_file;
using testing::TempDir;

// Builds a config with M = 4 and narrow ef values, so neighbour lists fill up and must be trimmed
// even in graphs of a few hundred vectors.
HnswConfig small_config(uint32_t dim, DistanceMetric metric = DistanceMetric::Cosine) {
  HnswConfig c;
  c.dimension = dim;
  c.metric = metric;
  c.M = 4;
  c.ef_construction = 24;
  c.ef_search = 16;
  return c;
}

// Reducing results to a set of ids lets the recall checks count overlap with the exact answer
// regardless of order.
std::set<uint64_t> ids_of(const std::vector<SearchResult>& r) {
  std::set<uint64_t> s;
  for (const auto& x : r) s.insert(x.id);
  return s;
}

// Exact k nearest of the live vectors (ids 1..n, skipping removed ones).
std::vector<uint64_t> exact_knn(const std::vector<Vector>& data, const std::vector<bool>& live,
                                const Vector& q, size_t k, DistanceMetric metric) {
  // Pairs sort by distance and then by id, so equal distances put the smaller id first; for
  // example, ids 3 and 7 both at 0.5 come out as 3, 7.
  std::vector<std::pair<float, uint64_t>> all;
  for (size_t i = 0; i < data.size(); ++i) {
    // Position i holds id i + 1, which matches the tests that add data[i] under id i + 1.
    if (live[i]) all.push_back({compute_distance(q, data[i], metric), i + 1});
  }
  // m is capped at the number of live vectors, so partial_sort stays in range; with nothing live
  // the result is empty.
  const size_t m = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + m, all.end());
  std::vector<uint64_t> out;
  for (size_t i = 0; i < m; ++i) out.push_back(all[i].second);
  return out;
}

// ---- the graph against the plain reference model ----------------------------

struct ModelCase {
  // The metric used by both the index and the model.
  DistanceMetric metric;
  // When set, action 1 below adds a vector under an id that is still live instead of rejecting it
  // as a duplicate.
  bool allow_replace;
  // Defaults to Nearest, so the Metrics cases only give the first two fields.
  NeighborSelection selection = NeighborSelection::Nearest;
};

class HnswModelTest : public ::testing::TestWithParam<ModelCase> {};

// Levels, links (as ids, in list order), entry point and search results must
// be those of the step-by-step model, through pruning, removals (the entry
// point among them), re-adds of removed ids, replacements and tied distances.
TEST_P(HnswModelTest, MatchesReferenceModel) {
  const ModelCase mc = GetParam();
  HnswConfig cfg = small_config(12, mc.metric);
  cfg.allow_replace = mc.allow_replace;
  cfg.neighbor_selection = mc.selection;
  HnswIndex index(cfg);
  ReferenceHnsw ref(cfg);
  TempDir dir;
  // 700 vectors of dimension 12 from seed 7; the model sees exactly the same data.
  auto data = random_vectors(700, 12, 7);
  // Repeated vectors make tied distances, which order by id.
  for (size_t i = 0; i < data.size(); i += 37) data[i] = data[(i * 7) % 50];
  // A fixed seed makes the sequence of actions the same on every run.
  std::mt19937_64 rng(99);
  std::vector<uint64_t> live;
  uint64_t next_id = 1;
  for (size_t step = 0; step < data.size(); ++step) {
    // One step in ten removes, one in ten replaces when allow_replace is on, and the rest add a
    // fresh id; an empty live list also falls through to a fresh add.
    const uint32_t action = rng() % 10;
    if (action == 0 && !live.empty()) {
      // Remove a live id; one time in three the entry point.
      uint64_t victim = live[rng() % live.size()];
      // Choosing the model's entry point makes sure removal of the entry node, and the choice of a
      // new one, is compared.
      if (rng() % 3 == 0) victim = ref.entry_point();
      ASSERT_OK(index.remove(victim));
      ASSERT_TRUE(ref.remove(victim));
      // live holds each live id once, so removing a single element is enough.
      live.erase(std::find(live.begin(), live.end(), victim));
      if (rng() % 2 == 0) {
        // Re-add the removed id with a new vector.
        ASSERT_OK(index.add(victim, data[step]));
        ASSERT_TRUE(ref.add(victim, data[step]));
        live.push_back(victim);
      }
    } else if (action == 1 && mc.allow_replace && !live.empty()) {
      // Half the replacements hit the entry point. The id is already in live and is not pushed
      // again, so live stays a list of distinct ids.
      const uint64_t id = rng() % 2 ? ref.entry_point() : live[rng() % live.size()];
      ASSERT_OK(index.add(id, data[step]));
      ASSERT_TRUE(ref.add(id, data[step]));
    } else {
      // next_id only grows on fresh adds, so fresh ids are never reused; old ids come back only
      // through re-adds.
      ASSERT_OK(index.add(next_id, data[step]));
      ASSERT_TRUE(ref.add(next_id, data[step]));
      live.push_back(next_id++);
    }
  }

  // The file written here is the one loaded again further down.
  const auto file = saved_file(index, (dir / "model.hnsw").string());
  EXPECT_EQ(file.entry_point, ref.entry_point());
  EXPECT_EQ(file.max_level, ref.max_level());
  EXPECT_EQ(file.element_count, ref.size());
  size_t i = 0;
  // Model nodes are walked in insertion order, and the file's records must follow the same order
  // once deleted and superseded nodes are skipped; i counts the records matched so far.
  for (const auto& node : ref.nodes()) {
    // A replaced node whose id was removed afterwards is not written: read
    // back, it would take the removed id again.
    if (node.deleted || !ref.contains(node.id)) continue;
    ASSERT_LT(i, file.nodes.size());
    const auto& got = file.nodes[i++];
    ASSERT_EQ(got.id, node.id);
    ASSERT_EQ(got.level, node.level);
    ASSERT_EQ(got.vector, node.vector.data);
    ASSERT_EQ(got.links, node.links) << "node " << node.id;
  }
  // The file must hold no records beyond those the model still keeps.
  EXPECT_EQ(i, file.nodes.size());

  // With ef 1 and 5 below k = 10, the size comparison also checks that both sides return the same
  // shortened list. Each ef value draws its queries from its own seed.
  for (uint64_t ef : {1, 5, 40}) {
    index.set_ef_search(ef);
    for (const auto& q : random_vectors(20, 12, 1000 + ef)) {
      const auto got = index.search(q, 10);
      const auto want = ref.search(q, 10, ef);
      ASSERT_EQ(got.size(), want.size());
      for (size_t j = 0; j < got.size(); ++j) {
        EXPECT_EQ(got[j].id, want[j].id);
        EXPECT_EQ(got[j].distance, want[j].distance);
      }
    }
  }

  // The file reads back as the same index, replacements included (their
  // count may exceed the records).
  auto loaded = HnswIndex::load((dir / "model.hnsw").string());
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->size(), index.size());
  EXPECT_EQ(loaded->live_ids(), index.live_ids());
  // The loaded index is given the same beam width, so any difference between the two searches
  // comes from the graph itself.
  loaded->set_ef_search(index.ef_search());
  for (const auto& q : random_vectors(20, 12, 2000)) {
    const auto got = loaded->search(q, 10);
    const auto want = index.search(q, 10);
    ASSERT_EQ(got.size(), want.size());
    for (size_t j = 0; j < got.size(); ++j) {
      EXPECT_EQ(got[j].id, want[j].id);
      EXPECT_EQ(got[j].distance, want[j].distance);
    }
  }
}

// All four metrics run without replacement; Cosine and L2 also run with replacement.
INSTANTIATE_TEST_SUITE_P(Metrics, HnswModelTest,
                         ::testing::Values(ModelCase{DistanceMetric::Cosine, false},
                                           ModelCase{DistanceMetric::L2, false},
                                           ModelCase{DistanceMetric::DotProduct, false},
                                           ModelCase{DistanceMetric::L2Squared, false},
                                           ModelCase{DistanceMetric::Cosine, true},
                                           ModelCase{DistanceMetric::L2, true}));

// Diverse selection is checked on three metrics, one of them with replacement on.
INSTANTIATE_TEST_SUITE_P(
    Diverse, HnswModelTest,
    ::testing::Values(ModelCase{DistanceMetric::Cosine, false, NeighborSelection::Diverse},
                      ModelCase{DistanceMetric::L2Squared, false, NeighborSelection::Diverse},
                      ModelCase{DistanceMetric::DotProduct, true, NeighborSelection::Diverse}));

// ---- behaviour ------------------------------------------------------------------

TEST(HnswIndexTest, EmptyWrongDimensionAndZeroKGiveNoResults) {
  // Searching an empty index returns nothing rather than an error.
  HnswIndex index(small_config(4));
  const Vector q(4);
  EXPECT_TRUE(index.search(q, 5).empty());
  ASSERT_OK(index.add(1, random_vectors(1, 4, 1)[0]));
  // A query of the wrong dimension, or k = 0, also returns an empty list rather than an error, and
  // the filtered search follows the same rule.
  EXPECT_TRUE(index.search(Vector(3), 5).empty());
  EXPECT_TRUE(index.search(q, 0).empty());
  EXPECT_TRUE(index.search_filtered(Vector(3), 5, [](uint64_t) { return true; }).empty());
  // With one vector stored, asking for 5 returns just that one.
  EXPECT_EQ(index.search(random_vectors(1, 4, 2)[0], 5).size(), 1u);
}

TEST(HnswIndexTest, AddRejectsWrongDimensionAndDuplicates) {
  HnswIndex index(HnswConfig{});
  // The error text shows that a default config expects dimension 512.
  EXPECT_ERROR(index.add(1, Vector(3)), ErrorCode::DimensionMismatch, "Expected dimension 512, got 3");
  ASSERT_OK(index.add(1, Vector(512)));
  // A default config rejects an id that is already present, and the failed add leaves the size at
  // 1.
  EXPECT_ERROR(index.add(1, Vector(512)), ErrorCode::DuplicateId, "Vector ID already exists");
  EXPECT_EQ(index.size(), 1u);
}

TEST(HnswIndexTest, ResultCountIsCappedByEfSearch) {
  HnswConfig cfg;
  cfg.dimension = 16;
  HnswIndex index(cfg);
  const auto data = random_vectors(1000, 16, 3);
  for (size_t i = 0; i < data.size(); ++i) ASSERT_OK(index.add(i + 1, data[i]));
  const auto q = random_vectors(1, 16, 4)[0];
  // Under the default config, asking for 100 gives 50 results, so the number returned is bounded
  // by ef_search as well as by k.
  EXPECT_EQ(index.search(q, 100).size(), 50u);
  index.set_ef_search(200);
  EXPECT_EQ(index.ef_search(), 200u);
  // set_ef_search also updates the value reported by config().
  EXPECT_EQ(index.config().ef_search, 200u);
  const auto r = index.search(q, 100);
  EXPECT_EQ(r.size(), 100u);
  // Results come out in ascending order of distance.
  EXPECT_TRUE(std::is_sorted(r.begin(), r.end(),
                             [](const auto& a, const auto& b) { return a.distance < b.distance; }));
}

// Across 20 seeds, the first node is always the entry point, the index's top level equals its
// level, and with M = 4 that level is 0 or 1.
TEST(HnswIndexTest, FirstVectorBecomesEntryPointAtLevelZeroOrOne) {
  TempDir dir;
  for (uint64_t seed = 0; seed < 20; ++seed) {
    HnswConfig cfg = small_config(4);
    cfg.seed = seed;
    HnswIndex index(cfg);
    ASSERT_OK(index.add(77, random_vectors(1, 4, seed)[0]));
    const auto f = saved_file(index, (dir / "first.hnsw").string());
    EXPECT_EQ(f.entry_point, 77u);
    EXPECT_EQ(f.max_level, f.nodes[0].level);
    EXPECT_TRUE(f.max_level == 0 || f.max_level == 1);
  }
}

TEST(HnswIndexTest, SameInputsBuildTheSameGraph) {
  TempDir dir;
  const auto data = random_vectors(500, 8, 5);
  // Both builds use the same config, seed and inputs; byte-identical files show that the build has
  // no randomness beyond the config seed. The ids i * 3 + 1 are not contiguous.
  auto build = [&](const std::string& name) {
    HnswIndex index(small_config(8, DistanceMetric::L2));
    for (size_t i = 0; i < data.size(); ++i) EXPECT_OK(index.add(i * 3 + 1, data[i]));
    EXPECT_OK(index.save((dir / name).string()));
    return testing::read_bytes((dir / name).string());
  };
  EXPECT_EQ(build("a.hnsw"), build("b.hnsw"));
}

TEST(HnswIndexTest, RemoveForgetsTheIdAndAllowsReAdding) {
  HnswIndex index(small_config(8));
  const auto data = random_vectors(200, 8, 6);
  for (size_t i = 0; i < data.size(); ++i) ASSERT_OK(index.add(i + 1, data[i]));
  ASSERT_OK(index.remove(42));
  EXPECT_FALSE(index.contains(42));
  EXPECT_FALSE(index.get_vector(42).has_value());
  EXPECT_EQ(index.size(), 199u);
  // With ef 200 and k 200, every search covers the whole index, so a leftover node for 42 would
  // show up.
  index.set_ef_search(200);
  for (size_t i = 0; i < data.size(); i += 5) {
    for (const auto& r : index.search(data[i], 200)) EXPECT_NE(r.id, 42u);
  }
  // data[41] is the vector that id 42 had, so it would be the nearest hit if its node were still
  // reachable.
  EXPECT_FALSE(ids_of(index.search(data[41], 10)).count(42));
  // Removing an id twice gives the same NotFound error as removing an id that was never added.
  EXPECT_ERROR(index.remove(42), ErrorCode::NotFound, "Vector ID not found");
  EXPECT_ERROR(index.remove(100000), ErrorCode::NotFound, "Vector ID not found");

  const Vector moved = random_vectors(1, 8, 60)[0];
  // Re-adding brings the size back to 200 and stores the new vector, which is then its own nearest
  // match at distance about 0.
  ASSERT_OK(index.add(42, moved));
  EXPECT_EQ(index.size(), 200u);
  EXPECT_EQ(index.get_vector(42)->data, moved.data);
  const auto r = index.search(moved, 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].id, 42u);
  EXPECT_NEAR(r[0].distance, 0.0f, 1e-6f);
}

// The re-added node must link to its neighbours, not only to itself: links
// that still name the removed id reach the new node during its own insertion.
TEST(HnswIndexTest, ReAddedNodeIsLinkedToItsNeighbours) {
  TempDir dir;
  HnswIndex index(small_config(8, DistanceMetric::L2));
  const auto data = random_vectors(300, 8, 16);
  // Every tenth id from 1 to 291 (30 ids) is then removed and re-added with its own original
  // vector.
  for (size_t i = 0; i < data.size(); ++i) ASSERT_OK(index.add(i + 1, data[i]));
  for (uint64_t id = 1; id <= 300; id += 10) {
    ASSERT_OK(index.remove(id));
    ASSERT_OK(index.add(id, data[id - 1]));
  }
  const auto f = saved_file(index, (dir / "readd.hnsw").string());
  for (const auto& node : f.nodes) {
    for (const auto& level_links : node.links) {
      // No node may list itself at any level.
      EXPECT_EQ(std::count(level_links.begin(), level_links.end(), node.id), 0) << node.id;
    }
    // Each node must have at least one link at level 0.
    EXPECT_FALSE(node.links[0].empty()) << node.id;
  }
}

TEST(HnswIndexTest, CapacityResizeAndBatchErrors) {
  HnswConfig cfg = small_config(4);
  cfg.max_elements = 3;
  HnswIndex index(cfg);
  const auto data = random_vectors(5, 4, 7);
  ASSERT_OK(index.add(1, data[0]));
  ASSERT_OK(index.add(2, data[1]));
  // A capacity below the 2 stored elements is rejected, while a capacity equal to that count is
  // accepted and then blocks the next add.
  EXPECT_ERROR(index.resize(1), ErrorCode::InvalidArgument,
               "New capacity must be at least current element count");
  ASSERT_OK(index.resize(2));
  EXPECT_EQ(index.config().max_elements, 2u);
  EXPECT_ERROR(index.add(3, data[2]), ErrorCode::CapacityExceeded, "Index capacity reached");
  ASSERT_OK(index.resize(10));
  ASSERT_OK(index.add(3, data[2]));

  HnswIndex batch(small_config(4));
  // The batch stops at the second 2: ids 1 and 2 stay added and 3 is never reached, so earlier
  // items are not rolled back.
  EXPECT_ERROR(batch.add_batch({1, 2, 2, 3}, {data[0], data[1], data[2], data[3]}),
               ErrorCode::DuplicateId, "Vector ID already exists");
  EXPECT_TRUE(batch.contains(1));
  EXPECT_TRUE(batch.contains(2));
  EXPECT_FALSE(batch.contains(3));
  EXPECT_EQ(batch.size(), 2u);
  // A count mismatch is rejected before anything is added, so the size stays at 2.
  EXPECT_ERROR(batch.add_batch({4, 5}, {data[0]}), ErrorCode::InvalidArgument,
               "IDs and vectors count mismatch");
  EXPECT_EQ(batch.size(), 2u);
}

TEST(HnswIndexTest, FilteredSearchKeepsAcceptedIdsInOrder) {
  HnswIndex index(small_config(8));
  const auto data = random_vectors(300, 8, 8);
  for (size_t i = 0; i < data.size(); ++i) ASSERT_OK(index.add(i + 1, data[i]));
  // ef 64 lets the 15-wide search below return all 15.
  index.set_ef_search(64);
  const auto q = random_vectors(1, 8, 9)[0];
  std::vector<uint64_t> asked;
  const auto kept = index.search_filtered(q, 5, [&](uint64_t id) {
    asked.push_back(id);
    return id % 2 == 0;
  });
  const auto wide = index.search(q, 15);
  // The filter saw a prefix of the 15 nearest, each once, in order, and
  // stopped at the fifth accepted id.
  ASSERT_LE(asked.size(), 15u);
  // The filter saw the nearest results in order, with none skipped and none repeated.
  for (size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(asked[i], wide[i].id);
  std::vector<SearchResult> expected;
  for (const auto& r : wide) {
    // If fewer than five even ids fall among the 15 nearest, fewer results are expected.
    if (r.id % 2 == 0 && expected.size() < 5) expected.push_back(r);
  }
  ASSERT_EQ(kept.size(), expected.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].id, expected[i].id);
    EXPECT_EQ(kept[i].distance, expected[i].distance);
  }
  // k = 0 returns nothing.
  EXPECT_TRUE(index.search_filtered(q, 0, [](uint64_t) { return true; }).empty());
}

TEST(HnswIndexTest, DotProductDistancesAreNegatedDots) {
  HnswIndex index(small_config(6, DistanceMetric::DotProduct));
  auto data = random_vectors(100, 6, 10);
  for (auto& v : data) {
    // Making every component non-negative gives a positive dot product, so the negated distance of
    // the nearest hit is below zero.
    for (auto& x : v.data) x = std::abs(x);
  }
  for (size_t i = 0; i < data.size(); ++i) ASSERT_OK(index.add(i + 1, data[i]));
  const auto r = index.search(data[0], 5);
  ASSERT_FALSE(r.empty());
  EXPECT_LT(r[0].distance, 0.0f);
  // Each distance must equal the negated dot product exactly, and id x.id - 1 indexes the stored
  // vector.
  for (const auto& x : r) EXPECT_EQ(x.distance, -dot_product(data[0], data[x.id - 1]));
}

TEST(HnswIndexTest, RecallAtTenAgainstBruteForce) {
  constexpr size_t kN = 10000;
  constexpr uint32_t kDim = 64;
  HnswConfig cfg;
  cfg.dimension = kDim;
  cfg.metric = DistanceMetric::L2;
  cfg.ef_search = 200;
  // A narrower insertion search keeps the build quick under sanitizers.
  cfg.ef_construction = 64;
  HnswIndex index(cfg);
  const auto data = random_vectors(kN, kDim, 11);
  for (size_t i = 0; i < kN; ++i) ASSERT_OK(index.add(i + 1, data[i]));
  const std::vector<bool> live(kN, true);
  size_t hits = 0, total = 0;
  for (const auto& q : random_vectors(50, kDim, 12)) {
    const auto truth = exact_knn(data, live, q, 10, cfg.metric);
    const auto got = ids_of(index.search(q, 10));
    for (uint64_t id : truth) hits += got.count(id);
    total += truth.size();
  }
  const double recall = double(hits) / double(total);
  EXPECT_GE(recall, 0.9) << "recall@10 " << recall;
}

// Tight, far-apart clusters: the M nearest of a node all lie in its own
// cluster, so the default graph falls apart into islands, while the diverse
// selection keeps links that reach across.
TEST(HnswIndexTest, DiverseSelectionReachesAcrossSeparatedClusters) {
  constexpr size_t kN = 4000;
  constexpr uint32_t kDim = 32;
  const auto centres = random_vectors(100, kDim, 21);
  std::mt19937_64 rng(22);
  // 100 centres with noise of standard deviation 0.05 give about 40 points per cluster. The
  // queries are drawn after the data from the same generator, so they land in the same clusters.
  std::normal_distribution<float> noise(0.0f, 0.05f);
  auto sample = [&] {
    Vector v = centres[rng() % centres.size()];
    for (uint32_t j = 0; j < kDim; ++j) v[j] += noise(rng);
    return v;
  };
  std::vector<Vector> data;
  for (size_t i = 0; i < kN; ++i) data.push_back(sample());
  std::vector<Vector> queries;
  for (size_t i = 0; i < 100; ++i) queries.push_back(sample());
  const std::vector<bool> live(kN, true);

  auto recall_at_10 = [&](NeighborSelection selection) {
    HnswConfig cfg;
    cfg.dimension = kDim;
    cfg.metric = DistanceMetric::L2;
    cfg.ef_construction = 100;
    cfg.ef_search = 50;
    cfg.neighbor_selection = selection;
    HnswIndex index(cfg);
    for (size_t i = 0; i < kN; ++i) EXPECT_OK(index.add(i + 1, data[i]));
    size_t hits = 0;
    for (const auto& q : queries) {
      const auto got = ids_of(index.search(q, 10));
      for (uint64_t id : exact_knn(data, live, q, 10, cfg.metric)) hits += got.count(id);
    }
    // Each exact answer has 10 ids, since all 4000 are live, so the denominator is 10 per query.
    return double(hits) / double(10 * queries.size());
  };
  const double nearest = recall_at_10(NeighborSelection::Nearest);
  const double diverse = recall_at_10(NeighborSelection::Diverse);
  // The diverse graph must beat the nearest-only graph by at least 0.1 recall on the same data and
  // queries.
  EXPECT_GE(diverse, nearest + 0.1) << "nearest " << nearest << ", diverse " << diverse;
}

// Removing the entry node used to leave searches starting from a dead id, so
// they found nothing and later insertions got no links.
TEST(HnswIndexTest, RemovingTheEntryPointKeepsTheGraphSearchable) {
  TempDir dir;
  constexpr size_t kN = 1000;
  HnswConfig cfg = small_config(16, DistanceMetric::L2);
  cfg.M = 8;
  cfg.ef_construction = 64;
  cfg.ef_search = 64;
  HnswIndex index(cfg);
  const auto data = random_vectors(kN, 16, 13);
  for (size_t i = 0; i < kN; ++i) ASSERT_OK(index.add(i + 1, data[i]));
  std::vector<bool> live(kN, true);
  const auto before = saved_file(index, (dir / "a.hnsw").string());
  ASSERT_OK(index.remove(before.entry_point));
  live[before.entry_point - 1] = false;
  const auto after = saved_file(index, (dir / "b.hnsw").string());
  // After the entry node is removed, the index must name a different id that it still contains,
  // and no node may sit above the new top level.
  EXPECT_NE(after.entry_point, before.entry_point);
  EXPECT_TRUE(index.contains(after.entry_point));
  for (const auto& n : after.nodes) EXPECT_LE(n.level, after.max_level);
  std::mt19937_64 rng(14);
  // removed starts at 1 because the entry point is already gone, so the loop ends with 500 removed
  // and 500 live; ids drawn twice are skipped.
  for (size_t removed = 1; removed < kN / 2;) {
    const uint64_t id = rng() % kN + 1;
    if (!live[id - 1]) continue;
    ASSERT_OK(index.remove(id));
    live[id - 1] = false;
    ++removed;
  }
  size_t hits = 0, total = 0;
  for (const auto& q : random_vectors(50, 16, 15)) {
    const auto got = index.search(q, 10);
    // Even with half the graph removed, each query still gets a full 10 results, all of them live.
    ASSERT_EQ(got.size(), 10u);
    for (const auto& r : got) EXPECT_TRUE(live[r.id - 1]);
    const auto truth = exact_knn(data, live, q, 10, cfg.metric);
    const auto got_ids = ids_of(got);
    for (uint64_t id : truth) hits += got_ids.count(id);
    total += truth.size();
  }
  EXPECT_GE(double(hits) / double(total), 0.9);
  // Asking for 100 gives exactly 64, the ef_search value, since 500 live vectors remain.
  EXPECT_EQ(index.search(random_vectors(1, 16, 16)[0], 100).size(), 64u);
}

TEST(HnswIndexTest, RemovingEverythingStartsAfresh) {
  HnswIndex index(small_config(4));
  const auto data = random_vectors(20, 4, 17);
  for (size_t i = 0; i < data.size(); ++i) ASSERT_OK(index.add(i + 1, data[i]));
  // After every id is removed, searching finds nothing and new ids can start a fresh graph.
  for (uint64_t id = 1; id <= 20; ++id) ASSERT_OK(index.remove(id));
  EXPECT_EQ(index.size(), 0u);
  EXPECT_TRUE(index.search(data[0], 3).empty());
  ASSERT_OK(index.add(100, data[0]));
  ASSERT_OK(index.add(101, data[1]));
  EXPECT_EQ(index.search(data[1], 1).at(0).id, 101u);
}

TEST(HnswIndexTest, ReplacingALiveIdInsertsASecondNode) {
  TempDir dir;
  HnswConfig cfg = small_config(4, DistanceMetric::L2);
  cfg.allow_replace = true;
  HnswIndex index(cfg);
  const auto data = random_vectors(30, 4, 18);
  for (size_t i = 0; i < 20; ++i) ASSERT_OK(index.add(i + 1, data[i]));
  // With allow_replace on, id 5 is added again as a second node, so size() counts 21 nodes.
  ASSERT_OK(index.add(5, data[25]));
  EXPECT_EQ(index.size(), 21u);
  EXPECT_EQ(index.get_vector(5)->data, data[25].data);
  EXPECT_EQ(index.search(data[25], 1).at(0).id, 5u);
  const auto ids = index.live_ids();
  EXPECT_EQ(ids.size(), 20u);
  // live_ids lists 20 distinct ids, with the replaced id moved to the end.
  EXPECT_EQ(ids.back(), 5u);
  const auto f = saved_file(index, (dir / "r.hnsw").string());
  EXPECT_EQ(f.node_count, 21u);
  EXPECT_EQ(f.nodes[4].id, 5u);
  // The file keeps both nodes for id 5: the old one at position 4 and the new one at 20.
  EXPECT_EQ(f.nodes[20].id, 5u);
}

TEST(HnswIndexTest, StatsCountLinksOfEveryNode) {
  TempDir dir;
  HnswIndex index(small_config(8));
  const auto data = random_vectors(100, 8, 19);
  for (size_t i = 0; i < data.size(); ++i) ASSERT_OK(index.add(i + 1, data[i]));
  const auto f = saved_file(index, (dir / "s.hnsw").string());
  uint64_t links = 0;
  for (const auto& n : f.nodes) {
    for (const auto& l : n.links) links += l.size();
  }
  IndexStats st = index.stats();
  EXPECT_EQ(st.total_vectors, 100u);
  EXPECT_EQ(st.dimension, 8u);
  // Links cost 8 bytes each; memory adds 4 bytes per float, so 100 vectors of dimension 8
  // contribute 3200 bytes.
  EXPECT_EQ(st.index_size_bytes, 8 * links);
  EXPECT_EQ(st.memory_usage_bytes, 4 * 8 * 100 + 8 * links);
  EXPECT_EQ(st.metric, DistanceMetric::Cosine);
  EXPECT_EQ(st.index_type, "HNSW");
  // Removed nodes keep counting their links.
  ASSERT_OK(index.remove(3));
  st = index.stats();
  EXPECT_EQ(st.total_vectors, 99u);
  EXPECT_EQ(st.index_size_bytes, 8 * links);
  // After a removal, only the vector term drops, by 32 bytes, and the link bytes stay the same.
  EXPECT_EQ(st.memory_usage_bytes, 4 * 8 * 99 + 8 * links);
}

TEST(HnswIndexTest, MovesCarryTheGraph) {
  HnswIndex a(small_config(4));
  const auto data = random_vectors(50, 4, 20);
  for (size_t i = 0; i < data.size(); ++i) ASSERT_OK(a.add(i + 1, data[i]));
  const auto expected = a.search(data[7], 5);
  // Both the move constructor and move assignment must carry the graph, so c answers exactly as a
  // did and still accepts adds.
  HnswIndex b(std::move(a));
  EXPECT_EQ(b.size(), 50u);
  HnswIndex c(small_config(4));
  c = std::move(b);
  const auto got = c.search(data[7], 5);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].id, expected[i].id);
  ASSERT_OK(c.add(1000, data[0]));
  EXPECT_EQ(c.live_ids().size(), 51u);
}

TEST(HnswIndexTest, MBelowTwoIsRaisedToTwo) {
  for (uint64_t m : {0, 1}) {
    HnswConfig cfg = small_config(4);
    cfg.M = m;
    HnswIndex index(cfg);
    // An M of 0 or 1 is stored as 2, and the graph built with it still finds data[10]'s own id,
    // 11.
    EXPECT_EQ(index.config().M, 2u);
    const auto data = random_vectors(200, 4, 21);
    for (size_t i = 0; i < data.size(); ++i) ASSERT_OK(index.add(i + 1, data[i]));
    index.set_ef_search(100);
    EXPECT_EQ(index.search(data[10], 1).at(0).id, 11u);
  }
}

}  // namespace
}  // namespace vdb
