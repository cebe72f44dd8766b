#pragma once
// Runs a piece of a test as the unprivileged user `nobody`, for behaviour that
// root never sees (permission bits, sticky directories), after the test has
// laid out as root what nobody may not (files of another user, directories
// their owner cannot read): a forked child drops its groups and ids for good,
// runs the body and hands a short text back through a pipe. The body runs in
// the forked copy of the test program, so it keeps to calls that take no lock
// another thread may hold (the file operations under test; no thread of the
// test is busy at the fork). To run a whole test afresh as nobody instead, see
// unprivileged_rerun.h. The tests run as root; elsewhere the drop is
// impossible and the reason comes back instead.
//
//   auto got = run_as_nobody([&] { return error_of(write(path, "x")); });
//   if (!got) GTEST_SKIP() << got.error();
//   EXPECT_EQ(*got, os_error_text(EACCES));

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <functional>
#include <string>

namespace palix::testing {

/// Everything `fd` gives until its end (or a read error).
inline std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

/// The ids of `nobody`; false when the system has no such user.
inline bool nobody_ids(uid_t& uid, gid_t& gid) {
  const passwd* pw = ::getpwnam("nobody");
  if (!pw) return false;
  uid = pw->pw_uid;
  gid = pw->pw_gid;
  return uid != 0;
}

/// Runs `body` as `nobody` in a child process and returns its text, or why it
/// could not run (the caller skips with that reason).
inline std::expected<std::string, std::string> run_as_nobody(const std::function<std::string()>& body) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (!nobody_ids(uid, gid)) return std::unexpected("this system has no user nobody");
  if (::geteuid() != 0) return std::unexpected("dropping to nobody needs root, and the tests run as another user");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    auto send = [&](const std::string& text) {
      size_t done = 0;
      while (done < text.size()) {
        ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
        if (n <= 0 && errno != EINTR) break;
        if (n > 0) done += static_cast<size_t>(n);
      }
    };
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      send("dropping to nobody failed");
      ::_exit(2);
    }
    send(body());
    ::_exit(0);
  }
  ::close(fds[1]);
  const std::string text = read_to_end(fds[0]);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return std::unexpected(text);
  // A body that crashed is the test's failure, not a reason to skip.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(the child running as nobody died) " + text;
  return text;
}

/// Hands `path` to `nobody` (owner and group).
inline bool give_to_nobody(const std::string& path) {
  uid_t uid = 0;
  gid_t gid = 0;
  return nobody_ids(uid, gid) && ::lchown(path.c_str(), uid, gid) == 0;
}

}  // namespace palix::testing
