#pragma once
// The clustered data of the index benchmarks: a Gaussian mixture of 100
// centres drawn from N(0, 1) per coordinate (seed 7); each point is a centre
// plus N(0, 0.35^2) noise (or another spread: a small one makes separated
// clusters). Queries come from the same mixture with another seed. Uniform random vectors of these dimensions are unrealistically hard
// for any graph index.

#include <cstdint>
#include <random>
#include <vector>

inline std::vector<float> centres_for(uint32_t dim) {
  std::mt19937_64 rng(7);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> c(100 * dim);
  for (float& x : c) x = g(rng);
  return c;
}

inline std::vector<float> mixture(size_t n, uint32_t dim, uint64_t seed,
                                  const std::vector<float>& centres, float spread = 0.35f) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g(0.0f, spread);
  std::vector<float> out(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const float* c = centres.data() + (rng() % 100) * dim;
    for (uint32_t j = 0; j < dim; ++j) out[i * dim + j] = c[j] + g(rng);
  }
  return out;
}
