#include "platform/platform_fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/fd_io.h"

namespace palix::platform_fs {

namespace {

std::optional<timespec> birth_time_at(int dirfd, const char* path, int flags) {
  struct statx sx {};
  const int rc = retry_eintr([&] { return ::statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &sx); });
  if (rc != 0 || !(sx.stx_mask & STATX_BTIME)) return std::nullopt;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(sx.stx_btime.tv_sec);
  ts.tv_nsec = static_cast<long>(sx.stx_btime.tv_nsec);
  return ts;
}

}  // namespace

std::optional<timespec> birth_time(int fd) { return birth_time_at(fd, "", AT_EMPTY_PATH); }

std::optional<timespec> birth_time(const char* path) { return birth_time_at(AT_FDCWD, path, 0); }

}  // namespace palix::platform_fs
