// Distance kernels against a plain scalar loop built with the same flags, and
// the projection of 384 -> 512 floats.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/distance.h"
#include "core/projection.h"

namespace {

// Draws normal values from a fixed seed, so every run and every benchmark sees the same inputs;
// run uses seeds 1 and 2 so that a and b differ.
std::vector<float> random_vector(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist;
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// The obvious loops a user would write; without -ffast-math the compiler keeps
// them scalar because it may not reorder the float sums.
float scalar_dot(const float* a, const float* b, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

float scalar_l2sq(const float* a, const float* b, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

// Takes three full passes over the data (a·b, a·a, b·b), and returns a distance of 1.0 when either
// norm is below 1e-9 rather than dividing by zero.
float scalar_cosine(const float* a, const float* b, size_t n) {
  const float dot = scalar_dot(a, b, n);
  const float na = std::sqrt(scalar_dot(a, a, n));
  const float nb = std::sqrt(scalar_dot(b, b, n));
  if (na < 1e-9f || nb < 1e-9f) return 1.0f;
  return 1.0f - dot / (na * nb);
}

// Builds the two vectors once, outside the timed loop, so only the call f is measured; n comes
// from the Arg values in DIMS.
template <typename F>
void run(benchmark::State& state, F f) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto a = random_vector(n, 1), b = random_vector(n, 2);
  const vdb::VectorView va(a.data(), static_cast<uint32_t>(n)), vb(b.data(), static_cast<uint32_t>(n));
  // DoNotOptimize keeps each result live and ClobberMemory acts as a memory barrier, so the
  // compiler cannot drop or hoist the repeated call.
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(va, vb));
    benchmark::ClobberMemory();
  }
}

// The scalar variants take the same VectorView pair as the library calls and unwrap its data and
// dimension.
void BM_dot(benchmark::State& s) { run(s, [](auto a, auto b) { return vdb::dot_product(a, b); }); }
void BM_dot_scalar(benchmark::State& s) {
  run(s, [](auto a, auto b) { return scalar_dot(a.data, b.data, a.dimension); });
}
void BM_l2sq(benchmark::State& s) {
  run(s, [](auto a, auto b) { return vdb::l2_squared_distance(a, b); });
}
void BM_l2sq_scalar(benchmark::State& s) {
  run(s, [](auto a, auto b) { return scalar_l2sq(a.data, b.data, a.dimension); });
}
void BM_cosine(benchmark::State& s) {
  run(s, [](auto a, auto b) { return vdb::cosine_distance(a, b); });
}
void BM_cosine_scalar(benchmark::State& s) {
  run(s, [](auto a, auto b) { return scalar_cosine(a.data, b.data, a.dimension); });
}

void BM_project_384_512(benchmark::State& state) {
  vdb::ProjectionMatrix m(384, 512);
  const auto v = random_vector(384, 3);
  const vdb::VectorView view(v.data(), 384);
  for (auto _ : state) benchmark::DoNotOptimize(m.project(view));
}

void BM_project_384_512_scalar(benchmark::State& state) {
  vdb::ProjectionMatrix m(384, 512);
  const auto v = random_vector(384, 3);
  for (auto _ : state) {
    vdb::Vector out(512);
    // Reads the weights as 512 rows of 384 floats, row j starting at j * 384, so each output float
    // is one scalar dot product of that row with the input.
    for (size_t j = 0; j < 512; ++j) out.data[j] = scalar_dot(m.weights().data() + j * 384, v.data(), 384);
    benchmark::DoNotOptimize(out);
  }
}

// Each benchmark that uses DIMS runs once per size, here 128, 384, 512 and 1536 floats.
#define DIMS ->Arg(128)->Arg(384)->Arg(512)->Arg(1536)
BENCHMARK(BM_dot) DIMS;
BENCHMARK(BM_dot_scalar) DIMS;
BENCHMARK(BM_l2sq) DIMS;
BENCHMARK(BM_l2sq_scalar) DIMS;
BENCHMARK(BM_cosine) DIMS;
BENCHMARK(BM_cosine_scalar) DIMS;
BENCHMARK(BM_project_384_512);
BENCHMARK(BM_project_384_512_scalar);

}  // namespace

BENCHMARK_MAIN();
