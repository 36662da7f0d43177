#pragma once
// StopFlag: how a caller asks a long batch (HnswIndex::add_batch,
// VectorDatabase::add_vectors, query_vectors) to stop between two rows. Any
// thread may set it at any time; the batch reads it before each row.

#include <atomic>

#include "core/error.h"

namespace vdb {

// Set to ask a running batch to stop between two rows.
using StopFlag = std::atomic<bool>;

// The Error of a batch stopped through its StopFlag.
inline Error batch_stopped() { return Error{ErrorCode::Cancelled, "Batch stopped before it finished"}; }

// True when `stop` is given and set.
inline bool stop_requested(const StopFlag* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

}  // namespace vdb
