#pragma once
// Supervising the running agent: waiting for its exit while watching SIGINT
// and SIGTERM, forwarding a stop request to it as one SIGTERM with a deadline,
// and the wording of its exit status.
//
//   auto signals = StopSignals::listen();           // before the agent starts
//   auto agent = child::spawn(command);
//   auto outcome = supervise_macos_agent(*agent, **signals);
//   if (outcome->kind == Supervision::Kind::signal) status = forward_macos_agent_shutdown(*agent);
//
// Once listening has begun, SIGINT and SIGTERM no longer end `palix` for the
// rest of its life; signals nobody waits for are absorbed.

#include <chrono>

#include "child/child.h"
#include "common/error.h"
#include "common/unique_fd.h"

namespace palix::cli {

/// SIGINT and SIGTERM delivered to `palix`, read from a pipe the handlers
/// write to. One process-wide instance, installed on first use.
class StopSignals {
 public:
  /// Installs the handlers (once per process) and forgets signals that came
  /// before this call. Fails with "cannot register macOS SIGINT handler" (or
  /// SIGTERM), the operating-system error as cause.
  static Result<StopSignals*> listen();

  /// Readable when a signal has arrived.
  int fd() const { return read_end_.get(); }
  /// Takes the signals that arrived so far; the signal numbers seen, at most
  /// one of each, in arrival order.
  std::vector<int> take();

 private:
  StopSignals() = default;
  UniqueFd read_end_;
  UniqueFd write_end_;
};

/// How the wait for the agent ended.
struct Supervision {
  enum class Kind { exited, signal };
  Kind kind = Kind::exited;
  /// The exit status when the agent exited.
  child::ExitStatus status;
  /// SIGINT or SIGTERM when a signal ended the wait.
  int signal = 0;
};

/// Waits for the first of: the agent's exit, SIGINT, SIGTERM. When several
/// are ready at once, the one that wins is chosen at random. Fails with
/// "failed to wait for macOS agent", the operating-system error as cause.
Result<Supervision> supervise_macos_agent(child::Child& agent, StopSignals& signals);

/// Asks the agent to stop: unless it has exited already, runs "/bin/kill
/// -TERM {pid}" and waits for the agent at most `deadline`; then kills it and
/// fails with "macOS agent did not stop within the shutdown deadline".
Result<child::ExitStatus> forward_macos_agent_shutdown(child::Child& agent,
                                                       std::chrono::milliseconds deadline = std::chrono::seconds(90));

/// "exit status: 1", "signal: 9 (SIGKILL)", with " (core dumped)" when a core
/// was written.
std::string exit_status_text(const child::ExitStatus& status);

}  // namespace palix::cli
