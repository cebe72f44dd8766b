#pragma once
// The pieces of the terminal-session registry: the shell choice, the session
// id check, the record of one session with its input pipe and output pumps,
// and the refresh, prune and eviction steps over the map of records. Every map
// operation here runs with the registry's mutex held by its caller; sessions
// it removes are handed back, to be dropped once the lock is released.
//
//   DroppedSessions dropped;                      // destroyed after the lock
//   std::lock_guard lock(registry.mutex);
//   if (auto pruned = refresh_and_prune_sessions(registry.sessions, dropped); !pruned) return fail(pruned.error());

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "child/child.h"
#include "child/exit_observer.h"
#include "common/error.h"
#include "common/notify.h"
#include "common/unique_fd.h"
#include "job_children/output_buffer.h"
#include "job_children/worker.h"
#include "protocol/results.h"
#include "protocol/security_types.h"

namespace palix::terminals {

inline constexpr size_t kMaxSessions = 16;
inline constexpr size_t kMaxSessionIdBytes = 64;
inline constexpr size_t kMaxInputBytes = 65536;
inline constexpr uint64_t kMaxReadBytes = 65536;
inline constexpr uint64_t kMaxStopReadBytes = 1048576;
/// An exited session is dropped this long after its shell was seen ending.
inline constexpr uint64_t kPruneAfterMs = 3600000;

/// The program a session runs and its arguments (always none).
struct ShellCommand {
  std::string program;
  std::vector<std::string> args;
};

/// "SHELL" when it is set and valid UTF-8 (unchanged, even empty), else "/bin/sh".
ShellCommand default_shell();

/// The id trimmed of white space, when it then has 1 to 64 bytes of ASCII
/// letters, digits, ".", "_" and "-"; else "terminal session id must contain 1
/// to 64 characters" or "terminal session id contains unsupported characters".
Result<std::string> validate_session_id(std::string_view id);

/// "terminal session not found: {}".
std::string session_not_found(std::string_view id);

/// The shell's standard input. Writers share it and write outside the registry
/// lock; `close` ends a write in progress at once and refuses later ones, and
/// the pipe itself closes when its last holder lets go.
class ShellInput {
 public:
  explicit ShellInput(UniqueFd pipe);

  /// Writes all of `input`, one writer at a time, within `limit`. Fails with
  /// "terminal stdin is no longer available" once closed (also when `close`
  /// comes during the write), "terminal input was not accepted within {} ms;
  /// the shell is not reading its input ({} of {} bytes written)" when the
  /// deadline passes, "terminal write was cancelled" when `stop` fires, or the
  /// operating system's error (a shell that closed its input: EPIPE).
  Result<void> write(std::string_view input, std::chrono::milliseconds limit, const std::stop_token& stop);

  /// Ends a write in progress and refuses every later one.
  void close() { closing_.request_stop(); }
  bool closed() const { return closing_.stop_requested(); }

 private:
  UniqueFd pipe_;
  // The turn of the one writer at a time. A mutex and a condition rather
  // than a timed mutex, whose deadline lock the thread sanitizer cannot see.
  std::mutex turn_mutex_;
  std::condition_variable turn_free_;
  bool writing_ = false;
  std::stop_source closing_;
};

/// One terminal session. The shell is never reaped before the session is
/// stopped or dropped: its exit is only seen (`Child::peek_exit`), so its group
/// id stays its own. The pumps are declared before the child, so a dropped
/// record kills the shell's group first and then ends its pumps; the exit
/// watch ends first.
struct Session {
  explicit Session(child::Child started) : child(std::move(started)) {}
  ~Session();

  protocol::TerminalInfo info;
  std::optional<uint64_t> completed_unix_ms;
  /// The authorised working directory, for the visibility rule.
  std::string cwd;
  protocol::SecurityProfile profile = protocol::SecurityProfile::public_enforced;
  /// Unique per session, so an exit observer never mistakes a later session
  /// under the same id for its own.
  uint64_t serial = 0;
  /// Absent once the shell has ended or the session is being stopped.
  std::shared_ptr<ShellInput> input;
  /// Standard output and standard error together.
  std::shared_ptr<job_children::SharedOutputBuffer> output;
  /// Woken by every output chunk, the end of either stream and the exit.
  std::shared_ptr<Notify> notify;
  /// The standard-output pump, then the standard-error pump, each with the
  /// text of a failure it ended with (written before the pump is done).
  job_children::Worker pumps[2];
  std::shared_ptr<std::string> pump_failures[2];
  child::Child child;
  child::ExitWatch exit_watch;

  /// Closes and lets go of the shell's standard input.
  void close_input();
};

using SessionMap = std::unordered_map<std::string, std::unique_ptr<Session>>;
/// Sessions taken out of the map under its lock, to be destroyed after the
/// lock is released: dropping one kills its shell's group and joins its pumps.
using DroppedSessions = std::vector<std::unique_ptr<Session>>;

/// The registry: the map behind its mutex.
struct SessionRegistry {
  std::mutex mutex;
  SessionMap sessions;
  std::atomic<uint64_t> next_serial{1};
};

/// Moves one stream of the shell into the session's buffer until it ends (or
/// `stop` fires), waking the session's waiters after every chunk and at the
/// end. No final release: held-back output waits for more or for the stop.
void pump(UniqueFd pipe, const std::shared_ptr<job_children::SharedOutputBuffer>& buffer,
          const std::shared_ptr<Notify>& notify, const std::stop_token& stop);

/// Records the shell's end if it has ended (status exited, the exit code of a
/// normal exit, the completion time), closes its input and wakes its waiters.
/// The shell is not reaped, so its group id stays ours for the stop. Nothing
/// for a session that no longer runs; a failing query is returned.
Result<void> refresh(Session& session);

/// Refreshes every session (the first failure is returned at once), then
/// moves the exited sessions that completed more than an hour ago into `dropped`.
Result<void> refresh_and_prune_sessions(SessionMap& sessions, DroppedSessions& dropped);

/// Takes out the exited session with the earliest completion (then creation)
/// time, if there is one.
std::unique_ptr<Session> evict_oldest_completed_session(SessionMap& sessions);

/// The entries whose cwd lies at or below `root`, component by component.
std::vector<protocol::TerminalInfo> list_under_root(std::vector<protocol::TerminalInfo> sessions,
                                                    std::string_view root);

}  // namespace palix::terminals
