// The lock analysis sees the annotations: scripts/test.sh compiles this file
// with clang -Wthread-safety -Werror as it is, which must succeed, and once
// with each fault below defined, which must fail. Without the second half a
// header that expanded the annotations to nothing under clang would leave the
// library's lock-checked build green while it checks nothing.

#include "core/mutex.h"
#include "core/rw_lock.h"
#include "core/thread_annotations.h"

namespace {

struct Guarded {
  vdb::Mutex mu;
  int count GUARDED_BY(mu) = 0;
  vdb::RwLock rw;
  int value GUARDED_BY(rw) = 0;

  void bump_locked() REQUIRES(mu) { ++count; }
  int read_locked() const REQUIRES_SHARED(rw) { return value; }
};

}  // namespace

int main() {
  Guarded g;
  {
    vdb::MutexLock lock(g.mu);
    g.bump_locked();
  }
  {
    vdb::WriterLock lock(g.rw);
    ++g.value;
  }
  int seen = 0;
  {
    vdb::ReaderLock lock(g.rw);
    seen = g.read_locked();
  }
#ifdef READ_WITHOUT_LOCK
  seen += g.count;
#endif
#ifdef WRITE_UNDER_SHARED_LOCK
  {
    vdb::ReaderLock lock(g.rw);
    ++g.value;
  }
#endif
#ifdef CALL_WITHOUT_LOCK
  g.bump_locked();
#endif
#ifdef WRONG_LOCK
  {
    vdb::WriterLock lock(g.rw);
    ++g.count;
  }
#endif
  return seen == 1 ? 0 : 1;
}
