#pragma once
// Runs one session's jobs: the pending queue, the scheduling rule (up to 8
// Shared jobs together, an Exclusive job alone, nothing overtakes the front),
// the worker threads and the finished results waiting to be sent. It knows
// nothing of sockets: its owner submits jobs, is told when a result is ready
// and takes the results out in completion order.
//
// Every job is given a stop token that fires when the runner stops (its
// session ended). Stopping drops the waiting jobs and the unsent results and
// waits for the running jobs to return; handlers watch the token, so that
// wait is short.
//
//   JobRunner runner(execute, [&] { wake_sender(); });   // the wake runs on a worker thread
//   if (!runner.submit(std::move(envelope))) answer_busy(job_id);
//   while (auto result = runner.take_finished()) send(*result);
//   runner.stop();

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "jobs/job_queue.h"
#include "jobs/job_workers.h"
#include "protocol/messages.h"

namespace palix::jobs {

/// Runs one job to its result. Called on worker threads, several at once; it
/// should return early once `stop` fires (the result is then dropped).
using JobExecutor = std::function<protocol::JobResultEnvelope(protocol::JobEnvelope envelope, std::stop_token stop)>;

class JobRunner {
 public:
  static constexpr size_t kMaxPending = JobQueue<protocol::JobEnvelope>::kMaxPending;
  static constexpr size_t kMaxShared = JobQueue<protocol::JobEnvelope>::kMaxShared;

  /// `on_finished` is called on a worker thread each time a result has been
  /// added; it must only wake the owner (never call back into the runner).
  JobRunner(JobExecutor execute, std::function<void()> on_finished);
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  /// Queues `job` at the back and starts what the rule allows. False when 16
  /// jobs already wait or the runner has stopped; `job` is then not taken.
  bool submit(protocol::JobEnvelope& job);

  /// The oldest result not yet taken, if any.
  std::optional<protocol::JobResultEnvelope> take_finished();

  /// Drops the waiting jobs and the untaken results, fires the stop token of
  /// every running job and waits until they have returned; their results are
  /// dropped. Later submits are refused. Safe to call more than once.
  void stop();

 private:
  struct Started {
    protocol::JobEnvelope job;
    bool exclusive = false;
  };
  // Takes what the rule allows off the queue; the caller starts it after
  // releasing the lock (a worker may run a job on the starting thread).
  std::vector<Started> schedule_locked();
  void launch(std::vector<Started> started);
  void finished(bool exclusive, protocol::JobResultEnvelope result);

  const JobExecutor execute_;
  const std::function<void()> on_finished_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  JobQueue<protocol::JobEnvelope> queue_;
  std::deque<protocol::JobResultEnvelope> finished_;
  JobWorkers workers_{kMaxShared};
};

}  // namespace palix::jobs
