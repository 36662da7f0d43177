#include "core/projection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "core/distance.h"
#include "test_util.h"

namespace vdb {
namespace {

TEST(ProjectionMatrixTest, SameSeedSameWeights) {
  ProjectionMatrix a(64, 32), b(64, 32);
  EXPECT_EQ(a.weights(), b.weights());
  a.init_random_orthogonal(7);
  EXPECT_NE(a.weights(), b.weights());
  a.init_random_orthogonal(42);
  EXPECT_EQ(a.weights(), b.weights());
}

TEST(ProjectionMatrixTest, WeightsAreGaussianWithTheScaledDeviation) {
  ProjectionMatrix m(512, 512);
  double sum = 0, sum_sq = 0;
  for (float w : m.weights()) {
    sum += w;
    sum_sq += double(w) * w;
  }
  const double n = m.weights().size();
  const double mean = sum / n;
  const double sd = std::sqrt(sum_sq / n - mean * mean);
  EXPECT_NEAR(mean, 0.0, 1e-3);
  EXPECT_NEAR(sd, 1.0 / std::sqrt(512.0), 1e-3);
}

// The first weights of seed 42, drawn by hand with the polar method in
// single precision, pin the sampler's exact arithmetic.
TEST(ProjectionMatrixTest, FirstSamplesFollowThePolarMethod) {
  std::mt19937_64 gen(42);
  auto uniform = [&] {
    float u = static_cast<float>(gen()) * 0x1p-64f;
    if (u >= 1.0f) u = 0.99999994f;
    return std::fma(2.0f, u, -1.0f);
  };
  std::vector<float> expected;
  while (expected.size() < 6) {
    const float x = uniform(), y = uniform();
    const float r = std::fma(y, y, x * x);
    if (r > 1.0f || r == 0.0f) continue;
    const float f = std::sqrt(std::log(r) * -2.0f / r);
    expected.push_back(y * f);
    expected.push_back(x * f);
  }
  ProjectionMatrix m(3, 2);
  const float scale = 1.0f / std::sqrt(3.0f);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(m.weights()[i], expected[i] * scale) << i;
}

TEST(ProjectionMatrixTest, Project) {
  ProjectionMatrix m(16, 5);
  Vector wrong(17);
  EXPECT_TRUE(m.project(wrong).empty());
  Vector zero(16);
  EXPECT_EQ(m.project(zero).data, std::vector<float>(5, 0.0f));
  Vector v(16);
  for (uint32_t i = 0; i < 16; ++i) v[i] = 0.5f * i - 3.0f;
  const Vector out = m.project(v);
  ASSERT_EQ(out.dimension, 5u);
  for (uint32_t j = 0; j < 5; ++j) {
    EXPECT_EQ(out[j], dot_product(VectorView(m.weights().data() + j * 16, 16), v));
  }
}

TEST(ProjectionMatrixTest, LoadAndSaveAreNotSupported) {
  testing::TempDir dir;
  ProjectionMatrix m(4, 4);
  const auto path = dir / "projection.bin";
  EXPECT_ERROR(m.save(path), ErrorCode::NotSupported, "ProjectionMatrix::save not implemented");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_ERROR(m.load(path), ErrorCode::NotSupported, "ProjectionMatrix::load not implemented");
}

}  // namespace
}  // namespace vdb
