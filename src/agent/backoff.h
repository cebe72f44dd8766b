#pragma once
// Reconnect backoff: the wait before the next gateway session, doubling from
// 1 s to 30 s after short sessions, back to 1 s after a session of 60 s or
// more, with 80 to 120 percent jitter and never more than 30000 ms.

#include <chrono>
#include <cstdint>
#include <optional>

namespace palix::agent {

/// The wait chosen after one session.
struct ReconnectWait {
  uint64_t base_ms = 0;   ///< the base before jitter, whole milliseconds
  uint64_t delay_ms = 0;  ///< the wait itself
};

/// The delay for `base_ms` jittered by the 16-bit random number `r`: a value
/// in [base*80/100, min(base*120/100, 30000)], or the base itself without `r`
/// (the random source failed).
uint64_t jittered_delay_ms(uint64_t base_ms, std::optional<uint16_t> r);

/// Two bytes of the operating system's random source read as an unsigned
/// 16-bit number, first byte low; nullopt when the source fails.
std::optional<uint16_t> random_u16();

/// The reconnect state kept for the life of the process.
class ReconnectBackoff {
 public:
  static constexpr std::chrono::milliseconds kInitialBase{1000};
  static constexpr std::chrono::milliseconds kMaxBase{30000};
  static constexpr std::chrono::seconds kResetAfter{60};

  /// The wait after a session that lasted `session_length` (measured from just
  /// before its connection attempt); advances the next base.
  ReconnectWait after_session(std::chrono::steady_clock::duration session_length, std::optional<uint16_t> r);

  std::chrono::milliseconds next_base() const { return next_base_; }

 private:
  std::chrono::milliseconds next_base_ = kInitialBase;
};

}  // namespace palix::agent
