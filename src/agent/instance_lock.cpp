#include "agent/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/fd_io.h"

namespace palix::agent {

namespace {

constexpr const char* kAlreadyRunning =
    "another PALIX Remote Control agent is already running for this device; close the other session before "
    "starting another";

}  // namespace

std::string AgentInstanceLock::lock_path_for(const std::string& identity_path) {
  size_t end = identity_path.size();
  while (end > 1 && identity_path[end - 1] == '/') --end;
  size_t slash = end == 0 ? std::string::npos : identity_path.rfind('/', end - 1);
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  std::string_view name(identity_path.data() + name_start, end - name_start);
  if (name.empty() || name == "." || name == "..") return identity_path;
  // A leading dot does not start an extension (".device" has none).
  size_t dot = name.rfind('.');
  size_t stem_len = (dot == std::string_view::npos || dot == 0) ? name.size() : dot;
  return identity_path.substr(0, name_start) + std::string(name.substr(0, stem_len)) + ".agent.lock";
}

AgentInstanceLock& AgentInstanceLock::operator=(AgentInstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

AgentInstanceLock::~AgentInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<AgentInstanceLock> AgentInstanceLock::acquire(const std::string& identity_path) {
  std::string path = lock_path_for(identity_path);

  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(Error::os(errno).context("could not inspect agent instance lock"));
  } else if (!S_ISREG(st.st_mode)) {
    return fail("agent instance lock must be a regular file, not a symlink or directory");
  }

  // O_NOFOLLOW keeps a link swapped in after the check from being followed;
  // O_CLOEXEC keeps the lock out of every child process.
  int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::os(errno).context("could not open agent instance lock in private device state"));
  AgentInstanceLock lock(fd);

  if (::fstat(fd, &st) != 0) return fail_os(errno);
  if (!S_ISREG(st.st_mode)) return fail("agent instance lock is not a regular file");

  // flock belongs to the open file description, so a second open of the same
  // file in this very process is refused too.
  if (retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return fail(kAlreadyRunning);
    return fail(Error::os(errno).context("could not acquire exclusive agent instance lock"));
  }
  return lock;
}

}  // namespace palix::agent
