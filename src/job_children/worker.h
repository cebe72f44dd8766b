#pragma once
// A background thread of a job child's owner (an output pump, a batch
// runner) with a flag it raises when its body has returned, so that the owner
// can wait for it with a deadline before joining it, and ask it to stop.
//
//   job_children::Worker pump([pipe = std::move(out)](std::stop_token stop) mutable { ... });
//   if (!pump.wait_until(deadline)) pump.abort_and_join();  // it overran: stop it
//   else pump.join();

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>

#include "common/notify.h"

namespace palix::job_children {

class Worker {
 public:
  Worker() = default;
  template <class F>
  explicit Worker(F&& body) : state_(std::make_shared<State>()) {
    thread_ = std::jthread([state = state_, f = std::forward<F>(body)](std::stop_token stop) mutable {
      f(stop);
      state->done.store(true);
      state->changed.notify();
    });
  }

  /// Waits until the body returned or `deadline` passed; true when it returned.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  /// Asks the body to stop and joins it.
  void abort_and_join();
  /// Joins a body that has returned (or waits for it).
  void join();

 private:
  struct State {
    std::atomic<bool> done{false};
    Notify changed;
  };
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

}  // namespace palix::job_children
