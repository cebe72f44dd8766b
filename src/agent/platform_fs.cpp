#include "agent/platform_fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace palix::agent::platform_fs {

std::optional<timespec> birth_time(int fd) {
  struct statx sx {};
  int rc;
  do {
    rc = ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &sx);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || !(sx.stx_mask & STATX_BTIME)) return std::nullopt;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(sx.stx_btime.tv_sec);
  ts.tv_nsec = static_cast<long>(sx.stx_btime.tv_nsec);
  return ts;
}

}  // namespace palix::agent::platform_fs
