#pragma once
// FlatIndex: the exact index. It keeps every vector in one contiguous array
// and answers a query by measuring the distance to all of them.
//
// Move-only. Thread safety: no lock. Concurrent search, contains, get_vector, size and
// save calls are safe among themselves; add must not overlap any other call.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/types.h"

namespace vdb {

class FlatIndex {
 public:
  // An empty index.
  FlatIndex(uint32_t dimension, DistanceMetric metric);
  ~FlatIndex();
  FlatIndex(FlatIndex&&) noexcept;
  FlatIndex& operator=(FlatIndex&&) noexcept;
  FlatIndex(const FlatIndex&) = delete;
  FlatIndex& operator=(const FlatIndex&) = delete;

  // Appends a copy of the vector under id. DimensionMismatch "Dimension
  // mismatch", InvalidArgument for a NaN or infinite component, or
  // DuplicateId "ID already exists"; a failed add changes nothing.
  Status add(uint64_t id, VectorView vector);
  // The min(k, size()) nearest ids in ascending distance (equal distances in
  // no defined order); empty for a query of another dimension or one with a
  // NaN or infinite component.
  std::vector<SearchResult> search(VectorView query, uint64_t k) const;
  bool contains(uint64_t id) const;
  // A copy of the id's vector, or nothing.
  std::optional<Vector> get_vector(uint64_t id) const;
  uint64_t size() const;
  uint32_t dimension() const { return dimension_; }
  DistanceMetric metric() const { return metric_; }

  // Writes the flat index file. IoError "Failed to open file for writing" or,
  // when a write fails, "Failed to write file".
  Status save(const std::string& path) const;
  // Reads a flat index file. IoError when it cannot be opened; InvalidFormat
  // "Invalid file format" for a wrong magic or a truncated or implausible
  // file (one holding a NaN or infinite component included), "Unsupported file version: " + version for a version other than 1.
  static Result<FlatIndex> load(const std::string& path);

 private:
  struct Impl;  // the rows, their ids and norms

  uint32_t dimension_;
  DistanceMetric metric_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vdb
