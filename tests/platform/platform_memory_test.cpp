#include "platform/platform_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace palix::platform_memory {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif

size_t resident_mib() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  unsigned long size = 0, resident = 0;
  if (statm != nullptr) {
    if (std::fscanf(statm, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) >> 20;
}

// 48 MiB freed in the middle of the heap (every 64th block stays, so the free
// memory cannot merge into one releasable top): the allocator keeps it, as it
// is told to, until the bound sees the process grown past its budget.
TEST(FreedMemoryBound, HandsBackWhatAStormFreed) {
  if (kSanitizerAllocator) GTEST_SKIP() << "a sanitizer's allocator replaces the system's: nothing to bound";
  keep_freed_memory();
  const FreedMemoryBound bound(8u << 20, std::chrono::milliseconds(20));
  const size_t before = resident_mib();
  std::vector<void*> blocks;
  for (size_t i = 0; i < 3072; ++i) {
    blocks.push_back(std::malloc(16384));
    std::memset(blocks.back(), 1, 16384);
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i % 64 != 0) std::free(blocks[i]);
  }
  size_t after = resident_mib();
  for (int i = 0; i < 500 && after > before + 16; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = resident_mib();
  }
  EXPECT_LE(after, before + 16) << "resident " << before << " MiB before the storm, " << after << " MiB after";
  for (size_t i = 0; i < blocks.size(); i += 64) std::free(blocks[i]);
}

}  // namespace
}  // namespace palix::platform_memory
