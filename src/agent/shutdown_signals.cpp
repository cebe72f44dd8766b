/*
 * Turns SIGINT and SIGTERM into a self-pipe. The handler keeps the first signal number in a
 * process-wide flag and writes a byte to the pipe, which makes the read end readable. The flag and
 * descriptors are globals because the handler takes no arguments, and every handle shares the one
 * read end. Waiters poll that end, but only the flag decides whether a signal has arrived.
 */
#include "agent/shutdown_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace palix::agent {

namespace {

volatile sig_atomic_t g_received = 0;
int g_write_fd = -1;
int g_read_fd = -1;

// Async-signal-safe: records the signal and wakes the waiter, nothing else.
extern "C" void on_shutdown_signal(int signo) {
  // errno is saved and restored so that the write inside the handler cannot change the errno seen
  // by the interrupted code.
  int saved = errno;
  if (g_received == 0) g_received = signo;
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_write_fd, &byte, 1);
  errno = saved;
}

Result<void> install(int signo, const char* context) {
  struct sigaction action {};
  action.sa_handler = on_shutdown_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(signo, &action, nullptr) != 0) return fail(Error::os(errno).context(context));
  return {};
}

}  // namespace

Result<ShutdownSignals> ShutdownSignals::register_handlers() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // The static mutex keeps two registrations from creating pipes and installing handlers at the
  // same time.
  if (g_read_fd < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
      return fail(Error::os(errno).context("failed to register SIGINT shutdown handler"));
    g_write_fd = fds[1];
    if (auto r = install(SIGINT, "failed to register SIGINT shutdown handler"); !r) return fail(r.error());
    if (auto r = install(SIGTERM, "failed to register SIGTERM shutdown handler"); !r) return fail(r.error());
    // The read end is set only after both handlers are installed, so a handle is handed out only
    // once both are in place.
    g_read_fd = fds[0];
  }
  return ShutdownSignals(g_read_fd);
}

int ShutdownSignals::received() const { return g_received; }

bool ShutdownSignals::wait_for(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (g_received == 0) {
    // Rounded up, so the wait never ends before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Each poll is capped at 10 s. When poll returns without a signal, the loop re-checks the flag
    // and the deadline and polls again.
    struct pollfd pfd {
      read_fd_, POLLIN, 0
    };
    ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 10000)));
  }
  return true;
}

void ShutdownSignals::wait() const {
  while (!wait_for(std::chrono::milliseconds(10000))) {
  }
}

}  // namespace palix::agent
