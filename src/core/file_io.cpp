#include "core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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
  // on to the end in case the file grew meanwhile.
  out.resize(static_cast<size_t>(st.st_size));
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

bool commit_replacement(const std::filesystem::path& temp, const std::filesystem::path& target) {
  if (is_special(target)) {
    ::unlink(temp.c_str());
    return false;
  }
  bool ok = false;
  {
    FileDescriptor fd(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
    ok = fd.get() >= 0 && sync_fd(fd.get());
    ok = fd.close() && ok;
  }
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename is done; a directory that cannot be flushed leaves it to the
  // operating system, which is no worse than a file written in place.
  (void)sync_directory(target.parent_path());
  return true;
}

ReplaceStatus replace_file(const std::filesystem::path& target, std::string_view bytes) {
  if (is_special(target)) {
    // A device or a pipe is written in place; there is nothing to replace.
    FileDescriptor fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (fd.get() < 0) return ReplaceStatus::OpenFailed;
    bool ok = write_all(fd.get(), bytes.data(), bytes.size());
    ok = fd.close() && ok;
    return ok ? ReplaceStatus::Ok : ReplaceStatus::WriteFailed;
  }
  const std::filesystem::path temp = temp_path_for(target);
  bool ok = false;
  {
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return ReplaceStatus::OpenFailed;
    ok = write_all(fd.get(), bytes.data(), bytes.size());
    ok = fd.close() && ok;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return ReplaceStatus::WriteFailed;
  }
  return commit_replacement(temp, target) ? ReplaceStatus::Ok : ReplaceStatus::WriteFailed;
}

}  // namespace vdb::file_io
