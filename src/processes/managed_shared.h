#pragma once
// What the manager's threads share: the two registries and the manager-wide
// notification, and the managed-process sequences that the batch runner calls
// with the job's visibility built once for the whole batch. Private to the
// processes room.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/notify.h"
#include "job_children/visibility.h"
#include "job_children/worker.h"
#include "jobs/results.h"
#include "processes/managed_registry.h"
#include "processes/process_manager.h"

namespace palix::processes {

/// The value of an inner operation, or its failure (a message or a block)
/// until it becomes the job's result.
template <class T>
using Outcome = std::expected<T, jobs::ReadFailure>;

inline std::unexpected<jobs::ReadFailure> failure(std::string message) {
  return std::unexpected(jobs::ReadFailure::message(std::move(message)));
}
inline std::unexpected<jobs::ReadFailure> blocked(protocol::SecurityBlockKind kind) {
  return std::unexpected(jobs::ReadFailure::blocked(kind));
}

/// The live info of one batch, shared by its record and its runner. Nothing
/// inside its critical sections can fail, so it never becomes unusable.
struct BatchState {
  std::mutex mutex;
  protocol::ProcessBatchInfo info;
};

struct ManagedBatch {
  std::string cwd;
  std::optional<std::string> idempotency_key;
  std::string fingerprint;
  protocol::SecurityProfile profile = protocol::SecurityProfile::public_enforced;
  std::shared_ptr<BatchState> state;
  /// Fired by the runner after every change of the state, and by a stop.
  std::shared_ptr<Notify> notify;
  /// What the runner waits on: fired by a stop and by the teardown, and fed by
  /// the manager-wide notification; never by the runner itself.
  std::shared_ptr<Notify> wake;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::unique_ptr<job_children::Worker> runner;
};

using BatchMap = std::unordered_map<std::string, std::unique_ptr<ManagedBatch>>;
/// Batches taken out of the map under its lock, to be destroyed after the lock
/// is released: dropping one joins its (finished) runner.
using DroppedBatches = std::vector<std::unique_ptr<ManagedBatch>>;

struct BatchRegistry {
  std::mutex mutex;
  BatchMap batches;
};

struct ProcessManager::Shared {
  std::shared_ptr<ProcessRegistry> registry = std::make_shared<ProcessRegistry>();
  std::shared_ptr<BatchRegistry> batches = std::make_shared<BatchRegistry>();
  std::shared_ptr<Notify> notify = std::make_shared<Notify>();
  std::atomic<uint64_t> next_serial{1};
};

/// `ProcessManager::start` with the job's visibility already built.
protocol::JobResult start_managed(ProcessManager::Shared& shared, const ProcessStartSpec& spec,
                                  const security::SecurityPolicy& policy, const protocol::JobSecurityPolicy& job,
                                  const job_children::JobVisibility& visibility);

/// What the batch runner needs to know of one of its children.
struct ChildState {
  protocol::ManagedProcessStatus status = protocol::ManagedProcessStatus::running;
  std::optional<int32_t> exit_code;
};

/// The state of each process in `process_ids`, as `ProcessManager::status`
/// would answer it (with one look at the registry for all): nothing for one
/// that is not found or is hidden from `visibility`, and nothing for all
/// when a refresh fails.
std::vector<std::optional<ChildState>> managed_child_states(ProcessManager::Shared& shared,
                                                            const std::vector<const std::string*>& process_ids,
                                                            const job_children::JobVisibility& visibility);

/// `ProcessManager::stop` with the caller's visibility already built (none:
/// the teardown, no visibility rule).
protocol::JobResult stop_managed(ProcessManager::Shared& shared, std::string_view process_id,
                                 const job_children::JobVisibility* visibility);

/// Kills what the exited processes among `process_ids` left in their groups,
/// then reaps them; their records stay, with their status. Running and unknown
/// ones are left alone. A batch's stop ends its finished children's groups so.
void end_exited_groups(ProcessManager::Shared& shared, const std::vector<std::string>& process_ids);

}  // namespace palix::processes
