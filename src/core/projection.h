#pragma once
// ProjectionMatrix maps vectors of one dimension to another by a fixed random
// Gaussian matrix drawn from a seed: the same seed always gives the same
// weights. It has no file form yet: load and save always fail. Not
// synchronised: concurrent project calls are safe, reseeding is not.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/error.h"
#include "core/types.h"

namespace vdb {

class ProjectionMatrix {
 public:
  // Allocates the weights and draws them from seed 42.
  ProjectionMatrix(uint32_t input_dim, uint32_t output_dim);

  // Refills every weight, row by row, with standard normal samples (Marsaglia's
  // polar method over MT19937-64, single precision) times 1/sqrt(input_dim).
  // No orthogonalisation is applied.
  void init_random_orthogonal(uint64_t seed);

  // output[j] = row j . v, accumulated like dot_product; the empty vector when
  // v's dimension is not input_dim.
  Vector project(VectorView v) const;

  // Always NotSupported; no file is touched.
  Status load(const std::filesystem::path& path);
  Status save(const std::filesystem::path& path) const;

  uint32_t input_dim() const { return input_dim_; }
  uint32_t output_dim() const { return output_dim_; }
  // output_dim x input_dim floats, row-major.
  const std::vector<float>& weights() const { return weights_; }

 private:
  uint32_t input_dim_;
  uint32_t output_dim_;
  std::vector<float> weights_;
};

}  // namespace vdb
