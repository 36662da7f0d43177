#pragma once
// The small vocabulary every component speaks: the library-wide dimension, the
// owned and the borrowed float vector, the distance metrics and the raw hit an
// index search returns. Plain values; no locks.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vdb {

// Default dimension of every configuration record that has one.
inline constexpr uint32_t UNIFIED_DIM = 512;

// Stored in index files and config.json as one byte; the values never change.
// Any byte other than 1, 2 and 3 is measured as Cosine.
enum class DistanceMetric : uint8_t {
  Cosine = 0,
  L2 = 1,
  DotProduct = 2,
  L2Squared = 3,
};

struct VectorView;

// An owned vector. The record is 32-byte aligned; the floats it owns have
// ordinary allocation alignment, so no code may assume aligned data.
struct alignas(32) Vector {
  std::vector<float> data;
  uint32_t dimension = 0;

  Vector() = default;
  // n floats, all 0.0.
  explicit Vector(uint32_t n) : data(n, 0.0f), dimension(n) {}
  // A copy of the view's floats.
  explicit Vector(VectorView view);

  VectorView view() const;

  bool empty() const { return dimension == 0; }
  float& operator[](size_t i) { return data[i]; }
  float operator[](size_t i) const { return data[i]; }
};

// A borrowed, read-only run of floats; valid while its storage is alive and
// unchanged. Passed by value.
struct VectorView {
  const float* data = nullptr;
  uint32_t dimension = 0;

  VectorView() = default;
  VectorView(const float* d, uint32_t n) : data(d), dimension(n) {}
  // Vectors pass wherever views do.
  VectorView(const Vector& v) : data(v.data.data()), dimension(v.dimension) {}  // NOLINT

  float operator[](size_t i) const { return data[i]; }
};

inline Vector::Vector(VectorView view)
    : data(view.data, view.data + view.dimension), dimension(view.dimension) {}
inline VectorView Vector::view() const { return VectorView(*this); }

// A borrowed batch of vectors: `rows` vectors of `dimension` floats each,
// stored one after another (row-major, no padding). Valid while its storage
// is alive and unchanged. Passed by value.
struct BatchView {
  const float* data = nullptr;
  uint64_t rows = 0;
  uint32_t dimension = 0;

  BatchView() = default;
  BatchView(const float* d, uint64_t r, uint32_t n) : data(d), rows(r), dimension(n) {}

  VectorView row(uint64_t i) const { return VectorView(data + i * dimension, dimension); }
};

// A raw index hit; lists of them come in ascending distance.
struct SearchResult {
  uint64_t id = 0;
  float distance = 0.0f;
};

}  // namespace vdb
