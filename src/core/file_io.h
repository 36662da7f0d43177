#pragma once
// The file layer every component writes and reads through: whole-file reads
// and line splitting, buffered sequential reads, buffered writes that report
// every failure with the operating system's reason, atomic replacement of a
// file (whole or streamed), directory flushes and little-endian loads and
// stores. The functions are stateless and safe from any thread as long as two
// callers do not write the same path; the file objects are not thread-safe.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace vdb::file_io {

static_assert(std::endian::native == std::endian::little,
              "files are little-endian and read with plain loads");

enum class ReadStatus {
  Ok,
  OpenFailed,  // missing, unreadable, or not a regular file
  ReadFailed,  // opened, but a read returned an error
};

// Reads every byte of the regular file at `path` into `out` (cleared first).
// Only regular files (after following symbolic links) are read: a directory,
// a device or a pipe counts as a file that cannot be opened, so nothing
// blocks or runs without end.
ReadStatus read_whole_file(const std::filesystem::path& path, std::string& out);

// Hands out the lines of `text` as std::getline does: split at "\n" (which
// is not part of the line), the last line kept even without a final "\n",
// no empty line after a final "\n". The views point into `text`.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}
  // The next line into `line`; false at the end of the text.
  bool next(std::string_view& line) {
    if (rest_.empty()) return false;
    const size_t nl = rest_.find('\n');
    line = rest_.substr(0, nl);
    rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
    return true;
  }

 private:
  std::string_view rest_;
};

// Writes all `size` bytes to `fd`, going on after short writes and EINTR.
// False when a write fails (errno tells why).
bool write_all(int fd, const void* data, size_t size);

// fsync of an open descriptor; false when it fails.
bool sync_fd(int fd);
// Flushes a directory's entries (a rename or a new file in it) to disk.
// False when it cannot be opened or flushed.
bool sync_directory(const std::filesystem::path& dir);

// The temporary name a replacement of `target` is written under: the target's
// name with ".tmp" appended, in the same directory.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Makes a complete temporary file the new `target`: fsyncs it, renames it over
// the target and flushes the directory, so that a crash leaves either the old
// or the new file whole. The temporary file is removed when this fails, and
// when `target` exists but is not a regular file (a device is never renamed
// over).
bool commit_replacement(const std::filesystem::path& temp, const std::filesystem::path& target);

enum class ReplaceStatus {
  Ok,
  OpenFailed,   // the temporary file could not be created
  WriteFailed,  // a write, the flush, the close or the rename failed
};

// Writes `bytes` to temp_path_for(target) and commits it over `target`.
// Nothing is replaced and no temporary file is left when a step fails. A
// target that exists but is not a regular file (a device, a pipe) is written
// in place instead.
ReplaceStatus replace_file(const std::filesystem::path& target, std::string_view bytes);

// A regular file read front to back through one descriptor with a buffer in
// front of it. Failures are IoErrors naming the step, the path and the reason.
// Not thread-safe; movable.
class SequentialFile {
 public:
  // Opens the regular file at `path` (after following symbolic links; a
  // directory, a device or a pipe is refused, as read_whole_file does).
  // IoError "open " + path + ": " + reason.
  static Result<SequentialFile> open(const std::filesystem::path& path);

  SequentialFile() = default;  // closed
  ~SequentialFile();
  SequentialFile(SequentialFile&& other) noexcept;
  SequentialFile& operator=(SequentialFile&& other) noexcept;
  SequentialFile(const SequentialFile&) = delete;
  SequentialFile& operator=(const SequentialFile&) = delete;

  // The size of the file when it was opened.
  uint64_t size() const { return size_; }
  // Reads up to `n` bytes into `dst`: what the buffer holds, else one read of
  // the file. 0 at the end of the file. IoError "read " + path + ": " + reason.
  Result<size_t> read_some(char* dst, size_t n);
  // Reads exactly `n` bytes into `dst`. IoError "read " + path + ": " + reason,
  // or ": end of file" when fewer bytes remain; what was read is then lost.
  Status read(void* dst, size_t n) {
    if (buffer_end_ - buffer_pos_ >= n) {
      std::memcpy(dst, buffer_.data() + buffer_pos_, n);
      buffer_pos_ += n;
      return ok_status();
    }
    return read_past_buffer(dst, n);
  }

 private:
  static constexpr size_t kBufferSize = size_t{1} << 16;

  Status read_past_buffer(void* dst, size_t n);
  SequentialFile(int fd, std::filesystem::path path, uint64_t size)
      : fd_(fd), path_(std::move(path)), size_(size) {}
  // Reads up to `n` bytes straight from the descriptor; 0 at the end.
  Result<size_t> read_fd(char* dst, size_t n);

  int fd_ = -1;
  std::filesystem::path path_;
  uint64_t size_ = 0;
  std::string buffer_;  // kBufferSize bytes once the first read fills it
  size_t buffer_pos_ = 0;
  size_t buffer_end_ = 0;
};

// A std::streambuf that reads a SequentialFile front to back, for parsers
// that take a std::istream. A failed read ends the stream as the end of the
// file would; failed() tells the two apart afterwards. Not thread-safe.
class FileStreamBuffer : public std::streambuf {
 public:
  explicit FileStreamBuffer(SequentialFile file) : file_(std::move(file)) {}
  // Whether a read of the file failed.
  bool failed() const { return failed_; }

 protected:
  int_type underflow() override;

 private:
  static constexpr size_t kBufferSize = size_t{1} << 16;

  SequentialFile file_;
  std::string buffer_;
  bool failed_ = false;
};

// A file written through one descriptor with a buffer in front of it. Every
// failure is an IoError naming the step, the path and the operating system's
// reason ("write /d/f: No space left on device"). Not thread-safe; movable.
// The destructor closes the file without reporting: call close() to hear
// whether the last bytes reached it.
class WritableFile {
 public:
  enum class Mode {
    Truncate,  // created when missing, emptied when present
    Append,    // created when missing, written at its end
  };

  // Opens (creating with mode 0644) the file at `path`. IoError "open " +
  // path + ": " + reason when that fails.
  static Result<WritableFile> open(const std::filesystem::path& path, Mode mode);

  WritableFile() = default;  // closed
  ~WritableFile();
  WritableFile(WritableFile&& other) noexcept;
  WritableFile& operator=(WritableFile&& other) noexcept;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

  // Adds bytes behind those written so far; they reach the operating system
  // when the buffer fills, or at flush, sync or close. IoError "write ...".
  Status append(std::string_view bytes) {
    if (bytes.size() < kDirectSize && bytes.size() <= kBufferSize - buffer_.size()) {
      if (buffer_.capacity() < kBufferSize) buffer_.reserve(kBufferSize);
      buffer_.append(bytes);
      return ok_status();
    }
    return append_past_buffer(bytes);
  }
  Status append(const void* data, size_t size) {
    return append(std::string_view(static_cast<const char*>(data), size));
  }
  // Hands the buffered bytes to the operating system. IoError "write ...".
  Status flush();
  // Flushes, then fsyncs the file. IoError "write ..." or "fsync ...".
  Status sync();
  // Flushes and closes; the file is closed whatever the outcome. IoError
  // "write ..." or "close ...".
  Status close();

 private:
  static constexpr size_t kBufferSize = size_t{1} << 20;
  // Pieces this large are written straight from the caller's memory.
  static constexpr size_t kDirectSize = size_t{1} << 16;

  WritableFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  Status append_past_buffer(std::string_view bytes);
  Status os_error(const char* step) const;

  int fd_ = -1;
  std::filesystem::path path_;
  std::string buffer_;
};

// A new version of `target` written as a stream: the bytes go to
// temp_path_for(target), and commit() makes them the target as
// commit_replacement does. Dropped before commit (or after a failure) it
// removes the temporary file and leaves the target as it was. A target that
// exists but is not a regular file (a device, a pipe) is written in place,
// as replace_file does. Not thread-safe; movable.
class ReplacementFile {
 public:
  // Creates the temporary file (or opens a special target). IoError "open "
  // + path + ": " + reason.
  static Result<ReplacementFile> open(const std::filesystem::path& target);

  ReplacementFile() = default;
  ~ReplacementFile();
  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&& other) noexcept;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  Status append(std::string_view bytes) { return file_.append(bytes); }
  Status append(const void* data, size_t size) { return file_.append(data, size); }
  // Writes out, fsyncs and closes the temporary file, renames it over the
  // target and flushes the directory. IoError naming the failed step; the
  // temporary file is gone then and the target untouched.
  Status commit();

 private:
  void abandon();

  WritableFile file_;
  std::filesystem::path target_;
  bool in_place_ = false;
};

// Little-endian fixed-width loads and stores at unaligned addresses.
template <typename T>
inline T load_le(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <typename T>
inline void store_le(void* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}
// Appends the bytes of `v` to `out`.
template <typename T>
inline void append_le(std::string& out, T v) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  out.append(bytes, sizeof(T));
}

}  // namespace vdb::file_io
