#include "search/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/error.h"
#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "security/safe_open.h"

namespace palix::search {

namespace {

// Opens through links, still without blocking on a FIFO or a device.
Result<UniqueFd> open_following(const std::string& path) {
  if (path.find('\0') != std::string::npos || !path.starts_with('/')) return fail(Error::os(EINVAL));
  UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return fail(Error::os(errno));
  return fd;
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

  // Read straight into the string's storage, which is not cleared first: a
  // search reads thousands of files through one buffer.
  const uint64_t cap = limit + 1;
  size_t want = static_cast<size_t>(std::min<uint64_t>(cap, static_cast<uint64_t>(st.st_size) + 1));
  size_t filled = 0;
  bool more = true, failed = false;
  while (more) {
    if (filled == want) {
      if (want >= cap) break;
      want = static_cast<size_t>(std::min<uint64_t>(cap, want * 2 + 4096));
    }
    out.resize_and_overwrite(want, [&](char* data, size_t) {
      while (more && filled < want) {
        const size_t asked = want - filled;
        const ssize_t n = retry_eintr([&] { return ::read(fd->get(), data + filled, asked); });
        failed = n < 0;
        // A regular file reads short only at its end: no read to learn so.
        more = n > 0 && static_cast<size_t>(n) == asked;
        if (n > 0) filled += static_cast<size_t>(n);
      }
      return filled;
    });
  }
  if (failed) {
    out.clear();
    return BoundedRead::failed;
  }
  if (filled > limit) {
    out.clear();
    return BoundedRead::too_large;
  }
  return BoundedRead::ok;
}

}  // namespace palix::search
