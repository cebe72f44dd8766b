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
// A Notify can also pass its notifications on to others (`forward_to`), so
// one waiter can wait for either of two sources on a notification of its own.
//
// Thread-safe; notify() never blocks for long.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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

  /// Moves the generation on and wakes every waiter, then notifies every
  /// live forwarding target.
  void notify() {
    std::vector<std::shared_ptr<Notify>> targets;
    {
      std::lock_guard lock(mutex_);
      ++generation_;
      if (!forwards_.empty()) targets = live_forwards();
    }
    changed_.notify_all();
    for (const auto& target : targets) target->notify();
  }

  /// From now on every notification of this one also notifies `target`, for
  /// as long as `target` lives.
  void forward_to(std::weak_ptr<Notify> target) {
    std::lock_guard lock(mutex_);
    live_forwards();
    forwards_.push_back(std::move(target));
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
  // Called with `mutex_` held: drops expired targets, returns the live ones.
  std::vector<std::shared_ptr<Notify>> live_forwards() {
    std::vector<std::shared_ptr<Notify>> live;
    std::erase_if(forwards_, [&](const std::weak_ptr<Notify>& w) {
      auto target = w.lock();
      if (!target) return true;
      live.push_back(std::move(target));
      return false;
    });
    return live;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  uint64_t generation_ = 0;
  std::vector<std::weak_ptr<Notify>> forwards_;
};

}  // namespace palix
