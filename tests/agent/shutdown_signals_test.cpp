#include "agent/shutdown_signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

using palix::agent::ShutdownSignals;
using namespace std::chrono_literals;

namespace {

// Runs `body` in a child process (signals change process-wide state) and
// returns its exit status, or -signal when a signal ended it.
template <class Body>
int in_child(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A signal that arrives before anyone waits is kept: the process survives it
// and the next wait returns at once.
TEST(ShutdownSignals, SignalBeforeTheWaitIsNotLost) {
  for (int signo : {SIGTERM, SIGINT}) {
    int status = in_child([signo] {
      auto signals = ShutdownSignals::register_handlers();
      if (!signals || signals->received() != 0 || signals->wait_for(20ms)) return 1;
      if (::fcntl(signals->wake_fd(), F_GETFD) != FD_CLOEXEC) return 2;
      ::raise(signo);
      if (signals->received() != signo) return 3;
      struct pollfd pfd {
        signals->wake_fd(), POLLIN, 0
      };
      if (::poll(&pfd, 1, 0) != 1) return 4;
      if (!signals->wait_for(0ms)) return 5;
      signals->wait();  // returns, and keeps returning
      if (!signals->wait_for(0ms)) return 6;
      // A second signal changes nothing and does not end the process.
      ::raise(signo == SIGTERM ? SIGINT : SIGTERM);
      return signals->received() == signo ? 0 : 7;
    });
    EXPECT_EQ(status, 0) << strsignal(signo);
  }
}

TEST(ShutdownSignals, WaitWithoutASignalTimesOut) {
  int status = in_child([] {
    auto signals = ShutdownSignals::register_handlers();
    auto again = ShutdownSignals::register_handlers();
    if (!signals || !again || again->wake_fd() != signals->wake_fd()) return 1;
    auto start = std::chrono::steady_clock::now();
    if (signals->wait_for(60ms)) return 2;
    return std::chrono::steady_clock::now() - start >= 60ms ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
