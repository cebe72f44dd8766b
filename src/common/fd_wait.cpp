/*
 * Waits with poll on one descriptor and, when the stop token can fire, on a StopFd eventfd as
 * well. A stop callback makes that eventfd readable, so a stop request wakes the poll at once. The
 * loop runs again on EINTR and on capped timeouts until the descriptor is ready, the stop eventfd
 * is readable or the deadline has passed.
 */
#include "common/fd_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>

namespace palix {

StopFd::StopFd(std::stop_token stop) {
  // Without a possible stop, fd_ stays empty and the wait polls only the caller's descriptor.
  if (!stop.stop_possible()) return;
  fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd_) {
    error_ = Error::os(errno);
    return;
  }
  const int wake_fd = fd_.get();
  // Runs at once, in this constructor, when the stop was already requested.
  on_stop_.emplace(std::move(stop), std::function<void()>([wake_fd] {
                     const uint64_t one = 1;
                     // Adding 1 to the eventfd counter makes it readable; the result of the write
                     // is not needed.
                     [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
                   }));
}

namespace {

Result<bool> wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  StopFd wake(std::move(stop));
  if (wake.error()) return fail(*wake.error());

  pollfd fds[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
  const nfds_t count = wake.fd() >= 0 ? 2 : 1;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    long long left_ms = 0;
    if (deadline > now) {
      // Round up so a wait never ends a little before its deadline.
      left_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    }
    // The cap keeps the value within int, and a longer wait just goes round the loop again. For a
    // deadline 2.3 ms away, ceil gives 3 ms.
    const int timeout = static_cast<int>(std::min<long long>(left_ms, 1'000'000));
    const int rc = ::poll(fds, count, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    // Readiness of fd is checked first, so it wins when a stop arrives in the same poll.
    if (fds[0].revents != 0) return true;
    if (count == 2 && fds[1].revents != 0) return false;
    // A poll that timed out at the cap, not at the deadline, waits again.
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace

Result<bool> wait_readable(int fd, std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  return wait_ready(fd, POLLIN, deadline, std::move(stop));
}

Result<bool> wait_writable(int fd, std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  return wait_ready(fd, POLLOUT, deadline, std::move(stop));
}

}  // namespace palix
