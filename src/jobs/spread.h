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

namespace palix::jobs {

namespace detail {
/// Runs `run(context)` on the calling thread and on up to `helpers` more
/// threads at once, and returns when every call has returned. A few threads
/// are kept, parked, from one caller to the next: starting threads for every
/// job costs more than the work of a small one. Helpers wanted beyond the
/// idle kept ones are started for the call; when no more threads can be had,
/// fewer run.
void run_shared(size_t helpers, void (*run)(void*), void* context);
}  // namespace detail

/// Calls `work(i)` once for every `i` below `count` on up to `max_threads`
/// threads (the caller's among them) and returns when all calls have returned.
/// Once `stop` fires no further block is begun.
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
  if (threads <= 1) {
    run_blocks();
    return;
  }
  detail::run_shared(
      threads - 1, [](void* blocks_of) { (*static_cast<decltype(run_blocks)*>(blocks_of))(); }, &run_blocks);
}

}  // namespace palix::jobs
