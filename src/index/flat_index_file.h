#pragma once
// Reading and writing the flat index file (constants in
// index/flat_index_format.h). The writer takes the rows where the index keeps
// them; the reader checks the header and every count against the bytes that
// remain before the caller allocates, then hands out the records one by one.
// Not thread-safe; one object per file operation.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "index/binary_io.h"

namespace vdb::flat_file {

struct Header {
  uint32_t dimension = 0;
  DistanceMetric metric = DistanceMetric::L2;
  uint64_t count = 0;
};

// Writes the file beside path and renames it over path once complete.
// Record i is ids[i] and the first `dimension` floats at rows + i * stride.
// IoError "Failed to open file for writing" or "Failed to write file".
Status write(const std::string& path, uint32_t dimension, DistanceMetric metric,
             const std::vector<uint64_t>& ids, const float* rows, uint64_t stride);

class Reader {
 public:
  // Opens path and reads the header. IoError "Failed to open file for
  // reading"; InvalidFormat "Invalid file format" for a wrong magic, a
  // dimension of 0 or above kMaxDimension, or records that do not fill the
  // rest of the file exactly; "Unsupported file version: " + version.
  Result<Header> open(const std::string& path);
  // Reads the next record's id and its dimension floats into dst. False when
  // the read fails.
  bool next(uint64_t& id, float* dst);

 private:
  index_detail::BinaryReader in_;
  uint32_t dimension_ = 0;
};

}  // namespace vdb::flat_file
