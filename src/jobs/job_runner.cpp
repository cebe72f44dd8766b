#include "jobs/job_runner.h"

#include <string>
#include <system_error>
#include <utility>

#include "common/thread_park.h"

namespace palix::jobs {

using protocol::JobEnvelope;
using protocol::JobResultEnvelope;

JobRunner::JobRunner(JobExecutor execute, std::function<void()> on_finished)
    : execute_(std::move(execute)), on_finished_(std::move(on_finished)) {
  workers_.reserve(kMaxShared);
}

JobRunner::~JobRunner() { stop(); }

bool JobRunner::submit(JobEnvelope& job) {
  Wakes wakes;
  bool have_thread = true;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || !queue_.push(std::move(job))) return false;
    have_thread = schedule_locked(wakes);
  }
  notify(wakes);
  if (!have_thread) run_inline();
  return true;
}

std::optional<JobResultEnvelope> JobRunner::take_finished() {
  std::lock_guard lock(mutex_);
  if (finished_.empty()) return std::nullopt;
  JobResultEnvelope result = std::move(finished_.front());
  finished_.erase(finished_.begin());
  return result;
}

void JobRunner::take_all_finished(std::vector<JobResultEnvelope>& into) {
  std::lock_guard lock(mutex_);
  if (into.empty()) {
    into.swap(finished_);  // both keep their capacity for the next rounds
    return;
  }
  for (auto& result : finished_) into.push_back(std::move(result));
  finished_.clear();
}

void JobRunner::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    queue_.clear();
    started_.clear();
    finished_.clear();
    sleeping_.clear();
    for (auto& worker : workers_) {
      worker->woken.store(1, std::memory_order_release);
      if (worker->thread.joinable()) threads.push_back(std::move(worker->thread));
    }
  }
  // No thread is added once stopped, so the list can be read unlocked.
  stop_source_.request_stop();
  for (auto& worker : workers_) unpark_one(worker->woken);
  for (auto& thread : threads) thread.join();
}

bool JobRunner::schedule_locked(Wakes& wakes) {
  queue_.schedule_jobs(
      [](const JobEnvelope& job) { return job.request.execution_class() == protocol::JobExecutionClass::exclusive; },
      [&](JobEnvelope job, bool exclusive) {
        started_.push_back({std::move(job), exclusive});
      });
  // Every started job needs a thread on its way: an awake one that has not
  // looked yet, else a sleeping one, else a new one.
  while (started_.size() > seeking_) {
    if (!sleeping_.empty()) {
      Worker* worker = sleeping_.back();
      sleeping_.pop_back();
      worker->woken.store(1, std::memory_order_release);
      ++seeking_;
      wakes.workers[wakes.count++] = worker;
    } else if (workers_.size() >= kMaxShared || !start_thread_locked()) {
      break;
    }
  }
  return !workers_.empty();
}

bool JobRunner::start_thread_locked() {
  auto worker = std::make_unique<Worker>();
  Worker* self = worker.get();
  try {
    // The thread waits for the lock its starter holds.
    worker->thread = std::thread([this, self] { run_worker(*self); });
  } catch (const std::system_error&) {
    return false;
  }
  workers_.push_back(std::move(worker));  // reserved: cannot throw
  ++seeking_;
  return true;
}

void JobRunner::notify(const Wakes& wakes) {
  for (size_t i = 0; i < wakes.count; ++i) unpark_one(wakes.workers[i]->woken);
}

JobResultEnvelope JobRunner::run_job(JobEnvelope job) {
  std::string job_id = job.job_id;
  try {
    return execute_(std::move(job), stop_source_.get_token());
  } catch (...) {  // a job must never take the agent down
    return JobResultEnvelope{std::move(job_id), protocol::JobResult::error("job failed unexpectedly")};
  }
}

void JobRunner::run_worker(Worker& self) {
  std::optional<Started> next;
  for (;;) {
    if (!next) {
      std::unique_lock lock(mutex_);
      while (!stopped_ && started_.empty()) {
        --seeking_;
        self.woken.store(0, std::memory_order_relaxed);
        sleeping_.push_back(&self);
        // Whoever sets `woken` counts this thread as seeking again (or stopped the runner).
        lock.unlock();
        while (self.woken.load(std::memory_order_acquire) == 0) park_while(self.woken, 0);
        lock.lock();
      }
      if (stopped_) return;
      next = take_started_locked();
      --seeking_;
    }
    const bool exclusive = next->exclusive;
    JobResultEnvelope result = run_job(std::move(next->job));
    next.reset();
    Wakes wakes;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;  // the session is over: its results are dropped
      ++seeking_;            // this thread looks for the next job itself...
      complete_locked(exclusive, std::move(result), wakes);
      if (!started_.empty()) {  // ...and takes it while it holds the lock
        next = take_started_locked();
        --seeking_;
      }
    }
    if (on_finished_) on_finished_();
    notify(wakes);
  }
}

void JobRunner::run_inline() {
  std::unique_lock lock(mutex_);
  while (!stopped_ && workers_.empty() && !started_.empty()) {
    Started next = take_started_locked();
    lock.unlock();
    JobResultEnvelope result = run_job(std::move(next.job));
    lock.lock();
    if (stopped_) return;
    Wakes wakes;
    complete_locked(next.exclusive, std::move(result), wakes);  // may succeed in starting a thread this time
    lock.unlock();
    if (on_finished_) on_finished_();
    notify(wakes);
    lock.lock();
  }
}

JobRunner::Started JobRunner::take_started_locked() {
  Started next = std::move(started_.front());
  started_.pop_front();
  return next;
}

void JobRunner::complete_locked(bool exclusive, JobResultEnvelope result, Wakes& wakes) {
  queue_.release(exclusive);
  finished_.push_back(std::move(result));
  schedule_locked(wakes);
}

}  // namespace palix::jobs
