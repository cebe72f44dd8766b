#pragma once
// Work of one job spread over a few threads: each index is handed to exactly
// one call, in blocks of `grain` consecutive indexes, and the calling thread
// works too. Calls must write only their own slots; the order in which they
// run is not the order of the indexes.
//
//   std::vector<Result<struct stat>> status(names.size());
//   jobs::spread(names.size(), 4, 64, [&](size_t i) { status[i] = stat_of(names[i]); });

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

namespace palix::jobs {

/// Calls `work(i)` once for every `i` below `count` on up to `max_threads`
/// threads (the caller's among them) and returns when all calls have returned.
/// Once `stop` fires no further block is begun. When no more threads can be
/// started, those already running share the rest.
template <class Work>
void spread(size_t count, size_t max_threads, size_t grain, Work&& work, std::stop_token stop = {}) {
  grain = std::max<size_t>(grain, 1);
  const size_t blocks = (count + grain - 1) / grain;
  const size_t threads = std::min(blocks, std::max<size_t>(max_threads, 1));
  std::atomic<size_t> next{0};
  auto run_blocks = [&] {
    while (!stop.stop_requested()) {
      const size_t first = next.fetch_add(grain, std::memory_order_relaxed);
      if (first >= count) return;
      const size_t end = std::min(count, first + grain);
      for (size_t i = first; i < end; ++i) work(i);
    }
  };
  std::vector<std::jthread> helpers;
  if (threads > 1) helpers.reserve(threads - 1);
  try {
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(run_blocks);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones started and this one share the rest.
  }
  run_blocks();
}

}  // namespace palix::jobs
