#pragma once
// Waiting for a descriptor to become readable (or writable), bounded by a deadline and ended
// early by a stop token. Every wait on a pipe, pidfd or socket in job code goes
// through here, so none of them outlives its job or blocks without a limit.
//
//   auto ready = palix::wait_readable(pidfd, deadline, stop);
//   if (!ready) return palix::fail(ready.error());
//   if (!*ready) { /* deadline passed or stop requested */ }

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include "common/error.h"
#include "common/unique_fd.h"

namespace palix {

/// An eventfd that becomes readable once `stop` is requested, so a loop that
/// polls several descriptors can poll this one beside them. Holds no
/// descriptor when `stop` can never be requested.
class StopFd {
 public:
  explicit StopFd(std::stop_token stop);
  StopFd(const StopFd&) = delete;
  StopFd& operator=(const StopFd&) = delete;
  /// The descriptor to poll for POLLIN, or -1.
  int fd() const { return fd_.get(); }
  /// Whether creating the eventfd failed (then `fd()` is -1 although a stop is possible).
  const std::optional<Error>& error() const { return error_; }

 private:
  UniqueFd fd_;
  std::optional<Error> error_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

/// True when `fd` is readable (data, end of stream, a hang-up or an error
/// condition); false when `deadline` passes or `stop` is requested first.
/// EINTR is retried. A `stop` that was already requested returns false at once.
Result<bool> wait_readable(int fd, std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

/// True when `fd` can take a write (room in the pipe, or a hang-up or error
/// condition that the write itself will report); false when `deadline`
/// passes or `stop` is requested first. EINTR is retried.
Result<bool> wait_writable(int fd, std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

}  // namespace palix
