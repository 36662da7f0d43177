#include "core/error.h"

#include <gtest/gtest.h>

#include <string>

namespace vdb {
namespace {

TEST(ErrorTest, BatchFailureReadsBackWhatFailedAtWrote) {
  for (uint64_t row : {uint64_t{0}, uint64_t{7}, UINT64_MAX}) {
    const Error inner{ErrorCode::IoError, "Failed at index 3: disk full"};
    const Error error = failed_at(row, inner);
    EXPECT_EQ(error.code, ErrorCode::InvalidData);
    EXPECT_EQ(error.message, "Failed at index " + std::to_string(row) + ": " + inner.message);
    const std::optional<BatchFailure> failure = batch_failure(error);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->row, row);
    EXPECT_EQ(failure->reason, inner.message);
  }
  // Errors that failed_at did not make.
  for (const Error& other : {Error{ErrorCode::IoError, "Failed at index 1: x"},
                             Error{ErrorCode::InvalidData, "Failed at index : x"},
                             Error{ErrorCode::InvalidData, "Failed at index 01: x"},
                             Error{ErrorCode::InvalidData, "Failed at index 1:x"},
                             Error{ErrorCode::InvalidData, "Failed at index 18446744073709551616: x"},
                             Error{ErrorCode::InvalidData, "Dimension mismatch"}}) {
    EXPECT_FALSE(batch_failure(other).has_value()) << other.message;
  }
}

}  // namespace
}  // namespace vdb
