#pragma once
// The one layer that starts child processes, for both programs.
//
// `spawn` starts a program with an explicit argument list, environment,
// working directory and standard streams. The child gets every signal back at
// its default disposition, an empty signal mask, and no descriptor but its
// three standard streams. By default it leads a new process group of its own
// (group id = its pid); `ProcessGroup::parent` keeps it in ours instead.
//
// A `Child` owns the process until it is reaped. Waiting detects the exit
// through a pidfd without reaping (`waitid` with WNOWAIT), so the pid and the
// group id stay reserved for us until `reap` (or a waiting call that reaps):
// that is the window in which signalling the group is safe. Dropping an
// unreaped `Child` kills it (and its group when it leads one) and leaves the
// reaping to a background thread, so the drop never blocks.
//
//   child::Command command;
//   command.program = "/bin/ls";
//   command.args = {"-l"};
//   command.working_directory = "/tmp";
//   command.environment = child::Environment::inherit();
//   auto started = child::spawn(command);
//   if (!started) return fail(started.error());
//   child::Child& c = *started;
//   UniqueFd out = c.take_stdout();                // read it on another thread
//   auto exited = c.wait_exit(deadline, stop);     // true: exited, not yet reaped
//   if (exited && *exited) c.signal_group(SIGKILL); // the group id is still ours
//   auto status = c.try_reap();                     // now the pid is released

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "child/environment.h"
#include "common/error.h"
#include "common/unique_fd.h"

namespace palix::child {

/// What a standard stream of the child is connected to.
enum class Stdio : uint8_t {
  inherit,  ///< the same descriptor as this process's
  null,     ///< the null device
  pipe,     ///< a pipe whose other end the `Child` hands out
};

/// Which process group the child joins.
enum class ProcessGroup : uint8_t {
  own,     ///< a new group led by the child (the default for every job child)
  parent,  ///< this process's group
};

struct Command {
  /// A path, or a name looked up on this process's PATH when it holds no "/".
  std::string program;
  /// The arguments after the program name; argv[0] is `program`.
  std::vector<std::string> args;
  /// The child's whole environment; absent: this process's environment as it is.
  std::optional<Environment> environment;
  /// The child's working directory; empty: this process's.
  std::string working_directory;
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
  ProcessGroup group = ProcessGroup::own;
};

/// How a child ended: exactly one of the two is set.
struct ExitStatus {
  std::optional<int> code;    ///< the exit code of a normal exit
  std::optional<int> signal;  ///< the signal that ended it
  bool core_dumped = false;   ///< the signal also wrote a core file
  bool success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

/// A started child process. Movable, not copyable. Not thread-safe: one
/// thread drives it (`pid` and `pidfd` may be read from anywhere).
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  /// Kills an unreaped child (its group too when it leads one) and hands the
  /// reaping to a background thread; never blocks.
  ~Child();

  pid_t pid() const { return pid_; }
  /// The pidfd of the child, readable once it has exited; -1 after a move.
  int pidfd() const { return pidfd_.get(); }
  /// True when the child leads a process group of its own.
  bool leads_group() const { return leads_group_; }
  /// True once the child has been reaped; its pid may then belong to anyone.
  bool reaped() const { return status_.has_value(); }
  /// The exit status, once reaped.
  const std::optional<ExitStatus>& status() const { return status_; }

  /// The parent's end of a piped stream (invalid when not piped or taken).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  /// Waits until the child has exited, `deadline` passes or `stop` is
  /// requested. True when it has exited; it is not reaped, so its pid and
  /// group id stay reserved. True at once when already reaped.
  Result<bool> wait_exit(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

  /// The status of a child that has exited, without reaping it, so its pid and
  /// group id stay reserved; nothing while it runs. Never blocks.
  Result<std::optional<ExitStatus>> peek_exit();

  /// Reaps the child when it has exited and returns its status; nothing when it
  /// still runs. Never blocks. Repeated calls return the same status.
  Result<std::optional<ExitStatus>> try_reap();

  /// `wait_exit` then `try_reap`: the status, or nothing when the deadline
  /// passed or `stop` was requested first.
  Result<std::optional<ExitStatus>> wait(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

  /// Sends `sig` to the child alone (through its pidfd, so never to another
  /// process). Fails with ESRCH once reaped.
  Result<void> signal(int sig);

  /// Sends `sig` to the child's process group. Allowed only while the child
  /// leads its own group and is not reaped, so the group id cannot have been
  /// reused; refuses pid 0, pid 1 and this process's own group.
  Result<void> signal_group(int sig);

 private:
  friend Result<Child> spawn(const Command& command);
  Child() = default;
  void release_on_drop();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool leads_group_ = false;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

/// Starts `command`. A failure to start (no such program, a bad working
/// directory, ...) is the operating-system error, as "{strerror} (os error N)";
/// a NUL byte in any text of the command is refused before anything starts.
Result<Child> spawn(const Command& command);

}  // namespace palix::child
