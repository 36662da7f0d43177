#pragma once
// RwLock: a reader-writer lock that lets a waiting writer in before new
// readers. std::shared_mutex on glibc prefers readers, so a steady stream of
// queries can keep a mutation waiting for ever. A capability the compiler's
// lock checks know (core/thread_annotations.h): hold it with WriterLock
// (exclusive) or ReaderLock (shared). It also meets the SharedMutex
// requirements. A thread must not take it shared twice (a writer waiting in
// between would block the second acquisition).

#include <pthread.h>

#include <system_error>

#include "core/thread_annotations.h"

namespace vdb {

class CAPABILITY("mutex") RwLock {
 public:
  RwLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int rc = pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_rwlock_init");
  }
  ~RwLock() { pthread_rwlock_destroy(&lock_); }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() TRY_ACQUIRE(true) { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() RELEASE() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) {
    return pthread_rwlock_tryrdlock(&lock_) == 0;
  }
  void unlock_shared() RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }

  // Tells the lock checks that the lock is held shared at least, where
  // they cannot see it taken: a worker thread that runs while the thread
  // that started it holds the lock. Checks nothing at run time.
  void assert_held_by_caller() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  pthread_rwlock_t lock_;
};

// Holds an RwLock exclusively from construction to destruction.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(RwLock& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  RwLock& mu_;
};

// Holds an RwLock shared from construction to destruction.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(RwLock& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  RwLock& mu_;
};

}  // namespace vdb
