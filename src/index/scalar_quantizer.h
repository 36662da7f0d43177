#pragma once
// ScalarQuantizer: turns float vectors into one signed byte per component for
// the graph walk of an index with int8 codes. Component d of a vector becomes
// round((x_d - offset_d) / scale), clamped to [-127, 127]. Each dimension has
// its own offset (the middle of its range), and one scale serves every
// dimension, so that a distance summed over codes in integers is the float
// distance over scale squared, up to rounding. The dot-product metrics keep
// every offset at zero (an offset would add a term per vector to each
// product); cosine codes the vector divided by its norm. Plain data; safe to
// read from any thread.

#include <cstdint>
#include <vector>

namespace vdb {

struct ScalarQuantizer {
  // Longest vectors coded: sums over codes of this many components stay
  // within 32-bit integers (254^2 * 32768 < 2^31). An index of a larger
  // dimension measures floats.
  static constexpr uint32_t kMaxDimension = 32768;

  // Bytes of one code: the dimension rounded up to a multiple of 32; the
  // padding bytes are zero.
  static uint64_t code_size(uint32_t dimension) { return (uint64_t{dimension} + 31) / 32 * 32; }

  // Fits offsets and scale to n rows of `dimension` floats, `stride` floats
  // apart. centred: offsets at the middle of each dimension's range (the L2
  // metrics) instead of zero. inv_norms (or nullptr) holds for each row the
  // factor its components are multiplied by before coding (cosine). Every
  // value must be finite; no rows give offsets 0 and scale 1.
  static ScalarQuantizer fit(const float* rows, uint64_t n, uint64_t stride, uint32_t dimension,
                             bool centred, const float* inv_norms);

  // Codes v (multiplied by inv_norm first) into out, code_size bytes.
  void encode(const float* v, float inv_norm, int8_t* out) const;

  // The length of the coding error of v: |v * factor - decoded code|, where
  // the code decodes to offset_d + scale * code_d. Computed in doubles from
  // the exact products; decoded_norm and scaled_norm (when given) receive
  // |decoded code| and |v * factor|.
  double error(const float* v, float factor, const int8_t* code, double* decoded_norm,
               double* scaled_norm) const;

  std::vector<float> offsets;
  float scale = 1.0f;
};

}  // namespace vdb
