/*
 * Descriptor helpers built on retry_eintr. open_retrying wraps open, and write_all loops until
 * every byte is written. read_to_end reads straight into a growing string until end of file.
 * read_regular_file chains open, fstat and read_to_end, and UniqueFd closes its descriptor on
 * every return path.
 */
#include "common/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"

namespace palix {

int open_retrying(const char* path, int flags, mode_t mode) {
  return retry_eintr([&] { return ::open(path, flags, mode); });
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    // A write that returns 0 would repeat forever, so it ends the loop as EIO.
    if (n == 0) return fail_os(EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> read_to_end(int fd, std::string& out) {
  constexpr size_t kStep = 64 * 1024;
  for (;;) {
    const size_t used = out.size();
    // When less than 16 KiB of capacity is spare, 64 KiB more is reserved.
    if (out.capacity() - used < kStep / 4) out.reserve(used + kStep);
    const size_t room = out.capacity() - used;
    // The read fills the string's own storage. The resize after it trims the size back to the
    // bytes actually read, or to zero new bytes on failure.
    out.resize(used + room);
    const ssize_t n = retry_eintr([&] { return ::read(fd, out.data() + used, room); });
    const int err = errno;
    out.resize(used + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0) return fail_os(err);
    if (n == 0) return {};
  }
}

Result<std::string> read_regular_file(const std::string& path, int extra_flags) {
  UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags));
  if (fd.get() < 0) return fail_os(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_os(errno);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size) + 1);
  if (auto read = read_to_end(fd.get(), out); !read) return std::unexpected(std::move(read.error()));
  return out;
}

}  // namespace palix
