#pragma once
// DirectoryLock: the one-writer-or-many-readers rule of a database directory.
// It holds an advisory lock (flock) on the file LOCK in the database
// directory through its own open file description, so a conflicting holder
// is refused whether it lives in another process or in this one. A writer
// holds the lock exclusively and writes its process id into LOCK; readers
// hold it shared, so several read at once while no writer works. Move-only;
// the lock is released when the object is destroyed, moved from or released.
// No lock of its own: the owner serialises calls.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace vdb {

class DirectoryLock {
 public:
  // The name of the lock file inside a database directory.
  static constexpr const char* kFileName = "LOCK";

  enum class Mode {
    Exclusive,  // one writer, no reader
    Shared,     // any number of readers, no writer
  };

  // Holds nothing.
  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;

  // Takes the lock on dir/LOCK in `mode`, creating the file when it is
  // missing; an exclusive holder then writes its process id into the file
  // (best effort). When the directory cannot be written
  // (`directory_read_only`), an existing LOCK is locked all the same and a
  // missing one is not created (nothing to lock: no writer can work in such
  // a directory either). IoError "Database directory is already in use: " +
  // dir + " (held by " + the holders + "); close the other handle, or stop
  // `zuziz ingest --watch`, or use a server" while a conflicting holder has
  // it, "Failed to open lock file: " + path when the file cannot be opened or
  // created.
  Status acquire(const std::filesystem::path& dir, bool directory_read_only,
                 Mode mode = Mode::Exclusive);
  // Lets the lock go; nothing when none is held.
  void release();
  // True when a lock is held.
  bool held() const { return fd_ >= 0; }
  // The mode of the lock held (meaningful only while held()).
  Mode mode() const { return mode_; }

 private:
  int fd_ = -1;
  Mode mode_ = Mode::Exclusive;
};

// Who holds the lock on a LOCK file, as the refusal message names them.
struct LockHolders {
  // True when the file is held exclusively (by a writer), false when shared.
  bool writer = false;
  // The holders' process ids, ascending without repeats; empty when they
  // cannot be learnt.
  std::vector<pid_t> pids;
};

// The holders of flock locks on the file open as `fd`, read from
// /proc/locks (which names each lock's process and file); `writer` is taken
// from `fd` itself when /proc/locks lists nothing. With no way to tell, a
// writer whose id the file holds is assumed.
LockHolders lock_holders(int fd);

// The holders as the refusal message names them: " (held by a writer:
// process 12)", " (held by readers: processes 12, 34 (this process))", the
// caller's own id marked "(this process)"; " (held by a writer)" or " (held
// by readers)" when the ids are not known.
std::string describe_holders(const LockHolders& holders);

}  // namespace vdb
