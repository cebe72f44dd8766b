#pragma once
// Waiting for a descriptor to become readable, bounded by a deadline and ended
// early by a stop token. Every wait on a pipe, pidfd or socket in job code goes
// through here, so none of them outlives its job or blocks without a limit.
//
//   auto ready = palix::wait_readable(pidfd, deadline, stop);
//   if (!ready) return palix::fail(ready.error());
//   if (!*ready) { /* deadline passed or stop requested */ }

#include <chrono>
#include <stop_token>

#include "common/error.h"

namespace palix {

/// True when `fd` is readable (data, end of stream, a hang-up or an error
/// condition); false when `deadline` passes or `stop` is requested first.
/// EINTR is retried. A `stop` that was already requested returns false at once.
Result<bool> wait_readable(int fd, std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

}  // namespace palix
