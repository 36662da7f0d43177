#pragma once
// Shared helpers for the C++ tests: status matchers and a temporary directory.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// The whole content of a file; empty when it cannot be read.
inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes a fresh file (removing the old one first: ext4 flushes a file that
// is truncated and rewritten in place when it is closed, which makes loops of
// rewrites slow).
inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::remove(path.c_str());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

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

// A small tmpfs mounted on a fresh directory for as long as the object lives,
// to run out of space on purpose. mounted() is false where mounting is not
// permitted; tests then skip.
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& size = "1m") {
    std::filesystem::create_directories(dir_.path() / "mnt");
    const std::string options = "size=" + size;
    mounted_ = ::mount("tmpfs", (dir_.path() / "mnt").c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2((dir_.path() / "mnt").c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  std::filesystem::path path() const { return dir_.path() / "mnt"; }
  // Remounts read-only (or back to read-write); false when not permitted.
  bool set_read_only(bool read_only) {
    const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
    return ::mount("tmpfs", path().c_str(), "tmpfs", flags, nullptr) == 0;
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace vdb::testing
