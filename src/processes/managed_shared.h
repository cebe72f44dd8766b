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
  /// The serial of each child's record, in the order of `info.children`; 0
  /// until the runner has started it. A child is found again by its id and
  /// this serial: its id may have been taken by a later record.
  std::vector<uint64_t> child_serials;
};

struct ManagedBatch {
  /// Unique per batch, so a wait never takes a later batch under the same id
  /// for the one it waits for.
  uint64_t serial = 0;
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
  /// The serials of managed-process and batch records (0 is never one).
  std::atomic<uint64_t> next_serial{1};
};

/// One managed-process record as the one that started it knows it: the id it
/// gave and the serial of the record it got. A record under that id with
/// another serial is a later one (the first was stopped, evicted or pruned and
/// its id taken again), and is not this one.
struct RecordRef {
  const std::string* process_id = nullptr;
  uint64_t serial = 0;
};

/// `ProcessManager::start` with the job's visibility already built, for a
/// batch's child: the serial of the record started, or the failure.
Outcome<uint64_t> start_managed(ProcessManager::Shared& shared, const ProcessStartSpec& spec,
                                const security::SecurityPolicy& policy, const protocol::JobSecurityPolicy& job,
                                const job_children::JobVisibility& visibility);

/// What the batch runner needs to know of one of its children.
struct ChildState {
  protocol::ManagedProcessStatus status = protocol::ManagedProcessStatus::running;
  std::optional<int32_t> exit_code;
};

/// The state of each record in `children`, as `ProcessManager::status` would
/// answer it (with one look at the registry for all): nothing for one that is
/// not found (gone, or its id now another record's) or is hidden from
/// `visibility`, and nothing for all when a refresh fails.
std::vector<std::optional<ChildState>> managed_child_states(ProcessManager::Shared& shared,
                                                            const std::vector<RecordRef>& children,
                                                            const job_children::JobVisibility& visibility);

/// Stops `child` as `ProcessManager::stop` does for a job with `visibility`,
/// if its record is still in the registry; a later record under its id is
/// left alone. A batch's cancellation stops its running children so.
void stop_managed_child(ProcessManager::Shared& shared, const RecordRef& child,
                        const job_children::JobVisibility& visibility);

/// Kills what the exited records among `children` left in their groups, then
/// reaps them; the records stay, with their status. Running ones, and those
/// no longer in the registry (whoever holds their id now), are left alone. A
/// batch's stop ends its finished children's groups so.
void end_exited_groups(ProcessManager::Shared& shared, const std::vector<RecordRef>& children);

}  // namespace palix::processes
