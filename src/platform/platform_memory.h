#pragma once
// How the process's allocator treats memory that jobs free.

#include <chrono>
#include <cstddef>
#include <thread>

namespace palix::platform_memory {

/// Keeps freed memory with the process for the next job instead of handing
/// it back to the system: every page the system hands out again must be
/// zeroed and mapped on first touch, which on virtual machines costs tens of
/// microseconds a page (a 4 MiB buffer: tens of milliseconds). Buffers up to
/// 32 MiB come from the heap, and up to 64 MiB of free memory stays in it.
///
/// All threads share the one heap (`kMaxArenas`). By default every thread
/// that allocates may get an arena of its own (up to eight per CPU), memory
/// freed in one arena is reused only by the threads of that arena, and an
/// arena other than the first can never shrink under a 64 MiB trim
/// threshold (its heaps are at most 64 MiB): a storm of short-lived threads
/// (output pumps, batch runners, job workers) left each arena it touched at
/// its high-water mark for good. In one arena, what a job frees serves the
/// next job whatever thread runs it, and `FreedMemoryBound` can hand all of it
/// back. Call once, at start-up, before other threads.
void keep_freed_memory();

/// The allocator arenas `keep_freed_memory` allows.
inline constexpr int kMaxArenas = 1;

/// Bounds, over time, the freed memory that `keep_freed_memory` lets the
/// allocator keep: while it lives, a thread looks once per `interval` at the
/// process's resident memory beyond what the allocator has in use and, when
/// that has grown by more than `budget` since the last release while the
/// allocator holds more than `budget` free, hands the free memory back to the
/// system. What one job frees stays for the next; what a storm of work frees
/// is returned within a look after it.
///
///   platform_memory::FreedMemoryBound bound;   // lives as long as main
class FreedMemoryBound {
 public:
  explicit FreedMemoryBound(size_t budget = 16u << 20, std::chrono::milliseconds interval = std::chrono::seconds(1));
  FreedMemoryBound(const FreedMemoryBound&) = delete;
  FreedMemoryBound& operator=(const FreedMemoryBound&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace palix::platform_memory
