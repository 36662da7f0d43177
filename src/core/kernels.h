#pragma once
// The two AVX2/FMA reductions behind every distance, inline so that the indexes
// can call them in their inner loops. Their summation order is part of the
// contract, so results are bit-identical wherever they are computed:
//   1. n >= 8: eight lane accumulators, one fused multiply-add per element over
//      the full blocks of eight;
//   2. fold s_j = acc_j + acc_(j+4), then (s0 + s1) + (s2 + s3);
//   3. the remaining n mod 8 terms (all of them when n < 8), each a rounded
//      product or squared difference, added one at a time in index order.
// Pure functions; safe from any thread. Inputs need not be aligned.

#include <immintrin.h>

#include <cstdint>

namespace vdb::kernels {

// (s0 + s1) + (s2 + s3) with s_j = acc_j + acc_(j+4).
inline float fold_lanes(__m256 acc) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  // [s1, s0, s3, s2]: addition is commutative, so lane 0 holds s0 + s1 and
  // lane 2 holds s2 + s3 exactly.
  __m128 pairs = _mm_add_ps(s, _mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
}

inline float dot(const float* a, const float* b, uint32_t n) {
  float total = 0.0f;
  uint32_t i = 0;
  if (n >= 8) {
    __m256 acc = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) {
      acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
    }
    total = fold_lanes(acc);
  }
  for (; i < n; ++i) {
    const float term = a[i] * b[i];
    total += term;
  }
  return total;
}

inline float l2_squared(const float* a, const float* b, uint32_t n) {
  float total = 0.0f;
  uint32_t i = 0;
  if (n >= 8) {
    __m256 acc = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) {
      const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
      acc = _mm256_fmadd_ps(d, d, acc);
    }
    total = fold_lanes(acc);
  }
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    const float term = d * d;
    total += term;
  }
  return total;
}

}  // namespace vdb::kernels
