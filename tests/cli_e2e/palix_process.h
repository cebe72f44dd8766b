#pragma once
// The real `palix` program started for an end-to-end test: arguments, an
// environment on top of the test's own, standard input from a pipe the test
// writes, standard output and error in one file that can be read while it runs.
//
//   PalixProcess palix({"run"}, {{"HOME", home}});
//   ASSERT_TRUE(palix.wait_for_output("Starting", 10s));
//   palix.signal(SIGTERM);
//   EXPECT_EQ(palix.wait_exit(10s), 0);

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_support.h"
#include "proc_state.h"

namespace palix::cli::testing {

class PalixProcess {
 public:
  PalixProcess(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
               const std::string& log_path)
      : log_path_(log_path) {
    std::vector<std::string> entries = merged_environment(env);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string binary = palix_binary();
    std::vector<std::string> argv_strings{binary};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Its own group, so the test can tell what palix leaves behind.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), envp.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    stdin_ = in[1];
  }

  ~PalixProcess() {
    close_stdin();
    if (pid_ > 0 && !reaped_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PalixProcess(const PalixProcess&) = delete;
  PalixProcess& operator=(const PalixProcess&) = delete;

  pid_t pid() const { return pid_; }

  void write_stdin(const std::string& text) {
    if (stdin_ >= 0) (void)!::write(stdin_, text.data(), text.size());
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  void signal(int sig) const {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
  }

  /// The exit code (128 + signal when killed); nullopt while still running.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string output() const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  /// The process ids in palix's process group other than palix itself.
  std::vector<pid_t> group_members() const {
    std::vector<pid_t> members;
    for (const pid_t pid : palix::testing::proc_pids()) {
      // A process gone since the listing has no group any more (ESRCH).
      if (pid != pid_ && ::getpgid(pid) == pid_) members.push_back(pid);
    }
    return members;
  }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool reaped_ = false;
};

/// The NUL-separated command line of `pid` as one text.
inline std::string command_line(pid_t pid) {
  return palix::testing::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
}

}  // namespace palix::cli::testing
