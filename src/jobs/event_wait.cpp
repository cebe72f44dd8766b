#include "jobs/event_wait.h"

#include <algorithm>

namespace palix::jobs::event_wait {

void notification_or_fallback(Notify& notify, uint64_t armed, std::chrono::steady_clock::duration d1,
                              std::chrono::steady_clock::duration d2, const std::stop_token& stop) {
  if (stop.stop_requested()) return;
  const auto delay = std::max(std::chrono::steady_clock::duration::zero(), std::min(d1, d2));
  // A stop wakes the notification's waiters; they all look at their state again.
  std::stop_callback on_stop(stop, [&notify] { notify.notify(); });
  notify.wait_until(armed, std::chrono::steady_clock::now() + delay);
}

}  // namespace palix::jobs::event_wait
