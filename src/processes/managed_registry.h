#pragma once
// The building blocks of the managed-process registry: identifier checks,
// program labels, request fingerprints, the record of one managed process and
// the refresh, prune and eviction steps over the map of records. Every map
// operation here runs with the registry's mutex held by its caller.
//
//   std::lock_guard lock(registry.mutex);
//   if (auto pruned = refresh_and_prune(registry.processes); !pruned) return fail(pruned.error());

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "child/child.h"
#include "common/error.h"
#include "common/notify.h"
#include "processes/output_buffer.h"
#include "protocol/requests.h"
#include "protocol/results.h"
#include "protocol/security_types.h"
#include "security/protected_paths.h"

namespace palix::processes {

inline constexpr size_t kMaxManagedProcesses = 32;
inline constexpr size_t kMaxIdentifierBytes = 64;
/// A finished record (process or batch) is dropped this long after it completed.
inline constexpr uint64_t kPruneAfterMs = 3600000;
/// The most a read returns per stream.
inline constexpr uint64_t kMaxReadBytes = 65536;

/// The value trimmed of white space when it then has 1 to `maximum` bytes, all
/// ASCII letters, digits, ".", "_" or "-"; else "{label} must contain 1 to
/// {maximum} characters" or "{label} contains unsupported characters".
Result<std::string> validate_stable_identifier(std::string_view value, size_t maximum, std::string_view label);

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

/// "security_blocked" for a record started under `developer` seen by another
/// profile (`policy_isolation`), or whose cwd the job's rules protect
/// (`protected_path`); nothing when the job may see it.
std::optional<protocol::SecurityBlockKind> visibility_block(protocol::SecurityProfile owner, std::string_view cwd,
                                                            const protocol::JobSecurityPolicy& job);
/// The same with the job's matcher built once by the caller, for listings.
std::optional<protocol::SecurityBlockKind> visibility_block(protocol::SecurityProfile owner, std::string_view cwd,
                                                            const protocol::JobSecurityPolicy& job,
                                                            const security::PathProtection& protection);

/// A background thread with a flag it raises when its body has returned, so
/// that an owner can wait for it with a deadline before joining it.
class Worker {
 public:
  Worker() = default;
  template <class F>
  explicit Worker(F&& body) : state_(std::make_shared<State>()) {
    thread_ = std::jthread([state = state_, f = std::forward<F>(body)](std::stop_token stop) mutable {
      f(stop);
      state->done.store(true);
      state->changed.notify();
    });
  }

  bool joinable() const { return thread_.joinable(); }
  bool done() const { return state_ && state_->done.load(); }
  /// Waits until the body returned or `deadline` passed; true when it returned.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  /// Asks the body to stop and joins it.
  void abort_and_join();
  /// Joins a body that has returned (or waits for it).
  void join();

 private:
  struct State {
    std::atomic<bool> done{false};
    Notify changed;
  };
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

/// One managed process. Its pumps are declared before the child, so a dropped
/// record kills the child (and its group) first and then ends its pumps.
struct ManagedProcess {
  explicit ManagedProcess(child::Child started) : child(std::move(started)) {}

  protocol::ManagedProcessInfo info;
  std::string cwd;
  protocol::SecurityProfile profile = protocol::SecurityProfile::public_enforced;
  std::optional<std::string> idempotency_key;
  std::string fingerprint;
  /// Unique per record, so an exit observer never mistakes a later record
  /// under the same id for its own.
  uint64_t serial = 0;
  std::shared_ptr<SharedOutputBuffer> stdout_buffer;
  std::shared_ptr<SharedOutputBuffer> stderr_buffer;
  std::shared_ptr<Notify> notify;
  /// The stdout pump, then the stderr pump.
  Worker readers[2];
  child::Child child;
};

using ProcessMap = std::unordered_map<std::string, std::unique_ptr<ManagedProcess>>;

/// The registry of managed processes: the map behind its mutex.
struct ProcessRegistry {
  std::mutex mutex;
  ProcessMap processes;
};

/// Records the child's end if it has ended (status exited, the exit code of a
/// normal exit, the completion time) and wakes the record's waiters. Nothing
/// for a record that no longer runs; a failing query is returned.
Result<void> refresh(ManagedProcess& record);

/// Refreshes every record (the first failure is returned at once), then drops
/// the records that completed more than an hour ago.
Result<void> refresh_and_prune(ProcessMap& processes);

/// Drops the finished record with the earliest completion (then creation) time.
void evict_oldest_completed_process(ProcessMap& processes);

}  // namespace palix::processes
