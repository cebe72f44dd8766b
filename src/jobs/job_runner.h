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
//   std::vector<JobResultEnvelope> results;
//   runner.take_all_finished(results);   // every result so far, oldest first
//   runner.stop();
//
// Worker threads are started as jobs need them, up to 8, and live until the
// runner stops. A thread that finishes a job takes the next started one
// itself; a sleeping thread is woken only when no awake one will take the job,
// so a busy session passes jobs on without waking threads.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "jobs/job_queue.h"
#include "protocol/messages.h"

namespace palix::jobs {

/// Runs one job to its result. Called on worker threads, several at once; it
/// should return early once `stop` fires (the result is then dropped).
using JobExecutor = std::function<protocol::JobResultEnvelope(protocol::JobEnvelope envelope, std::stop_token stop)>;

class JobRunner {
 public:
  static constexpr size_t kMaxPending = JobQueue<protocol::JobEnvelope>::kMaxPending;
  static constexpr size_t kMaxShared = JobQueue<protocol::JobEnvelope>::kMaxShared;

  /// `on_finished` is called on a worker thread after one or more results have
  /// been added; it must only wake the owner (never call back into the runner).
  JobRunner(JobExecutor execute, std::function<void()> on_finished);
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  /// Queues `job` at the back and starts what the rule allows. False when 16
  /// jobs already wait or the runner has stopped; `job` is then not taken.
  bool submit(protocol::JobEnvelope& job);

  /// The oldest result not yet taken, if any.
  std::optional<protocol::JobResultEnvelope> take_finished();

  /// Appends every result not yet taken to `into`, oldest first.
  void take_all_finished(std::vector<protocol::JobResultEnvelope>& into);

  /// Drops the waiting jobs and the untaken results, fires the stop token of
  /// every running job and waits until they have returned; their results are
  /// dropped. Later submits are refused. Safe to call more than once.
  void stop();

 private:
  struct Started {
    protocol::JobEnvelope job;
    bool exclusive = false;
  };
  struct Worker {
    std::thread thread;
    // Set to 1 (under the lock) by whoever takes it out of `sleeping_`; the
    // thread parks on it.
    std::atomic<uint32_t> woken{0};
  };
  // Threads to notify once the lock is released (never more than there are).
  struct Wakes {
    std::array<Worker*, kMaxShared> workers{};
    size_t count = 0;
  };

  // Moves what the rule allows from the queue to `started_`, then makes sure
  // a thread is coming for each started job. False when no thread could be
  // started at all.
  bool schedule_locked(Wakes& wakes);
  bool start_thread_locked();
  void run_worker(Worker& self);
  protocol::JobResultEnvelope run_job(protocol::JobEnvelope job);
  // Runs started jobs on the calling thread: only when no thread could be started.
  void run_inline();
  // Called locked once a job has returned: records its result and starts
  // what its slot allows.
  void complete_locked(bool exclusive, protocol::JobResultEnvelope result, Wakes& wakes);
  Started take_started_locked();
  static void notify(const Wakes& wakes);

  const JobExecutor execute_;
  const std::function<void()> on_finished_;
  std::stop_source stop_source_;
  std::mutex mutex_;
  bool stopped_ = false;
  JobQueue<protocol::JobEnvelope> queue_;
  std::deque<Started> started_;  // started by the rule, not yet taken by a thread
  std::vector<protocol::JobResultEnvelope> finished_;
  std::vector<std::unique_ptr<Worker>> workers_;  // kept until destruction: wakes may still reach them
  std::vector<Worker*> sleeping_;                 // the last to fall asleep is woken first
  size_t seeking_ = 0;                            // awake threads that look at `started_` before sleeping
};

}  // namespace palix::jobs
