#include "database/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "core/file_io.h"

namespace vdb {
namespace {

// Messages of this component (all IoError).
constexpr const char* kInUse = "Database directory is already in use: ";
constexpr const char* kWhatToDo =
    "; close the other handle, or stop `zuziz ingest --watch`, or use a server";

Error in_use(const std::filesystem::path& dir, const LockHolders& holders) {
  return Error{ErrorCode::IoError, kInUse + dir.string() + describe_holders(holders) + kWhatToDo};
}
Error open_failed(const std::filesystem::path& path) {
  return Error{ErrorCode::IoError, "Failed to open lock file: " + path.string()};
}

// flock without giving up on a signal.
int flock_retrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The decimal process id at the start of the file open as `fd` (what a
// writer records), or 0.
pid_t pid_in_file(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || pid <= 0) return 0;
  return pid;
}

// Records the caller's process id in the exclusively held LOCK file. Only a
// message reads it back, so a failure is not reported.
void write_pid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0) return;
  (void)file_io::write_all(fd, text.data(), text.size());
}

bool parse_hex(std::string_view s, unsigned long* out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

LockHolders lock_holders(int fd) {
  LockHolders holders;
  struct stat st {};
  bool listed = false;
  if (::fstat(fd, &st) == 0) {
    // A line of /proc/locks: "7: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF",
    // the file named by device major:minor (hex) and inode (decimal). Lines
    // with "->" are waiters, which hold nothing.
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
      std::istringstream fields(line);
      std::string ordinal, kind, advisory, access, pid_text, file;
      fields >> ordinal >> kind;
      if (kind != "FLOCK") continue;
      fields >> advisory >> access >> pid_text >> file;
      const size_t c1 = file.find(':');
      const size_t c2 = file.find(':', c1 == std::string::npos ? c1 : c1 + 1);
      if (c1 == std::string::npos || c2 == std::string::npos) continue;
      unsigned long major = 0, minor = 0;
      if (!parse_hex(std::string_view(file).substr(0, c1), &major) ||
          !parse_hex(std::string_view(file).substr(c1 + 1, c2 - c1 - 1), &minor)) {
        continue;
      }
      const std::string_view inode_text = std::string_view(file).substr(c2 + 1);
      unsigned long long inode = 0;
      if (std::from_chars(inode_text.data(), inode_text.data() + inode_text.size(), inode).ec !=
          std::errc()) {
        continue;
      }
      if (major != ::major(st.st_dev) || minor != ::minor(st.st_dev) || inode != st.st_ino) {
        continue;
      }
      listed = true;
      if (access == "WRITE") holders.writer = true;
      pid_t pid = 0;
      if (std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid).ec ==
              std::errc() &&
          pid > 0) {
        holders.pids.push_back(pid);
      }
    }
  }
  if (!listed) {
    // No /proc to ask: a shared lock that can be had means only readers hold
    // the file; otherwise a writer does, and it recorded its id.
    if (flock_retrying(fd, LOCK_SH | LOCK_NB) == 0) {
      (void)flock_retrying(fd, LOCK_UN);
      holders.writer = false;
    } else {
      holders.writer = true;
      if (const pid_t pid = pid_in_file(fd); pid > 0) holders.pids.push_back(pid);
    }
  }
  std::sort(holders.pids.begin(), holders.pids.end());
  holders.pids.erase(std::unique(holders.pids.begin(), holders.pids.end()), holders.pids.end());
  return holders;
}

std::string describe_holders(const LockHolders& holders) {
  std::string text = holders.writer ? " (held by a writer" : " (held by readers";
  if (!holders.pids.empty()) text += holders.pids.size() == 1 ? ": process " : ": processes ";
  const pid_t self = ::getpid();
  for (size_t i = 0; i < holders.pids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(holders.pids[i]);
    if (holders.pids[i] == self) text += " (this process)";
  }
  return text + ")";
}

DirectoryLock::~DirectoryLock() { release(); }

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept : fd_(other.fd_), mode_(other.mode_) {
  other.fd_ = -1;
}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    mode_ = other.mode_;
    other.fd_ = -1;
  }
  return *this;
}

Status DirectoryLock::acquire(const std::filesystem::path& dir, bool directory_read_only,
                              Mode mode) {
  release();
  const std::filesystem::path path = dir / kFileName;
  // A reader needs no write access to lock the file, but must create it when
  // it is missing in a writable directory, or a writer arriving later would
  // lock a file the reader never locked.
  int flags = O_CLOEXEC;
  if (directory_read_only) {
    flags |= O_RDONLY;
  } else if (mode == Mode::Exclusive) {
    flags |= O_RDWR | O_CREAT;
  } else {
    flags |= O_RDONLY | O_CREAT;
  }
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    if (directory_read_only && errno == ENOENT) return ok_status();
    return open_failed(path);
  }
  // flock locks belong to the open file description, so the new descriptor
  // above conflicts even with a lock this process already holds.
  const int operation = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  if (flock_retrying(fd, operation) != 0) {
    const int err = errno;
    Error error = err == EWOULDBLOCK ? in_use(dir, lock_holders(fd)) : open_failed(path);
    ::close(fd);
    return error;
  }
  if (mode == Mode::Exclusive && !directory_read_only) write_pid(fd);
  fd_ = fd;
  mode_ = mode;
  return ok_status();
}

void DirectoryLock::release() {
  if (fd_ < 0) return;
  // Closing the last descriptor of the description releases the lock.
  ::close(fd_);
  fd_ = -1;
}

}  // namespace vdb
