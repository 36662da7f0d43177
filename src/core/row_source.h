#pragma once
// RowSource: where an index reads float rows it does not keep itself, by
// id. The database hands its vector store to an index with int8 codes, which
// then reads the rows of vectors.bin instead of holding a copy of each.

#include <cstdint>

namespace vdb {

class RowSource {
 public:
  virtual ~RowSource() = default;
  // The row stored under id (the index's dimension of floats), or nullptr
  // when none is. The pointer is read before the next change to the source.
  // Called by searches on several threads at once, never while the source
  // changes (its owner orders the two).
  virtual const float* row_of(uint64_t id) const = 0;
};

}  // namespace vdb
