#include "core/distance.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "core/kernels.h"

namespace vdb {

namespace {

// Applies op element-wise, eight floats per step, the tail one by one.
template <typename VecOp, typename ScalarOp>
Vector elementwise(VectorView a, VectorView b, VecOp vec_op, ScalarOp scalar_op) {
  if (a.dimension != b.dimension) return Vector();
  Vector out(a.dimension);
  const uint32_t n = a.dimension;
  float* dst = out.data.data();
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(dst + i, vec_op(_mm256_loadu_ps(a.data + i), _mm256_loadu_ps(b.data + i)));
  }
  for (; i < n; ++i) dst[i] = scalar_op(a.data[i], b.data[i]);
  return out;
}

}  // namespace

float dot_product(VectorView a, VectorView b) {
  if (a.dimension != b.dimension) return 0.0f;
  return kernels::dot(a.data, b.data, a.dimension);
}

float l2_squared_distance(VectorView a, VectorView b) {
  if (a.dimension != b.dimension) return kMaxDistance;
  return kernels::l2_squared(a.data, b.data, a.dimension);
}

float l2_distance(VectorView a, VectorView b) { return std::sqrt(l2_squared_distance(a, b)); }

float l2_norm(VectorView v) { return std::sqrt(dot_product(v, v)); }

bool all_finite(VectorView v) {
  // x - x is 0 for a finite x and NaN for NaN or an infinity; one OR of the
  // lanes' results decides, eight floats per step.
  const uint32_t n = v.dimension;
  uint32_t i = 0;
  __m256 acc = _mm256_setzero_ps();
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(v.data + i);
    acc = _mm256_or_ps(acc, _mm256_sub_ps(x, x));
  }
  if (_mm256_movemask_ps(_mm256_cmp_ps(acc, acc, _CMP_UNORD_Q)) != 0) return false;
  for (; i < n; ++i) {
    if (!std::isfinite(v.data[i])) return false;
  }
  return true;
}

float cosine_similarity(VectorView a, VectorView b) {
  if (a.dimension != b.dimension) return 0.0f;
  const float dot = dot_product(a, b);
  const float norm_a = l2_norm(a);
  const float norm_b = l2_norm(b);
  if (norm_a < 1e-9f || norm_b < 1e-9f) return 0.0f;
  return dot / (norm_a * norm_b);
}

float cosine_distance(VectorView a, VectorView b) { return 1.0f - cosine_similarity(a, b); }

float compute_distance(VectorView a, VectorView b, DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::L2: return l2_distance(a, b);
    case DistanceMetric::DotProduct: return -dot_product(a, b);
    case DistanceMetric::L2Squared: return l2_squared_distance(a, b);
    default: return cosine_distance(a, b);
  }
}

void normalize(Vector& v) {
  const float n = l2_norm(v);
  if (n < 1e-9f) return;
  const float r = 1.0f / n;
  for (float& x : v.data) x *= r;
}

Vector normalized(VectorView v) {
  Vector out(v);
  normalize(out);
  return out;
}

Vector add(VectorView a, VectorView b) {
  return elementwise(a, b, [](__m256 x, __m256 y) { return _mm256_add_ps(x, y); },
                     [](float x, float y) { return x + y; });
}

Vector subtract(VectorView a, VectorView b) {
  return elementwise(a, b, [](__m256 x, __m256 y) { return _mm256_sub_ps(x, y); },
                     [](float x, float y) { return x - y; });
}

Vector multiply(VectorView a, VectorView b) {
  return elementwise(a, b, [](__m256 x, __m256 y) { return _mm256_mul_ps(x, y); },
                     [](float x, float y) { return x * y; });
}

Vector add_scaled(VectorView a, VectorView b, float s) {
  const __m256 sv = _mm256_set1_ps(s);
  return elementwise(a, b, [sv](__m256 x, __m256 y) { return _mm256_fmadd_ps(sv, y, x); },
                     [s](float x, float y) { return std::fma(s, y, x); });
}

Vector scale(VectorView v, float s) {
  const __m256 sv = _mm256_set1_ps(s);
  return elementwise(v, v, [sv](__m256 x, __m256) { return _mm256_mul_ps(x, sv); },
                     [s](float x, float) { return x * s; });
}

Vector mean(const std::vector<Vector>& vectors) {
  if (vectors.empty()) return Vector();
  const uint32_t d = vectors.front().dimension;
  Vector sum(d);
  for (const Vector& v : vectors) {
    if (v.dimension != d) continue;
    for (uint32_t i = 0; i < d; ++i) sum.data[i] += v.data[i];
  }
  const float r = 1.0f / static_cast<float>(vectors.size());
  for (float& x : sum.data) x *= r;
  return sum;
}

std::vector<float> batch_distance(VectorView query, const std::vector<Vector>& vectors,
                                  DistanceMetric metric) {
  std::vector<float> out;
  out.reserve(vectors.size());
  for (const Vector& v : vectors) out.push_back(compute_distance(query, v, metric));
  return out;
}

std::vector<SearchResult> brute_force_knn(VectorView query, const std::vector<Vector>& vectors,
                                          uint64_t k, DistanceMetric metric) {
  std::vector<SearchResult> results;
  results.reserve(vectors.size());
  for (size_t i = 0; i < vectors.size(); ++i) {
    results.push_back({i, compute_distance(query, vectors[i], metric)});
  }
  const size_t m = std::min<uint64_t>(k, results.size());
  std::partial_sort(results.begin(), results.begin() + m, results.end(),
                    [](const SearchResult& x, const SearchResult& y) { return x.distance < y.distance; });
  results.resize(m);
  return results;
}

}  // namespace vdb
