#pragma once
// What the manager's threads share: the two registries, the manager-wide
// notification and the exit observers. Private to the processes room.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/notify.h"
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
  std::unique_ptr<Worker> runner;
};

struct BatchRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::unique_ptr<ManagedBatch>> batches;
};

struct ProcessManager::Shared {
  std::shared_ptr<ProcessRegistry> registry = std::make_shared<ProcessRegistry>();
  std::shared_ptr<BatchRegistry> batches = std::make_shared<BatchRegistry>();
  std::shared_ptr<Notify> notify = std::make_shared<Notify>();
  std::atomic<uint64_t> next_serial{1};

  /// The exit observers; finished ones are joined whenever one is added.
  std::mutex observers_mutex;
  std::vector<std::unique_ptr<Worker>> observers;
};

}  // namespace palix::processes
