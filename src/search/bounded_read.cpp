#include "search/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/error.h"
#include "common/unique_fd.h"
#include "security/safe_open.h"

namespace palix::search {

namespace {

// Opens through links, still without blocking on a FIFO or a device.
Result<UniqueFd> open_following(const std::string& path) {
  if (path.find('\0') != std::string::npos || !path.starts_with('/')) return fail(Error::os(EINVAL));
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return fail(Error::os(errno));
  }
}

}  // namespace

BoundedRead read_bounded(const std::string& path, uint64_t limit, std::string& out, Links links) {
  out.clear();
  auto fd = links == Links::follow ? open_following(path) : security::open_for_read(path);
  if (!fd) {
    // A link put in place of the file (or of a directory on its way).
    return fd.error().os_error() == ELOOP ? BoundedRead::not_regular : BoundedRead::failed;
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return BoundedRead::failed;
  if (!S_ISREG(st.st_mode)) return BoundedRead::not_regular;
  if (static_cast<uint64_t>(st.st_size) > limit) return BoundedRead::too_large;

  const uint64_t cap = limit + 1;
  out.resize(static_cast<size_t>(std::min<uint64_t>(cap, static_cast<uint64_t>(st.st_size) + 1)));
  size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      if (out.size() >= cap) break;
      out.resize(static_cast<size_t>(std::min<uint64_t>(cap, out.size() * 2 + 4096)));
    }
    ssize_t n = ::read(fd->get(), out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return BoundedRead::failed;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  out.resize(filled);
  if (filled > limit) {
    out.clear();
    return BoundedRead::too_large;
  }
  return BoundedRead::ok;
}

}  // namespace palix::search
