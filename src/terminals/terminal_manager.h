#pragma once
// The agent's terminal sessions: shells started in an allowed directory and
// driven through plain pipes (no pseudo-terminal), whose input later jobs
// write and whose combined output they read by cursor. The agent runtime owns
// one manager for its whole life, so sessions and their output survive a
// gateway reconnect.
//
// The registry lock is held only to look at or change the map (and to start
// a shell); input is written outside it with a deadline, reads wait outside
// it, and nothing costly runs under it (no pattern compiled or matched, no
// session destroyed). A shell's exit is recorded by the child layer's exit
// observer; the shell is reaped only after its process group has been killed.
// Lock order: registry, then a session's buffer.
//
//   TerminalManager terminals;
//   auto started = terminals.start({.cwd = "/w"}, policy, job);
//   auto answer = terminals.interact({.session_id = id, .input = "ls\n", .wait_ms = 500}, job, stop);
//   terminals.shutdown_all();   // at agent exit

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "jobs/results.h"
#include "protocol/requests.h"
#include "protocol/results.h"

namespace palix::security {
class SecurityPolicy;
}

namespace palix::terminals {

struct Session;
struct SessionRegistry;

/// A result record, or a block category or message (`jobs::ReadFailure`).
template <class T>
using TerminalOutcome = std::expected<T, jobs::ReadFailure>;

class TerminalManager {
 public:
  /// `input_limit`: how long a write waits for room in the shell's input pipe.
  /// A shell that stops reading its input must not hold a job (and, through
  /// the queue, every job of the agent) for longer.
  explicit TerminalManager(std::chrono::milliseconds input_limit = std::chrono::milliseconds(5000));
  /// Stops every session still registered (`shutdown_all`).
  ~TerminalManager();
  TerminalManager(const TerminalManager&) = delete;
  TerminalManager& operator=(const TerminalManager&) = delete;

  /// The sessions the job may see, oldest first.
  TerminalOutcome<std::vector<protocol::TerminalInfo>> list_inner(const protocol::JobSecurityPolicy& job);
  /// Those of them whose working directory is `directory` or lies below it
  /// (the work context), in the same order.
  TerminalOutcome<std::vector<protocol::TerminalInfo>> list_under_root(std::string_view directory,
                                                                       const protocol::JobSecurityPolicy& job);
  /// Starts a shell in the authorised `cwd` and registers it.
  TerminalOutcome<protocol::TerminalInfo> start_inner(const protocol::JobRequest::StartTerminal& request,
                                                      const security::SecurityPolicy& policy,
                                                      const protocol::JobSecurityPolicy& job);
  /// Writes the whole input to the shell; the number of bytes written. Ends
  /// early (with an error) when `stop` fires or the session is stopped.
  TerminalOutcome<uint64_t> write_inner(std::string_view session_id, std::string_view input,
                                        const protocol::JobSecurityPolicy& job, const std::stop_token& stop);
  /// Reads output from a cursor, waiting up to `wait_ms` (at most 10 s) for some.
  TerminalOutcome<protocol::TerminalRead> read_inner(std::string_view session_id, std::optional<uint64_t> cursor,
                                                     std::optional<uint64_t> tail_bytes, uint64_t max_bytes,
                                                     uint64_t wait_ms, const protocol::JobSecurityPolicy& job,
                                                     const std::stop_token& stop);
  /// Removes the session, ends the shell and its group and returns its last
  /// output (or the job's visibility verdict on it: the stop happens either way).
  TerminalOutcome<protocol::TerminalRead> stop_inner(std::string_view session_id,
                                                     const protocol::JobSecurityPolicy& job);

  /// The job answers: `terminals`, `terminal_started`, `terminal_write`,
  /// `terminal_read`, `terminal_interacted`, `terminal_stopped`, or
  /// `security_blocked` / `error`.
  protocol::JobResult list(const protocol::JobSecurityPolicy& job);
  protocol::JobResult start(const protocol::JobRequest::StartTerminal& request, const security::SecurityPolicy& policy,
                            const protocol::JobSecurityPolicy& job);
  protocol::JobResult write(const protocol::JobRequest::WriteTerminal& request, const protocol::JobSecurityPolicy& job,
                            const std::stop_token& stop);
  protocol::JobResult read(const protocol::JobRequest::ReadTerminal& request, const protocol::JobSecurityPolicy& job,
                           const std::stop_token& stop);
  protocol::JobResult interact(const protocol::JobRequest::InteractTerminal& request,
                               const protocol::JobSecurityPolicy& job, const std::stop_token& stop);
  protocol::JobResult stop(std::string_view session_id, const protocol::JobSecurityPolicy& job);

  /// Stops every session in ascending order of id; failures are logged. A
  /// second call finds nothing.
  void shutdown_all();

 private:
  TerminalOutcome<std::vector<protocol::TerminalInfo>> list_where(const protocol::JobSecurityPolicy& job,
                                                                  std::optional<std::string_view> directory);

  /// Ends a session already taken out of the registry: its shell and group,
  /// its pumps; its last output, or `verdict` when the job may not see it.
  static TerminalOutcome<protocol::TerminalRead> end_session(std::unique_ptr<Session> session,
                                                             std::optional<protocol::SecurityBlockKind> verdict);

  std::shared_ptr<SessionRegistry> registry_;
  std::chrono::milliseconds input_limit_;
};

}  // namespace palix::terminals
