#pragma once
// Helpers the two indexes share: four-row distance kernels, the metric
// dispatch and row prefetching. Pure functions; safe from any thread.
//
// The four-row kernels compute, for each row, exactly the sum of
// kernels::dot / kernels::l2_squared (same lanes, same fold, same tail order);
// they only interleave four independent rows so that the additions overlap.

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "core/distance.h"
#include "core/kernels.h"
#include "core/types.h"

namespace vdb::index_detail {

// The metric as measured: any byte other than L2, DotProduct and L2Squared is
// measured as Cosine.
enum class Kind : uint8_t { Cosine, L2, Dot, L2Sq };

inline Kind kind_of(DistanceMetric m) {
  switch (m) {
    case DistanceMetric::L2: return Kind::L2;
    case DistanceMetric::DotProduct: return Kind::Dot;
    case DistanceMetric::L2Squared: return Kind::L2Sq;
    default: return Kind::Cosine;
  }
}

// Whether the metric sums products (dot) rather than squared differences.
template <Kind K>
inline constexpr bool kUsesDot = (K == Kind::Cosine || K == Kind::Dot);

// The raw sum of one row: dot product or squared l2 distance.
template <Kind K>
inline float raw_distance(const float* q, const float* r, uint32_t n) {
  if constexpr (kUsesDot<K>) {
    return kernels::dot(q, r, n);
  } else {
    return kernels::l2_squared(q, r, n);
  }
}

// The distance compute_distance reports, from the raw sum and (for cosine)
// the two norms.
template <Kind K>
inline float finish_distance(float raw, float query_norm, float row_norm) {
  if constexpr (K == Kind::Cosine) {
    return cosine_distance_from(raw, query_norm, row_norm);
  } else if constexpr (K == Kind::Dot) {
    return -raw;
  } else if constexpr (K == Kind::L2) {
    return std::sqrt(raw);
  } else {
    return raw;
  }
}

// The raw sums of four rows against one query.
template <Kind K>
inline void raw_distance_x4(const float* q, const float* r0, const float* r1, const float* r2,
                            const float* r3, uint32_t n, float out[4]) {
  float t0 = 0.0f, t1 = 0.0f, t2 = 0.0f, t3 = 0.0f;
  uint32_t i = 0;
  if (n >= 8) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) {
      const __m256 qv = _mm256_loadu_ps(q + i);
      if constexpr (kUsesDot<K>) {
        a0 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(r0 + i), a0);
        a1 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(r1 + i), a1);
        a2 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(r2 + i), a2);
        a3 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(r3 + i), a3);
      } else {
        const __m256 d0 = _mm256_sub_ps(qv, _mm256_loadu_ps(r0 + i));
        const __m256 d1 = _mm256_sub_ps(qv, _mm256_loadu_ps(r1 + i));
        const __m256 d2 = _mm256_sub_ps(qv, _mm256_loadu_ps(r2 + i));
        const __m256 d3 = _mm256_sub_ps(qv, _mm256_loadu_ps(r3 + i));
        a0 = _mm256_fmadd_ps(d0, d0, a0);
        a1 = _mm256_fmadd_ps(d1, d1, a1);
        a2 = _mm256_fmadd_ps(d2, d2, a2);
        a3 = _mm256_fmadd_ps(d3, d3, a3);
      }
    }
    t0 = kernels::fold_lanes(a0);
    t1 = kernels::fold_lanes(a1);
    t2 = kernels::fold_lanes(a2);
    t3 = kernels::fold_lanes(a3);
  }
  for (; i < n; ++i) {
    if constexpr (kUsesDot<K>) {
      const float p0 = q[i] * r0[i], p1 = q[i] * r1[i], p2 = q[i] * r2[i], p3 = q[i] * r3[i];
      t0 += p0;
      t1 += p1;
      t2 += p2;
      t3 += p3;
    } else {
      const float d0 = q[i] - r0[i], d1 = q[i] - r1[i], d2 = q[i] - r2[i], d3 = q[i] - r3[i];
      const float p0 = d0 * d0, p1 = d1 * d1, p2 = d2 * d2, p3 = d3 * d3;
      t0 += p0;
      t1 += p1;
      t2 += p2;
      t3 += p3;
    }
  }
  out[0] = t0;
  out[1] = t1;
  out[2] = t2;
  out[3] = t3;
}

// Asks for the cache line holding p. Written as an asm statement: the
// compiler deletes a loop whose body is only _mm_prefetch (the builtin has
// no effect it must keep), which left the row loops below empty.
inline void prefetch_line(const void* p) {
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
}

// Asks for the cache lines first_line .. end_line - 1 of one row, as far as
// the row reaches.
inline void prefetch_lines(const float* row, uint32_t dimension, uint32_t first_line,
                           uint32_t end_line) {
  const char* p = reinterpret_cast<const char*>(row);
  uint32_t lines = (dimension * 4 + 63) / 64;
  if (lines > end_line) lines = end_line;
  for (uint32_t i = first_line; i < lines; ++i) prefetch_line(p + 64 * i);
}

// prefetch_lines for a row of bytes.
inline void prefetch_bytes(const int8_t* row, uint64_t bytes, uint32_t first_line,
                           uint32_t end_line) {
  const char* p = reinterpret_cast<const char*>(row);
  uint64_t lines = (bytes + 63) / 64;
  if (lines > end_line) lines = end_line;
  for (uint32_t i = first_line; i < lines; ++i) prefetch_line(p + 64 * i);
}

// Sums over int8 codes of n bytes (n a multiple of 32): the squared l2
// distance and the dot product, exact in 32-bit integers while the codes are
// at most ScalarQuantizer::kMaxDimension long.

template <bool Dot>
inline int32_t code_sum(const int8_t* a, const int8_t* b, uint64_t n) {
  __m256i acc = _mm256_setzero_si256();
  for (uint64_t i = 0; i < n; i += 16) {
    const __m256i x = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m256i y = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    if constexpr (Dot) {
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(x, y));
    } else {
      const __m256i d = _mm256_sub_epi16(x, y);
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(d, d));
    }
  }
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// Widens a code of n bytes to 16 bits per component, for code_sum_wide.
inline void widen_code(const int8_t* a, uint64_t n, int16_t* out) {
  for (uint64_t i = 0; i < n; ++i) out[i] = a[i];
}

// code_sum with the first code widened beforehand (widen_code): the same
// integer sums, with half the loads and conversions per component, over two
// accumulators.
template <bool Dot>
inline int32_t code_sum_wide(const int16_t* a, const int8_t* b, uint64_t n) {
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  for (uint64_t i = 0; i < n; i += 32) {
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 16));
    const __m256i y0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    const __m256i y1 =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16)));
    if constexpr (Dot) {
      acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(x0, y0));
      acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(x1, y1));
    } else {
      const __m256i d0 = _mm256_sub_epi16(x0, y0);
      const __m256i d1 = _mm256_sub_epi16(x1, y1);
      acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(d0, d0));
      acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(d1, d1));
    }
  }
  const __m256i acc = _mm256_add_epi32(acc0, acc1);
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// code_distance from a widened first code.
template <Kind K>
inline float code_distance_wide(const int16_t* a, const int8_t* b, uint64_t n) {
  if constexpr (kUsesDot<K>) {
    return -static_cast<float>(code_sum_wide<true>(a, b, n));
  } else {
    return static_cast<float>(code_sum_wide<false>(a, b, n));
  }
}

// The graph's distance between two codes: the squared l2 sum for the l2
// metrics, the negated dot product for the dot-product metrics. Integer sums,
// so the same on every machine; the float holds the integer, rounded to 24
// bits beyond 2^24, which keeps the order.
template <Kind K>
inline float code_distance(const int8_t* a, const int8_t* b, uint64_t n) {
  if constexpr (kUsesDot<K>) {
    return -static_cast<float>(code_sum<true>(a, b, n));
  } else {
    return static_cast<float>(code_sum<false>(a, b, n));
  }
}

}  // namespace vdb::index_detail
