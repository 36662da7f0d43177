#pragma once
// Little-endian binary reading and writing for the index files, with the
// messages both index file formats share. The reader never reads past the
// end of the file and tells the caller how many bytes remain, so loaders can
// check every stored count against the bytes that could hold it before they
// allocate. Not thread-safe; one object per file operation.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "core/error.h"

namespace vdb::index_detail {

inline constexpr const char* kOpenWriteFailed = "Failed to open file for writing";
inline constexpr const char* kOpenReadFailed = "Failed to open file for reading";
inline constexpr const char* kWriteFailed = "Failed to write file";
inline constexpr const char* kInvalidFormat = "Invalid file format";
inline constexpr const char* kUnsupportedVersion = "Unsupported file version: ";

inline Error invalid_format() { return Error{ErrorCode::InvalidFormat, kInvalidFormat}; }
inline Error unsupported_version(uint32_t version) {
  return Error{ErrorCode::InvalidFormat, kUnsupportedVersion + std::to_string(version)};
}

// Reads a regular file front to back.
class BinaryReader {
 public:
  // Opens path; false when it is not a regular file or cannot be opened.
  bool open(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return false;
    in_.open(path, std::ios::binary);
    if (!in_) return false;
    remaining_ = size;
    return true;
  }

  uint64_t remaining() const { return remaining_; }

  // Reads n bytes; false (reading nothing) when fewer remain or the stream
  // fails.
  bool read(void* dst, uint64_t n) {
    if (n > remaining_) return false;
    if (n == 0) return true;
    in_.read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
    if (static_cast<uint64_t>(in_.gcount()) != n) {
      remaining_ = 0;
      return false;
    }
    remaining_ -= n;
    return true;
  }

  template <typename T>
  bool get(T& value) {
    return read(&value, sizeof(T));
  }

 private:
  std::ifstream in_;
  uint64_t remaining_ = 0;
};

// Buffers writes and reports whether every byte reached the file.
class BinaryWriter {
 public:
  bool open(const std::string& path) {
    out_.open(path, std::ios::binary | std::ios::trunc);
    return static_cast<bool>(out_);
  }

  void write(const void* src, uint64_t n) {
    const char* p = static_cast<const char*>(src);
    if (buffer_.size() + n > kChunk) flush_buffer();
    if (n >= kChunk) {
      out_.write(p, static_cast<std::streamsize>(n));
      return;
    }
    buffer_.append(p, n);
  }

  template <typename T>
  void put(const T& value) {
    write(&value, sizeof(T));
  }

  // Flushes and closes; false when any write failed.
  bool finish() {
    flush_buffer();
    out_.flush();
    const bool good = static_cast<bool>(out_);
    out_.close();
    return good && !out_.fail();
  }

 private:
  static constexpr uint64_t kChunk = 1 << 20;

  void flush_buffer() {
    if (!buffer_.empty()) out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }

  std::ofstream out_;
  std::string buffer_;
};

}  // namespace vdb::index_detail
