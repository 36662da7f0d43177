#include "core/projection.h"

#include <cmath>
#include <random>

#include "core/kernels.h"

namespace vdb {

namespace {

// Standard normal samples by Marsaglia's polar method in single precision.
// Each accepted pair yields y*f at once and x*f on the next request.
class PolarNormal {
 public:
  explicit PolarNormal(uint64_t seed) : gen_(seed) {}

  float next() {
    if (has_cached_) {
      has_cached_ = false;
      return cached_;
    }
    float x, y, r;
    do {
      x = uniform_signed();
      y = uniform_signed();
      r = std::fma(y, y, x * x);
    } while (r > 1.0f || r == 0.0f);
    const float f = std::sqrt(std::log(r) * -2.0f / r);
    cached_ = x * f;
    has_cached_ = true;
    return y * f;
  }

 private:
  // A uniform draw in [0, 1) mapped to [-1, 1) with one fused multiply-add.
  float uniform_signed() {
    float u = static_cast<float>(gen_()) * 0x1p-64f;
    if (u >= 1.0f) u = 0.99999994f;
    return std::fma(2.0f, u, -1.0f);
  }

  std::mt19937_64 gen_;
  float cached_ = 0.0f;
  bool has_cached_ = false;
};

}  // namespace

ProjectionMatrix::ProjectionMatrix(uint32_t input_dim, uint32_t output_dim)
    : input_dim_(input_dim),
      output_dim_(output_dim),
      weights_(static_cast<size_t>(input_dim) * output_dim, 0.0f) {
  init_random_orthogonal(42);
}

void ProjectionMatrix::init_random_orthogonal(uint64_t seed) {
  PolarNormal normal(seed);
  const float scale = 1.0f / std::sqrt(static_cast<float>(input_dim_));
  for (float& w : weights_) w = normal.next() * scale;
}

Vector ProjectionMatrix::project(VectorView v) const {
  if (v.dimension != input_dim_) return Vector();
  Vector out(output_dim_);
  for (uint32_t j = 0; j < output_dim_; ++j) {
    out.data[j] = kernels::dot(weights_.data() + static_cast<size_t>(j) * input_dim_, v.data,
                               input_dim_);
  }
  return out;
}

Status ProjectionMatrix::load(const std::filesystem::path&) {
  return Error{ErrorCode::NotSupported, "ProjectionMatrix::load not implemented"};
}

Status ProjectionMatrix::save(const std::filesystem::path&) const {
  return Error{ErrorCode::NotSupported, "ProjectionMatrix::save not implemented"};
}

}  // namespace vdb
