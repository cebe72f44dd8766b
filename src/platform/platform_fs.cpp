/*
 * Wraps Linux file-system calls so that callers get plain results: an errno as an int, or an empty
 * optional when a fact is unavailable. The umask is read once and cached for the process. The copy
 * prefers copy_file_range and, when the kernel cannot copy between the two files, falls back to a
 * buffered read/write loop that starts from the offsets copy_file_range has already advanced.
 */
#include "platform/platform_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fd_io.h"

namespace palix::platform_fs {

namespace {

std::optional<timespec> birth_time_at(int dirfd, const char* path, int flags) {
  struct statx sx {};
  const int rc = retry_eintr([&] { return ::statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &sx); });
  // A file system without birth times leaves STATX_BTIME out of stx_mask even when the call
  // succeeds, so the mask is checked as well as the return code.
  if (rc != 0 || !(sx.stx_mask & STATX_BTIME)) return std::nullopt;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(sx.stx_btime.tv_sec);
  ts.tv_nsec = static_cast<long>(sx.stx_btime.tv_nsec);
  return ts;
}

mode_t read_umask() {
  // Linux 4.7 and later report it in /proc/self/status.
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
      if (std::strncmp(line, "Umask:", 6) == 0) {
        std::fclose(status);
        // The value is octal text after the tag; strtoul skips the leading whitespace, and the
        // mask keeps only the permission bits.
        return static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8)) & 0777;
      }
    }
    std::fclose(status);
  }
  // Read once, at first use; the agent never changes its umask.
  mode_t old = ::umask(022);
  ::umask(old);
  return old;
}

}  // namespace

mode_t process_umask() {
  static const mode_t mask = read_umask();
  return mask;
}

int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  return errno;
#else
  (void)from_dir, (void)from, (void)to_dir, (void)to;
  return ENOSYS;
#endif
}

int copy_file_contents(int from, int to) {
  bool kernel_copy = true;
  for (;;) {
    if (kernel_copy) {
      // Each call copies at most 1 GiB and advances both file offsets, so the loop repeats until a
      // call returns 0 at end of file.
      ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      // These errors mean only that the kernel cannot copy between these files, so the buffered
      // loop takes over; any other error is returned.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM) return errno;
      kernel_copy = false;
    }
    char buffer[128 * 1024];
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

int full_sync(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

std::optional<timespec> birth_time(int fd) { return birth_time_at(fd, "", AT_EMPTY_PATH); }

std::optional<timespec> birth_time(const char* path) { return birth_time_at(AT_FDCWD, path, 0); }

}  // namespace palix::platform_fs
