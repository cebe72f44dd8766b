#pragma once
// The one wait of every waiting job (process, batch, terminal and search
// reads): until a notification, a fallback delay, or the job's stop token,
// whichever comes first. The caller arms the notification before it looks at
// the state and always looks again afterwards: a notification is a hint to
// look, never a result.
//
//   for (;;) {
//     const uint64_t armed = notify.arm();
//     if (done() || clock::now() >= deadline) break;
//     event_wait::notification_or_fallback(notify, armed, deadline - clock::now(), 50ms, ctx.stop);
//   }

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "common/notify.h"

namespace palix::jobs::event_wait {

/// The re-check interval of every process, batch and terminal wait.
inline constexpr std::chrono::milliseconds kFallback{50};
/// No wait lasts longer.
inline constexpr uint64_t kMaxWaitMs = 10000;

/// Returns when `notify` has moved past `armed`, when min(`d1`, `d2`) has
/// passed, or when `stop` is requested (at once if it already was).
void notification_or_fallback(Notify& notify, uint64_t armed, std::chrono::steady_clock::duration d1,
                              std::chrono::steady_clock::duration d2, const std::stop_token& stop);

}  // namespace palix::jobs::event_wait
