// HnswIndex with int8 codes: the walk measures codes, the answer is measured
// on the floats, and the file keeps the quantizer and the codes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/distance.h"
#include "index/hnsw_graph.h"
#include "index/hnsw_index.h"
#include "index/index_test_util.h"
#include "test_util.h"

namespace vdb {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

constexpr uint32_t kDim = 24;
// Enough vectors for the quantizer to be fitted (it waits for 1024).
constexpr size_t kCount = 1500;

// A mixture of 20 clusters whose dimensions have different offsets and
// spreads, so that a quantizer fitted per dimension has something to do.
std::vector<Vector> clustered(size_t n, uint64_t seed) {
  std::mt19937_64 centres_rng(3);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<Vector> centres(20, Vector(kDim));
  for (auto& c : centres) {
    for (uint32_t d = 0; d < kDim; ++d) c[d] = 5.0f + 2.0f * d / kDim + g(centres_rng) * (1 + d % 3);
  }
  std::mt19937_64 rng(seed);
  std::vector<Vector> out;
  for (size_t i = 0; i < n; ++i) {
    Vector v = centres[rng() % centres.size()];
    for (uint32_t d = 0; d < kDim; ++d) v[d] += 0.4f * g(rng);
    out.push_back(std::move(v));
  }
  return out;
}

HnswConfig int8_config(DistanceMetric metric, NeighborSelection selection) {
  HnswConfig cfg;
  cfg.dimension = kDim;
  cfg.metric = metric;
  cfg.M = 8;
  cfg.ef_construction = 64;
  cfg.ef_search = 80;
  cfg.neighbor_selection = selection;
  cfg.quantization = Quantization::Int8;
  return cfg;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

bool same_results(const std::vector<SearchResult>& a, const std::vector<SearchResult>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || !same_bits(a[i].distance, b[i].distance)) return false;
  }
  return true;
}

// The k ids nearest to q by compute_distance, ties by id.
std::vector<uint64_t> exact_top(const std::vector<Vector>& data, const Vector& q, size_t k,
                                DistanceMetric metric) {
  std::vector<std::pair<float, uint64_t>> all;
  for (size_t i = 0; i < data.size(); ++i) all.push_back({compute_distance(q, data[i], metric), i + 1});
  std::partial_sort(all.begin(), all.begin() + k, all.end());
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < k; ++i) ids.push_back(all[i].second);
  return ids;
}

class HnswInt8Test
    : public ::testing::TestWithParam<std::tuple<DistanceMetric, NeighborSelection, unsigned>> {};

// Returned distances are compute_distance on the stored floats, bit for bit,
// in ascending order, and recall@10 against exact search is within a few
// points of the same graph built on floats.
TEST_P(HnswInt8Test, AnswersAreFloatDistancesAtFloatRecall) {
  const auto [metric, selection, threads] = GetParam();
  const auto data = clustered(kCount, 1);
  const auto queries = clustered(40, 2);
  HnswConfig float_cfg = int8_config(metric, selection);
  float_cfg.quantization = Quantization::None;
  HnswIndex coded(int8_config(metric, selection));
  HnswIndex plain(float_cfg);
  std::vector<uint64_t> ids(kCount);
  std::vector<float> rows;
  for (size_t i = 0; i < kCount; ++i) {
    ids[i] = i + 1;
    rows.insert(rows.end(), data[i].data.begin(), data[i].data.end());
  }
  ASSERT_OK(coded.add_batch(ids, BatchView(rows.data(), kCount, kDim), threads));
  ASSERT_OK(plain.add_batch(ids, BatchView(rows.data(), kCount, kDim), threads));

  size_t coded_hits = 0, plain_hits = 0;
  for (const Vector& q : queries) {
    const auto found = coded.search(q, 10);
    ASSERT_EQ(found.size(), 10u);
    for (size_t i = 0; i < found.size(); ++i) {
      const float exact = compute_distance(q, data[found[i].id - 1], metric);
      EXPECT_TRUE(same_bits(found[i].distance, exact)) << found[i].id;
      if (i > 0) {
        EXPECT_LE(found[i - 1].distance, found[i].distance);
      }
    }
    const auto truth = exact_top(data, q, 10, metric);
    for (const auto& r : found) coded_hits += std::count(truth.begin(), truth.end(), r.id);
    for (const auto& r : plain.search(q, 10)) {
      plain_hits += std::count(truth.begin(), truth.end(), r.id);
    }
  }
  const size_t total = queries.size() * 10;
  EXPECT_GE(coded_hits + total * 5 / 100, plain_hits);
  EXPECT_GE(coded_hits, total * 7 / 10);
}

INSTANTIATE_TEST_SUITE_P(
    MetricsAndSelections, HnswInt8Test,
    ::testing::Values(std::make_tuple(DistanceMetric::L2, NeighborSelection::Diverse, 1u),
                      std::make_tuple(DistanceMetric::Cosine, NeighborSelection::Nearest, 1u),
                      std::make_tuple(DistanceMetric::DotProduct, NeighborSelection::Nearest, 1u),
                      std::make_tuple(DistanceMetric::L2Squared, NeighborSelection::Diverse, 1u),
                      std::make_tuple(DistanceMetric::Cosine, NeighborSelection::Diverse, 2u)));

// The rescoring stops once no remaining candidate can enter the top k: the
// answer for k is exactly the first k of rescoring all ef candidates (k = ef),
// ids, order and float bits, for every metric, on rows that fit the quantizer,
// rows added after the fit far outside its range (clamped codes), repeated
// rows (ties broken by id), and under cosine a zero row and a zero query.
// The stop must also save work where the codes are informative.
struct EarlyStopCase {
  const char* name;
  DistanceMetric metric;
  uint32_t dim;
  bool clamped;  // rows and queries far outside the fitted range
  bool saves;    // whether the stop must save work (not where the distances
                 // to a cluster's rows all concentrate near one value)
};

class HnswRescoreTest : public ::testing::TestWithParam<EarlyStopCase> {};

TEST_P(HnswRescoreTest, EarlyStopEqualsRescoringEveryCandidate) {
  const EarlyStopCase c = GetParam();
  std::mt19937_64 rng(11);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<Vector> centres(16, Vector(c.dim));
  for (auto& v : centres) {
    for (uint32_t d = 0; d < c.dim; ++d) v[d] = 3.0f * g(rng) + 0.5f * d / c.dim;
  }
  auto sample = [&](float spread, float shift) {
    Vector v = centres[rng() % centres.size()];
    for (uint32_t d = 0; d < c.dim; ++d) v[d] = v[d] * spread + shift + 0.6f * g(rng);
    return v;
  };
  HnswConfig cfg;
  cfg.dimension = c.dim;
  cfg.metric = c.metric;
  cfg.M = 8;
  cfg.ef_construction = 48;
  cfg.quantization = Quantization::Int8;
  HnswIndex index(cfg);
  std::vector<Vector> data;
  for (size_t i = 0; i < 1400; ++i) data.push_back(sample(1.0f, 0.0f));
  // After the fit: repeats of fitted rows, and rows whose codes clamp.
  for (size_t i = 0; i < 60; ++i) data.push_back(data[i * 7]);
  if (c.clamped) {
    for (size_t i = 0; i < 200; ++i) data.push_back(sample(3.0f, 4.0f));
  }
  if (c.metric == DistanceMetric::Cosine) data.push_back(Vector(c.dim));
  for (size_t i = 0; i < data.size(); ++i) ASSERT_OK(index.add(i + 1, data[i]));

  std::vector<Vector> queries;
  for (size_t i = 0; i < 30; ++i) queries.push_back(sample(1.0f, 0.0f));
  if (c.clamped) {
    for (size_t i = 0; i < 15; ++i) queries.push_back(sample(3.0f, 4.0f));
  }
  queries.push_back(data[3]);  // a stored row and its repeat tie at distance 0
  if (c.metric == DistanceMetric::Cosine) queries.push_back(Vector(c.dim));

  // k 10 is stopped early; k 40 (too few candidates per answer for the
  // bounds to pay) measures every candidate.
  constexpr uint64_t kEf = 96;
  uint64_t measured = 0, candidates = 0;
  for (size_t qi = 0; qi < queries.size(); ++qi) {
    const Vector& q = queries[qi];
    const auto all = index.search_ef(q, kEf, kEf);
    for (uint64_t k : {1, 10, 40}) {
      SCOPED_TRACE("query " + std::to_string(qi) + " k " + std::to_string(k));
      const auto top = index.search_ef(q, k, kEf);
      if (k == 10 && qi < 30) {
        measured += hnsw_detail::scratch().rescored;
        candidates += all.size();
      }
      const std::vector<SearchResult> expected(all.begin(), all.begin() + std::min<size_t>(k, all.size()));
      ASSERT_TRUE(same_results(top, expected));
    }
  }
  // Queries inside the fitted range leave most candidates unmeasured (far
  // outside it, or for a zero query, the bounds may say little).
  if (c.saves) {
    EXPECT_LT(measured, candidates / 2) << measured << " of " << candidates;
  }
}

INSTANTIATE_TEST_SUITE_P(
    MetricsAndShapes, HnswRescoreTest,
    ::testing::Values(EarlyStopCase{"l2_8", DistanceMetric::L2, 8, false, true},
                      EarlyStopCase{"l2_100_clamped", DistanceMetric::L2, 100, true, true},
                      EarlyStopCase{"l2sq_40_clamped", DistanceMetric::L2Squared, 40, true, true},
                      EarlyStopCase{"cosine_64", DistanceMetric::Cosine, 64, false, true},
                      EarlyStopCase{"cosine_300_clamped", DistanceMetric::Cosine, 300, true, false},
                      EarlyStopCase{"dot_32", DistanceMetric::DotProduct, 32, false, true},
                      EarlyStopCase{"dot_72_clamped", DistanceMetric::DotProduct, 72, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows lent by id, as the database lends vectors.bin; counts the reads.
class MapSource : public RowSource {
 public:
  const float* row_of(uint64_t id) const override {
    ++reads;
    auto it = rows.find(id);
    return it == rows.end() ? nullptr : it->second.data.data();
  }
  std::unordered_map<uint64_t, Vector> rows;
  mutable uint64_t reads = 0;
};

// An index that reads its float rows from a source answers, saves, adds,
// removes and refits exactly as its twin that keeps them; an index without
// codes, or not yet coded, goes on using its own rows.
TEST(HnswRowSourceTest, RowsFromTheSourceChangeNothing) {
  TempDir dir;
  const auto data = clustered(kCount + 100, 21);
  HnswConfig cfg = int8_config(DistanceMetric::Cosine, NeighborSelection::Diverse);
  HnswIndex kept(cfg), lent(cfg);
  MapSource source;
  // Not coded yet: the source is noted, the rows stay.
  for (size_t i = 0; i < 600; ++i) {
    ASSERT_OK(kept.add(i + 1, data[i]));
    ASSERT_OK(lent.add(i + 1, data[i]));
    source.rows[i + 1] = data[i];
  }
  lent.use_row_source(&source);
  const auto queries = clustered(15, 22);
  for (const Vector& q : queries) EXPECT_TRUE(same_results(kept.search(q, 10), lent.search(q, 10)));
  EXPECT_EQ(source.reads, 0u);
  for (size_t i = 600; i < kCount; ++i) {
    ASSERT_OK(kept.add(i + 1, data[i]));
    ASSERT_OK(lent.add(i + 1, data[i]));
    source.rows[i + 1] = data[i];
  }
  lent.use_row_source(&source);  // coded now: its own rows go
  auto same_everywhere = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const Vector& q : queries) EXPECT_TRUE(same_results(kept.search(q, 10), lent.search(q, 10)));
    EXPECT_TRUE(same_results(kept.distances(queries[0], {3, 9, 500}), lent.distances(queries[0], {3, 9, 500})));
    const auto v = lent.get_vector(9);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->data, source.rows[9].data);
    ASSERT_OK(kept.save((dir / "kept.hnsw").string()));
    ASSERT_OK(lent.save((dir / "lent.hnsw").string()));
    EXPECT_EQ(read_bytes((dir / "kept.hnsw").string()), read_bytes((dir / "lent.hnsw").string()));
  };
  source.reads = 0;
  same_everywhere("after the rows went");
  EXPECT_GT(source.reads, 0u);

  for (size_t i = kCount; i < data.size(); ++i) {
    source.rows[i + 1] = data[i];
    ASSERT_OK(kept.add(i + 1, data[i]));
    ASSERT_OK(lent.add(i + 1, data[i]));
  }
  for (uint64_t id : {5u, 77u, 1400u}) {
    ASSERT_OK(kept.remove(id));
    ASSERT_OK(lent.remove(id));
    source.rows.erase(id);
  }
  same_everywhere("after adds and removals");
  kept.refit_codes();
  lent.refit_codes();
  same_everywhere("after a refit");

  // Without codes the source is never read.
  HnswConfig plain_cfg = cfg;
  plain_cfg.quantization = Quantization::None;
  HnswIndex plain(plain_cfg);
  for (size_t i = 0; i < kCount; ++i) ASSERT_OK(plain.add(i + 1, data[i]));
  plain.use_row_source(&source);
  source.reads = 0;
  EXPECT_EQ(plain.search(queries[0], 10).size(), 10u);
  EXPECT_EQ(source.reads, 0u);
}

// A batch linked as a database links it (shuffled, relinked at a narrow
// width, repaired) after the index's rows went to the source, which receives
// the batch's rows only afterwards, as vectors.bin does: the searches of the
// linking and of the repair walk codes and read no row, so the graph is the
// one its twin that keeps its rows builds. A twin without the repair builds
// another graph, so the rounds did repair rows here.
TEST(HnswRowSourceTest, BatchAfterTheRowsWentLinksAsItsTwin) {
  TempDir dir;
  const auto data = clustered(kCount + 1500, 23);
  std::vector<float> flat;
  for (const Vector& v : data) flat.insert(flat.end(), v.data.begin(), v.data.end());
  HnswConfig cfg = int8_config(DistanceMetric::L2, NeighborSelection::Diverse);
  cfg.shuffled_linking = true;
  cfg.relink_passes = 1;
  cfg.relink_ef = 16;
  cfg.repair_rounds = 2;
  // Narrow, so that some searches for a row's own vector miss it.
  cfg.ef_search = 1;
  HnswConfig unrepaired_cfg = cfg;
  unrepaired_cfg.repair_rounds = 0;
  HnswIndex kept(cfg), lent(cfg), unrepaired(unrepaired_cfg);
  MapSource source;
  auto add = [&](HnswIndex& index, size_t from, size_t to) {
    std::vector<uint64_t> ids;
    for (size_t i = from; i < to; ++i) ids.push_back(i + 1);
    return index.add_batch(ids, BatchView(flat.data() + from * kDim, to - from, kDim), 1);
  };
  for (HnswIndex* index : {&kept, &lent, &unrepaired}) ASSERT_OK(add(*index, 0, kCount));
  for (size_t i = 0; i < kCount; ++i) source.rows[i + 1] = data[i];
  lent.use_row_source(&source);
  for (HnswIndex* index : {&kept, &lent, &unrepaired}) ASSERT_OK(add(*index, kCount, data.size()));
  for (size_t i = kCount; i < data.size(); ++i) source.rows[i + 1] = data[i];
  ASSERT_OK(kept.save((dir / "kept.hnsw").string()));
  ASSERT_OK(lent.save((dir / "lent.hnsw").string()));
  ASSERT_OK(unrepaired.save((dir / "unrepaired.hnsw").string()));
  EXPECT_EQ(read_bytes((dir / "kept.hnsw").string()), read_bytes((dir / "lent.hnsw").string()));
  EXPECT_NE(read_bytes((dir / "kept.hnsw").string()), read_bytes((dir / "unrepaired.hnsw").string()));
}

// Below the fitting threshold the index measures floats: it builds exactly
// the graph of an index without codes, and saves as version 4 all the same.
TEST(HnswInt8FileTest, UnfittedIndexMatchesTheFloatIndex) {
  TempDir dir;
  const auto data = clustered(600, 3);
  HnswConfig plain_cfg = int8_config(DistanceMetric::L2, NeighborSelection::Nearest);
  plain_cfg.quantization = Quantization::None;
  HnswIndex plain(plain_cfg);
  HnswIndex coded(int8_config(DistanceMetric::L2, NeighborSelection::Nearest));
  for (size_t i = 0; i < data.size(); ++i) {
    ASSERT_OK(plain.add(i + 1, data[i]));
    ASSERT_OK(coded.add(i + 1, data[i]));
  }
  for (const Vector& q : clustered(10, 4)) EXPECT_TRUE(same_results(plain.search(q, 10), coded.search(q, 10)));

  const std::string plain_path = (dir / "plain.hnsw").string();
  const std::string coded_path = (dir / "coded.hnsw").string();
  ASSERT_OK(plain.save(plain_path));
  ASSERT_OK(coded.save(coded_path));
  const std::string p = read_bytes(plain_path), c = read_bytes(coded_path);
  uint32_t version = 0;
  std::memcpy(&version, p.data() + 4, 4);
  EXPECT_EQ(version, 2u);
  std::memcpy(&version, c.data() + 4, 4);
  EXPECT_EQ(version, 4u);
  // Selection and quantization bytes, then an unfitted quantizer: three bytes
  // more than version 2; the records are the same.
  ASSERT_EQ(c.size(), p.size() + 3);
  EXPECT_EQ(c.substr(84), p.substr(81));
  auto loaded = HnswIndex::load(coded_path);
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->config().quantization, Quantization::Int8);
}

// A fitted index saves its quantizer and codes; the loaded index answers the
// same, saves the same bytes, and goes on measuring codes for new vectors.
TEST(HnswInt8FileTest, FittedIndexRoundTrips) {
  TempDir dir;
  const auto data = clustered(kCount + 50, 5);
  HnswIndex index(int8_config(DistanceMetric::Cosine, NeighborSelection::Diverse));
  for (size_t i = 0; i < kCount; ++i) ASSERT_OK(index.add(i + 1, data[i]));
  ASSERT_OK(index.remove(7));
  const std::string path = (dir / "fitted.hnsw").string();
  ASSERT_OK(index.save(path));
  const std::string bytes = read_bytes(path);
  uint32_t version = 0;
  std::memcpy(&version, bytes.data() + 4, 4);
  EXPECT_EQ(version, 4u);
  EXPECT_EQ(bytes[83], 1);  // the quantizer is fitted
  auto loaded = HnswIndex::load(path);
  ASSERT_OK(loaded);
  for (const Vector& q : clustered(20, 6)) EXPECT_TRUE(same_results(index.search(q, 10), loaded->search(q, 10)));
  const std::string again = (dir / "again.hnsw").string();
  ASSERT_OK(loaded->save(again));
  EXPECT_EQ(read_bytes(again), bytes);

  for (size_t i = kCount; i < data.size(); ++i) {
    ASSERT_OK(index.add(i + 1, data[i]));
    ASSERT_OK(loaded->add(i + 1, data[i]));
  }
  for (const Vector& q : clustered(20, 7)) EXPECT_TRUE(same_results(index.search(q, 10), loaded->search(q, 10)));

  // Refitting keeps the answers exact float distances.
  loaded->refit_codes();
  for (const Vector& q : clustered(5, 8)) {
    for (const auto& r : loaded->search(q, 5)) {
      EXPECT_TRUE(same_bits(r.distance, compute_distance(q, data[r.id - 1], DistanceMetric::Cosine)));
    }
  }
}

// Damaged quantizer fields and truncated code bytes are rejected.
TEST(HnswInt8FileTest, DamagedQuantizerIsRejected) {
  TempDir dir;
  const auto data = clustered(1100, 9);
  HnswIndex index(int8_config(DistanceMetric::L2, NeighborSelection::Nearest));
  for (size_t i = 0; i < data.size(); ++i) ASSERT_OK(index.add(i + 1, data[i]));
  const std::string path = (dir / "q.hnsw").string();
  ASSERT_OK(index.save(path));
  const std::string good = read_bytes(path);
  ASSERT_EQ(good[83], 1);  // fitted

  auto with = [&](size_t offset, std::string bytes) {
    std::string s = good;
    s.replace(offset, bytes.size(), bytes);
    return s;
  };
  const float nan = std::nanf(""), zero = 0.0f;
  const std::string nan_bytes(reinterpret_cast<const char*>(&nan), 4);
  const std::string zero_bytes(reinterpret_cast<const char*>(&zero), 4);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"quantization byte 2", with(54, std::string(1, '\x02'))},
      {"quantization none with a fitted quantizer", with(54, std::string(1, '\x00'))},
      {"fitted flag 2", with(83, std::string(1, '\x02'))},
      {"NaN scale", with(84, nan_bytes)},
      {"zero scale", with(84, zero_bytes)},
      {"NaN offset", with(88 + 4 * 5, nan_bytes)},
      {"truncated in the offsets", good.substr(0, 90)},
      {"truncated in the last record", good.substr(0, good.size() - 1)},
  };
  const std::string bad = (dir / "bad.hnsw").string();
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    write_bytes(bad, bytes);
    EXPECT_ERROR(HnswIndex::load(bad), ErrorCode::InvalidFormat, "Invalid file format");
  }
}

}  // namespace
}  // namespace vdb
