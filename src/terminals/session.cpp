#include "terminals/session.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "common/fd_wait.h"
#include "common/text.h"
#include "job_children/output_pump.h"
#include "job_children/stable_identifier.h"

namespace palix::terminals {

namespace {

using Clock = std::chrono::steady_clock;

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool path_under_root(std::string_view path, std::string_view root) {
  // Component by component: "/work" holds "/work" and "/work/a", not "/workbench".
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (!path.starts_with(root)) return false;
  if (path.size() == root.size() || root == "/") return true;
  return path[root.size()] == '/';
}

}  // namespace

ShellCommand default_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && text::is_valid_utf8(shell)) return {shell, {}};
  return {"/bin/sh", {}};
}

Result<std::string> validate_session_id(std::string_view id) {
  return job_children::validate_stable_identifier(id, kMaxSessionIdBytes, "terminal session id");
}

std::string session_not_found(std::string_view id) { return fmt::format("terminal session not found: {}", id); }

ShellInput::ShellInput(UniqueFd pipe) : pipe_(std::move(pipe)) {
  // Writes never block: a full pipe is waited for with a deadline instead.
  if (pipe_) set_nonblocking(pipe_.get());
}

Result<void> ShellInput::write(std::string_view input, std::chrono::milliseconds limit, const std::stop_token& stop) {
  const auto deadline = Clock::now() + limit;
  const auto not_accepted = [&](size_t written) {
    return fail(fmt::format(
        "terminal input was not accepted within {} ms; the shell is not reading its input ({} of {} bytes written)",
        limit.count(), written, input.size()));
  };
  // Another write to the same shell goes first; the deadline bounds the wait for it too.
  {
    std::unique_lock lock(turn_mutex_);
    if (!turn_free_.wait_until(lock, deadline, [this] { return !writing_; })) return not_accepted(0);
    writing_ = true;
  }
  struct TurnEnd {
    ShellInput& input;
    ~TurnEnd() {
      {
        std::lock_guard lock(input.turn_mutex_);
        input.writing_ = false;
      }
      input.turn_free_.notify_one();
    }
  } turn_end{*this};
  // Either a `close` of this input or the job's own stop ends the wait for room.
  std::stop_source ended;
  std::stop_callback on_close(closing_.get_token(), [&ended] { ended.request_stop(); });
  std::stop_callback on_stop(stop, [&ended] { ended.request_stop(); });
  size_t written = 0;
  while (written < input.size()) {
    if (closing_.stop_requested() || !pipe_) return fail("terminal stdin is no longer available");
    if (stop.stop_requested()) return fail("terminal write was cancelled");
    const ssize_t n = ::write(pipe_.get(), input.data() + written, input.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto ready = wait_writable(pipe_.get(), deadline, ended.get_token());
      if (!ready) return fail(std::move(ready.error()));
      if (*ready) continue;
      if (closing_.stop_requested()) return fail("terminal stdin is no longer available");
      if (stop.stop_requested()) return fail("terminal write was cancelled");
      return not_accepted(written);
    }
    return fail_os(n < 0 ? errno : EIO);
  }
  return {};
}

Session::~Session() {
  // The input closes first, so a writer still holding it gives up at once.
  close_input();
}

void Session::close_input() {
  if (input) input->close();
  input.reset();
}

void pump(UniqueFd pipe, const std::shared_ptr<job_children::SharedOutputBuffer>& buffer,
          const std::shared_ptr<Notify>& notify, const std::stop_token& stop) {
  job_children::pump_output(
      std::move(pipe), *buffer, [&] { notify->notify(); }, stop);
  notify->notify();
}

Result<void> refresh(Session& session) {
  if (session.info.status != protocol::TerminalStatus::running) return {};
  // Looked at without reaping: the group id stays ours until the stop.
  auto status = session.child.peek_exit();
  if (!status) return fail(std::move(status.error()));
  if (!*status) return {};
  session.info.status = protocol::TerminalStatus::exited;
  session.info.exit_code = (*status)->code;
  if (!session.completed_unix_ms) session.completed_unix_ms = text::unix_ms_now();
  session.close_input();
  session.notify->notify();
  return {};
}

Result<void> refresh_and_prune_sessions(SessionMap& sessions, DroppedSessions& dropped) {
  for (auto& [id, session] : sessions) {
    if (auto refreshed = refresh(*session); !refreshed) return refreshed;
  }
  const uint64_t now = text::unix_ms_now();
  for (auto it = sessions.begin(); it != sessions.end();) {
    const Session& s = *it->second;
    const bool expired = s.info.status != protocol::TerminalStatus::running && s.completed_unix_ms &&
                         (now > *s.completed_unix_ms ? now - *s.completed_unix_ms : 0) > kPruneAfterMs;
    if (!expired) {
      ++it;
      continue;
    }
    dropped.push_back(std::move(it->second));
    it = sessions.erase(it);
  }
  return {};
}

std::unique_ptr<Session> evict_oldest_completed_session(SessionMap& sessions) {
  auto chosen = sessions.end();
  std::pair<uint64_t, uint64_t> best{};
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    const Session& s = *it->second;
    if (s.info.status == protocol::TerminalStatus::running) continue;
    const std::pair<uint64_t, uint64_t> key{s.completed_unix_ms.value_or(std::numeric_limits<uint64_t>::max()),
                                            s.info.created_unix_ms};
    if (chosen == sessions.end() || key < best) {
      chosen = it;
      best = key;
    }
  }
  if (chosen == sessions.end()) return nullptr;
  std::unique_ptr<Session> evicted = std::move(chosen->second);
  sessions.erase(chosen);
  return evicted;
}

std::vector<protocol::TerminalInfo> list_under_root(std::vector<protocol::TerminalInfo> sessions,
                                                    std::string_view root) {
  std::erase_if(sessions, [root](const protocol::TerminalInfo& info) { return !path_under_root(info.cwd, root); });
  return sessions;
}

}  // namespace palix::terminals
