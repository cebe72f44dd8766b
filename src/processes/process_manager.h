#pragma once
// The registry of managed processes and process batches, owned by the agent
// runtime and shared by every job; it outlives gateway sessions, so managed
// work and its output survive a reconnect.
//
// Each managed process has two pump threads (stdout and stderr into its
// output buffers) and is watched by the child layer's exit observer, which
// records its end and wakes the manager-wide notification; each batch has one
// runner thread. A child is reaped only after its process group has been
// killed (by its stop, its eviction or prune, or the teardown), so whatever it
// left running in its group never outlives it. Locks are held only to look at
// or change a map or a buffer, never across a wait, and nothing costly runs
// under them (no pattern compiled or matched, no record destroyed); the lock
// order is processes map, stdout buffer, stderr buffer, and batches map,
// batch state.
//
//   ProcessManager manager;
//   auto started = manager.start({.program = "/bin/echo", .args = {"hi"}, .cwd = "/w"}, policy, job);
//   auto read = manager.read(request, job, stop);   // waits up to request.wait_ms
//   manager.shutdown_all();                          // at agent exit

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/notify.h"
#include "protocol/requests.h"
#include "protocol/results.h"

namespace palix::security {
class SecurityPolicy;
}

namespace palix::processes {

/// What starting one managed process takes (a `start_process` request, or a
/// batch child).
struct ProcessStartSpec {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::optional<std::string> process_id;
  std::optional<std::string> idempotency_key;
};

class ProcessManager {
 public:
  ProcessManager();
  /// Ends everything still running (`shutdown_all`).
  ~ProcessManager();
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  /// `process_started` (new or reused), `security_blocked` or `error`.
  protocol::JobResult start(const ProcessStartSpec& spec, const security::SecurityPolicy& policy,
                            const protocol::JobSecurityPolicy& job);
  /// `process_status` with the record's info.
  protocol::JobResult status(std::string_view process_id, const protocol::JobSecurityPolicy& job);
  /// `process_status` once the process has ended, `wait_ms` (at most 10 s) has
  /// passed or `stop` fired.
  protocol::JobResult wait(std::string_view process_id, uint64_t wait_ms, const protocol::JobSecurityPolicy& job,
                           const std::stop_token& stop);
  /// `process_read`: output from the cursors, waiting up to `wait_ms` for some.
  protocol::JobResult read(const protocol::JobRequest::ReadProcess& request, const protocol::JobSecurityPolicy& job,
                           const std::stop_token& stop);
  /// `process_stopped`: stops and removes the process and returns its last
  /// output. Without `job` (the agent's teardown) no visibility rule applies.
  protocol::JobResult stop(std::string_view process_id, const protocol::JobSecurityPolicy* job);
  /// `managed_processes`: the records the job may see, oldest first.
  protocol::JobResult list(const protocol::JobSecurityPolicy& job);
  /// The records the job may see whose working directory is `directory` or
  /// lies below it (the work context), oldest first. Fails when the refresh of
  /// the registry fails.
  Result<std::vector<protocol::ManagedProcessInfo>> list_under_root(std::string_view directory,
                                                                    const protocol::JobSecurityPolicy& job);

  /// `process_batch_started` (new or reused), `security_blocked` or `error`.
  protocol::JobResult start_batch(const protocol::JobRequest::StartProcessBatch& request,
                                  const security::SecurityPolicy& policy, const protocol::JobSecurityPolicy& job);
  /// `process_batch_status`.
  protocol::JobResult batch_status(std::string_view batch_id, const protocol::JobSecurityPolicy& job);
  /// `process_batch_status` once the batch has finished, `wait_ms` (at most
  /// 10 s) has passed or `stop` fired.
  protocol::JobResult batch_wait(std::string_view batch_id, uint64_t wait_ms, const protocol::JobSecurityPolicy& job,
                                 const std::stop_token& stop);
  /// `process_batch_stopped`: cancels the batch and waits up to 5 s for its runner.
  protocol::JobResult batch_stop(std::string_view batch_id, const protocol::JobSecurityPolicy& job,
                                 const std::stop_token& stop);

  /// Cancels every batch and ends its runner, then stops every managed process
  /// in ascending order of id. Never fails; a second call finds nothing.
  void shutdown_all();

  /// The manager-wide notification: every output chunk, end of stream and
  /// observed exit of any managed process.
  Notify& notification();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace palix::processes
