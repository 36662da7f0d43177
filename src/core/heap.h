#pragma once
// Handing freed heap memory back to the system. glibc's malloc serves a
// large block from a mapping of its own only until such a block is freed;
// from then on blocks up to that size (up to 32 MiB) come from the heap, and
// once freed they stay in the process's resident memory as free heap. A
// build's temporaries (copies of a batch's rows and records) would then
// stay beside the index for as long as the process lives.

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vdb {

// Returns the free pages of every malloc arena to the system (malloc_trim):
// called after work that frees large temporaries, never on a hot path (it
// walks the free lists). Does nothing where the C library has no such call.
inline void release_free_heap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace vdb
