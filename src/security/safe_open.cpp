/*
 * Opens files and directories without following symbolic links, and relative paths without leaving
 * their starting directory. Each public opener first checks the path text, then open_checked adds
 * O_CLOEXEC and O_NOFOLLOW. On Linux with LinkRefusal::automatic it tries openat2, refusing links
 * and, for relative opens, escapes beneath the start. When the kernel lacks openat2, a
 * process-wide flag records it and later calls walk the path one component at a time with
 * O_NOFOLLOW. The other openers fix the flags for reading, directories and writes;
 * open_parent_directory returns the parent's descriptor with the final name.
 */
#include "security/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include "security/security_policy.h"

namespace palix::security {

namespace {

// Flags for each directory on a walk, with close-on-exec and no following of a link.
constexpr int kWalkFlags = kDirectoryPathFlags | O_NOFOLLOW | O_CLOEXEC;

std::unexpected<Error> refuse(SecurityError::Kind kind, std::string_view path) {
  return fail(SecurityError(kind, std::string(path)).message());
}

// The normal components of `path`; "" and "." produce nothing.
std::vector<std::string> split(std::string_view path) {
  // Empty and "." pieces are dropped, e.g. "a/./b//c" gives "a", "b", "c"; ".." is kept so
  // check_text can refuse it.
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    pos = end + 1;
  }
  return parts;
}

// Refuses what no authorised path holds, before any system call.
Result<void> check_text(std::string_view path, bool absolute) {
  // Absolute mode needs a leading "/", and relative mode refuses one, so open_beneath cannot be
  // given an absolute path.
  if (absolute && !path.starts_with('/')) return refuse(SecurityError::Kind::AbsolutePathRequired, path);
  if (!absolute && path.starts_with('/')) return refuse(SecurityError::Kind::UnsafePath, path);
  // A NUL would end the C string early, so the system would open a shorter path than the one
  // checked.
  if (path.find('\0') != std::string_view::npos) return refuse(SecurityError::Kind::UnsafePath, path);
  for (const auto& part : split(path)) {
    // Only a whole ".." component is refused: "a..b" passes, "a/../b" does not.
    if (part == "..") return refuse(SecurityError::Kind::UnsafePath, path);
  }
  return {};
}

template <class Open>
int retry_eintr(Open open) {
  // Retries only on EINTR; any other failure returns -1 with errno as the call left it.
  int fd;
  do {
    fd = open();
  } while (fd < 0 && errno == EINTR);
  return fd;
}

#ifdef __linux__
// Relaxed order suffices: a thread that still reads false only calls openat2 again and gets
// ENOSYS.
std::atomic<bool> openat2_missing{false};

// Returns the descriptor, or -1 with errno; ENOSYS when the kernel lacks openat2.
int try_openat2(int dir, const std::string& path, int flags, mode_t mode, bool beneath) {
  if (openat2_missing.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  // openat2 refuses a mode unless the open creates a file. O_TMPFILE includes
  // O_DIRECTORY, so it must be tested whole, or a directory open carries a mode.
  bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = creates ? mode : 0;
  // RESOLVE_BENEATH only for relative opens, which must stay below dir.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (beneath ? RESOLVE_BENEATH : 0);
  int fd = retry_eintr([&] { return static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how)); });
  // Only ENOSYS is remembered; any other error is returned to the caller.
  if (fd < 0 && errno == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
  return fd;
}
#endif

// A component that refused to open as a directory because it is a link
// reports ELOOP, as openat2 does.
int walk_errno(int dir, const std::string& name, int err) {
  // Checks without following whether the failed component is a link; any other error passes
  // through unchanged.
  if (err == ENOTDIR) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  }
  return err;
}

// Opens each directory on the way with O_NOFOLLOW, then the last component.
Result<UniqueFd> open_by_components(int start, std::string_view path, int flags, mode_t mode) {
  auto parts = split(path);
  UniqueFd held;
  int dir = start;
  // An absolute walk starts from "/" opened with the walk flags, ignoring start.
  if (path.starts_with('/')) {
    held.reset(retry_eintr([] { return ::open("/", kWalkFlags); }));
    if (!held) return fail_os(errno);
    dir = held.get();
  }
  // With no components ("/", "." or "") the start directory itself is opened with the caller's
  // flags.
  if (parts.empty()) {
    int fd = retry_eintr([&] { return ::openat(dir, ".", flags, mode); });
    if (fd < 0) return fail_os(errno);
    return UniqueFd(fd);
  }
  // Every component but the last is opened as a directory; reset closes the previous one, so at
  // most one walk descriptor stays open.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = retry_eintr([&] { return ::openat(dir, parts[i].c_str(), kWalkFlags); });
    if (next < 0) return fail_os(walk_errno(dir, parts[i], errno));
    held.reset(next);
    dir = held.get();
  }
  // The last component uses the caller's flags, which include O_NOFOLLOW.
  int fd = retry_eintr([&] { return ::openat(dir, parts.back().c_str(), flags, mode); });
  if (fd < 0) return fail_os(errno);
  return UniqueFd(fd);
}

Result<UniqueFd> open_checked(int dir, std::string_view path, int flags, mode_t mode, LinkRefusal how, bool beneath) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
#ifdef __linux__
  if (how == LinkRefusal::automatic) {
    // openat2 gets "." for an empty path, naming dir itself.
    std::string text(path.empty() ? "." : path);
    int fd = try_openat2(dir, text, flags, mode, beneath);
    if (fd >= 0) return UniqueFd(fd);
    // Only ENOSYS falls back to the walk; any other openat2 error is final. A LinkRefusal other
    // than automatic always walks.
    if (errno != ENOSYS) return fail_os(errno);
  }
#else
  (void)how;
  (void)beneath;
#endif
  return open_by_components(dir, path, flags, mode);
}

}  // namespace

Result<UniqueFd> open_no_follow(std::string_view path, int flags, mode_t mode, LinkRefusal how) {
  if (auto ok = check_text(path, true); !ok) return fail(std::move(ok.error()));
  return open_checked(AT_FDCWD, path, flags, mode, how, false);
}

Result<UniqueFd> open_beneath(int dir, std::string_view relative, int flags, mode_t mode, LinkRefusal how) {
  if (auto ok = check_text(relative, false); !ok) return fail(std::move(ok.error()));
  return open_checked(dir, relative, flags, mode, how, true);
}

Result<UniqueFd> open_for_read(std::string_view path, LinkRefusal how) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  return open_no_follow(path, O_RDONLY | O_NONBLOCK, 0, how);
}

Result<UniqueFd> open_directory(std::string_view path, LinkRefusal how) {
  return open_no_follow(path, O_RDONLY | O_DIRECTORY, 0, how);
}

Result<UniqueFd> open_for_write(std::string_view path, WriteDisposition disposition, mode_t mode, LinkRefusal how) {
  int flags = O_WRONLY | O_NONBLOCK;
  // create_new fails when the name exists, open_existing when it does not; the mode applies only
  // when a file is created.
  switch (disposition) {
    case WriteDisposition::create_new:
      flags |= O_CREAT | O_EXCL;
      break;
    case WriteDisposition::open_existing:
      break;
    case WriteDisposition::open_or_create:
      flags |= O_CREAT;
      break;
  }
  return open_no_follow(path, flags, mode, how);
}

Result<ParentDirectory> open_parent_directory(std::string_view path, LinkRefusal how) {
  if (auto ok = check_text(path, true); !ok) return fail(std::move(ok.error()));
  auto parts = split(path);
  // "/" has no final name, so it is refused.
  if (parts.empty()) return refuse(SecurityError::Kind::UnsafePath, path);
  std::string parent;
  // Rebuilds the parent from the normalised components: "/a//./b/c" gives "/a/b" and name "c",
  // while "/c" gives "/" and name "c".
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    parent += '/';
    parent += parts[i];
  }
  if (parent.empty()) parent.push_back('/');
  // The parent is opened with the walk flags, so a parent that is itself a link is refused as
  // well.
  auto dir = open_checked(AT_FDCWD, parent, kWalkFlags, 0, how, false);
  if (!dir) return fail(std::move(dir.error()));
  return ParentDirectory{std::move(*dir), std::move(parts.back())};
}

}  // namespace palix::security
