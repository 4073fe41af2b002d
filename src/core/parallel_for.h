// Runs one piece of work per index on a few threads that live only for the
// call: for work that waits on the disk (fsync) or keeps one core busy per
// item, where a handful of threads side by side finish several times sooner.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace bm {

// Calls fn(i) for every i in [0, n), on the calling thread and up to
// `threads` - 1 more, and returns when all calls have returned. The calls
// must not depend on one another's order. The first exception thrown by a
// call is rethrown here after every thread has been joined.
template <typename F>
void parallel_for(size_t n, unsigned threads, F&& fn) {
  std::atomic<size_t> next{0};
  std::exception_ptr thrown;
  std::mutex thrown_mu;
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        fn(i);
      } catch (...) {
        std::lock_guard g(thrown_mu);
        if (!thrown) thrown = std::current_exception();
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    size_t extra = std::min<size_t>(threads, n);
    for (size_t t = 1; t < extra; ++t) helpers.emplace_back(work);
    work();
  }
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace bm
