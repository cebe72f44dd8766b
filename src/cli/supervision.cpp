/*
 * Watches the agent and the stop signals together and turns a stop into a forwarded shutdown. The
 * SIGINT and SIGTERM handlers write the signal number into one pipe for the whole process, and
 * StopSignals drains its read end. This lets supervision poll the agent's pidfd and the pipe in a
 * single call. When a signal wins, the shutdown sends SIGTERM through the kill program, waits
 * until a deadline, and then falls back to SIGKILL.
 */
#include "cli/supervision.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <random>

#include "common/build_target.h"

namespace palix::cli {

namespace {

/// The program that delivers the forwarded stop request.
constexpr const char* kKillProgram = "/bin/kill";

// This is set once the pipe exists and reset to -1 if a handler fails to install. The handler
// reads it atomically because it can run at any moment.
std::atomic<int> g_signal_write_fd{-1};

// Only wakes the supervisor: one byte with the signal number into the pipe.
extern "C" void on_stop_signal(int sig) {
  const int saved = errno;
  const int fd = g_signal_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    // A signal number fits in one byte. The write end is non-blocking, so a full pipe drops the
    // byte, but the bytes already waiting still wake the poll.
    const auto byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  // errno is restored so that a call interrupted in the main code still sees its own error.
  errno = saved;
}

Result<void> install_handler(int sig, std::string_view name) {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART restarts some interrupted calls. The loops here still retry on EINTR for calls that
  // are not restarted.
  action.sa_flags = SA_RESTART;
  if (::sigaction(sig, &action, nullptr) != 0) {
    return fail(
        Error::os(errno).context(fmt::format("cannot register {} {} handler", build::kPlatformDisplayName, name)));
  }
  return {};
}

std::string platform_text(std::string_view format_text) {
  return fmt::format(fmt::runtime(format_text), build::kPlatformDisplayName);
}

}  // namespace

Result<StopSignals*> StopSignals::listen() {
  static std::mutex mutex;
  static StopSignals* instance = nullptr;
  std::lock_guard lock(mutex);
  if (instance == nullptr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      return fail(Error::os(errno).context(platform_text("cannot register {} SIGINT handler")));
    }
    std::unique_ptr<StopSignals> created(new StopSignals());
    created->read_end_.reset(fds[0]);
    created->write_end_.reset(fds[1]);
    // The write end is published before the handlers are installed, so a signal that arrives right
    // after installation already finds it.
    g_signal_write_fd.store(fds[1]);
    auto installed = install_handler(SIGINT, "SIGINT");
    if (installed) installed = install_handler(SIGTERM, "SIGTERM");
    // If SIGTERM fails after SIGINT succeeded, the SIGINT handler stays installed but writes
    // nothing, because the descriptor is reset to -1.
    if (!installed) {
      g_signal_write_fd.store(-1);
      return fail(std::move(installed.error()));
    }
    // Lives as long as the process: the handlers stay installed.
    instance = created.release();
  }
  // A new listener sees only the signals that come after it.
  (void)instance->take();
  return instance;
}

std::vector<int> StopSignals::take() {
  std::vector<int> seen;
  for (;;) {
    std::array<unsigned char, 64> buffer{};
    const ssize_t n = ::read(read_end_.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // The read end is non-blocking, so an empty pipe ends the loop with an error instead of
    // blocking.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const int sig = buffer[static_cast<size_t>(i)];
      // Duplicates collapse: three SIGINT bytes give one entry, and entries keep the order they
      // were first seen in.
      if (std::find(seen.begin(), seen.end(), sig) == seen.end()) seen.push_back(sig);
    }
  }
  return seen;
}

Result<Supervision> supervise_macos_agent(child::Child& agent, StopSignals& signals) {
  const auto wait_failed = [](int err) {
    return fail(Error::os(err).context(platform_text("failed to wait for {} agent")));
  };
  // Without a pidfd there is nothing to poll, so this is reported as EBADF.
  if (agent.pidfd() < 0) return wait_failed(EBADF);
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{agent.pidfd(), POLLIN, 0}, pollfd{signals.fd(), POLLIN, 0}};
    // There is no timeout: only an agent exit, a signal byte or a poll error ends the wait.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return wait_failed(errno);
    }
    // The three branches in a fixed order: exit, SIGINT, SIGTERM.
    std::array<std::optional<Supervision>, 3> ready;
    if (fds[0].revents != 0) {
      auto status = agent.try_reap();
      if (!status) return fail(std::move(status.error()).context(platform_text("failed to wait for {} agent")));
      // If the pidfd is readable but try_reap gives no status yet, ready[0] stays empty and the
      // loop may poll again.
      if (*status) ready[0] = Supervision{.kind = Supervision::Kind::exited, .status = **status};
    }
    if (fds[1].revents != 0) {
      for (const int sig : signals.take()) {
        if (sig == SIGINT) ready[1] = Supervision{.kind = Supervision::Kind::signal, .signal = SIGINT};
        if (sig == SIGTERM) ready[2] = Supervision{.kind = Supervision::Kind::signal, .signal = SIGTERM};
      }
    }
    // No branch is favoured when several are ready: start at a random one.
    static thread_local std::minstd_rand random{std::random_device{}()};
    // For example, first = 2 tries SIGTERM, then the exit, then SIGINT. When nothing is ready, the
    // loop polls again.
    const size_t first = std::uniform_int_distribution<size_t>(0, ready.size() - 1)(random);
    for (size_t i = 0; i < ready.size(); ++i) {
      if (auto& branch = ready[(first + i) % ready.size()]) return std::move(*branch);
    }
  }
}

Result<child::ExitStatus> forward_macos_agent_shutdown(child::Child& agent, std::chrono::milliseconds deadline) {
  // An agent that has already exited needs no forwarding, and its status is returned directly.
  auto exited = agent.try_reap();
  if (!exited) return fail(std::move(exited.error()).context(platform_text("failed to inspect {} agent")));
  if (*exited) return **exited;
  if (agent.pid() <= 0) return fail(platform_text("{} agent has no process ID"));

  child::Command kill_command;
  kill_command.program = kKillProgram;
  // The stop is delivered by running the kill program with -TERM and the pid, with all three
  // streams on the null device.
  kill_command.args = {"-TERM", std::to_string(agent.pid())};
  kill_command.stdin_mode = child::Stdio::null;
  kill_command.stdout_mode = child::Stdio::null;
  kill_command.stderr_mode = child::Stdio::null;
  const std::string forward_failed = platform_text("failed to forward SIGTERM to {} agent");
  auto kill = child::spawn(kill_command);
  if (!kill) return fail(std::move(kill.error()).context(forward_failed));
  auto kill_status = kill->wait(std::chrono::steady_clock::time_point::max());
  if (!kill_status) return fail(std::move(kill_status.error()).context(forward_failed));
  // When kill does not succeed, for example because the agent exited meanwhile, one last reap
  // either returns that exit or reports that SIGTERM was not delivered.
  if (!*kill_status || !(*kill_status)->success()) {
    auto gone = agent.try_reap();
    if (!gone) return fail(std::move(gone.error()));
    if (!*gone) return fail(platform_text("could not deliver SIGTERM to the {} agent"));
    return **gone;
  }

  const auto until = std::chrono::steady_clock::now() + deadline;
  // An empty result means the deadline passed before the agent exited.
  auto status = agent.wait(until);
  if (!status) return fail(std::move(status.error()).context(platform_text("failed to wait for {} agent shutdown")));
  if (*status) return **status;

  const std::string unresponsive = platform_text("failed to stop an unresponsive {} agent");
  if (auto killed = agent.signal(SIGKILL); !killed) return fail(std::move(killed.error()).context(unresponsive));
  auto reaped = agent.wait(std::chrono::steady_clock::time_point::max());
  if (!reaped) return fail(std::move(reaped.error()).context(unresponsive));
  // The result is an error even when the reap after SIGKILL succeeds, because the agent missed the
  // deadline.
  return fail(platform_text("{} agent did not stop within the shutdown deadline"));
}

std::string exit_status_text(const child::ExitStatus& status) {
  // A normal exit prints its code. A death by signal prints the number and its abbreviation, so 9
  // gives "signal: 9 (SIGKILL)".
  if (status.code) return fmt::format("exit status: {}", *status.code);
  if (!status.signal) return "unknown status";
  const int sig = *status.signal;
  std::string text = fmt::format("signal: {}", sig);
  if (const char* name = ::sigabbrev_np(sig)) text += fmt::format(" (SIG{})", name);
  if (status.core_dumped) text += " (core dumped)";
  return text;
}

}  // namespace palix::cli
