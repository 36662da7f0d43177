#pragma once
// Little-endian binary reading and writing for the index files, with the
// messages both index file formats share. The reader never reads past the
// end of the file and tells the caller how many bytes remain, so loaders can
// check every stored count against the bytes that could hold it before they
// allocate. Not thread-safe; one object per file operation.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "core/error.h"
#include "core/file_io.h"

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
    Result<file_io::SequentialFile> file = file_io::SequentialFile::open(path);
    if (!file.ok()) return false;
    in_ = std::move(file).value();
    remaining_ = in_.size();
    return true;
  }

  uint64_t remaining() const { return remaining_; }

  // Reads n bytes; false (reading nothing) when fewer remain or the read
  // fails.
  bool read(void* dst, uint64_t n) {
    if (n > remaining_) return false;
    if (n == 0) return true;
    if (!in_.read(dst, n).ok()) {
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
  file_io::SequentialFile in_;
  uint64_t remaining_ = 0;
};

// Writes a file through file_io::WritableFile (truncating it in place) and
// reports at finish whether every byte reached it: the first failure is kept
// and later writes are skipped.
class BinaryWriter {
 public:
  bool open(const std::string& path) {
    Result<file_io::WritableFile> file =
        file_io::WritableFile::open(path, file_io::WritableFile::Mode::Truncate);
    if (!file.ok()) return false;
    out_ = std::move(file).value();
    return true;
  }

  void write(const void* src, uint64_t n) {
    if (status_.ok()) status_ = out_.append(src, n);
  }

  template <typename T>
  void put(const T& value) {
    write(&value, sizeof(T));
  }

  // Flushes and closes. IoError kWriteFailed + ": " + the first failure,
  // which names the step, the file and the system's reason ("Failed to write
  // file: write /d/index.hnsw.tmp: No space left on device").
  Status finish() {
    Status closed = out_.close();
    if (status_.ok()) status_ = std::move(closed);
    if (status_.ok()) return ok_status();
    return Error{ErrorCode::IoError, std::string(kWriteFailed) + ": " + status_.error().message};
  }

 private:
  file_io::WritableFile out_;
  Status status_ = ok_status();
};

}  // namespace vdb::index_detail
