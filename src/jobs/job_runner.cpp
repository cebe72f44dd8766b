#include "jobs/job_runner.h"

#include <memory>
#include <string>
#include <utility>

namespace palix::jobs {

using protocol::JobEnvelope;
using protocol::JobResultEnvelope;

JobRunner::JobRunner(JobExecutor execute, std::function<void()> on_finished)
    : execute_(std::move(execute)), on_finished_(std::move(on_finished)) {}

JobRunner::~JobRunner() { stop(); }

bool JobRunner::submit(JobEnvelope& job) {
  std::vector<Started> started;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || !queue_.push(std::move(job))) return false;
    started = schedule_locked();
  }
  launch(std::move(started));
  return true;
}

std::optional<JobResultEnvelope> JobRunner::take_finished() {
  std::lock_guard lock(mutex_);
  if (finished_.empty()) return std::nullopt;
  JobResultEnvelope result = std::move(finished_.front());
  finished_.pop_front();
  return result;
}

void JobRunner::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    queue_.clear();
    finished_.clear();
  }
  // Outside the lock: a job that finishes meanwhile takes it to drop its result.
  workers_.stop_and_join();
}

std::vector<JobRunner::Started> JobRunner::schedule_locked() {
  std::vector<Started> started;
  queue_.schedule_jobs(
      [](const JobEnvelope& job) { return job.request.execution_class() == protocol::JobExecutionClass::exclusive; },
      [&](JobEnvelope job, bool exclusive) {
        started.push_back({std::move(job), exclusive});
      });
  return started;
}

void JobRunner::launch(std::vector<Started> started) {
  for (auto& s : started) {
    auto job = std::make_shared<JobEnvelope>(std::move(s.job));
    workers_.start([this, exclusive = s.exclusive, job](std::stop_token stop) {
      std::optional<JobResultEnvelope> result;
      std::string job_id = job->job_id;
      try {
        result = execute_(std::move(*job), stop);
      } catch (...) {  // a job must never take the agent down
        result = JobResultEnvelope{std::move(job_id), protocol::JobResult::error("job failed unexpectedly")};
      }
      if (stop.stop_requested()) return;  // the session is over: no result
      finished(exclusive, std::move(*result));
    });
  }
}

void JobRunner::finished(bool exclusive, JobResultEnvelope result) {
  std::vector<Started> started;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    queue_.release(exclusive);
    finished_.push_back(std::move(result));
    started = schedule_locked();
  }
  launch(std::move(started));
  if (on_finished_) on_finished_();
}

}  // namespace palix::jobs
