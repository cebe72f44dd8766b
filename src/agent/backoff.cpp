#include "agent/backoff.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/fd_io.h"

namespace palix::agent {
namespace {

constexpr uint64_t kMaxDelayMs = 30000;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
  return out;
}

}  // namespace

uint64_t jittered_delay_ms(uint64_t base_ms, std::optional<uint16_t> r) {
  if (!r) return base_ms;
  const uint64_t lo = saturating_mul(base_ms, 80) / 100;
  const uint64_t hi = std::min(saturating_mul(base_ms, 120) / 100, kMaxDelayMs);
  if (hi > lo) return lo + (*r % (hi - lo + 1));
  return lo;
}

std::optional<uint16_t> random_u16() {
  unsigned char bytes[2];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = retry_eintr([&] { return ::getrandom(bytes + got, sizeof bytes - got, 0); });
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

ReconnectWait ReconnectBackoff::after_session(std::chrono::steady_clock::duration session_length,
                                              std::optional<uint16_t> r) {
  std::chrono::milliseconds base;
  if (session_length >= kResetAfter) {
    base = kInitialBase;
    next_base_ = kInitialBase;
  } else {
    base = next_base_;
    next_base_ = std::min(base * 2, kMaxBase);
  }
  ReconnectWait wait;
  wait.base_ms = base.count() < 0 ? 0 : static_cast<uint64_t>(base.count());
  wait.delay_ms = jittered_delay_ms(wait.base_ms, r);
  return wait;
}

}  // namespace palix::agent
