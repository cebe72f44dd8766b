// The terminal-session operations of TerminalManager: list, start, write,
// read, interact and stop, and the teardown at agent exit.

#include "terminals/terminal_manager.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "child/exit_observer.h"
#include "common/crypto.h"
#include "common/text.h"
#include "job_children/child_environment.h"
#include "job_children/process_tree.h"
#include "job_children/visibility.h"
#include "jobs/event_wait.h"
#include "logging/logging.h"
#include "security/security_policy.h"
#include "terminals/session.h"

namespace palix::terminals {

namespace {

using Clock = std::chrono::steady_clock;
using job_children::JobVisibility;
using job_children::SharedOutputBuffer;
using protocol::JobResult;
using protocol::SecurityBlockKind;
using protocol::TerminalStatus;

constexpr std::string_view kTarget = "corvane_agent::terminals";
constexpr auto kShellExitWait = std::chrono::seconds(2);
constexpr auto kPumpDrainWait = std::chrono::seconds(1);

std::unexpected<jobs::ReadFailure> failure(std::string message) {
  return std::unexpected(jobs::ReadFailure::message(std::move(message)));
}
std::unexpected<jobs::ReadFailure> blocked(SecurityBlockKind kind) {
  return std::unexpected(jobs::ReadFailure::blocked(kind));
}

protocol::TerminalRead to_terminal_read(protocol::TerminalInfo info, job_children::OutputRead read) {
  protocol::TerminalRead out;
  out.session = std::move(info);
  out.output = std::move(read.text);
  out.truncated = read.truncated;
  out.cursor = read.cursor;
  out.available_from = read.available_from;
  out.has_more = read.has_more;
  return out;
}

job_children::Worker start_pump(UniqueFd pipe, const std::shared_ptr<SharedOutputBuffer>& buffer,
                                const std::shared_ptr<Notify>& notify, const std::shared_ptr<std::string>& failed) {
  return job_children::Worker([pipe = std::move(pipe), buffer, notify, failed](std::stop_token stop) mutable {
    try {
      pump(std::move(pipe), buffer, notify, stop);
    } catch (const std::exception& e) {
      *failed = e.what();
      notify->notify();
    }
  });
}

// Runs on the exit observer's thread once the shell has exited: records the
// exit (without reaping), closes the shell's input and wakes the session's
// waiters. A session stopped or dropped meanwhile is not found (a later
// session under the same id has another serial).
void on_shell_exit(const std::weak_ptr<SessionRegistry>& weak_registry, const std::string& session_id,
                   uint64_t serial) {
  auto registry = weak_registry.lock();
  if (!registry) return;
  std::lock_guard lock(registry->mutex);
  auto it = registry->sessions.find(session_id);
  if (it == registry->sessions.end() || it->second->serial != serial) return;
  if (auto refreshed = refresh(*it->second); !refreshed) {
    logging::event(spdlog::level::warn, kTarget, "terminal shell exit observer failed",
                   {{"session_id", session_id}, {"error", refreshed.error().message()}});
  }
}

// Finds the session with the registry locked through `lock`, matching the
// job's patterns against its directory with the lock released when they have
// not been matched before; then applies the visibility rule. With `serial`,
// only that very session is found: one stopped and replaced under the same id
// since it was first found is gone.
TerminalOutcome<Session*> find_visible(SessionRegistry& registry, std::unique_lock<std::mutex>& lock,
                                       std::string_view session_id, const JobVisibility& visibility,
                                       std::optional<uint64_t> serial = std::nullopt) {
  for (;;) {
    auto it = registry.sessions.find(std::string(session_id));
    if (it == registry.sessions.end() || (serial && it->second->serial != *serial)) {
      return failure(session_not_found(session_id));
    }
    Session& session = *it->second;
    if (visibility.must_match(session.profile, session.cwd)) {
      visibility.learn_outside(lock, session.cwd);
      continue;  // the session may have gone meanwhile
    }
    if (auto block = visibility.block(session.profile, session.cwd)) return blocked(*block);
    return &session;
  }
}

}  // namespace

TerminalManager::TerminalManager(std::chrono::milliseconds input_limit)
    : registry_(std::make_shared<SessionRegistry>()), input_limit_(input_limit) {}

TerminalManager::~TerminalManager() { shutdown_all(); }

// ---- list ----

TerminalOutcome<std::vector<protocol::TerminalInfo>> TerminalManager::list_inner(
    const protocol::JobSecurityPolicy& job) {
  return list_where(job, std::nullopt);
}

TerminalOutcome<std::vector<protocol::TerminalInfo>> TerminalManager::list_under_root(
    std::string_view directory, const protocol::JobSecurityPolicy& job) {
  return list_where(job, directory);
}

TerminalOutcome<std::vector<protocol::TerminalInfo>> TerminalManager::list_where(
    const protocol::JobSecurityPolicy& job, std::optional<std::string_view> directory) {
  std::vector<protocol::TerminalInfo> visible;
  const JobVisibility visibility(job);
  {
    DroppedSessions dropped;
    std::unique_lock lock(registry_->mutex);
    if (auto pruned = refresh_and_prune_sessions(registry_->sessions, dropped); !pruned) {
      return failure(pruned.error().message());
    }
    for (;;) {
      std::vector<std::string> unmatched;
      for (const auto& [id, session] : registry_->sessions) {
        if (visibility.must_match(session->profile, session->cwd)) unmatched.push_back(session->cwd);
      }
      if (unmatched.empty()) break;
      visibility.learn_outside(lock, std::move(unmatched));
    }
    for (const auto& [id, session] : registry_->sessions) {
      if (visibility.block(session->profile, session->cwd)) continue;
      if (directory && !security::path_is_within(session->cwd, *directory)) continue;
      visible.push_back(session->info);
    }
  }
  std::stable_sort(visible.begin(), visible.end(),
                   [](const auto& a, const auto& b) { return a.created_unix_ms < b.created_unix_ms; });
  return visible;
}

JobResult TerminalManager::list(const protocol::JobSecurityPolicy& job) {
  auto listed = list_inner(job);
  if (!listed) return listed.error().to_result();
  return JobResult(JobResult::Terminals{std::move(*listed)});
}

// ---- start ----

TerminalOutcome<protocol::TerminalInfo> TerminalManager::start_inner(const protocol::JobRequest::StartTerminal& request,
                                                                     const security::SecurityPolicy& policy,
                                                                     const protocol::JobSecurityPolicy& job) {
  auto cwd = policy.authorize_existing_path_for(request.cwd, job);
  if (!cwd) {
    if (cwd.error().is_protected_path()) return blocked(SecurityBlockKind::protected_path);
    return failure(cwd.error().message());
  }
  struct stat st {};
  if (::stat(cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return failure(fmt::format("terminal working directory is not a directory: {}", text::lossy_utf8(*cwd)));
  }
  std::string id;
  if (request.session_id) {
    auto valid = validate_session_id(*request.session_id);
    if (!valid) return failure(valid.error().message());
    id = std::move(*valid);
  } else {
    id = crypto::uuid_v4();
  }

  // A failed start drops its session after the lock (the shell's handle kills
  // it), and so are the sessions pruned or evicted on the way.
  DroppedSessions dropped;
  std::unique_ptr<Session> session;
  std::lock_guard lock(registry_->mutex);
  SessionMap& sessions = registry_->sessions;
  if (auto pruned = refresh_and_prune_sessions(sessions, dropped); !pruned) return failure(pruned.error().message());
  if (sessions.contains(id)) return failure(fmt::format("terminal session already exists: {}", id));
  if (sessions.size() >= kMaxSessions) {
    if (auto evicted = evict_oldest_completed_session(sessions)) dropped.push_back(std::move(evicted));
  }
  if (sessions.size() >= kMaxSessions) return failure(fmt::format("terminal session limit reached ({})", kMaxSessions));

  const ShellCommand shell = default_shell();
  // The shell reads its input from a pipe the session writes to.
  child::Command command = job_children::job_child_command(shell.program, shell.args, *cwd, job);
  command.stdin_mode = child::Stdio::pipe;
  auto spawned = child::spawn(command);
  if (!spawned) return failure(fmt::format("failed to start terminal shell {}", text::debug_quote(shell.program)));

  session = std::make_unique<Session>(std::move(*spawned));
  UniqueFd in = session->child.take_stdin();
  if (!in) return failure("terminal stdin pipe was unavailable");
  UniqueFd out = session->child.take_stdout();
  if (!out) return failure("terminal stdout pipe was unavailable");
  UniqueFd err = session->child.take_stderr();
  if (!err) return failure("terminal stderr pipe was unavailable");

  session->input = std::make_shared<ShellInput>(std::move(in));
  session->output = std::make_shared<SharedOutputBuffer>(job.profile != protocol::SecurityProfile::developer);
  session->notify = std::make_shared<Notify>();
  for (auto& failed : session->pump_failures) failed = std::make_shared<std::string>();
  session->pumps[0] = start_pump(std::move(out), session->output, session->notify, session->pump_failures[0]);
  session->pumps[1] = start_pump(std::move(err), session->output, session->notify, session->pump_failures[1]);
  session->info.session_id = id;
  session->info.shell = shell.program;
  session->info.cwd = text::lossy_utf8(*cwd);
  session->info.status = TerminalStatus::running;
  session->info.created_unix_ms = text::unix_ms_now();
  session->cwd = *cwd;
  session->profile = job.profile;
  session->serial = registry_->next_serial.fetch_add(1);
  // Watched under the lock, so an exit finds the session to mark; the
  // observer calls back without its own lock held. Without a watch the exit
  // is still seen by every refresh.
  auto watch = child::watch_exit(session->child, [weak = std::weak_ptr(registry_), id, serial = session->serial] {
    on_shell_exit(weak, id, serial);
  });
  if (watch) session->exit_watch = std::move(*watch);
  protocol::TerminalInfo info = session->info;
  sessions.emplace(id, std::move(session));
  return info;
}

JobResult TerminalManager::start(const protocol::JobRequest::StartTerminal& request,
                                 const security::SecurityPolicy& policy, const protocol::JobSecurityPolicy& job) {
  auto started = start_inner(request, policy, job);
  if (!started) return started.error().to_result();
  return JobResult(JobResult::TerminalStarted{std::move(*started)});
}

// ---- write ----

TerminalOutcome<uint64_t> TerminalManager::write_inner(std::string_view session_id, std::string_view input,
                                                       const protocol::JobSecurityPolicy& job,
                                                       const std::stop_token& stop) {
  if (input.size() > kMaxInputBytes) {
    return failure(fmt::format("terminal input exceeds the maximum of {} bytes", kMaxInputBytes));
  }
  const JobVisibility visibility(job);
  std::shared_ptr<ShellInput> pipe;
  {
    std::unique_lock lock(registry_->mutex);
    auto found = find_visible(*registry_, lock, session_id, visibility);
    if (!found) return std::unexpected(std::move(found.error()));
    Session& session = **found;
    if (auto refreshed = refresh(session); !refreshed) return failure(refreshed.error().message());
    if (session.info.status != TerminalStatus::running) {
      return failure(fmt::format("terminal session is not running: {}", session_id));
    }
    if (!session.input) return failure("terminal stdin is no longer available");
    pipe = session.input;
  }
  // Written outside the registry lock and within a deadline: a shell that does
  // not read its input holds up neither other terminal jobs nor the queue for
  // long, and a stop of the session or of the job ends the write at once.
  if (auto written = pipe->write(input, input_limit_, stop); !written) {
    return failure(written.error().message());
  }
  return input.size();
}

JobResult TerminalManager::write(const protocol::JobRequest::WriteTerminal& request,
                                 const protocol::JobSecurityPolicy& job, const std::stop_token& stop) {
  auto written = write_inner(request.session_id, request.input, job, stop);
  if (!written) return written.error().to_result();
  return JobResult(JobResult::TerminalWrite{request.session_id, *written});
}

// ---- read ----

TerminalOutcome<protocol::TerminalRead> TerminalManager::read_inner(
    std::string_view session_id, std::optional<uint64_t> cursor, std::optional<uint64_t> tail_bytes, uint64_t max_bytes,
    uint64_t wait_ms, const protocol::JobSecurityPolicy& job, const std::stop_token& stop) {
  const uint64_t w = std::min(wait_ms, jobs::event_wait::kMaxWaitMs);
  const uint64_t m = std::clamp<uint64_t>(max_bytes, 1, kMaxReadBytes);
  const auto deadline = Clock::now() + std::chrono::milliseconds(w);
  const std::string id(session_id);
  const JobVisibility visibility(job);

  std::shared_ptr<Notify> notify;
  uint64_t serial = 0;
  {
    std::unique_lock lock(registry_->mutex);
    auto found = find_visible(*registry_, lock, id, visibility);
    if (!found) return std::unexpected(std::move(found.error()));
    notify = (*found)->notify;
    serial = (*found)->serial;
  }
  for (;;) {
    const uint64_t armed = notify->arm();
    protocol::TerminalInfo info;
    std::shared_ptr<SharedOutputBuffer> output;
    {
      // The session first found, never a later one under its id: its output
      // and its wake-ups are another session's.
      std::unique_lock lock(registry_->mutex);
      auto found = find_visible(*registry_, lock, id, visibility, serial);
      if (!found) return std::unexpected(std::move(found.error()));
      Session& session = **found;
      if (auto refreshed = refresh(session); !refreshed) return failure(refreshed.error().message());
      info = session.info;
      output = session.output;
    }
    job_children::OutputRead read;
    {
      std::lock_guard lock(output->mutex);
      if (output->buffer.withheld()) return blocked(SecurityBlockKind::authentication_secret);
      read = output->buffer.read_with_cursor(m, cursor, tail_bytes);
    }
    const auto now = Clock::now();
    if (!read.text.empty() || info.status != TerminalStatus::running || w == 0 || now >= deadline ||
        stop.stop_requested()) {
      return to_terminal_read(std::move(info), std::move(read));
    }
    jobs::event_wait::notification_or_fallback(*notify, armed, deadline - now, jobs::event_wait::kFallback, stop);
  }
}

JobResult TerminalManager::read(const protocol::JobRequest::ReadTerminal& request,
                                const protocol::JobSecurityPolicy& job, const std::stop_token& stop) {
  auto read =
      read_inner(request.session_id, request.cursor, request.tail_bytes, request.max_bytes, request.wait_ms, job, stop);
  if (!read) return read.error().to_result();
  return JobResult(JobResult::TerminalRead{std::move(*read)});
}

JobResult TerminalManager::interact(const protocol::JobRequest::InteractTerminal& request,
                                    const protocol::JobSecurityPolicy& job, const std::stop_token& stop) {
  auto written = write_inner(request.session_id, request.input, job, stop);
  if (!written) return written.error().to_result();
  auto read =
      read_inner(request.session_id, request.cursor, request.tail_bytes, request.max_bytes, request.wait_ms, job, stop);
  if (!read) return read.error().to_result();
  return JobResult(JobResult::TerminalInteracted{std::move(*read), *written});
}

// ---- stop ----

TerminalOutcome<protocol::TerminalRead> TerminalManager::stop_inner(std::string_view session_id,
                                                                    const protocol::JobSecurityPolicy& job) {
  std::unique_ptr<Session> session;
  {
    std::lock_guard lock(registry_->mutex);
    auto it = registry_->sessions.find(std::string(session_id));
    if (it == registry_->sessions.end()) return failure(session_not_found(session_id));
    session = std::move(it->second);
    registry_->sessions.erase(it);
  }
  // Formed after the removal, without the lock: the stop goes on either way.
  const std::optional<SecurityBlockKind> verdict = JobVisibility(job).block(session->profile, session->cwd);
  return end_session(std::move(session), verdict);
}

TerminalOutcome<protocol::TerminalRead> TerminalManager::end_session(std::unique_ptr<Session> session,
                                                                     std::optional<SecurityBlockKind> verdict) {
  // The session belongs to this call; dropping it on any return kills the
  // shell through its handle. A write still in progress ends now, before the
  // shell is killed under it.
  if (session->input) session->input->close();
  session->notify->notify();
  if (auto refreshed = refresh(*session); !refreshed) return failure(refreshed.error().message());

  const bool running = session->info.status == TerminalStatus::running;
  // The shell is never reaped before the stop, so its group id is still ours
  // even when it has exited: descendants it left in its group end with it.
  const bool pid_known = !session->child.reaped();
  const pid_t root_pid = session->child.pid();
  if (pid_known) job_children::process_tree::terminate(session->child);
  if (running) {
    (void)session->child.signal(SIGKILL);
    auto ended = session->child.wait(Clock::now() + kShellExitWait);
    if (!ended) return failure(ended.error().message());
    if (*ended) {
      session->info.exit_code = (*ended)->code;
    } else {
      logging::event(spdlog::level::warn, kTarget, "terminal shell did not exit promptly after forced termination",
                     {{"session_id", session->info.session_id}, {"root_pid", static_cast<int64_t>(root_pid)}});
      session->info.exit_code.reset();
    }
    session->info.status = TerminalStatus::stopped;
  } else {
    (void)session->child.try_reap();
  }
  session->close_input();

  for (int i = 0; i < 2; ++i) {
    job_children::Worker& pump = session->pumps[i];
    if (pump.wait_until(Clock::now() + kPumpDrainWait)) {
      pump.join();
      if (session->pump_failures[i] && !session->pump_failures[i]->empty()) {
        logging::event(spdlog::level::debug, kTarget, "terminal output reader ended unexpectedly",
                       {{"error", *session->pump_failures[i]}, {"session_id", session->info.session_id}});
      }
    } else {
      pump.abort_and_join();
      logging::event(spdlog::level::warn, kTarget,
                     "terminal output reader drain timed out; detached descendants were force-closed",
                     {{"session_id", session->info.session_id}});
    }
  }

  std::lock_guard lock(session->output->mutex);
  job_children::OutputBuffer& buffer = session->output->buffer;
  if (buffer.scan_enabled() && !buffer.withheld()) buffer.release_safe_pending(true);
  if (verdict) return blocked(*verdict);
  if (buffer.withheld()) return blocked(SecurityBlockKind::authentication_secret);
  return to_terminal_read(session->info, buffer.read_with_cursor(kMaxStopReadBytes, std::nullopt, std::nullopt));
}

JobResult TerminalManager::stop(std::string_view session_id, const protocol::JobSecurityPolicy& job) {
  auto stopped = stop_inner(session_id, job);
  if (!stopped) return stopped.error().to_result();
  return JobResult(JobResult::TerminalStopped{std::move(*stopped)});
}

// ---- teardown ----

void TerminalManager::shutdown_all() {
  // Every session is taken out in one step and stopped as it was taken: none
  // is looked up again by its id, which a later session may hold by then.
  std::vector<std::unique_ptr<Session>> sessions;
  {
    std::lock_guard lock(registry_->mutex);
    for (auto& [id, session] : registry_->sessions) sessions.push_back(std::move(session));
    registry_->sessions.clear();
  }
  std::sort(sessions.begin(), sessions.end(),
            [](const auto& a, const auto& b) { return a->info.session_id < b->info.session_id; });
  for (auto& session : sessions) {
    const std::string id = session->info.session_id;
    auto stopped = end_session(std::move(session), std::nullopt);
    if (!stopped && stopped.error().text()) {
      logging::event(spdlog::level::warn, kTarget, "failed to stop terminal during agent session teardown",
                     {{"error", *stopped.error().text()}, {"session_id", id}});
    }
  }
}

}  // namespace palix::terminals
