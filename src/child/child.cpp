/*
 * Starts child processes and tracks them until they are reaped. `spawn` refuses NUL bytes, sets up
 * each standard stream, builds the argv and envp arrays, launches, and hands the pid and pidfd to
 * a `Child`. A `Child` reads its exit through `waitid` on the pidfd: `peek_exit` uses WNOWAIT,
 * while `try_reap` reaps and caches the status in `status_`. Once `status_` is set, every
 * signalling call fails, since the pid may then belong to another process. Destroying or assigning
 * over an unreaped child kills it, tries one reap, and otherwise hands the pidfd to background
 * reaping.
 */
#include "child/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "child/launch.h"
#include "child/pidfd.h"
#include "child/reaper.h"
#include "common/fd_wait.h"

extern char** environ;

namespace palix::child {
namespace {

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A NUL would cut short the C string that exec receives, so a NUL in the program, directory, any
// argument, or any variable name or value refuses the whole command.
bool command_holds_nul(const Command& command) {
  if (holds_nul(command.program) || holds_nul(command.working_directory)) return true;
  for (const auto& arg : command.args) {
    if (holds_nul(arg)) return true;
  }
  if (command.environment) {
    for (const auto& [name, value] : command.environment->variables()) {
      if (holds_nul(name) || holds_nul(value)) return true;
    }
  }
  return false;
}

// Only CLD_EXITED makes `si_status` an exit code. Every other code makes it the signal number, and
// `core_dumped` is set only for CLD_DUMPED.
ExitStatus status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, std::nullopt};
  return ExitStatus{std::nullopt, info.si_status, info.si_code == CLD_DUMPED};
}

// Connects standard stream `target` (0, 1 or 2) as `mode` asks. For a pipe,
// `parent_end` receives this process's end and `child_end` the other, which
// the new process takes as its stream and which is closed here after the start.
Result<void> plan_stream(StreamSource& source, int target, Stdio mode, UniqueFd& parent_end, UniqueFd& child_end) {
  switch (mode) {
    case Stdio::inherit:
      source.kind = StreamSource::Kind::keep;
      return {};
    case Stdio::null:
      source.kind = StreamSource::Kind::null_device;
      return {};
    case Stdio::pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return fail_os(errno);
      UniqueFd read_end(fds[0]);
      UniqueFd write_end(fds[1]);
      // The child reads standard input, so it takes the read end; for standard output and error it
      // takes the write end.
      if (target == STDIN_FILENO) {
        child_end = std::move(read_end);
        parent_end = std::move(write_end);
      } else {
        child_end = std::move(write_end);
        parent_end = std::move(read_end);
      }
      // A standard descriptor that this process has closed can come back from
      // pipe2; the child's end must not sit on a number it is about to replace.
      if (child_end.get() < 3) {
        // The duplicate takes the lowest free number from 3 up and keeps close-on-exec, so it
        // cannot leak into other programs.
        UniqueFd moved(::fcntl(child_end.get(), F_DUPFD_CLOEXEC, 3));
        if (!moved) return fail_os(errno);
        child_end = std::move(moved);
      }
      source.kind = StreamSource::Kind::descriptor;
      // `source.fd` only borrows the number: `child_end` must stay open until the launch has run.
      source.fd = child_end.get();
      return {};
    }
  }
  return {};
}

// The status of the child behind `pidfd` once it has exited (reaped unless
// `flags` holds WNOWAIT); nothing while it runs. Never blocks.
Result<std::optional<ExitStatus>> exit_status(int pidfd, int flags) {
  // A moved-from or adopted child has no pidfd.
  if (pidfd < 0) return fail_os(ECHILD);
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | flags);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail_os(errno);
  // With WNOHANG and a zeroed `info`, `si_pid` stays 0 while the child still runs.
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  return std::optional<ExitStatus>(status_of(info));
}

}  // namespace

// The source's pid becomes -1, so its destructor's `release_on_drop` returns at once.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      leads_group_(other.leads_group_),
      status_(std::move(other.status_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Releasing first means assigning over an unreaped child kills it rather than losing it.
    release_on_drop();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    leads_group_ = other.leads_group_;
    status_ = std::move(other.status_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { release_on_drop(); }

void Child::release_on_drop() {
  // Nothing is owed when moved from, adopted or already reaped.
  if (pid_ <= 0 || !pidfd_ || status_) return;
  // Unreaped: the pid, and with it the group id, still belong to this child.
  if (leads_group_) (void)signal_group(SIGKILL);
  (void)signal(SIGKILL);
  // Delivery of SIGKILL is asynchronous, so this single non-blocking reap may still find the child
  // running. In that case the pidfd goes to background reaping, and `pid_` becomes -1 so nothing
  // here touches the pid again.
  if (auto reaped = try_reap(); reaped && *reaped) return;
  adopt_for_reaping(std::move(pidfd_));
  pid_ = -1;
}

Result<bool> Child::wait_exit(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  if (status_) return true;
  if (!pidfd_) return fail_os(ECHILD);
  // A pidfd polls readable once its process has exited; the result of that wait is passed through.
  return wait_readable(pidfd_.get(), deadline, std::move(stop));
}

Result<std::optional<ExitStatus>> Child::peek_exit() {
  if (status_) return status_;
  // WNOWAIT leaves the child waitable, so a later `try_reap` still gets the status; nothing is
  // cached here.
  return exit_status(pidfd_.get(), WNOWAIT);
}

Result<std::optional<ExitStatus>> Child::try_reap() {
  if (status_) return status_;
  auto status = exit_status(pidfd_.get(), 0);
  // Only a real status is cached. From then on both `peek_exit` and `try_reap` return it without a
  // system call.
  if (status && *status) status_ = *status;
  return status;
}

Result<std::optional<ExitStatus>> Child::wait(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  auto exited = wait_exit(deadline, std::move(stop));
  if (!exited) return fail(std::move(exited.error()));
  // The deadline passed or a stop was requested: no reap is attempted.
  if (!*exited) return std::optional<ExitStatus>();
  return try_reap();
}

Result<void> Child::signal(int sig) {
  if (status_ || !pidfd_) return fail_os(ESRCH);
  if (send_signal(pidfd_.get(), sig) != 0) return fail_os(errno);
  return {};
}

Result<void> Child::signal_group(int sig) {
  if (!leads_group_) return fail("child does not lead a process group of its own");
  if (status_ || !pidfd_) return fail_os(ESRCH);
  // The group id equals the unreaped leader's pid; never 0, 1 or our own group.
  if (pid_ <= 1 || pid_ == ::getpgrp()) return fail("refusing to signal process group " + std::to_string(pid_));
  if (::kill(-pid_, sig) != 0) return fail_os(errno);
  return {};
}

Result<Child> spawn(const Command& command) {
  if (command_holds_nul(command)) return fail("command contains a NUL byte");

  LaunchPlan plan;
  plan.program = command.program;
  plan.working_directory = command.working_directory;
  plan.own_group = command.group == ProcessGroup::own;
  Child child;
  // These stay open until `spawn` returns. Once they close, only the child holds its pipe ends, so
  // a parent reading stdout sees end of file when the child and its heirs close theirs.
  UniqueFd child_ends[3];
  UniqueFd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    if (auto planned =
            plan_stream(plan.streams[target], target, modes[target], *parent_ends[target], child_ends[target]);
        !planned) {
      return fail(std::move(planned.error()));
    }
  }

  std::vector<char*> argv;
  // Two extra slots hold the program name and the terminating null.
  argv.reserve(command.args.size() + 2);
  // argv[0] is the program as given, not the path found on PATH.
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  plan.argv = argv.data();

  // `envp` points into `env_entries`, so both must outlive `launch`.
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  if (command.environment) {
    env_entries = command.environment->entries();
    envp.reserve(env_entries.size() + 1);
    for (auto& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    plan.envp = envp.data();
  } else {
    plan.envp = environ;
  }

  auto launched = launch(plan);
  if (!launched) return fail(std::move(launched.error()));
  child.pid_ = launched->pid;
  child.pidfd_ = std::move(launched->pidfd);
  // `launch` fails when the new group cannot be made, so a returned child with `own_group` leads
  // its group.
  child.leads_group_ = plan.own_group;
  return child;
}

}  // namespace palix::child
