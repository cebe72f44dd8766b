#pragma once
// The physical reference for file-read benchmarks: `/bin/cat` of a file into a
// pipe that the benchmark drains, process start included.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace palix::bench {

/// Runs `/bin/cat path`, reads all it writes and returns the byte count.
inline size_t cat_file(std::string path, std::string& buffer) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  char* argv[] = {const_cast<char*>("cat"), path.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/cat", &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  size_t total = 0;
  for (ssize_t n; (n = ::read(fds[0], buffer.data(), buffer.size())) > 0;) total += static_cast<size_t>(n);
  ::close(fds[0]);
  int status;
  ::waitpid(pid, &status, 0);
  return total;
}

}  // namespace palix::bench
