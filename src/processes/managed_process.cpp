// The managed-process operations of ProcessManager: start, status, wait,
// read, stop and list, with the pumps of every child and what it does when
// the exit observer sees the child end.

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "child/exit_observer.h"
#include "common/crypto.h"
#include "common/text.h"
#include "job_children/child_environment.h"
#include "job_children/output_pump.h"
#include "job_children/process_tree.h"
#include "job_children/stable_identifier.h"
#include "jobs/event_wait.h"
#include "jobs/results.h"
#include "logging/logging.h"
#include "processes/command_limits.h"
#include "processes/managed_shared.h"
#include "processes/process_manager.h"
#include "security/security_policy.h"

namespace palix::processes {

namespace {

using Clock = std::chrono::steady_clock;
using job_children::JobVisibility;
using job_children::SharedOutputBuffer;
using protocol::JobResult;
using protocol::ManagedProcessStatus;

constexpr std::string_view kTarget = "corvane_agent::managed_processes";

std::string not_found(std::string_view id) { return fmt::format("managed process not found: {}", id); }

uint64_t clamp_wait(uint64_t wait_ms) { return std::min(wait_ms, jobs::event_wait::kMaxWaitMs); }

// The record under `id` if it is the one with `serial` (whichever holds `id`
// when no serial is given). A record looked up again after the registry was
// unlocked may have been stopped, evicted or pruned meanwhile, and its id
// taken by a later record that is none of the caller's business.
ProcessMap::iterator find_record(ProcessMap& processes, const std::string& id, std::optional<uint64_t> serial) {
  auto it = processes.find(id);
  if (it != processes.end() && serial && it->second->serial != *serial) return processes.end();
  return it;
}

// Moves one stream of the child into its buffer until the stream ends, waking
// the process's waiters and the manager-wide ones after every chunk.
void pump(UniqueFd pipe, const std::shared_ptr<SharedOutputBuffer>& buffer, const std::shared_ptr<Notify>& process,
          const std::shared_ptr<Notify>& manager, const std::stop_token& stop) {
  job_children::pump_output(
      std::move(pipe), *buffer,
      [&] {
        process->notify();
        manager->notify();
      },
      stop);
  {
    std::lock_guard lock(buffer->mutex);
    buffer->buffer.finish();
  }
  process->notify();
  manager->notify();
}

void log_observer_failure(const std::string& process_id, const Error& error) {
  logging::event(spdlog::level::warn, kTarget, "managed process exit observer failed",
                 {{"process_id", process_id}, {"error", error.message()}});
}

// Runs on the exit observer's thread once the child has exited: records the
// exit (without reaping) and, when this is what saw the end, wakes the
// manager-wide waiters. A record stopped, evicted or pruned meanwhile is not
// found (a later record under the same id has another serial).
void on_child_exit(const std::weak_ptr<ProcessRegistry>& weak_registry, const std::weak_ptr<Notify>& weak_notify,
                   const std::string& process_id, uint64_t serial) {
  auto registry = weak_registry.lock();
  if (!registry) return;
  bool saw_end = false;
  {
    std::lock_guard lock(registry->mutex);
    auto it = find_record(registry->processes, process_id, serial);
    if (it == registry->processes.end()) return;
    ManagedProcess& record = *it->second;
    const bool was_running = record.info.status == ManagedProcessStatus::running;
    if (auto refreshed = refresh(record); !refreshed) {
      log_observer_failure(process_id, refreshed.error());
      return;
    }
    saw_end = was_running && record.info.status != ManagedProcessStatus::running;
  }
  if (saw_end) {
    if (auto notify = weak_notify.lock()) notify->notify();
  }
}

struct Snapshot {
  protocol::ManagedProcessRead read;
  bool closed = false;
  bool any_text = false;
};

}  // namespace

ProcessManager::ProcessManager() : shared_(std::make_shared<Shared>()) {}

ProcessManager::~ProcessManager() { shutdown_all(); }

Notify& ProcessManager::notification() { return *shared_->notify; }

// ---- start ----

namespace {

// A start's answer, with the serial of the record started (or reused).
struct Started {
  protocol::JobResult::ProcessStarted answer;
  uint64_t serial = 0;
};

Outcome<Started> start_inner(ProcessManager::Shared& shared, const ProcessStartSpec& spec,
                             const security::SecurityPolicy& policy, const protocol::JobSecurityPolicy& job,
                             const JobVisibility& visibility) {
  if (auto valid = validate_command(spec.program, spec.args); !valid) return failure(valid.error().message());
  auto cwd = policy.authorize_existing_path_for(spec.cwd, visibility.protection());
  if (!cwd) {
    if (cwd.error().is_protected_path()) return blocked(protocol::SecurityBlockKind::protected_path);
    return failure(cwd.error().message());
  }
  struct stat st {};
  if (::stat(cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return failure(fmt::format("process working directory is not a directory: {}", text::lossy_utf8(*cwd)));
  }
  std::optional<std::string> key;
  if (spec.idempotency_key) {
    auto valid = job_children::validate_stable_identifier(*spec.idempotency_key, kMaxIdentifierBytes,
                                                          "managed process idempotency key");
    if (!valid) return failure(valid.error().message());
    key = std::move(*valid);
  }
  const std::string fingerprint = command_fingerprint(spec.program, spec.args, *cwd, job);
  std::string id;
  if (spec.process_id) {
    auto valid = job_children::validate_stable_identifier(*spec.process_id, kMaxIdentifierBytes, "managed process id");
    if (!valid) return failure(valid.error().message());
    id = std::move(*valid);
  } else {
    id = crypto::uuid_v4();
  }

  auto& registry = *shared.registry;
  // Records pruned or evicted on the way are dropped after the lock.
  DroppedProcesses dropped;
  {
    std::lock_guard lock(registry.mutex);
    if (auto pruned = refresh_and_prune(registry.processes, dropped); !pruned) {
      return failure(pruned.error().message());
    }
    if (key) {
      for (auto& [other_id, record] : registry.processes) {
        if (record->idempotency_key != key) continue;
        if (auto refreshed = refresh(*record); !refreshed) return failure(refreshed.error().message());
        if (record->fingerprint == fingerprint) {
          return Started{protocol::JobResult::ProcessStarted{record->info, true}, record->serial};
        }
        return failure("idempotency key was already used for a different managed process request");
      }
    }
    if (registry.processes.contains(id)) return failure(fmt::format("managed process already exists: {}", id));
    if (registry.processes.size() >= kMaxManagedProcesses) {
      if (auto evicted = evict_oldest_completed_process(registry.processes)) dropped.push_back(std::move(evicted));
    }
    if (registry.processes.size() >= kMaxManagedProcesses) {
      return failure(fmt::format("managed process limit reached ({})", kMaxManagedProcesses));
    }
  }

  const child::Command command = job_children::job_child_command(spec.program, spec.args, *cwd, job);
  auto spawned = child::spawn(command);
  if (!spawned) return failure(fmt::format("failed to start managed process {}", text::debug_quote(spec.program)));

  auto record = std::make_unique<ManagedProcess>(std::move(*spawned));
  UniqueFd out = record->child.take_stdout();
  if (!out) return failure("managed process stdout pipe was unavailable");
  UniqueFd err = record->child.take_stderr();
  if (!err) return failure("managed process stderr pipe was unavailable");

  const bool scan = job.profile != protocol::SecurityProfile::developer;
  record->stdout_buffer = std::make_shared<SharedOutputBuffer>(scan);
  record->stderr_buffer = std::make_shared<SharedOutputBuffer>(scan);
  record->notify = std::make_shared<Notify>();
  record->readers[0] = job_children::Worker(
      [pipe = std::move(out), buffer = record->stdout_buffer, process = record->notify, manager = shared.notify](
          std::stop_token stop) mutable { pump(std::move(pipe), buffer, process, manager, stop); });
  record->readers[1] = job_children::Worker(
      [pipe = std::move(err), buffer = record->stderr_buffer, process = record->notify, manager = shared.notify](
          std::stop_token stop) mutable { pump(std::move(pipe), buffer, process, manager, stop); });
  record->info.process_id = id;
  record->info.program = program_label(spec.program);
  record->info.status = ManagedProcessStatus::running;
  record->info.created_unix_ms = unix_ms();
  record->cwd = *cwd;
  record->profile = job.profile;
  record->idempotency_key = key;
  record->fingerprint = fingerprint;
  record->serial = shared.next_serial.fetch_add(1);
  const uint64_t serial = record->serial;
  const protocol::ManagedProcessInfo info = record->info;

  std::optional<Error> unobserved;
  {
    // The checks are made again at insertion: another start may have taken
    // the id or the last place while this child was being started. The
    // refused child is dropped (killed) after the lock.
    std::unique_lock lock(registry.mutex);
    std::optional<std::string> refusal;
    if (registry.processes.contains(id)) {
      refusal = fmt::format("managed process already exists: {}", id);
    } else {
      if (registry.processes.size() >= kMaxManagedProcesses) {
        if (auto evicted = evict_oldest_completed_process(registry.processes)) dropped.push_back(std::move(evicted));
      }
      if (registry.processes.size() >= kMaxManagedProcesses) {
        refusal = fmt::format("managed process limit reached ({})", kMaxManagedProcesses);
      }
    }
    if (refusal) {
      lock.unlock();
      record.reset();
      return failure(std::move(*refusal));
    }
    ManagedProcess& inserted = *registry.processes.emplace(id, std::move(record)).first->second;
    // Watched once it can be found: an exit seen before the insertion would
    // find no record to mark. The observer calls back without its own lock
    // held, so taking it under the registry's is safe.
    auto watch = child::watch_exit(
        inserted.child, [weak_registry = std::weak_ptr(shared.registry), weak_notify = std::weak_ptr(shared.notify), id,
                         serial] { on_child_exit(weak_registry, weak_notify, id, serial); });
    if (watch) {
      inserted.exit_watch = std::move(*watch);
    } else {
      unobserved = std::move(watch.error());
    }
  }
  // Without the observer the exit is still seen by every refresh.
  if (unobserved) log_observer_failure(id, *unobserved);
  return Started{protocol::JobResult::ProcessStarted{info, false}, serial};
}

}  // namespace

Outcome<uint64_t> start_managed(ProcessManager::Shared& shared, const ProcessStartSpec& spec,
                                const security::SecurityPolicy& policy, const protocol::JobSecurityPolicy& job,
                                const JobVisibility& visibility) {
  auto started = start_inner(shared, spec, policy, job, visibility);
  if (!started) return std::unexpected(std::move(started.error()));
  return started->serial;
}

JobResult ProcessManager::start(const ProcessStartSpec& spec, const security::SecurityPolicy& policy,
                                const protocol::JobSecurityPolicy& job) {
  const JobVisibility visibility(job);
  auto started = start_inner(*shared_, spec, policy, job, visibility);
  if (!started) return started.error().to_result();
  return JobResult(std::move(started->answer));
}

// ---- status, wait, read ----

namespace {

// Refreshes and prunes, finds the record (the one with `serial` when given:
// a wait's later passes look for the record its first pass found), applies
// the visibility rule; `use` then looks at the record with the registry still
// locked. Pruned records are dropped after the lock; the job's patterns are
// matched without it.
template <class F>
auto with_visible_record(ProcessRegistry& registry, std::string_view id, std::optional<uint64_t> serial,
                         const JobVisibility& visibility, bool prune, F&& use)
    -> Outcome<decltype(use(std::declval<ManagedProcess&>()))> {
  DroppedProcesses dropped;
  const std::string key(id);
  std::unique_lock lock(registry.mutex);
  if (prune) {
    if (auto pruned = refresh_and_prune(registry.processes, dropped); !pruned) {
      return failure(pruned.error().message());
    }
  }
  for (;;) {
    auto it = find_record(registry.processes, key, serial);
    if (it == registry.processes.end()) return failure(not_found(id));
    ManagedProcess& record = *it->second;
    if (visibility.must_match(record.profile, record.cwd)) {
      visibility.learn_outside(lock, record.cwd);
      continue;  // the record may have gone or changed meanwhile
    }
    if (auto block = visibility.block(record.profile, record.cwd)) return blocked(*block);
    return use(record);
  }
}

Outcome<protocol::ManagedProcessInfo> status_inner(ProcessRegistry& registry, std::string_view id,
                                                   std::optional<uint64_t> serial, const JobVisibility& visibility) {
  return with_visible_record(registry, id, serial, visibility, true,
                             [](ManagedProcess& record) { return record.info; });
}

// The record a wait or read follows: its notification, and its serial for
// finding it again on every later pass.
struct Followed {
  std::shared_ptr<Notify> notify;
  uint64_t serial = 0;
};

Outcome<Followed> follow_inner(ProcessRegistry& registry, std::string_view id, const JobVisibility& visibility) {
  return with_visible_record(registry, id, std::nullopt, visibility, true, [](ManagedProcess& record) {
    return Followed{record.notify, record.serial};
  });
}

struct ReadPosition {
  std::optional<uint64_t> stdout_cursor;
  std::optional<uint64_t> stderr_cursor;
  std::optional<uint64_t> tail_bytes;
};

Outcome<Snapshot> snapshot(ProcessRegistry& registry, std::string_view id, uint64_t serial,
                           const JobVisibility& visibility, const ReadPosition& position, uint64_t max_bytes,
                           bool commit) {
  struct Shares {
    protocol::ManagedProcessInfo info;
    std::shared_ptr<SharedOutputBuffer> out;
    std::shared_ptr<SharedOutputBuffer> err;
  };
  auto shares =
      with_visible_record(registry, id, serial, visibility, false, [](ManagedProcess& record) -> Outcome<Shares> {
        if (auto refreshed = refresh(record); !refreshed) return failure(refreshed.error().message());
        return Shares{record.info, record.stdout_buffer, record.stderr_buffer};
      });
  if (!shares) return std::unexpected(std::move(shares.error()));
  if (!*shares) return std::unexpected(std::move(shares->error()));
  Shares& s = **shares;

  std::lock_guard out_lock(s.out->mutex);
  std::lock_guard err_lock(s.err->mutex);
  job_children::OutputBuffer& out = s.out->buffer;
  job_children::OutputBuffer& err = s.err->buffer;
  if (out.withheld() || err.withheld()) return blocked(protocol::SecurityBlockKind::authentication_secret);
  auto take = [&](job_children::OutputBuffer& buffer, std::optional<uint64_t> cursor) {
    return commit ? buffer.read_with_cursor(max_bytes, cursor, position.tail_bytes)
                  : buffer.peek(max_bytes, cursor, position.tail_bytes);
  };
  job_children::OutputRead o = take(out, position.stdout_cursor);
  job_children::OutputRead e = take(err, position.stderr_cursor);
  Snapshot snap;
  snap.closed = out.closed() && err.closed();
  snap.any_text = !o.text.empty() || !e.text.empty();
  auto& r = snap.read;
  r.process = s.info;
  r.stdout_truncated = o.truncated;
  r.stderr_truncated = e.truncated;
  r.stdout_cursor = o.cursor;
  r.stderr_cursor = e.cursor;
  r.stdout_available_from = o.available_from;
  r.stderr_available_from = e.available_from;
  r.has_more = o.has_more || e.has_more;
  r.stdout_text = std::move(o.text);
  r.stderr_text = std::move(e.text);
  return snap;
}

}  // namespace

JobResult ProcessManager::status(std::string_view process_id, const protocol::JobSecurityPolicy& job) {
  const JobVisibility visibility(job);
  auto info = status_inner(*shared_->registry, process_id, std::nullopt, visibility);
  if (!info) return info.error().to_result();
  return JobResult(JobResult::ProcessStatus{std::move(*info)});
}

std::vector<std::optional<ChildState>> managed_child_states(ProcessManager::Shared& shared,
                                                            const std::vector<RecordRef>& children,
                                                            const JobVisibility& visibility) {
  std::vector<std::optional<ChildState>> states(children.size());
  auto& registry = *shared.registry;
  DroppedProcesses dropped;
  std::unique_lock lock(registry.mutex);
  auto find = [&](const RecordRef& child) { return find_record(registry.processes, *child.process_id, child.serial); };
  // Only the records asked about are refreshed: what the prune drops cannot
  // depend on the others, whose ends the exit observer records anyway.
  for (const RecordRef& child : children) {
    auto it = find(child);
    if (it == registry.processes.end()) continue;
    if (!refresh(*it->second)) return states;
  }
  prune_completed_processes(registry.processes, dropped);
  for (;;) {
    std::vector<std::string> unmatched;
    for (const RecordRef& child : children) {
      auto it = find(child);
      if (it != registry.processes.end() && visibility.must_match(it->second->profile, it->second->cwd)) {
        unmatched.push_back(it->second->cwd);
      }
    }
    if (unmatched.empty()) break;
    visibility.learn_outside(lock, std::move(unmatched));
  }
  for (size_t i = 0; i < children.size(); ++i) {
    auto it = find(children[i]);
    if (it == registry.processes.end() || visibility.block(it->second->profile, it->second->cwd)) continue;
    states[i] = ChildState{it->second->info.status, it->second->info.exit_code};
  }
  return states;
}

JobResult ProcessManager::wait(std::string_view process_id, uint64_t wait_ms, const protocol::JobSecurityPolicy& job,
                               const std::stop_token& stop) {
  const JobVisibility visibility(job);
  auto followed = follow_inner(*shared_->registry, process_id, visibility);
  if (!followed) return followed.error().to_result();
  Notify& notify = *followed->notify;
  const uint64_t w = clamp_wait(wait_ms);
  const auto deadline = Clock::now() + std::chrono::milliseconds(w);
  for (;;) {
    const uint64_t armed = notify.arm();
    auto info = status_inner(*shared_->registry, process_id, followed->serial, visibility);
    if (!info) return info.error().to_result();
    const auto now = Clock::now();
    if (info->status != ManagedProcessStatus::running || w == 0 || now >= deadline || stop.stop_requested()) {
      return JobResult(JobResult::ProcessStatus{std::move(*info)});
    }
    jobs::event_wait::notification_or_fallback(notify, armed, deadline - now, jobs::event_wait::kFallback, stop);
  }
}

JobResult ProcessManager::read(const protocol::JobRequest::ReadProcess& request, const protocol::JobSecurityPolicy& job,
                               const std::stop_token& stop) {
  auto& registry = *shared_->registry;
  const JobVisibility visibility(job);
  auto followed = follow_inner(registry, request.process_id, visibility);
  if (!followed) return followed.error().to_result();
  Notify& notify = *followed->notify;
  const uint64_t serial = followed->serial;
  const uint64_t w = clamp_wait(request.wait_ms);
  const uint64_t m = std::clamp<uint64_t>(request.max_bytes, 1, kMaxReadBytes);
  const ReadPosition position{request.stdout_cursor, request.stderr_cursor, request.tail_bytes};
  const auto deadline = Clock::now() + std::chrono::milliseconds(w);
  for (;;) {
    const uint64_t armed = notify.arm();
    auto peek = snapshot(registry, request.process_id, serial, visibility, position, m, false);
    if (!peek) return peek.error().to_result();
    const bool running = peek->read.process.status == ManagedProcessStatus::running;
    const auto now = Clock::now();
    const bool finished = (running && !peek->closed && peek->any_text) || (!running && peek->closed) || w == 0 ||
                          now >= deadline || stop.stop_requested();
    if (finished) break;
    jobs::event_wait::notification_or_fallback(notify, armed, deadline - now, jobs::event_wait::kFallback, stop);
  }
  auto committed = snapshot(registry, request.process_id, serial, visibility, position, m, true);
  if (!committed) return committed.error().to_result();
  return JobResult(JobResult::ProcessRead{std::move(committed->read)});
}

// ---- stop ----

namespace {

// Ends a record already taken out of the registry: kills its group, reaps
// the child, drains its pumps and answers its last output. Without
// `visibility` (the teardown) no visibility rule applies.
Outcome<protocol::ManagedProcessRead> stop_record(std::unique_ptr<ManagedProcess> record,
                                                  const JobVisibility* visibility) {
  std::optional<protocol::SecurityBlockKind> verdict;
  // Formed after the removal, without the lock: the stop goes on either way.
  if (visibility) verdict = visibility->block(record->profile, record->cwd);
  record->notify->notify();
  if (auto refreshed = refresh(*record); !refreshed) return failure(refreshed.error().message());

  // The child has not been reaped, even when it exited long ago: its group id
  // is still its own, so whatever it left in its group is killed now, and only
  // then is the child reaped.
  const bool running = record->info.status == ManagedProcessStatus::running;
  const pid_t root_pid = record->child.pid();
  if (!record->child.reaped()) job_children::process_tree::terminate(record->child);
  if (running) {
    (void)record->child.signal(SIGKILL);
    auto ended = record->child.wait(Clock::now() + std::chrono::seconds(2));
    if (!ended) return failure(ended.error().message());
    if (*ended) {
      record->info.exit_code = (*ended)->code;
    } else {
      logging::event(spdlog::level::warn, kTarget, "managed process did not exit promptly after forced termination",
                     {{"process_id", record->info.process_id}, {"root_pid", static_cast<int64_t>(root_pid)}});
      record->info.exit_code.reset();
    }
    record->info.status = ManagedProcessStatus::stopped;
    if (!record->info.completed_unix_ms) {
      record->info.completed_unix_ms = std::max(unix_ms(), record->info.created_unix_ms);
    }
    record->notify->notify();
  } else {
    // A failure here leaves the reaping to the record's drop.
    (void)record->child.try_reap();
  }

  for (auto& reader : record->readers) {
    if (reader.wait_until(Clock::now() + std::chrono::seconds(1))) {
      reader.join();
    } else {
      reader.abort_and_join();
      logging::event(spdlog::level::warn, kTarget,
                     "managed process output reader drain timed out; output may be truncated",
                     {{"process_id", record->info.process_id}});
    }
  }
  for (auto* shared : {record->stdout_buffer.get(), record->stderr_buffer.get()}) {
    std::lock_guard lock(shared->mutex);
    shared->buffer.finish();
  }
  if (verdict) return blocked(*verdict);

  std::lock_guard out_lock(record->stdout_buffer->mutex);
  std::lock_guard err_lock(record->stderr_buffer->mutex);
  job_children::OutputBuffer& out = record->stdout_buffer->buffer;
  job_children::OutputBuffer& err = record->stderr_buffer->buffer;
  if (out.withheld() || err.withheld()) return blocked(protocol::SecurityBlockKind::authentication_secret);
  job_children::OutputRead o = out.read_with_cursor(kMaxReadBytes, std::nullopt, std::nullopt);
  job_children::OutputRead e = err.read_with_cursor(kMaxReadBytes, std::nullopt, std::nullopt);
  protocol::ManagedProcessRead read;
  read.process = record->info;
  read.stdout_truncated = o.truncated || o.has_more;
  read.stderr_truncated = e.truncated || e.has_more;
  read.stdout_cursor = o.cursor;
  read.stderr_cursor = e.cursor;
  read.stdout_available_from = o.available_from;
  read.stderr_available_from = e.available_from;
  read.has_more = false;
  read.stdout_text = std::move(o.text);
  read.stderr_text = std::move(e.text);
  return read;
}

// Takes the record under `id` (only the one with `serial` when given) out of
// the registry and stops it.
Outcome<protocol::ManagedProcessRead> stop_inner(ProcessRegistry& registry, std::string_view id,
                                                 std::optional<uint64_t> serial, const JobVisibility* visibility) {
  std::unique_ptr<ManagedProcess> record;
  {
    std::lock_guard lock(registry.mutex);
    auto it = find_record(registry.processes, std::string(id), serial);
    if (it == registry.processes.end()) return failure(not_found(id));
    record = std::move(it->second);
    registry.processes.erase(it);
  }
  return stop_record(std::move(record), visibility);
}

}  // namespace

void stop_managed_child(ProcessManager::Shared& shared, const RecordRef& child, const JobVisibility& visibility) {
  (void)stop_inner(*shared.registry, *child.process_id, child.serial, &visibility);
}

void end_exited_groups(ProcessManager::Shared& shared, const std::vector<RecordRef>& children) {
  auto& registry = *shared.registry;
  std::lock_guard lock(registry.mutex);
  for (const RecordRef& child : children) {
    auto it = find_record(registry.processes, *child.process_id, child.serial);
    if (it == registry.processes.end()) continue;
    ManagedProcess& record = *it->second;
    if (!refresh(record) || record.info.status == ManagedProcessStatus::running || record.child.reaped()) continue;
    // Two calls that never block, so they may run under the lock: the group
    // id is still the unreaped leader's own when it is killed.
    (void)record.child.signal_group(SIGKILL);
    (void)record.child.try_reap();
  }
}

JobResult ProcessManager::stop(std::string_view process_id, const protocol::JobSecurityPolicy* job) {
  std::optional<JobVisibility> visibility;
  if (job) visibility.emplace(*job);
  auto stopped = stop_inner(*shared_->registry, process_id, std::nullopt, visibility ? &*visibility : nullptr);
  if (!stopped) return stopped.error().to_result();
  return JobResult(JobResult::ProcessStopped{std::move(*stopped)});
}

namespace {

// The records `job` may see, oldest first; only those whose working directory
// lies in `directory` when one is given.
Result<std::vector<protocol::ManagedProcessInfo>> list_visible(ProcessRegistry& registry,
                                                               const protocol::JobSecurityPolicy& job,
                                                               std::optional<std::string_view> directory) {
  std::vector<protocol::ManagedProcessInfo> visible;
  const JobVisibility visibility(job);
  {
    DroppedProcesses dropped;
    std::unique_lock lock(registry.mutex);
    if (auto pruned = refresh_and_prune(registry.processes, dropped); !pruned) return std::unexpected(pruned.error());
    for (;;) {
      std::vector<std::string> unmatched;
      for (const auto& [id, record] : registry.processes) {
        if (visibility.must_match(record->profile, record->cwd)) unmatched.push_back(record->cwd);
      }
      if (unmatched.empty()) break;
      visibility.learn_outside(lock, std::move(unmatched));
    }
    for (const auto& [id, record] : registry.processes) {
      if (visibility.block(record->profile, record->cwd)) continue;
      if (directory && !security::path_is_within(record->cwd, *directory)) continue;
      visible.push_back(record->info);
    }
  }
  std::stable_sort(visible.begin(), visible.end(),
                   [](const auto& a, const auto& b) { return a.created_unix_ms < b.created_unix_ms; });
  return visible;
}

}  // namespace

JobResult ProcessManager::list(const protocol::JobSecurityPolicy& job) {
  auto visible = list_visible(*shared_->registry, job, std::nullopt);
  if (!visible) return jobs::error_message(visible.error().message());
  return JobResult(JobResult::ManagedProcesses{std::move(*visible)});
}

Result<std::vector<protocol::ManagedProcessInfo>> ProcessManager::list_under_root(
    std::string_view directory, const protocol::JobSecurityPolicy& job) {
  return list_visible(*shared_->registry, job, directory);
}

// ---- teardown ----

void ProcessManager::shutdown_all() {
  std::vector<std::unique_ptr<job_children::Worker>> runners;
  BatchMap batches;
  {
    auto& registry = *shared_->batches;
    std::lock_guard lock(registry.mutex);
    for (auto& [id, batch] : registry.batches) {
      batch->cancel->store(true);
      batch->notify->notify();
      batch->wake->notify();
      if (batch->runner) runners.push_back(std::move(batch->runner));
    }
    batches.swap(registry.batches);
  }
  batches.clear();
  for (auto& runner : runners) runner->abort_and_join();

  // Every record is taken out at once and stopped as it was taken: looked up
  // again by id after the lock, a record stopped meanwhile could have given
  // its id to a later one.
  ProcessMap records;
  {
    auto& registry = *shared_->registry;
    std::lock_guard lock(registry.mutex);
    records.swap(registry.processes);
  }
  std::vector<std::string> ids;
  for (const auto& [id, record] : records) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    auto stopped = stop_record(std::move(records.at(id)), nullptr);
    if (!stopped && stopped.error().text()) {
      logging::event(spdlog::level::warn, kTarget, "failed to stop managed process during agent session teardown",
                     {{"error", *stopped.error().text()}, {"process_id", id}});
    }
  }
}

}  // namespace palix::processes
