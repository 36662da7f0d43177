/*
 * Tests FlatIndex: adding vectors, exact nearest-neighbour search, and saving and loading its
 * little-endian file. Each test builds a fresh index from the vec helper or random_vectors. Search
 * answers are checked against brute_force_knn and compute_distance. File tests write into a
 * TempDir and either read fields back with ByteCursor or build files by hand with append_le.
 * Failures are checked by error code and message through EXPECT_ERROR.
 */
#include "index/flat_index.h"

#include <gtest/gtest.h>

#include "core/distance.h"
#include "index/index_test_util.h"
#include "test_util.h"

namespace vdb {
namespace {

using testing::append_le;
using testing::random_vectors;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// The dimension is the list's length, so vec({1, 2}) makes a 2-d vector holding 1 and 2.
Vector vec(std::initializer_list<float> xs) {
  Vector v(static_cast<uint32_t>(xs.size()));
  v.data.assign(xs);
  return v;
}

// An empty index, a query of another dimension, and k of 0 each give an empty list rather than an
// error.
TEST(FlatIndexTest, EmptyAndWrongDimensionGiveNoResults) {
  FlatIndex index(3, DistanceMetric::L2);
  EXPECT_TRUE(index.search(vec({1, 2, 3}), 5).empty());
  ASSERT_OK(index.add(1, vec({1, 2, 3})));
  EXPECT_TRUE(index.search(vec({1, 2}), 5).empty());
  EXPECT_TRUE(index.search(vec({1, 2, 3}), 0).empty());
}

// Neither failed add changes the index: the wrong-dimension vector is refused, and a repeated id 1
// keeps its first vector (1, 2).
TEST(FlatIndexTest, AddErrorsChangeNothing) {
  FlatIndex index(2, DistanceMetric::Cosine);
  EXPECT_ERROR(index.add(1, vec({1, 2, 3})), ErrorCode::DimensionMismatch, "Dimension mismatch");
  ASSERT_OK(index.add(1, vec({1, 2})));
  EXPECT_ERROR(index.add(1, vec({3, 4})), ErrorCode::DuplicateId, "ID already exists");
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.get_vector(1)->data, (std::vector<float>{1, 2}));
  EXPECT_FALSE(index.get_vector(2).has_value());
  EXPECT_TRUE(index.contains(1));
  EXPECT_FALSE(index.contains(2));
}

// From (3, 4) the L2 distances are 0 for id 9, sqrt(4 + 9) ≈ 3.61 for id 2 and sqrt(9 + 16) = 5
// for id 5, so answers come back in that order under the caller's ids.
TEST(FlatIndexTest, ReturnsCallerIdsNearestFirst) {
  FlatIndex index(2, DistanceMetric::L2);
  ASSERT_OK(index.add(5, vec({0, 0})));
  ASSERT_OK(index.add(9, vec({3, 4})));
  ASSERT_OK(index.add(2, vec({1, 1})));
  const auto r = index.search(vec({3, 4}), 10);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].id, 9u);
  EXPECT_EQ(r[0].distance, 0.0f);
  EXPECT_EQ(r[1].id, 2u);
  EXPECT_EQ(r[2].id, 5u);
  EXPECT_EQ(r[2].distance, 5.0f);
}

// The results are those of brute_force_knn, distance for distance, for every
// metric and for dimensions that do and do not fill whole blocks of eight.
TEST(FlatIndexTest, MatchesBruteForceForEveryMetric) {
  // The cast value 9 is not a named metric, yet the index must still agree with brute_force_knn
  // and compute_distance for it.
  for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::L2,
                                DistanceMetric::DotProduct, DistanceMetric::L2Squared,
                                static_cast<DistanceMetric>(9)}) {
    for (uint32_t dim : {5u, 16u, 37u}) {
      FlatIndex index(dim, metric);
      const auto data = random_vectors(203, dim, dim);
      for (size_t i = 0; i < data.size(); ++i) ASSERT_OK(index.add(1000 + i, data[i]));
      for (const auto& q : random_vectors(5, dim, 100 + dim)) {
        // A k of 500 is more than the 203 vectors, so both sides return every vector.
        for (uint64_t k : {1u, 10u, 500u}) {
          const auto got = index.search(q, k);
          const auto want = brute_force_knn(q, data, k, metric);
          ASSERT_EQ(got.size(), want.size());
          for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].distance, want[i].distance);
            // Ids start at 1000, so id - 1000 is the row in data; distances must match exactly,
            // not within a tolerance.
            EXPECT_EQ(got[i].distance, compute_distance(q, data[got[i].id - 1000], metric));
          }
        }
      }
    }
  }
}

// An empty file is 21 bytes: a 4-byte magic, version, dimension, a 1-byte metric and an 8-byte
// count. One 2-d vector adds an 8-byte id and two floats, giving 37.
TEST(FlatIndexTest, FileSizesAndLayout) {
  TempDir dir;
  const std::string path = (dir / "f.flat").string();
  FlatIndex empty(2, DistanceMetric::DotProduct);
  ASSERT_OK(empty.save(path));
  std::string b = read_bytes(path);
  ASSERT_EQ(b.size(), 21u);
  EXPECT_EQ(b.substr(0, 4), "TALF");
  testing::ByteCursor c(b);
  EXPECT_EQ(c.at<uint32_t>(4), 1u);
  EXPECT_EQ(c.at<uint32_t>(8), 2u);
  EXPECT_EQ(c.at<uint8_t>(12), 2);
  EXPECT_EQ(c.at<uint64_t>(13), 0u);

  FlatIndex one(2, DistanceMetric::L2);
  ASSERT_OK(one.add(77, vec({0.5f, -3.0f})));
  ASSERT_OK(one.save(path));
  b = read_bytes(path);
  ASSERT_EQ(b.size(), 37u);
  testing::ByteCursor d(b);
  EXPECT_EQ(d.at<uint8_t>(12), 1);
  EXPECT_EQ(d.at<uint64_t>(13), 1u);
  EXPECT_EQ(d.at<uint64_t>(21), 77u);
  EXPECT_EQ(d.at<float>(29), 0.5f);
  EXPECT_EQ(d.at<float>(33), -3.0f);

  auto loaded = FlatIndex::load(path);
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->metric(), DistanceMetric::L2);
  EXPECT_EQ(loaded->get_vector(77)->data, (std::vector<float>{0.5f, -3.0f}));
}

// Ids count down from 500, so stored order differs from id order. Equal answers and byte-identical
// re-saved files show that loading keeps the stored order.
TEST(FlatIndexTest, RoundTripKeepsOrderAndResults) {
  TempDir dir;
  const std::string path = (dir / "rt.flat").string();
  FlatIndex index(12, DistanceMetric::Cosine);
  const auto data = random_vectors(50, 12, 3);
  for (size_t i = 0; i < data.size(); ++i) ASSERT_OK(index.add(500 - i, data[i]));
  ASSERT_OK(index.save(path));
  auto loaded = FlatIndex::load(path);
  ASSERT_OK(loaded);
  const auto q = random_vectors(1, 12, 4)[0];
  const auto x = index.search(q, 7), y = loaded->search(q, 7);
  ASSERT_EQ(x.size(), y.size());
  for (size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(x[i].id, y[i].id);
    EXPECT_EQ(x[i].distance, y[i].distance);
  }
  const std::string again = (dir / "rt2.flat").string();
  ASSERT_OK(loaded->save(again));
  EXPECT_EQ(read_bytes(path), read_bytes(again));
}

TEST(FlatIndexTest, FileErrors) {
  TempDir dir;
  const std::string path = (dir / "e.flat").string();
  FlatIndex index(2, DistanceMetric::L2);
  EXPECT_ERROR(index.save((dir / "no" / "e.flat").string()), ErrorCode::IoError,
               "Failed to open file for writing");
  EXPECT_ERROR(FlatIndex::load((dir / "absent.flat").string()), ErrorCode::IoError,
               "Failed to open file for reading");

  // This hand-built file is valid: version 1, dimension 2, metric byte 1, and one vector with id 5
  // and values (1, 2).
  std::string good;
  good += "TALF";
  append_le<uint32_t>(good, 1);
  append_le<uint32_t>(good, 2);
  append_le<uint8_t>(good, 1);
  append_le<uint64_t>(good, 1);
  append_le<uint64_t>(good, 5);
  append_le<float>(good, 1.0f);
  append_le<float>(good, 2.0f);
  write_bytes(path, good);
  ASSERT_OK(FlatIndex::load(path));

  std::string v2 = good;
  // Byte 4 is the low byte of the little-endian version field.
  v2[4] = 2;
  write_bytes(path, v2);
  EXPECT_ERROR(FlatIndex::load(path), ErrorCode::InvalidFormat, "Unsupported file version: 2");
  write_bytes(path, "FLAT" + good.substr(4));
  EXPECT_ERROR(FlatIndex::load(path), ErrorCode::InvalidFormat, "Invalid file format");

  // Every truncation of the valid file, down to an empty one, must be refused.
  for (size_t len = 0; len < good.size(); ++len) {
    write_bytes(path, good.substr(0, len));
    SCOPED_TRACE(len);
    EXPECT_ERROR(FlatIndex::load(path), ErrorCode::InvalidFormat, "Invalid file format");
  }
  auto patched = [&](size_t offset, std::string bytes) {
    std::string s = good;
    s.replace(offset, bytes.size(), bytes);
    return s;
  };
  // The file is refused for a count of 2^62, far more than it holds; for a dimension of 0 or
  // 0xFFFFFFFF; and for one trailing byte.
  std::string huge_count, zero_dim, huge_dim;
  append_le<uint64_t>(huge_count, uint64_t{1} << 62);
  append_le<uint32_t>(zero_dim, 0);
  append_le<uint32_t>(huge_dim, 0xFFFFFFFFu);
  for (const std::string& bad : {patched(13, huge_count), patched(8, zero_dim),
                                 patched(8, huge_dim), good + "z"}) {
    write_bytes(path, bad);
    EXPECT_ERROR(FlatIndex::load(path), ErrorCode::InvalidFormat, "Invalid file format");
  }
}

}  // namespace
}  // namespace vdb
