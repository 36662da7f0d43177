#pragma once
// DirectoryLock: the one-writer-per-directory rule of a database. It holds an
// exclusive advisory lock (flock) on the file LOCK in the database directory
// through its own open file description, so a second holder conflicts whether
// it lives in another process or in this one. Move-only; the lock is released
// when the object is destroyed, moved from or released. No lock of its own:
// the owner serialises calls.

#include <filesystem>

#include "core/error.h"

namespace vdb {

class DirectoryLock {
 public:
  // The name of the lock file inside a database directory.
  static constexpr const char* kFileName = "LOCK";

  // Holds nothing.
  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;

  // Takes the lock on dir/LOCK, creating the file when it is missing. When
  // the directory cannot be written (`read_only`), an existing LOCK is locked
  // all the same and a missing one is not created (nothing to lock: no writer
  // can work in such a directory either). IoError "Database directory is
  // already in use: " + dir when another handle holds the lock, "Failed to
  // open lock file: " + path when the file cannot be opened or created.
  Status acquire(const std::filesystem::path& dir, bool read_only);
  // Lets the lock go; nothing when none is held.
  void release();
  // True when a lock is held.
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace vdb
