/*
 * Writes whole strings to a descriptor. It loops over partial writes and retries after EINTR; any
 * other write error is returned as an OS error.
 */
#include "cli/output.h"

#include <unistd.h>

#include <cerrno>

namespace palix::cli {

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> write_stdout(std::string_view text) { return write_all(STDOUT_FILENO, text); }
Result<void> write_stderr(std::string_view text) { return write_all(STDERR_FILENO, text); }

}  // namespace palix::cli
