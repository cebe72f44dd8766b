#pragma once
// The building blocks of the managed-process registry: program labels,
// request fingerprints, the record of one managed process and the refresh,
// prune and eviction steps over the map of records. Every map operation here
// runs with the registry's mutex held by its caller; records it removes are
// handed back, to be dropped once the lock is released.
//
//   DroppedProcesses dropped;                     // destroyed after the lock
//   std::lock_guard lock(registry.mutex);
//   if (auto pruned = refresh_and_prune(registry.processes, dropped); !pruned) return fail(pruned.error());

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "child/child.h"
#include "child/exit_observer.h"
#include "common/error.h"
#include "common/notify.h"
#include "job_children/output_buffer.h"
#include "job_children/worker.h"
#include "protocol/requests.h"
#include "protocol/results.h"
#include "protocol/security_types.h"

namespace palix::processes {

inline constexpr size_t kMaxManagedProcesses = 32;
inline constexpr size_t kMaxIdentifierBytes = 64;
/// A finished record (process or batch) is dropped this long after it completed.
inline constexpr uint64_t kPruneAfterMs = 3600000;
/// The most a read returns per stream.
inline constexpr uint64_t kMaxReadBytes = 65536;

/// The display label of a program: the last non-empty piece of the trimmed
/// text split at "/" and "\" (the program itself when there is none), without
/// control characters, at most 64 characters.
std::string program_label(std::string_view program);

/// The wire name of a profile ("public_enforced", "standard", "developer").
std::string_view profile_name(protocol::SecurityProfile profile);

/// SHA-256 (as hexadecimal) over length-prefixed parts: program, cwd, profile,
/// the sorted custom blocked paths, the sorted built-in exceptions, each argument.
std::string command_fingerprint(std::string_view program, const std::vector<std::string>& args, std::string_view cwd,
                                const protocol::JobSecurityPolicy& job);

/// SHA-256 (as hexadecimal) over length-prefixed parts: cwd, the concurrency as
/// 8 little-endian bytes, profile, the sorted path lists, then each command's
/// program and arguments.
std::string batch_fingerprint(const std::vector<protocol::ProcessBatchCommand>& commands, std::string_view cwd,
                              uint64_t concurrency, const protocol::JobSecurityPolicy& job);

/// The current time in unix milliseconds (0 before the epoch).
uint64_t unix_ms();

/// One managed process. Its child is never reaped before it is stopped or
/// dropped: an exit is only seen (`Child::peek_exit`), so the group id stays
/// the child's and whatever it left running in its group can still be killed.
/// The pumps are declared before the child, so a dropped record kills the
/// child's group first and then ends its pumps; the exit watch ends first.
struct ManagedProcess {
  explicit ManagedProcess(child::Child started) : child(std::move(started)) {}

  protocol::ManagedProcessInfo info;
  std::string cwd;
  protocol::SecurityProfile profile = protocol::SecurityProfile::public_enforced;
  std::optional<std::string> idempotency_key;
  std::string fingerprint;
  /// Unique per record. Whatever finds the record again after letting the
  /// registry go (its exit observer, a wait's later passes, the batch that
  /// started it) looks for this serial too, and so never takes a later record
  /// under the same id for it.
  uint64_t serial = 0;
  std::shared_ptr<job_children::SharedOutputBuffer> stdout_buffer;
  std::shared_ptr<job_children::SharedOutputBuffer> stderr_buffer;
  std::shared_ptr<Notify> notify;
  /// The stdout pump, then the stderr pump.
  job_children::Worker readers[2];
  child::Child child;
  child::ExitWatch exit_watch;
};

using ProcessMap = std::unordered_map<std::string, std::unique_ptr<ManagedProcess>>;
/// Records taken out of the map under its lock, to be destroyed after the
/// lock is released: dropping one kills its child's group and joins its pumps.
using DroppedProcesses = std::vector<std::unique_ptr<ManagedProcess>>;

/// The registry of managed processes: the map behind its mutex.
struct ProcessRegistry {
  std::mutex mutex;
  ProcessMap processes;
};

/// Records the child's end if it has ended (status exited, the exit code of a
/// normal exit, the completion time) and wakes the record's waiters. The child
/// is not reaped. Nothing for a record that no longer runs; a failing query is
/// returned.
Result<void> refresh(ManagedProcess& record);

/// Refreshes every record (the first failure is returned at once), then moves
/// the records that completed more than an hour ago into `dropped`.
Result<void> refresh_and_prune(ProcessMap& processes, DroppedProcesses& dropped);

/// Moves the records that completed more than an hour ago into `dropped`
/// (the prune of `refresh_and_prune`; a record it has not refreshed cannot
/// be due, since a refresh that sees an end stamps the completion now).
void prune_completed_processes(ProcessMap& processes, DroppedProcesses& dropped);

/// Takes out the finished record with the earliest completion (then creation)
/// time, if there is one.
std::unique_ptr<ManagedProcess> evict_oldest_completed_process(ProcessMap& processes);

}  // namespace palix::processes
