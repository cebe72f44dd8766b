#pragma once
// Descriptor calls with the retries every caller needs: EINTR is retried,
// never reported, and short writes are continued.

#include <sys/types.h>

#include <string_view>

#include "common/error.h"

namespace palix {

/// `::open` retried on EINTR; -1 with `errno` set on failure. Callers pass
/// O_CLOEXEC themselves, so the flags they need stay visible where they open.
int open_retrying(const char* path, int flags, mode_t mode = 0);

/// Writes all of `data` to `fd`, retrying short writes and EINTR. A write that
/// makes no progress fails with EIO.
Result<void> write_all(int fd, std::string_view data);

}  // namespace palix
