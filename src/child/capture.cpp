#include "child/capture.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "child/child.h"

namespace palix::child {

bool CapturedRun::succeeded() const { return status.success(); }

Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout, size_t limit) {
  Command command;
  command.program = program;
  command.args = args;
  command.stdout_mode = Stdio::pipe;
  command.stderr_mode = Stdio::null;
  auto started = spawn(command);
  if (!started) return fail(std::move(started.error()));
  Child& child = *started;
  UniqueFd output = child.take_stdout();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto timed_out = [&] { return fail(fmt::format("{} did not finish within {} ms", program, timeout.count())); };

  CapturedRun run;
  // Read until the end of the output or the child's exit, whichever comes
  // first: a descendant that keeps the pipe open must not hold the run.
  bool output_open = true;
  while (output_open) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return timed_out();  // dropping the child kills its group
    pollfd fds[2] = {{output.get(), POLLIN, 0}, {child.pidfd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail_os(errno);
    if (fds[0].revents != 0) {
      char buffer[4096];
      const ssize_t n = ::read(output.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_os(errno);
      if (n == 0) break;
      const size_t take = std::min(static_cast<size_t>(n), limit - std::min(limit, run.output.size()));
      run.output.append(buffer, take);
      if (take < static_cast<size_t>(n)) run.truncated = true;
      continue;  // drain what is buffered before looking at the exit
    }
    if (fds[1].revents != 0) output_open = false;
  }
  auto exited = child.wait_exit(deadline);
  if (!exited) return fail(std::move(exited.error()));
  if (!*exited) return timed_out();
  // The leader has exited but is not reaped, so its group is still ours:
  // nothing it left behind keeps running.
  (void)child.signal_group(SIGKILL);
  auto status = child.try_reap();
  if (!status) return fail(std::move(status.error()));
  if (!*status) return timed_out();
  run.status = **status;
  return run;
}

}  // namespace palix::child
