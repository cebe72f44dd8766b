#pragma once
// The runner of one process batch: starts the batch's commands in order as
// managed processes, never more than the concurrency at once, follows them
// until they end, and sets the batch's final status; on cancellation it stops
// the running children and marks the rest cancelled. Private to the room.

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "processes/managed_shared.h"
#include "security/security_policy.h"

namespace palix::processes {

/// One command of a batch, with the process id its child will have.
struct PreparedBatchCommand {
  std::string process_id;
  std::string program;
  std::vector<std::string> args;
};

struct BatchRunnerInputs {
  /// Outlives the runner: the manager's teardown joins every runner.
  ProcessManager::Shared* shared = nullptr;
  std::shared_ptr<const security::SecurityPolicy> policy;
  protocol::JobSecurityPolicy job;
  std::string cwd;
  std::vector<PreparedBatchCommand> commands;
  uint64_t concurrency = 1;
  std::shared_ptr<BatchState> state;
  std::shared_ptr<Notify> notify;
  std::shared_ptr<Notify> wake;
  std::shared_ptr<std::atomic<bool>> cancel;
};

/// The runner's body; returns when the batch has finished or been cancelled,
/// or as soon as `stop` is requested (the teardown aborting it). It builds the
/// job's visibility once, for every start, status and stop of its children.
void run_batch_scheduler(const BatchRunnerInputs& inputs, const std::stop_token& stop);

}  // namespace palix::processes
