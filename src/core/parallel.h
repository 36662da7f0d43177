#pragma once
// parallel_for: runs a function over the positions 0..n-1 on threads that
// live only for the call. The calling thread takes part; positions are handed
// out one at a time from a shared counter, so uneven items balance out. The
// library keeps no threads of its own.
//
// Thread safety: fn is called concurrently from several threads and must be
// safe for that. The first exception thrown by fn is re-thrown on the calling
// thread once every thread has stopped; positions not yet started are skipped.
//
// Stopping: a long batch takes a StopFlag that another thread may set at any
// time (a binding sets it on Ctrl-C). parallel_for reads it before each
// position and skips every position not yet started once it is set; the
// positions already started finish.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/stop_flag.h"

namespace vdb {

// The number of threads a batch call uses: 0 means every core the system
// reports (1 when it reports none); never more than there are items, and at
// least 1.
inline unsigned resolve_threads(unsigned threads, uint64_t items) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  if (items < threads) threads = static_cast<unsigned>(std::max<uint64_t>(items, 1));
  return threads;
}

template <typename Fn>
void parallel_for(uint64_t n, unsigned threads, Fn&& fn, const StopFlag* stop = nullptr) {
  threads = resolve_threads(threads, n);
  if (threads <= 1) {
    for (uint64_t i = 0; i < n && !stop_requested(stop); ++i) fn(i);
    return;
  }
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mu;
  auto work = [&] {
    try {
      for (uint64_t i = next.fetch_add(1);
           i < n && !failed.load(std::memory_order_relaxed) && !stop_requested(stop);
           i = next.fetch_add(1)) {
        fn(i);
      }
    } catch (...) {
      std::lock_guard lock(error_mu);
      if (!error) error = std::current_exception();
      failed = true;
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace vdb
