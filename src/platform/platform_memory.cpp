#include "platform/platform_memory.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>  // defines __GLIBC__ on glibc systems
#include <mutex>
#include <stop_token>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace palix::platform_memory {

namespace {

// What the allocator holds: in use (in its heap and in mappings of their
// own), and free in its heap (resident or not).
struct Held {
  size_t in_use = 0;
  size_t free = 0;
};

Held held() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  return {info.uordblks + info.hblkhd, info.fordblks};
#else
  return {};
#endif
}

// The process's resident memory in bytes (0 when unknown).
size_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
  std::fclose(statm);
  if (read != 2) return 0;
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Hands the free memory the allocator holds back to the system.
void release_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

void keep_freed_memory() {
#if defined(__GLIBC__)
  // Setting either value also turns off glibc's own adjustment of both.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_ARENA_MAX, kMaxArenas);
#endif
}

FreedMemoryBound::FreedMemoryBound(size_t budget, std::chrono::milliseconds interval) {
  thread_ = std::jthread([budget, interval](std::stop_token stop) {
    // The resident memory beyond what the allocator has in use: the program,
    // the stacks, and the free memory it keeps resident. The allocator
    // counts pages it handed back as free all the same, so its own figures
    // cannot tell a storm's leftovers from memory already returned; this
    // can. A release is tried when it has grown by more than the budget
    // since the last one (or the start) while more than the budget is free.
    auto beyond_use = [] {
      const size_t resident = resident_bytes();
      const size_t in_use = held().in_use;
      return resident > in_use ? resident - in_use : 0;
    };
    std::mutex mutex;
    std::condition_variable_any wake;
    size_t baseline = beyond_use();
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait_for(lock, stop, interval, [] { return false; });
      if (stop.stop_requested()) return;
      const size_t now = beyond_use();
      if (now < baseline) baseline = now;
      if (now <= baseline + budget) continue;
      if (held().free > budget) release_freed_memory();
      baseline = beyond_use();
    }
  });
}

}  // namespace palix::platform_memory
