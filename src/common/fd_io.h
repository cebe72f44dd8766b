#pragma once
// Descriptor calls with the retries every caller needs: EINTR is retried,
// never reported, and short writes are continued.

#include <sys/types.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "common/error.h"

namespace palix {

/// Calls `call` again while it fails with EINTR and returns its last result,
/// `errno` as the call left it. For calls that report failure as -1.
///
///   int rc = retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
template <class Call>
auto retry_eintr(Call&& call) {
  for (;;) {
    auto rc = call();
    if (rc != -1 || errno != EINTR) return rc;
  }
}

/// `::open` retried on EINTR; -1 with `errno` set on failure. Callers pass
/// O_CLOEXEC themselves, so the flags they need stay visible where they open.
int open_retrying(const char* path, int flags, mode_t mode = 0);

/// Writes all of `data` to `fd`, retrying short writes and EINTR. A write that
/// makes no progress fails with EIO.
Result<void> write_all(int fd, std::string_view data);

/// Appends everything from `fd`'s offset to its end to `out`, reading into
/// `out` itself (no intermediate buffer, so a secret leaves no stray copy
/// beyond what growing `out` leaves; reserve first to avoid that). On failure
/// `out` keeps what was read, so the caller can wipe it.
Result<void> read_to_end(int fd, std::string& out);

/// Opens `path` read-only (close-on-exec, non-blocking, plus `extra_flags`
/// such as O_NOFOLLOW), refuses anything but a regular file with "not a
/// regular file", and reads it whole.
Result<std::string> read_regular_file(const std::string& path, int extra_flags = 0);

}  // namespace palix
