// The batch operations of ProcessManager: start, status, wait and stop.

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "common/crypto.h"
#include "common/text.h"
#include "job_children/stable_identifier.h"
#include "job_children/visibility.h"
#include "jobs/event_wait.h"
#include "jobs/results.h"
#include "processes/batch_runner.h"
#include "processes/command_limits.h"
#include "processes/managed_shared.h"
#include "processes/process_manager.h"
#include "security/security_policy.h"

namespace palix::processes {

namespace {

using Clock = std::chrono::steady_clock;
using job_children::JobVisibility;
using protocol::JobResult;

// Limits on one start request and on the registry: at most 16 commands, at most 8 run at once, and
// at most 8 batches are kept, counting finished ones not yet pruned or evicted.
constexpr size_t kMaxBatchCommands = 16;
constexpr uint64_t kMaxConcurrency = 8;
constexpr size_t kMaxBatches = 8;
// How long batch_stop waits for the batch to stop running before it returns whatever status it
// has.
constexpr auto kStopDeadline = std::chrono::seconds(5);

std::string not_found(std::string_view id) { return fmt::format("process batch not found: {}", id); }

// Moves the batches that completed more than an hour ago into `dropped`.
void prune_completed_batches(BatchMap& batches, DroppedBatches& dropped) {
  const uint64_t now = unix_ms();
  // When unix_ms gives 0 no age can be computed, so nothing is pruned.
  if (now == 0) return;
  for (auto it = batches.begin(); it != batches.end();) {
    bool expired = false;
    {
      // Callers hold the registry lock, so the registry lock is always taken before a batch's
      // state lock.
      std::lock_guard lock(it->second->state->mutex);
      const auto& info = it->second->state->info;
      // A running batch or one without a completion time is kept; the subtraction saturates at 0,
      // so a clock that went back never makes a batch look old.
      expired = info.status != protocol::ProcessBatchStatus::running && info.completed_unix_ms &&
                (now > *info.completed_unix_ms ? now - *info.completed_unix_ms : 0) > kPruneAfterMs;
    }
    if (!expired) {
      ++it;
      continue;
    }
    // The batch is moved out rather than destroyed here, so it is destroyed after the caller
    // releases the registry lock.
    dropped.push_back(std::move(it->second));
    it = batches.erase(it);
  }
}

// Moves the finished batch with the earliest completion (then creation) time
// into `dropped`.
void evict_oldest_completed_batch(BatchMap& batches, DroppedBatches& dropped) {
  auto chosen = batches.end();
  std::pair<uint64_t, uint64_t> best{};
  for (auto it = batches.begin(); it != batches.end(); ++it) {
    std::lock_guard lock(it->second->state->mutex);
    const auto& info = it->second->state->info;
    if (info.status == protocol::ProcessBatchStatus::running) continue;
    // A finished batch without a completion time sorts after all timed ones, and equal completion
    // times go to the earlier creation; running batches are never chosen, so with all of them
    // running nothing moves.
    const std::pair<uint64_t, uint64_t> key{info.completed_unix_ms.value_or(std::numeric_limits<uint64_t>::max()),
                                            info.created_unix_ms};
    if (chosen == batches.end() || key < best) {
      chosen = it;
      best = key;
    }
  }
  if (chosen == batches.end()) return;
  dropped.push_back(std::move(chosen->second));
  batches.erase(chosen);
}

protocol::ProcessBatchInfo copy_info(BatchState& state) {
  std::lock_guard lock(state.mutex);
  return state.info;
}

// Prunes, finds the batch (only the one with `serial` when given: a later
// batch under the same id is another) and applies the visibility rule, with
// the registry locked by the caller through `lock` (released while the job's
// patterns are matched); pruned batches go to `dropped`.
Outcome<ManagedBatch*> find_visible(BatchRegistry& registry, std::unique_lock<std::mutex>& lock, std::string_view id,
                                    std::optional<uint64_t> serial, const JobVisibility& visibility,
                                    DroppedBatches& dropped) {
  prune_completed_batches(registry.batches, dropped);
  const std::string key(id);
  // When must_match says the job's patterns still have to be matched against the cwd,
  // learn_outside does so with the lock released, and the lookup is repeated from the start.
  for (;;) {
    auto it = registry.batches.find(key);
    if (it == registry.batches.end() || (serial && it->second->serial != *serial)) return failure(not_found(id));
    const ManagedBatch& batch = *it->second;
    if (visibility.must_match(batch.profile, batch.cwd)) {
      visibility.learn_outside(lock, batch.cwd);
      continue;  // the batch may have gone meanwhile
    }
    if (auto block = visibility.block(batch.profile, batch.cwd)) return blocked(*block);
    return it->second.get();
  }
}

Outcome<protocol::ProcessBatchInfo> batch_status_inner(BatchRegistry& registry, std::string_view id,
                                                       std::optional<uint64_t> serial,
                                                       const JobVisibility& visibility) {
  // Declared before the lock, so the dropped batches are destroyed after the registry mutex is
  // unlocked.
  DroppedBatches dropped;
  std::unique_lock lock(registry.mutex);
  auto batch = find_visible(registry, lock, id, serial, visibility, dropped);
  if (!batch) return std::unexpected(std::move(batch.error()));
  // The info is copied under the batch's own lock, so the caller holds a consistent copy after
  // both locks are gone.
  return copy_info(*(*batch)->state);
}

}  // namespace

JobResult ProcessManager::start_batch(const protocol::JobRequest::StartProcessBatch& request,
                                      const security::SecurityPolicy& policy, const protocol::JobSecurityPolicy& job) {
  if (request.commands.empty() || request.commands.size() > kMaxBatchCommands) {
    return jobs::error_message(fmt::format("process batch must contain 1 to {} commands", kMaxBatchCommands));
  }
  // The requested concurrency is clamped to 1..8 and then to the command count: 0 with three
  // commands gives 1, and 20 with three gives 3.
  const uint64_t concurrency =
      std::min<uint64_t>(std::clamp<uint64_t>(request.concurrency, 1, kMaxConcurrency), request.commands.size());
  // Every command is validated before anything is authorized or created, so one bad command
  // refuses the whole batch.
  for (const auto& command : request.commands) {
    if (auto valid = validate_command(command.program, command.args); !valid) {
      return jobs::error_message(valid.error().message());
    }
  }
  auto cwd = policy.authorize_existing_path_for(request.cwd, job);
  if (!cwd) {
    // A protected path is reported as a security block, not as an error message.
    if (cwd.error().is_protected_path()) return JobResult::blocked(protocol::SecurityBlockKind::protected_path);
    return jobs::error_message(cwd.error().message());
  }
  struct stat st {};
  // The authorized path must also be a directory now; stat follows symbolic links.
  if (::stat(cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return jobs::error_message(
        fmt::format("process batch working directory is not a directory: {}", text::lossy_utf8(*cwd)));
  }
  std::string id;
  if (request.batch_id) {
    auto valid = job_children::validate_stable_identifier(*request.batch_id, kMaxIdentifierBytes, "process batch id");
    if (!valid) return jobs::error_message(valid.error().message());
    id = std::move(*valid);
  } else {
    id = crypto::uuid_v4();
  }
  std::optional<std::string> key;
  if (request.idempotency_key) {
    auto valid = job_children::validate_stable_identifier(*request.idempotency_key, kMaxIdentifierBytes,
                                                          "managed process idempotency key");
    if (!valid) return jobs::error_message(valid.error().message());
    key = std::move(*valid);
  }
  // The fingerprint is built from the commands, cwd, clamped concurrency and job policy, so a
  // retry that differs in any of them is told apart from a replay.
  const std::string fingerprint = batch_fingerprint(request.commands, *cwd, concurrency, job);

  auto& registry = *shared_->batches;
  // Batches pruned or evicted on the way are dropped after the lock.
  DroppedBatches dropped;
  // The id and limit checks; made again at insertion (below).
  auto check_room = [&]() -> std::optional<std::string> {
    // The id check comes first, so a duplicate id never evicts; a later refusal can still follow
    // an eviction that already happened.
    if (registry.batches.contains(id)) return fmt::format("process batch already exists: {}", id);
    if (registry.batches.size() >= kMaxBatches) evict_oldest_completed_batch(registry.batches, dropped);
    if (registry.batches.size() >= kMaxBatches) return fmt::format("process batch limit reached ({})", kMaxBatches);
    return std::nullopt;
  };
  {
    std::lock_guard lock(registry.mutex);
    prune_completed_batches(registry.batches, dropped);
    if (key) {
      // Only the first batch with this key counts: a matching fingerprint returns that batch's
      // current info with the flag true, where a new start gives false, and any other fingerprint
      // is refused.
      for (auto& [other_id, batch] : registry.batches) {
        if (batch->idempotency_key != key) continue;
        if (batch->fingerprint == fingerprint) {
          return JobResult(JobResult::ProcessBatchStarted{copy_info(*batch->state), true});
        }
        return jobs::error_message("idempotency key was already used for a different process batch request");
      }
    }
    if (auto refusal = check_room()) return jobs::error_message(std::move(*refusal));
  }

  // The children are prepared without the registry lock: each gets a fresh UUID as its process id
  // and starts queued with no exit code.
  std::vector<PreparedBatchCommand> prepared;
  protocol::ProcessBatchInfo info;
  info.batch_id = id;
  info.status = protocol::ProcessBatchStatus::running;
  info.concurrency = concurrency;
  info.created_unix_ms = unix_ms();
  for (const auto& command : request.commands) {
    prepared.push_back(PreparedBatchCommand{crypto::uuid_v4(), command.program, command.args});
    info.children.push_back(protocol::ProcessBatchChild{.process_id = prepared.back().process_id,
                                                        .program = program_label(command.program),
                                                        .status = protocol::ProcessBatchChildStatus::queued,
                                                        .exit_code = std::nullopt});
  }
  auto batch = std::make_unique<ManagedBatch>();
  // The serial differs for every start even when an id is reused, which lets find_visible tell a
  // later batch under the same id apart.
  batch->serial = shared_->next_serial.fetch_add(1);
  batch->cwd = *cwd;
  batch->idempotency_key = key;
  batch->fingerprint = fingerprint;
  batch->profile = job.profile;
  batch->state = std::make_shared<BatchState>();
  batch->state->info = info;
  // One serial per child, 0 until set; batch_stop reads it index by index alongside info.children.
  batch->state->child_serials.assign(info.children.size(), 0);
  batch->notify = std::make_shared<Notify>();
  batch->wake = std::make_shared<Notify>();
  batch->cancel = std::make_shared<std::atomic<bool>>(false);
  // Notifications on the manager's shared notifier are passed on to this batch's wake, which the
  // runner below is given.
  shared_->notify->forward_to(batch->wake);

  // The policy is copied into a shared_ptr so the runner keeps its own copy after this call
  // returns.
  BatchRunnerInputs inputs{.shared = shared_.get(),
                           .policy = std::make_shared<const security::SecurityPolicy>(policy),
                           .job = job,
                           .cwd = *cwd,
                           .commands = std::move(prepared),
                           .concurrency = concurrency,
                           .state = batch->state,
                           .notify = batch->notify,
                           .wake = batch->wake,
                           .cancel = batch->cancel};
  {
    // Another start may have taken the id or the last place meanwhile: the
    // checks are made again, and a refused batch never starts a child.
    std::lock_guard lock(registry.mutex);
    if (auto refusal = check_room()) return jobs::error_message(std::move(*refusal));
    // The runner starts with the lock held, so nobody can see the batch
    // without it; it takes no batch lock itself.
    batch->runner = std::make_unique<job_children::Worker>(
        [inputs = std::move(inputs)](std::stop_token stop) { run_batch_scheduler(inputs, stop); });
    registry.batches.emplace(id, std::move(batch));
  }
  // The state holds its own copy of info, so the local info can be moved into the result.
  return JobResult(JobResult::ProcessBatchStarted{std::move(info), false});
}

JobResult ProcessManager::batch_status(std::string_view batch_id, const protocol::JobSecurityPolicy& job) {
  const JobVisibility visibility(job);
  auto info = batch_status_inner(*shared_->batches, batch_id, std::nullopt, visibility);
  if (!info) return info.error().to_result();
  return JobResult(JobResult::ProcessBatchStatus{std::move(*info)});
}

JobResult ProcessManager::batch_wait(std::string_view batch_id, uint64_t wait_ms,
                                     const protocol::JobSecurityPolicy& job, const std::stop_token& stop) {
  auto& registry = *shared_->batches;
  const JobVisibility visibility(job);
  std::shared_ptr<Notify> notify;
  uint64_t serial = 0;
  {
    DroppedBatches dropped;
    std::unique_lock lock(registry.mutex);
    auto batch = find_visible(registry, lock, batch_id, std::nullopt, visibility, dropped);
    if (!batch) return batch.error().to_result();
    // The notifier and serial are captured under the lock; each pass then looks the batch up by
    // serial, so a batch pruned or replaced under the same id ends the wait with not found.
    notify = (*batch)->notify;
    serial = (*batch)->serial;
  }
  // The wait is capped at kMaxWaitMs, and a wait of 0 returns the current status at once.
  const uint64_t w = std::min(wait_ms, jobs::event_wait::kMaxWaitMs);
  const auto deadline = Clock::now() + std::chrono::milliseconds(w);
  for (;;) {
    // Arming before reading the status means a change between the read and the wait still wakes
    // the wait instead of being missed.
    const uint64_t armed = notify->arm();
    auto info = batch_status_inner(registry, batch_id, serial, visibility);
    if (!info) return info.error().to_result();
    const auto now = Clock::now();
    if (info->status != protocol::ProcessBatchStatus::running || w == 0 || now >= deadline || stop.stop_requested()) {
      return JobResult(JobResult::ProcessBatchStatus{std::move(*info)});
    }
    jobs::event_wait::notification_or_fallback(*notify, armed, deadline - now, jobs::event_wait::kFallback, stop);
  }
}

JobResult ProcessManager::batch_stop(std::string_view batch_id, const protocol::JobSecurityPolicy& job,
                                     const std::stop_token& stop) {
  auto& registry = *shared_->batches;
  std::shared_ptr<BatchState> state;
  std::shared_ptr<Notify> notify;
  std::shared_ptr<Notify> wake;
  const JobVisibility visibility(job);
  {
    DroppedBatches dropped;
    std::unique_lock lock(registry.mutex);
    auto batch = find_visible(registry, lock, batch_id, std::nullopt, visibility, dropped);
    if (!batch) return batch.error().to_result();
    (*batch)->cancel->store(true);
    state = (*batch)->state;
    notify = (*batch)->notify;
    wake = (*batch)->wake;
  }
  // Cancel was set under the registry lock before either notifier fires: notify wakes waiters in
  // batch_wait, and wake reaches the runner.
  notify->notify();
  wake->notify();
  const auto deadline = Clock::now() + kStopDeadline;
  for (;;) {
    const uint64_t armed = notify->arm();
    protocol::ProcessBatchInfo info;
    std::vector<uint64_t> serials;
    {
      std::lock_guard lock(state->mutex);
      info = state->info;
      // info and serials are copied under one lock, so serials[i] belongs to info.children[i].
      serials = state->child_serials;
    }
    const auto now = Clock::now();
    // After five seconds, or when the job is stopped, the status is returned even if the batch
    // still runs.
    if (info.status != protocol::ProcessBatchStatus::running || now >= deadline || stop.stop_requested()) {
      // Children that exited before the stop may have left processes in
      // their groups: those end with the batch too. Only the records the
      // batch started: a child's id may since name another record, which
      // may not even be visible to this job.
      std::vector<RecordRef> exited;
      for (size_t i = 0; i < info.children.size(); ++i) {
        if (info.children[i].status == protocol::ProcessBatchChildStatus::exited) {
          // The RecordRef points into info, so info must not be moved until end_exited_groups has
          // returned.
          exited.push_back(RecordRef{&info.children[i].process_id, serials[i]});
        }
      }
      end_exited_groups(*shared_, exited);
      return JobResult(JobResult::ProcessBatchStopped{std::move(info)});
    }
    jobs::event_wait::notification_or_fallback(*notify, armed, deadline - now, jobs::event_wait::kFallback, stop);
  }
}

}  // namespace palix::processes
