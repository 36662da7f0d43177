#pragma once
// Shared helpers for the C++ tests: status matchers and a temporary directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "core/error.h"

// Passes when a Result or Status holds no error; prints the message otherwise.
#define ASSERT_OK(expr)                                                     \
  do {                                                                      \
    const auto& vdb_r_ = (expr);                                            \
    ASSERT_TRUE(vdb_r_.ok()) << "error: " << vdb_r_.error().message;        \
  } while (false)
#define EXPECT_OK(expr)                                                     \
  do {                                                                      \
    const auto& vdb_r_ = (expr);                                            \
    EXPECT_TRUE(vdb_r_.ok()) << "error: " << vdb_r_.error().message;        \
  } while (false)

// Passes when a Result or Status failed with exactly this code and message.
#define EXPECT_ERROR(expr, expected_code, expected_message)                 \
  do {                                                                      \
    const auto& vdb_r_ = (expr);                                            \
    ASSERT_FALSE(vdb_r_.ok()) << "expected error: " << (expected_message);  \
    EXPECT_EQ(vdb_r_.error().code, (expected_code));                        \
    EXPECT_EQ(vdb_r_.error().message, (expected_message));                  \
  } while (false)

namespace vdb::testing {

// A fresh directory under the system temporary directory, removed with the
// object.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("vdb_test_" + std::to_string(rd()) + "_" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace vdb::testing
