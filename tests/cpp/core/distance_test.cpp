#include "core/distance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "core/types.h"

namespace vdb {
namespace {

// The reduction order written out one float at a time: lane accumulators with
// std::fma over full blocks of eight, the fold, then the tail in order.
float emulate(const std::vector<float>& a, const std::vector<float>& b, bool squared_diff) {
  const size_t n = a.size();
  float total = 0.0f;
  size_t i = 0;
  if (n >= 8) {
    float acc[8] = {};
    for (; i + 8 <= n; i += 8) {
      for (size_t j = 0; j < 8; ++j) {
        const float x = a[i + j], y = b[i + j];
        if (squared_diff) {
          const float d = x - y;
          acc[j] = std::fma(d, d, acc[j]);
        } else {
          acc[j] = std::fma(x, y, acc[j]);
        }
      }
    }
    float s[4];
    for (int j = 0; j < 4; ++j) s[j] = acc[j] + acc[j + 4];
    total = (s[0] + s[1]) + (s[2] + s[3]);
  }
  for (; i < n; ++i) {
    float term;
    if (squared_diff) {
      const float d = a[i] - b[i];
      term = d * d;
    } else {
      term = a[i] * b[i];
    }
    total += term;
  }
  return total;
}

std::vector<float> random_floats(size_t n, std::mt19937& rng) {
  std::normal_distribution<float> dist(0.0f, 3.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

VectorView view_of(const std::vector<float>& v) {
  return VectorView(v.data(), static_cast<uint32_t>(v.size()));
}

TEST(DistanceTest, ReductionsAreBitIdenticalToTheScalarOrder) {
  std::mt19937 rng(1234);
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 64, 128, 384, 512, 1000, 1536}) {
    for (int trial = 0; trial < 20; ++trial) {
      const auto a = random_floats(n, rng);
      const auto b = random_floats(n, rng);
      const float dot = dot_product(view_of(a), view_of(b));
      const float l2sq = l2_squared_distance(view_of(a), view_of(b));
      EXPECT_EQ(std::bit_cast<uint32_t>(dot), std::bit_cast<uint32_t>(emulate(a, b, false)))
          << "n=" << n;
      EXPECT_EQ(std::bit_cast<uint32_t>(l2sq), std::bit_cast<uint32_t>(emulate(a, b, true)))
          << "n=" << n;
      // Every derived distance goes through the same reductions.
      EXPECT_EQ(l2_distance(view_of(a), view_of(b)), std::sqrt(emulate(a, b, true)));
      const float na = std::sqrt(emulate(a, a, false));
      const float nb = std::sqrt(emulate(b, b, false));
      const float expected_cos =
          (na < 1e-9f || nb < 1e-9f) ? 1.0f : 1.0f - emulate(a, b, false) / (na * nb);
      EXPECT_EQ(std::bit_cast<uint32_t>(cosine_distance(view_of(a), view_of(b))),
                std::bit_cast<uint32_t>(expected_cos))
          << "n=" << n;
      EXPECT_EQ(std::bit_cast<uint32_t>(cosine_distance_from(dot, l2_norm(view_of(a)),
                                                             l2_norm(view_of(b)))),
                std::bit_cast<uint32_t>(cosine_distance(view_of(a), view_of(b))));
    }
  }
}

TEST(DistanceTest, SumsAgreeWithThePlainFormulas) {
  std::mt19937 rng(7);
  for (size_t n : {1, 7, 9, 17}) {
    const auto a = random_floats(n, rng);
    const auto b = random_floats(n, rng);
    double dot = 0, l2 = 0;
    for (size_t i = 0; i < n; ++i) {
      dot += double(a[i]) * b[i];
      l2 += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    }
    EXPECT_NEAR(dot_product(view_of(a), view_of(b)), dot, 1e-4 * (1 + std::fabs(dot)));
    EXPECT_NEAR(l2_squared_distance(view_of(a), view_of(b)), l2, 1e-4 * (1 + l2));
  }
}

TEST(DistanceTest, MismatchedDimensionsGiveTheFixedValues) {
  const std::vector<float> a = {1, 2, 3, 4}, b = {1, 2, 3, 4, 5};
  EXPECT_EQ(dot_product(view_of(a), view_of(b)), 0.0f);
  const float dot_distance = compute_distance(view_of(a), view_of(b), DistanceMetric::DotProduct);
  EXPECT_EQ(dot_distance, 0.0f);
  EXPECT_TRUE(std::signbit(dot_distance));
  EXPECT_EQ(cosine_distance(view_of(a), view_of(b)), 1.0f);
  EXPECT_EQ(cosine_similarity(view_of(a), view_of(b)), 0.0f);
  EXPECT_EQ(l2_squared_distance(view_of(a), view_of(b)), 3.4028235e38f);
  EXPECT_EQ(l2_distance(view_of(a), view_of(b)), 1.8446743e19f);
  // Two empty vectors: sums are 0, the cosine distance is 1.
  const std::vector<float> e;
  EXPECT_EQ(l2_squared_distance(view_of(e), view_of(e)), 0.0f);
  EXPECT_EQ(cosine_distance(view_of(e), view_of(e)), 1.0f);
  EXPECT_EQ(l2_norm(view_of(e)), 0.0f);
}

TEST(DistanceTest, DistanceOfAVectorWithItselfAndTheMetricDispatch) {
  const std::vector<float> v = {3, 4, 0, 0, 0, 0, 0, 0, 12};
  const auto s = view_of(v);
  EXPECT_EQ(compute_distance(s, s, DistanceMetric::L2), 0.0f);
  EXPECT_EQ(compute_distance(s, s, DistanceMetric::L2Squared), 0.0f);
  EXPECT_NEAR(compute_distance(s, s, DistanceMetric::Cosine), 0.0f, 1e-6);
  EXPECT_EQ(compute_distance(s, s, DistanceMetric::DotProduct), -169.0f);
  const std::vector<float> zero(9, 0.0f);
  EXPECT_EQ(compute_distance(view_of(zero), view_of(zero), DistanceMetric::Cosine), 1.0f);

  // Any byte without a named metric measures as Cosine.
  const std::vector<float> w = {1, 0, 2, 5, 0, 1, 1, 1, 3};
  EXPECT_EQ(compute_distance(s, view_of(w), static_cast<DistanceMetric>(7)),
            cosine_distance(s, view_of(w)));
  EXPECT_EQ(compute_distance(s, view_of(w), DistanceMetric::L2Squared),
            l2_squared_distance(s, view_of(w)));
}

TEST(DistanceTest, ArithmeticHelpers) {
  const std::vector<float> a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<float> b = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  const Vector sum = add(view_of(a), view_of(b));
  const Vector diff = subtract(view_of(a), view_of(b));
  const Vector prod = multiply(view_of(a), view_of(b));
  const Vector scaled = add_scaled(view_of(a), view_of(b), 0.1f);
  const Vector twice = scale(view_of(a), 2.0f);
  ASSERT_EQ(sum.dimension, 10u);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(sum[i], a[i] + b[i]);
    EXPECT_EQ(diff[i], a[i] - b[i]);
    EXPECT_EQ(prod[i], a[i] * b[i]);
    EXPECT_EQ(scaled[i], std::fma(0.1f, b[i], a[i]));
    EXPECT_EQ(twice[i], a[i] * 2.0f);
  }
  const std::vector<float> short_one = {1, 2};
  EXPECT_TRUE(add(view_of(a), view_of(short_one)).empty());
  EXPECT_TRUE(subtract(view_of(a), view_of(short_one)).empty());
  EXPECT_TRUE(multiply(view_of(a), view_of(short_one)).empty());
  EXPECT_TRUE(add_scaled(view_of(a), view_of(short_one), 1.0f).empty());
}

TEST(DistanceTest, NormalizeAndMean) {
  Vector zero(5);
  normalize(zero);
  EXPECT_EQ(zero.data, std::vector<float>(5, 0.0f));
  const std::vector<float> v = {3, 0, 4};
  const Vector unit = normalized(view_of(v));
  EXPECT_NEAR(l2_norm(unit), 1.0f, 1e-6);
  EXPECT_EQ(v[0], 3.0f);  // the input is untouched

  Vector a(2), b(2), c(3);
  a.data = {1, 1};
  b.data = {3, 3};
  c.data = {3, 3, 3};
  EXPECT_EQ(mean({a, b}).data, (std::vector<float>{2, 2}));
  // The second vector is skipped but counted.
  EXPECT_EQ(mean({a, c}).data, (std::vector<float>{0.5f, 0.5f}));
  EXPECT_TRUE(mean({}).empty());
}

TEST(DistanceTest, AllFiniteFindsEveryNonFiniteValueInBodyAndTail) {
  const float specials[] = {NAN, -NAN, INFINITY, -INFINITY};
  for (uint32_t n : {0u, 1u, 7u, 8u, 9u, 17u, 512u}) {
    std::vector<float> v(n, 1.5f);
    EXPECT_TRUE(all_finite(VectorView(v.data(), n))) << n;
    for (uint32_t pos = 0; pos < n; pos += (n > 20 ? 37 : 1)) {
      for (float bad : specials) {
        v[pos] = bad;
        EXPECT_FALSE(all_finite(VectorView(v.data(), n))) << n << " " << pos;
        v[pos] = -0.0f;
      }
    }
    v.assign(n, 3.4028235e38f);  // the largest finite float is finite
    EXPECT_TRUE(all_finite(VectorView(v.data(), n)));
  }
}

TEST(DistanceTest, BruteForceKnn) {
  std::vector<Vector> vectors;
  for (float x : {5.0f, 1.0f, 4.0f, 2.0f, 3.0f}) {
    Vector v(2);
    v.data = {x, 0.0f};
    vectors.push_back(v);
  }
  Vector q(2);
  const auto top3 = brute_force_knn(q, vectors, 3, DistanceMetric::L2);
  ASSERT_EQ(top3.size(), 3u);
  EXPECT_EQ(top3[0].id, 1u);
  EXPECT_EQ(top3[1].id, 3u);
  EXPECT_EQ(top3[2].id, 4u);
  EXPECT_EQ(top3[2].distance, 3.0f);
  EXPECT_EQ(brute_force_knn(q, vectors, 99, DistanceMetric::L2).size(), 5u);
  EXPECT_TRUE(brute_force_knn(q, vectors, 0, DistanceMetric::L2).empty());
  EXPECT_TRUE(brute_force_knn(q, {}, 3, DistanceMetric::L2).empty());
  const auto d = batch_distance(q, vectors, DistanceMetric::L2Squared);
  EXPECT_EQ(d, (std::vector<float>{25, 1, 16, 4, 9}));
}

TEST(VectorTest, OwnedAndBorrowedVectors) {
  const Vector empty(VectorView(nullptr, 0));
  EXPECT_EQ(empty.dimension, 0u);
  EXPECT_TRUE(empty.data.empty());
  Vector v(4);
  EXPECT_EQ(v.data, std::vector<float>(4, 0.0f));
  const VectorView view = v;
  EXPECT_EQ(view.dimension, 4u);
  v[2] = 7.5f;
  EXPECT_EQ(view[2], 7.5f);
  const Vector copy(view);
  EXPECT_EQ(copy.data, v.data);
  EXPECT_EQ(alignof(Vector), 32u);
  std::vector<Vector> many(3);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(many.data()) % 32, 0u);
}

}  // namespace
}  // namespace vdb
