#pragma once
// How the process's allocator treats memory that jobs free.

namespace palix::platform_memory {

/// Keeps freed memory with the process for the next job instead of handing
/// it back to the system: every page the system hands out again must be
/// zeroed and mapped on first touch, which on virtual machines costs tens of
/// microseconds a page (a 4 MiB buffer: tens of milliseconds). Buffers up to
/// 32 MiB come from the heap, and up to 64 MiB of free memory stays in each
/// of the allocator's arenas. Call once, at start-up, before other threads.
void keep_freed_memory();

}  // namespace palix::platform_memory
