#pragma once
// Running the current test again as the unprivileged user "nobody", for the
// permission cases that root passes by (root reads every directory). The test
// program is started afresh, so no thread or state of this run is carried over.
//
//   if (::geteuid() == 0) {
//     auto rerun = testing::rerun_current_test_as_nobody();
//     if (!rerun.ran) GTEST_SKIP() << rerun.reason;
//     EXPECT_TRUE(rerun.passed()) << rerun.output;
//     return;
//   }

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "as_nobody.h"

extern char** environ;

namespace palix::testing {

struct UnprivilegedRerun {
  /// False when the test could not be started as nobody; `reason` says why.
  bool ran = false;
  std::string reason;
  /// The exit status of the test program and what it printed.
  int status = -1;
  std::string output;
  /// The line the test program prints when the test passed.
  std::string ok_line;

  /// True when the test ran in the copy and passed there.
  bool passed() const { return ran && status == 0 && output.find(ok_line) != std::string::npos; }
};

/// Runs this test program with a filter for the running test only, as the
/// user and group of `nobody` without supplementary groups, and waits for it.
inline UnprivilegedRerun rerun_current_test_as_nobody() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  std::string filter = "--gtest_filter=" + name;
  std::string program = "test";
  char* argv[] = {program.data(), filter.data(), nullptr};
  // This program's environment without GoogleTest's own variables: the copy
  // neither writes this run's reports nor runs as one shard of it.
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "GTEST_", 6) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);

  UnprivilegedRerun rerun;
  rerun.ok_line = "[       OK ] " + name + " (";
  uid_t uid = 0;
  gid_t gid = 0;
  if (!nobody_ids(uid, gid)) {
    rerun.reason = "this system has no user nobody";
    return rerun;
  }
  // Opened by this (privileged) process, so the copy runs whatever the
  // permissions of the directories above the test program.
  const int exe = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (exe < 0) {
    rerun.reason = std::string("cannot open the test program: ") + std::strerror(errno);
    return rerun;
  }
  int output[2];
  int report[2];
  if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    // Only async-signal-safe calls here. A failed step writes its name and the
    // errno to `report`, which is otherwise closed by the exec.
    const auto fail = [&](const char* step) {
      const int error = errno;
      (void)!::write(report[1], step, std::strlen(step) + 1);
      (void)!::write(report[1], &error, sizeof error);
      ::_exit(127);
    };
    if (::dup2(output[1], STDOUT_FILENO) < 0 || ::dup2(output[1], STDERR_FILENO) < 0) fail("dup2");
    if (::setgroups(0, nullptr) != 0) fail("setgroups");
    if (::setgid(gid) != 0) fail("setgid");
    if (::setuid(uid) != 0) fail("setuid");
    ::fexecve(exe, argv, env.data());
    fail("exec");
  }
  ::close(exe);
  ::close(output[1]);
  ::close(report[1]);
  const std::string failed = read_to_end(report[0]);
  ::close(report[0]);
  rerun.output = read_to_end(output[0]);
  ::close(output[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!failed.empty()) {
    const size_t name_end = failed.find('\0');
    int error = 0;
    if (name_end != std::string::npos && failed.size() >= name_end + 1 + sizeof error) {
      std::memcpy(&error, failed.data() + name_end + 1, sizeof error);
    }
    rerun.reason = "cannot run the test as nobody: " + failed.substr(0, name_end) + " failed: " + std::strerror(error);
    return rerun;
  }
  rerun.ran = true;
  rerun.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return rerun;
}

}  // namespace palix::testing
