#pragma once
// The worker threads that run one session's jobs. Threads are started as
// jobs need them, up to a fixed number, and live until the session ends. A
// job gets its thread's stop token: when the session ends, every running job
// is asked to stop and the threads are joined; queued jobs never start.
//
//   JobWorkers workers(8);
//   workers.start([](std::stop_token stop) { ... if (stop.stop_requested()) return; ... });
//   workers.stop_and_join();

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace palix::jobs {

class JobWorkers {
 public:
  using Task = std::function<void(std::stop_token)>;

  explicit JobWorkers(size_t max_threads) : max_threads_(max_threads) {}
  ~JobWorkers() { stop_and_join(); }
  JobWorkers(const JobWorkers&) = delete;
  JobWorkers& operator=(const JobWorkers&) = delete;

  /// Queues `task` for the next free thread, starting one when none is free.
  /// When no thread at all can be started the task runs on the caller's
  /// thread. Dropped once the workers have been stopped.
  void start(Task task);

  /// Asks every running task to stop, drops the queued ones and joins every
  /// thread. Blocks until the running tasks have returned. Final: later tasks
  /// are dropped.
  void stop_and_join();

 private:
  void run(std::stop_token stop);

  const size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Task> queue_;
  size_t waiting_ = 0;  // threads waiting for a task
  bool closed_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace palix::jobs
