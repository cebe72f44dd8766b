#include "common/thread_park.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace palix {

#if defined(__linux__)

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

void park_while(const std::atomic<uint32_t>& word, uint32_t expected) {
  // Returns at once when the word no longer holds `expected`; EINTR and
  // spurious returns are left to the caller's loop.
  ::syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void unpark_one(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

#else

void park_while(const std::atomic<uint32_t>& word, uint32_t expected) { word.wait(expected); }

void unpark_one(std::atomic<uint32_t>& word) { word.notify_one(); }

#endif

}  // namespace palix
