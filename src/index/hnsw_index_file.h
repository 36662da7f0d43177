#pragma once
// Reading and writing the HNSW index file (constants in
// index/hnsw_index_format.h). The writer takes the header, then each node
// record as its id, level and vector followed by one link list per level; the
// reader checks the header and every count against the bytes that remain
// before the caller allocates, then hands out the records piece by piece in
// the same order. Not thread-safe; one object per file operation.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "index/binary_io.h"
#include "index/hnsw_config.h"
#include "index/scalar_quantizer.h"

namespace vdb::hnsw_file {

struct Header {
  // The stored configuration: dimension, M and metric; from version 2
  // max_elements, ef_construction, ef_search and seed; in version 3 the
  // neighbour selection; in version 4 the quantization. Fields a version does
  // not store keep their defaults.
  HnswConfig config;
  // Version 4: whether the quantizer is fitted (the records then hold
  // codes), and the quantizer.
  bool coded = false;
  ScalarQuantizer quantizer;
  uint64_t element_count = 0;
  int32_t max_level = 0;
  uint64_t entry_point = 0;
  uint64_t node_count = 0;
  // Writing: whether a Diverse selection goes into the file (version 3) or
  // is left to the caller to record elsewhere (version 2). Reading: whether
  // the file held it (version 3).
  bool selection_in_file = true;
};

class Writer {
 public:
  // Opens path for writing, truncating the file in place. IoError "Failed to
  // open file for writing".
  Status open(const std::string& path);
  // Writes the header: version 4 when the configuration has int8 codes,
  // version 3 when it selects Diverse neighbours and the header asks for the
  // selection to be in the file, version 2 otherwise.
  void header(const Header& header);
  // Starts a node record: the id, the level and the header's dimension floats
  // of vector, then (version 4 with a fitted quantizer) dimension bytes of
  // code. level + 1 calls of links follow, level 0 first.
  void node(uint64_t id, int32_t level, const float* vector, const int8_t* code);
  // One link list: the count, then the ids in list order.
  void links(const uint64_t* ids, uint32_t count);
  // Flushes and closes. IoError "Failed to write file: " + the failed step,
  // the file and the system's reason, when any write failed.
  Status finish();

 private:
  index_detail::BinaryWriter out_;
  uint32_t dimension_ = 0;
  bool coded_ = false;
};

class Reader {
 public:
  // Opens path and reads the header. IoError "Failed to open file for
  // reading"; "Unsupported file version: " + version for a version other than
  // 1 to 4; InvalidFormat "Invalid file format" for a wrong magic, a
  // header the file does not hold, a neighbour selection other than 0 and 1,
  // a quantization other than 0 and 1, a fitted quantizer with a dimension
  // above ScalarQuantizer::kMaxDimension or a scale or offset that is not finite (or a
  // scale not above 0),
  // a dimension of 0 or above kMaxDimension, an M outside [kMinM, kMaxM], a
  // max_level outside [0, kMaxLevel], an element_count below node_count or
  // (version 2 and 3) above max_elements, or more records than the rest of
  // the file can hold. A version-1 file takes the default configuration for
  // the fields it lacks, with max_elements raised to element_count when that
  // is larger.
  Result<Header> open(const std::string& path);
  // Reads the next record's id and level, its dimension floats into vector
  // and, when the header has a fitted quantizer, its dimension bytes of code
  // into code. False when the read fails, the level lies outside
  // [0, kMaxLevel] or the rest of the file cannot hold the vector, the code
  // and level + 1 counts.
  bool next_node(uint64_t& id, int32_t& level, float* vector, int8_t* code);
  // Reads the record's next link list (of the given level) into ids. False
  // when the read fails or the count exceeds the level's limit.
  bool next_links(int32_t level, std::vector<uint64_t>& ids);
  // Whether every byte of the file has been read.
  bool at_end() const { return in_.remaining() == 0; }

 private:
  index_detail::BinaryReader in_;
  uint32_t dimension_ = 0;
  uint64_t m_ = 0;
  bool coded_ = false;
};

}  // namespace vdb::hnsw_file
