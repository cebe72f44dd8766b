#include "jobs/job_workers.h"

#include <system_error>

namespace palix::jobs {

void JobWorkers::start(Task task) {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  queue_.push_back(std::move(task));
  if (waiting_ < queue_.size() && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error&) {
      // No thread could be started: an existing one takes the task later, or,
      // when there is none, the caller's thread runs it now.
      if (threads_.empty()) {
        Task inline_task = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();
        inline_task(std::stop_token());
        return;
      }
    }
  }
  lock.unlock();
  wake_.notify_one();
}

void JobWorkers::run(std::stop_token stop) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      ++waiting_;
      wake_.wait(lock, stop, [&] { return !queue_.empty(); });
      --waiting_;
      if (stop.stop_requested()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task(stop);
  }
}

void JobWorkers::stop_and_join() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.request_stop();
  wake_.notify_all();
  threads.clear();  // joins
}

}  // namespace palix::jobs
