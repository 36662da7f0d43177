// NaN and infinite components poisoned the indexes: every distance to such a
// node was NaN, results came back out of order and a stored vector queried
// with itself was often not found.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/distance.h"
#include "index/flat_index.h"
#include "index/hnsw_index.h"
#include "index/index_test_util.h"
#include "test_util.h"

namespace vdb {
namespace {

using testing::random_vectors;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

constexpr uint32_t kDim = 8;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One bad component at each end and in the middle.
std::vector<Vector> poisoned_vectors() {
  std::vector<Vector> out;
  for (const auto& [pos, value] : {std::pair<uint32_t, float>{0, kNaN},
                                   {kDim / 2, kInf},
                                   {kDim - 1, -kInf}}) {
    Vector v = random_vectors(1, kDim, pos + 7)[0];
    v[pos] = value;
    out.push_back(std::move(v));
  }
  return out;
}

HnswConfig hnsw_config() {
  HnswConfig c;
  c.dimension = kDim;
  c.metric = DistanceMetric::L2;
  return c;
}

TEST(NonFiniteVectorTest, IndexesRefuseThemAndStayHealthy) {
  HnswIndex hnsw(hnsw_config());
  FlatIndex flat(kDim, DistanceMetric::L2);
  const std::vector<Vector> good = random_vectors(200, kDim, 1);
  for (uint64_t i = 0; i < good.size(); ++i) {
    ASSERT_OK(hnsw.add(i + 1, good[i]));
    ASSERT_OK(flat.add(i + 1, good[i]));
  }
  for (const Vector& bad : poisoned_vectors()) {
    EXPECT_ERROR(hnsw.add(1000, bad), ErrorCode::InvalidArgument, kNonFiniteVector);
    EXPECT_ERROR(flat.add(1000, bad), ErrorCode::InvalidArgument, kNonFiniteVector);
    EXPECT_TRUE(hnsw.search(bad, 5).empty());
    EXPECT_TRUE(hnsw.search_filtered(bad, 5, [](uint64_t) { return true; }).empty());
    EXPECT_TRUE(flat.search(bad, 5).empty());
  }
  EXPECT_EQ(hnsw.size(), good.size());
  EXPECT_EQ(flat.size(), good.size());
  // Every stored vector is still its own nearest neighbour, at distance 0.
  for (uint64_t i = 0; i < good.size(); ++i) {
    const auto h = hnsw.search(good[i], 3);
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h[0].id, i + 1);
    EXPECT_EQ(h[0].distance, 0.0f);
    for (size_t j = 1; j < h.size(); ++j) EXPECT_LE(h[j - 1].distance, h[j].distance);
  }
}

// Replaces the first occurrence of `marker`'s bytes in the file by NaN.
void poison_file(const std::string& path, float marker) {
  std::string bytes = read_bytes(path);
  char pattern[4];
  std::memcpy(pattern, &marker, 4);
  const size_t at = bytes.find(std::string(pattern, 4));
  ASSERT_NE(at, std::string::npos);
  std::memcpy(bytes.data() + at, &kNaN, 4);
  write_bytes(path, bytes);
}

TEST(NonFiniteVectorTest, IndexFilesHoldingThemAreRefused) {
  TempDir tmp;
  constexpr float kMarker = 12345.678f;
  Vector marked = random_vectors(1, kDim, 3)[0];
  marked[2] = kMarker;

  const std::string hnsw_path = (tmp / "index.hnsw").string();
  {
    HnswIndex index(hnsw_config());
    ASSERT_OK(index.add(1, random_vectors(1, kDim, 4)[0]));
    ASSERT_OK(index.add(2, marked));
    ASSERT_OK(index.save(hnsw_path));
  }
  poison_file(hnsw_path, kMarker);
  EXPECT_ERROR(HnswIndex::load(hnsw_path), ErrorCode::InvalidFormat, "Invalid file format");

  const std::string flat_path = (tmp / "index.flat").string();
  {
    FlatIndex index(kDim, DistanceMetric::L2);
    ASSERT_OK(index.add(1, marked));
    ASSERT_OK(index.save(flat_path));
  }
  poison_file(flat_path, kMarker);
  EXPECT_ERROR(FlatIndex::load(flat_path), ErrorCode::InvalidFormat, "Invalid file format");
}

}  // namespace
}  // namespace vdb
