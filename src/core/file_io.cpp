#include "core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace vdb::file_io {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded (a failed close can
  // be the first report of a failed write).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// True when `path` names something other than a regular file (a device, a
// pipe, a directory). Such a target is never renamed over: that would put a
// plain file in place of, say, /dev/full.
bool is_special(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

}  // namespace

ReadStatus read_whole_file(const std::filesystem::path& path, std::string& out) {
  out.clear();
  // O_NONBLOCK keeps the open itself from waiting on a pipe without writer;
  // such files are refused just below.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return ReadStatus::OpenFailed;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadStatus::OpenFailed;
  // Sized from fstat and read straight into the string; the loop still goes
  // on to the end in case the file grew meanwhile. The one byte to spare
  // lets the read that finds the end land without growing the string.
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t done = 0;
  while (true) {
    if (done == out.size()) out.resize(done + 65536 + done / 2);
    const ssize_t got = ::read(fd.get(), out.data() + done, out.size() - done);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return ReadStatus::ReadFailed;
    }
    done += static_cast<size_t>(got);
  }
  out.resize(done);
  return ReadStatus::Ok;
}

bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool sync_directory(const std::filesystem::path& dir) {
  const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
  FileDescriptor fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  const bool ok = sync_fd(fd.get());
  return fd.close() && ok;
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp += ".tmp";
  return temp;
}

namespace {

// Renames a complete, synced temporary file over `target` and flushes the
// directory; removes the temporary file when the rename cannot be made or
// `target` is not a regular file (a device is never renamed over).
Status rename_into_place(const std::filesystem::path& temp, const std::filesystem::path& target) {
  if (is_special(target)) {
    ::unlink(temp.c_str());
    return Error{ErrorCode::IoError, "rename " + temp.string() + ": the target " +
                                         target.string() + " is not a regular file"};
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    Error error{ErrorCode::IoError,
                "rename " + temp.string() + ": " + std::strerror(errno)};
    ::unlink(temp.c_str());
    return error;
  }
  // The rename is done; a directory that cannot be flushed leaves it to the
  // operating system, which is no worse than a file written in place.
  (void)sync_directory(target.parent_path());
  return ok_status();
}

}  // namespace

bool commit_replacement(const std::filesystem::path& temp, const std::filesystem::path& target) {
  if (is_special(target)) return rename_into_place(temp, target).ok();
  bool ok = false;
  {
    FileDescriptor fd(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
    ok = fd.get() >= 0 && sync_fd(fd.get());
    ok = fd.close() && ok;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  return rename_into_place(temp, target).ok();
}

ReplaceStatus replace_file(const std::filesystem::path& target, std::string_view bytes) {
  Result<ReplacementFile> file = ReplacementFile::open(target);
  if (!file.ok()) return ReplaceStatus::OpenFailed;
  if (!file->append(bytes).ok() || !file->commit().ok()) return ReplaceStatus::WriteFailed;
  return ReplaceStatus::Ok;
}

// ---- SequentialFile ----------------------------------------------------------

Result<SequentialFile> SequentialFile::open(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open itself from waiting on a pipe without writer;
  // such files are refused just below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error{ErrorCode::IoError, "open " + path.string() + ": " + std::strerror(errno)};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{ErrorCode::IoError, "open " + path.string() + ": not a regular file"};
  }
  return SequentialFile(fd, path, static_cast<uint64_t>(st.st_size));
}

SequentialFile::~SequentialFile() {
  if (fd_ >= 0) ::close(fd_);
}

SequentialFile::SequentialFile(SequentialFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      size_(other.size_),
      buffer_(std::move(other.buffer_)),
      buffer_pos_(std::exchange(other.buffer_pos_, 0)),
      buffer_end_(std::exchange(other.buffer_end_, 0)) {}

SequentialFile& SequentialFile::operator=(SequentialFile&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) ::close(fd_);
  fd_ = std::exchange(other.fd_, -1);
  path_ = std::move(other.path_);
  size_ = other.size_;
  buffer_ = std::move(other.buffer_);
  buffer_pos_ = std::exchange(other.buffer_pos_, 0);
  buffer_end_ = std::exchange(other.buffer_end_, 0);
  return *this;
}

Result<size_t> SequentialFile::read_fd(char* dst, size_t n) {
  while (true) {
    const ssize_t got = ::read(fd_, dst, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) {
      return Error{ErrorCode::IoError, "read " + path_.string() + ": " + std::strerror(errno)};
    }
  }
}

Result<size_t> SequentialFile::read_some(char* dst, size_t n) {
  if (buffer_pos_ == buffer_end_) return read_fd(dst, n);
  const size_t take = std::min(n, buffer_end_ - buffer_pos_);
  std::memcpy(dst, buffer_.data() + buffer_pos_, take);
  buffer_pos_ += take;
  return take;
}

Status SequentialFile::read_past_buffer(void* dst, size_t n) {
  char* out = static_cast<char*>(dst);
  // First what the buffer holds.
  const size_t buffered = buffer_end_ - buffer_pos_;
  std::memcpy(out, buffer_.data() + buffer_pos_, buffered);
  buffer_pos_ = buffer_end_ = 0;
  out += buffered;
  n -= buffered;
  while (n > 0) {
    if (n >= kBufferSize) {
      // Large reads go straight into the caller's memory.
      Result<size_t> got = read_fd(out, n);
      if (!got.ok()) return std::move(got).error();
      if (*got == 0) break;
      out += *got;
      n -= *got;
      continue;
    }
    if (buffer_.size() != kBufferSize) buffer_.resize(kBufferSize);
    Result<size_t> got = read_fd(buffer_.data(), kBufferSize);
    if (!got.ok()) return std::move(got).error();
    if (*got == 0) break;
    const size_t take = std::min(n, *got);
    std::memcpy(out, buffer_.data(), take);
    buffer_pos_ = take;
    buffer_end_ = *got;
    out += take;
    n -= take;
  }
  if (n > 0) return Error{ErrorCode::IoError, "read " + path_.string() + ": end of file"};
  return ok_status();
}

FileStreamBuffer::int_type FileStreamBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (failed_) return traits_type::eof();
  if (buffer_.size() != kBufferSize) buffer_.resize(kBufferSize);
  Result<size_t> got = file_.read_some(buffer_.data(), buffer_.size());
  if (!got.ok()) failed_ = true;
  if (!got.ok() || *got == 0) return traits_type::eof();
  setg(buffer_.data(), buffer_.data(), buffer_.data() + *got);
  return traits_type::to_int_type(*gptr());
}

// ---- WritableFile ------------------------------------------------------------

Result<WritableFile> WritableFile::open(const std::filesystem::path& path, Mode mode) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::Append ? O_APPEND : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return Error{ErrorCode::IoError, "open " + path.string() + ": " + std::strerror(errno)};
  return WritableFile(fd, path);
}

WritableFile::~WritableFile() {
  if (fd_ >= 0) (void)close();
}

WritableFile::WritableFile(WritableFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)) {}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) (void)close();
  fd_ = std::exchange(other.fd_, -1);
  path_ = std::move(other.path_);
  buffer_ = std::move(other.buffer_);
  return *this;
}

Status WritableFile::os_error(const char* step) const {
  return Error{ErrorCode::IoError,
               std::string(step) + " " + path_.string() + ": " + std::strerror(errno)};
}

Status WritableFile::append_past_buffer(std::string_view bytes) {
  VDB_RETURN_IF_ERROR(flush());
  if (bytes.size() >= kDirectSize) {
    // Large pieces go straight to the file, past the buffer.
    if (!write_all(fd_, bytes.data(), bytes.size())) return os_error("write");
    return ok_status();
  }
  return append(bytes);
}

Status WritableFile::flush() {
  if (buffer_.empty()) return ok_status();
  const bool ok = write_all(fd_, buffer_.data(), buffer_.size());
  // Bytes that could not be written are dropped: the error says the file is
  // incomplete, and writing them again later would put them out of order.
  buffer_.clear();
  if (!ok) return os_error("write");
  return ok_status();
}

Status WritableFile::sync() {
  VDB_RETURN_IF_ERROR(flush());
  if (!sync_fd(fd_)) return os_error("fsync");
  return ok_status();
}

Status WritableFile::close() {
  if (fd_ < 0) return ok_status();
  Status flushed = flush();
  const int fd = std::exchange(fd_, -1);
  // A failed close can be the first report of a failed write; EINTR is not
  // retried, as the descriptor is gone either way on Linux.
  if (::close(fd) != 0 && flushed.ok()) return os_error("close");
  return flushed;
}

// ---- ReplacementFile ---------------------------------------------------------

Result<ReplacementFile> ReplacementFile::open(const std::filesystem::path& target) {
  ReplacementFile out;
  out.target_ = target;
  // A device or a pipe is written in place; there is nothing to replace.
  out.in_place_ = is_special(target);
  Result<WritableFile> file = WritableFile::open(
      out.in_place_ ? target : temp_path_for(target), WritableFile::Mode::Truncate);
  if (!file.ok()) return std::move(file).error();
  out.file_ = std::move(file).value();
  return out;
}

ReplacementFile::~ReplacementFile() { abandon(); }

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : file_(std::move(other.file_)),
      target_(std::move(other.target_)),
      in_place_(other.in_place_) {}

ReplacementFile& ReplacementFile::operator=(ReplacementFile&& other) noexcept {
  if (this == &other) return *this;
  abandon();
  file_ = std::move(other.file_);
  target_ = std::move(other.target_);
  in_place_ = other.in_place_;
  return *this;
}

void ReplacementFile::abandon() {
  if (!file_.is_open()) return;
  (void)file_.close();
  if (!in_place_) ::unlink(file_.path().c_str());
}

Status ReplacementFile::commit() {
  if (!file_.is_open()) return Error{ErrorCode::IoError, "commit " + target_.string() + ": not open"};
  if (in_place_) return file_.close();
  Status written = file_.sync();
  Status closed = file_.close();
  if (written.ok()) written = std::move(closed);
  if (!written.ok()) {
    ::unlink(file_.path().c_str());
    return written;
  }
  return rename_into_place(file_.path(), target_);
}

}  // namespace vdb::file_io
