#include "index/scalar_quantizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vdb {

ScalarQuantizer ScalarQuantizer::fit(const float* rows, uint64_t n, uint64_t stride,
                                     uint32_t dimension, bool centred, const float* inv_norms) {
  ScalarQuantizer q;
  q.offsets.assign(dimension, 0.0f);
  if (n == 0 || dimension == 0) return q;
  std::vector<float> lo(dimension, INFINITY), hi(dimension, -INFINITY);
  for (uint64_t r = 0; r < n; ++r) {
    const float* v = rows + r * stride;
    const float f = inv_norms != nullptr ? inv_norms[r] : 1.0f;
    for (uint32_t d = 0; d < dimension; ++d) {
      const float x = v[d] * f;
      lo[d] = std::min(lo[d], x);
      hi[d] = std::max(hi[d], x);
    }
  }
  // Halves first, so that neither the middle nor the half range overflows.
  float half = 0.0f;
  for (uint32_t d = 0; d < dimension; ++d) {
    if (centred) {
      q.offsets[d] = lo[d] / 2 + hi[d] / 2;
      half = std::max(half, hi[d] / 2 - lo[d] / 2);
    } else {
      half = std::max({half, std::fabs(lo[d]), std::fabs(hi[d])});
    }
  }
  q.scale = half > 0.0f && std::isfinite(half / 127) && half / 127 > 0.0f ? half / 127 : 1.0f;
  return q;
}

void ScalarQuantizer::encode(const float* v, float inv_norm, int8_t* out) const {
  const uint32_t dimension = static_cast<uint32_t>(offsets.size());
  for (uint32_t d = 0; d < dimension; ++d) {
    const float x = (v[d] * inv_norm - offsets[d]) / scale;
    // Clamped before the conversion, which NaN or a huge value would break.
    const float c = std::nearbyint(std::clamp(x, -127.0f, 127.0f));
    out[d] = c == c ? static_cast<int8_t>(c) : 0;
  }
  std::memset(out + dimension, 0, code_size(dimension) - dimension);
}

double ScalarQuantizer::error(const float* v, float factor, const int8_t* code,
                              double* decoded_norm, double* scaled_norm) const {
  const uint32_t dimension = static_cast<uint32_t>(offsets.size());
  double err = 0.0, decoded = 0.0, scaled = 0.0;
  for (uint32_t d = 0; d < dimension; ++d) {
    const double x = double{v[d]} * double{factor};
    const double y = double{offsets[d]} + double{scale} * code[d];
    err += (x - y) * (x - y);
    decoded += y * y;
    scaled += x * x;
  }
  if (decoded_norm != nullptr) *decoded_norm = std::sqrt(decoded);
  if (scaled_norm != nullptr) *scaled_norm = std::sqrt(scaled);
  return std::sqrt(err);
}

}  // namespace vdb
