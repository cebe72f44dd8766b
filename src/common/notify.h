#pragma once
// Notify: the one wake-up primitive shared by threads that wait for a change
// of some state guarded elsewhere. It is a generation counter with a condition
// variable. A waiter arms first (reads the generation), then looks at the
// state, then waits for the generation to move on; a notification that lands
// between the look and the wait is therefore never lost.
//
//   for (;;) {
//     uint64_t armed = changed.arm();
//     if (done()) break;
//     changed.wait_for(armed, std::chrono::milliseconds(50));
//   }
//
// Thread-safe; notify() never blocks for long.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace palix {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  /// The current generation; read it before looking at the guarded state.
  uint64_t arm() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }

  /// Moves the generation on and wakes every waiter.
  void notify() {
    {
      std::lock_guard lock(mutex_);
      ++generation_;
    }
    changed_.notify_all();
  }

  /// Waits until the generation differs from `armed` or `deadline` passes.
  /// True when a notification came after arming.
  template <class Clock, class Duration>
  bool wait_until(uint64_t armed, std::chrono::time_point<Clock, Duration> deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return generation_ != armed; });
  }

  /// Waits until the generation differs from `armed` or `timeout` has passed.
  template <class Rep, class Period>
  bool wait_for(uint64_t armed, std::chrono::duration<Rep, Period> timeout) const {
    return wait_until(armed, std::chrono::steady_clock::now() + timeout);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  uint64_t generation_ = 0;
};

}  // namespace palix
