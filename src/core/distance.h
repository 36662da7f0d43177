#pragma once
// Distance kernels and element-wise vector arithmetic over 32-bit floats.
// None of these fails with an Error: inputs that do not fit give the fixed
// values documented per function. Pure functions; safe from any thread.

#include <cstdint>
#include <vector>

#include "core/types.h"

namespace vdb {

// Largest finite float: the l2_squared_distance of mismatched dimensions and
// the distance to an id an index does not hold.
inline constexpr float kMaxDistance = 3.4028235e38f;

// Sum of a[i] * b[i]; 0.0 when the dimensions differ.
float dot_product(VectorView a, VectorView b);
// Sum of (a[i] - b[i])^2; 3.4028235e38 when the dimensions differ.
float l2_squared_distance(VectorView a, VectorView b);
// Square root of l2_squared_distance (1.8446743e19 when the dimensions differ).
float l2_distance(VectorView a, VectorView b);
// dot / (|a| * |b|); 0.0 when the dimensions differ or a norm is below 1e-9.
float cosine_similarity(VectorView a, VectorView b);
// 1 - cosine_similarity.
float cosine_distance(VectorView a, VectorView b);
// Square root of dot_product(v, v).
float l2_norm(VectorView v);
// True when every component is a finite float (no NaN, no infinity).
bool all_finite(VectorView v);
// The message (code InvalidArgument) of every operation that refuses to store
// or search with a vector that is not all_finite.
inline constexpr const char* kNonFiniteVector = "Vector contains NaN or infinite values";

// The distance under a metric byte; any byte other than L2, DotProduct and
// L2Squared is measured as Cosine. DotProduct gives the negated dot product.
float compute_distance(VectorView a, VectorView b, DistanceMetric metric);

// The cosine distance from precomputed norms, bit-identical to cosine_distance
// when norm_a and norm_b are l2_norm of the same vectors.
inline float cosine_distance_from(float dot, float norm_a, float norm_b) {
  if (norm_a < 1e-9f || norm_b < 1e-9f) return 1.0f;
  return 1.0f - dot / (norm_a * norm_b);
}

// Scales v to unit norm in place; a vector of norm below 1e-9 stays unchanged.
void normalize(Vector& v);
// A normalized copy of v.
Vector normalized(VectorView v);

// Element-wise a + b, a - b, a * b and a + s * b (one fused multiply-add per
// element); the empty vector when the dimensions differ.
Vector add(VectorView a, VectorView b);
Vector subtract(VectorView a, VectorView b);
Vector multiply(VectorView a, VectorView b);
Vector add_scaled(VectorView a, VectorView b, float s);
// v[i] * s.
Vector scale(VectorView v, float s);

// Element-wise mean of the vectors that have the first one's dimension,
// divided by the length of the whole list; the empty vector for an empty list.
Vector mean(const std::vector<Vector>& vectors);

// compute_distance(query, v, metric) for every v, in list order.
std::vector<float> batch_distance(VectorView query, const std::vector<Vector>& vectors,
                                  DistanceMetric metric);

// The min(k, n) nearest positions of the list in ascending distance; equal
// distances keep no defined order. The query dimension is not checked.
std::vector<SearchResult> brute_force_knn(VectorView query, const std::vector<Vector>& vectors,
                                          uint64_t k, DistanceMetric metric);

}  // namespace vdb
