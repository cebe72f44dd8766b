/*
 * Lets an owner wait, with a deadline, for a Worker's body to return, then stop or join its
 * thread.
 */
#include "job_children/worker.h"

namespace palix::job_children {

bool Worker::wait_until(std::chrono::steady_clock::time_point deadline) const {
  if (!state_) return true;
  for (;;) {
    // Armed before reading done, so a notify landing in between still ends the wait.
    const uint64_t armed = state_->changed.arm();
    if (state_->done.load()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    state_->changed.wait_until(armed, deadline);
  }
}

void Worker::abort_and_join() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void Worker::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace palix::job_children
