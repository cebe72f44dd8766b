#pragma once
// The per-session job queue and its scheduler. Jobs wait in arrival order (at
// most 16); the scheduler starts them from the front only: up to 8 Shared jobs
// together, an Exclusive job only when nothing else runs, and nothing
// overtakes the front job. The queue knows nothing of sockets or threads: the
// session appends, calls `schedule_jobs` with a starter, and releases a job's
// slot when it finishes.
//
//   JobQueue<Envelope> queue;
//   if (!queue.push(std::move(envelope))) answer_busy(...);
//   queue.schedule_jobs(is_exclusive, [&](Envelope job, bool exclusive) { start(job); });
//   ...
//   queue.release(exclusive);  // when a started job finished

#include <cstddef>
#include <deque>
#include <utility>

namespace palix::jobs {

template <class Job>
class JobQueue {
 public:
  static constexpr size_t kMaxPending = 16;
  static constexpr size_t kMaxShared = 8;

  /// Appends `job` at the back; false (and `job` untouched) when 16 already wait.
  bool push(Job&& job) {
    if (pending_.size() >= kMaxPending) return false;
    pending_.push_back(std::move(job));
    return true;
  }

  /// Starts what the rule allows from the front. `is_exclusive(const Job&)`
  /// gives the job's class; `start(Job, bool exclusive)` takes a job over.
  template <class IsExclusive, class Start>
  void schedule_jobs(IsExclusive&& is_exclusive, Start&& start) {
    while (!pending_.empty()) {
      const bool exclusive = is_exclusive(pending_.front());
      if (exclusive) {
        if (shared_running_ > 0 || exclusive_running_) return;
        exclusive_running_ = true;
        start(take_front(), true);
        return;
      }
      if (exclusive_running_ || shared_running_ >= kMaxShared) return;
      ++shared_running_;
      start(take_front(), false);
    }
  }

  /// Gives back the slot of a finished job of the given class.
  void release(bool exclusive) {
    if (exclusive) {
      exclusive_running_ = false;
    } else if (shared_running_ > 0) {
      --shared_running_;
    }
  }

  /// Drops every waiting job and zeroes the counters.
  void clear() {
    pending_.clear();
    shared_running_ = 0;
    exclusive_running_ = false;
  }

  size_t pending() const { return pending_.size(); }
  size_t shared_running() const { return shared_running_; }
  bool exclusive_running() const { return exclusive_running_; }
  size_t running() const { return shared_running_ + (exclusive_running_ ? 1 : 0); }

 private:
  Job take_front() {
    Job job = std::move(pending_.front());
    pending_.pop_front();
    return job;
  }

  std::deque<Job> pending_;
  size_t shared_running_ = 0;
  bool exclusive_running_ = false;
};

}  // namespace palix::jobs
