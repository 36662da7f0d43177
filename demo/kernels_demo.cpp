// Shows the distance kernels, exact k-NN over a list and the random projection.

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "core/distance.h"
#include "core/projection.h"

int main() {
  using Clock = std::chrono::steady_clock;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  auto random_vector = [&](uint32_t dim) {
    vdb::Vector v(dim);
    for (float& x : v.data) x = normal(rng);
    return v;
  };

  const vdb::Vector a = random_vector(512), b = random_vector(512);
  std::printf("Distances between two random 512-float vectors:\n");
  std::printf("  cosine      %.6f\n", vdb::compute_distance(a, b, vdb::DistanceMetric::Cosine));
  std::printf("  L2          %.6f\n", vdb::compute_distance(a, b, vdb::DistanceMetric::L2));
  std::printf("  L2 squared  %.6f\n", vdb::compute_distance(a, b, vdb::DistanceMetric::L2Squared));
  std::printf("  dot product %.6f (negated)\n",
              vdb::compute_distance(a, b, vdb::DistanceMetric::DotProduct));

  std::vector<vdb::Vector> corpus;
  for (int i = 0; i < 20000; ++i) corpus.push_back(random_vector(512));
  vdb::Vector query = corpus[1234];
  query.data[0] += 0.01f;
  const auto t0 = Clock::now();
  const auto hits = vdb::brute_force_knn(query, corpus, 5, vdb::DistanceMetric::Cosine);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("Exact 5-NN of a perturbed copy of vector 1234 among 20000 (%.1f ms):\n", ms);
  for (const auto& h : hits) std::printf("  position %5llu  distance %.6f\n",
                                         static_cast<unsigned long long>(h.id), h.distance);

  vdb::ProjectionMatrix projection(384, 512);
  const vdb::Vector small = random_vector(384);
  const auto t1 = Clock::now();
  const vdb::Vector projected = projection.project(small);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t1).count();
  std::printf("Projected a 384-float vector to %u floats in %.1f us; norms %.3f -> %.3f\n",
              projected.dimension, us, vdb::l2_norm(small), vdb::l2_norm(projected));
  // The matrix is drawn from a fixed seed, so a second one (in a database
  // opened again, or another process) projects to the same floats.
  const vdb::Vector again = vdb::ProjectionMatrix(384, 512).project(small);
  std::printf("A second matrix from the same seed projects identically: %s\n",
              again.data == projected.data ? "yes" : "no");
  return 0;
}
