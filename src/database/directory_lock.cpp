#include "database/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace vdb {
namespace {

// Messages of this component (all IoError).
Error in_use(const std::filesystem::path& dir) {
  return Error{ErrorCode::IoError, "Database directory is already in use: " + dir.string()};
}
Error open_failed(const std::filesystem::path& path) {
  return Error{ErrorCode::IoError, "Failed to open lock file: " + path.string()};
}

}  // namespace

DirectoryLock::~DirectoryLock() { release(); }

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Status DirectoryLock::acquire(const std::filesystem::path& dir, bool read_only) {
  release();
  const std::filesystem::path path = dir / kFileName;
  int fd = ::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (read_only && errno == ENOENT) return ok_status();
    return open_failed(path);
  }
  // flock locks belong to the open file description, so the new descriptor
  // above conflicts even with a lock this process already holds.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return in_use(dir);
    return open_failed(path);
  }
  fd_ = fd;
  return ok_status();
}

void DirectoryLock::release() {
  if (fd_ < 0) return;
  // Closing the last descriptor of the description releases the lock.
  ::close(fd_);
  fd_ = -1;
}

}  // namespace vdb
