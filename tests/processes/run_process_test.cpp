#include "processes/run_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/error.h"
#include "proc_state.h"
#include "processes/output_capture.h"
#include "secret_pieces.h"
#include "security/security_policy.h"
#include "temp_tree.h"

using namespace std::chrono_literals;
using palix::protocol::JobRequest;
using palix::protocol::JobResult;
using palix::protocol::JobSecurityPolicy;
using palix::protocol::ProcessExecution;
using palix::protocol::SecurityProfile;

namespace {

class RunProcess : public ::testing::Test {
 protected:
  RunProcess() {
    std::vector<std::string> roots = {dir.base()};
    policy.emplace(std::move(*palix::security::SecurityPolicy::from_existing_roots(roots)));
  }

  JobResult run(std::string program, std::vector<std::string> args, uint64_t timeout_ms = 10000,
                uint64_t max_output = 65536, SecurityProfile profile = SecurityProfile::standard,
                std::stop_token stop = {}) {
    JobRequest::RunProcess r;
    r.program = std::move(program);
    r.args = std::move(args);
    r.cwd = dir.base();
    r.timeout_ms = timeout_ms;
    r.max_output_bytes = max_output;
    return palix::processes::run(r, *policy, JobSecurityPolicy{.profile = profile}, stop);
  }
  JobResult sh(const std::string& script, uint64_t timeout_ms = 10000, uint64_t max_output = 65536,
               SecurityProfile profile = SecurityProfile::standard) {
    return run("/bin/sh", {"-c", script}, timeout_ms, max_output, profile);
  }

  static ProcessExecution execution(const JobResult& result) {
    auto* e = std::get_if<JobResult::ProcessExecution>(&result.value);
    if (!e) {
      auto* err = std::get_if<JobResult::Error>(&result.value);
      ADD_FAILURE() << "not an execution: " << (err ? err->message : "blocked");
      return {};
    }
    return e->execution;
  }
  static std::string error_of(const JobResult& result) {
    auto* err = std::get_if<JobResult::Error>(&result.value);
    return err ? err->message : "<no error>";
  }
  static bool blocked(const JobResult& result) {
    return std::holds_alternative<JobResult::SecurityBlocked>(result.value);
  }

  palix::testing::TempTree dir;
  std::optional<palix::security::SecurityPolicy> policy;
};

using palix::testing::ends_within;
using palix::testing::proc_state;

TEST_F(RunProcess, ExitCodeOutputAndSignals) {
  auto done = execution(sh("printf out; printf err >&2; exit 3"));
  EXPECT_EQ(done.exit_code, 3);
  EXPECT_EQ(done.stdout_text, "out");
  EXPECT_EQ(done.stderr_text, "err");
  EXPECT_FALSE(done.timed_out || done.stdout_truncated || done.stderr_truncated);

  auto killed = execution(sh("kill -KILL $$"));
  EXPECT_EQ(killed.exit_code, std::nullopt);
  EXPECT_FALSE(killed.timed_out);

  // The last bytes of standard error of a child that exits at once.
  auto quick = execution(run("/bin/sh", {"-c", "printf 'last words' >&2"}));
  EXPECT_EQ(quick.stderr_text, "last words");
  // The working directory is the authorised one; standard input is empty.
  auto where = execution(sh("pwd; cat"));
  EXPECT_EQ(where.stdout_text, dir.base() + "\n");
}

TEST_F(RunProcess, RefusalsStartNothing) {
  EXPECT_EQ(error_of(run("  ", {})), "program must not be empty");
  EXPECT_EQ(error_of(run(std::string(4097, 'x'), {})), "program exceeds the maximum of 4096 bytes");
  EXPECT_EQ(error_of(run("/bin/true", std::vector<std::string>(257))), "process arguments exceed the maximum of 256");

  JobRequest::RunProcess r;
  r.program = "/bin/true";
  r.cwd = dir.file("file.txt", "x");
  EXPECT_EQ(error_of(palix::processes::run(r, *policy, {}, {})),
            "process working directory is not a directory: " + r.cwd);
  r.cwd = "/";
  EXPECT_NE(error_of(palix::processes::run(r, *policy, {}, {})), "<no error>");  // outside the roots
  r.cwd = dir.dir("private");
  EXPECT_TRUE(blocked(palix::processes::run(r, *policy, {.custom_blocked_paths = {"**/private"}}, {})));
}

TEST_F(RunProcess, StartFailureIsTheSystemsText) {
  EXPECT_EQ(error_of(run("/nonexistent/tool", {})), palix::os_error_text(ENOENT));
  // Surrounding spaces are kept: no program has that name.
  EXPECT_EQ(error_of(run(" /bin/true ", {})), palix::os_error_text(ENOENT));
  EXPECT_EQ(execution(run("true", {})).exit_code, 0);  // looked up on PATH
}

TEST_F(RunProcess, TimeLimitKillsTheGroup) {
  auto slow = execution(sh("sleep 30", 50));
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.exit_code, std::nullopt);
  // 0 ms is 1 ms.
  EXPECT_TRUE(execution(run("sleep", {"5"}, 0)).timed_out);

  // Output written before the limit by a grandchild that keeps the pipe open
  // is returned: the grandchild dies with the group and the pipe closes.
  auto held = execution(sh("(echo from-grandchild; sleep 30) & echo from-child; wait", 300));
  EXPECT_TRUE(held.timed_out);
  EXPECT_NE(held.stdout_text.find("from-grandchild\n"), std::string::npos);
  EXPECT_NE(held.stdout_text.find("from-child\n"), std::string::npos);
  EXPECT_FALSE(held.stdout_truncated);
}

TEST_F(RunProcess, GroupIsKilledRightAfterANormalExit) {
  auto done = execution(sh("sleep 30 & echo $!", 10000));
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_FALSE(done.timed_out);
  const pid_t background = std::stoi(done.stdout_text);
  EXPECT_TRUE(ends_within(background, 10s));
}

TEST_F(RunProcess, CaptureCapsAndUtf8SafeCut) {
  auto exact = execution(sh("printf 0123456789", 10000, 10));
  EXPECT_EQ(exact.stdout_text, "0123456789");
  EXPECT_FALSE(exact.stdout_truncated);

  auto over = execution(sh("printf 0123456789A", 10000, 10));
  EXPECT_EQ(over.stdout_text, "0123456789");
  EXPECT_TRUE(over.stdout_truncated);

  // "é" spans bytes 10 and 11: the cut moves back before it.
  auto split = execution(sh("printf '012345678\\303\\251zz'", 10000, 10));
  EXPECT_EQ(split.stdout_text, "012345678");
  EXPECT_TRUE(split.stdout_truncated);

  auto zero = execution(sh("printf abc; printf def >&2", 10000, 0));
  EXPECT_EQ(zero.stdout_text, "a");
  EXPECT_EQ(zero.stderr_text, "d");
  EXPECT_TRUE(zero.stdout_truncated && zero.stderr_truncated);

  // Far more than is kept: drained to the end, so the child never blocks on its pipe.
  auto flood = execution(sh("head -c 3000000 /dev/zero | tr '\\0' x; echo done >&2", 10000, 100));
  EXPECT_EQ(flood.exit_code, 0);
  EXPECT_FALSE(flood.timed_out);
  EXPECT_EQ(flood.stdout_text, std::string(100, 'x'));
  EXPECT_EQ(flood.stderr_text, "done\n");
}

TEST_F(RunProcess, SecretsInTheOutputBlockUnlessDeveloper) {
  const std::string token = palix::testing::sample_token();
  ASSERT_EQ(::setenv("PALIX_RUN_TOKEN", token.c_str(), 1), 0);
  // The secret begins before the 20-byte limit and ends after it.
  JobRequest::RunProcess r;
  r.program = "/bin/sh";
  r.args = {"-c", "printf '0123456789 %s' \"$1\"", "sh", token};
  r.cwd = dir.base();
  r.timeout_ms = 10000;
  r.max_output_bytes = 20;
  EXPECT_TRUE(blocked(palix::processes::run(r, *policy, {.profile = SecurityProfile::standard}, {})));
  r.args = {"-c", "printf '0123456789 %s' \"$1\" >&2", "sh", token};
  EXPECT_TRUE(blocked(palix::processes::run(r, *policy, {.profile = SecurityProfile::public_enforced}, {})));

  auto shown = execution(palix::processes::run(r, *policy, {.profile = SecurityProfile::developer}, {}));
  EXPECT_EQ(shown.stderr_text, ("0123456789 " + token).substr(0, 20));
  EXPECT_TRUE(shown.stderr_truncated);

  // The variable holding the token never reaches a child outside `developer`.
  auto env = execution(run("/usr/bin/env", {}));
  EXPECT_EQ(env.stdout_text.find("PALIX_RUN_TOKEN"), std::string::npos);
  auto dev_env = execution(run("/usr/bin/env", {}, 10000, 1048576, SecurityProfile::developer));
  EXPECT_NE(dev_env.stdout_text.find("PALIX_RUN_TOKEN=" + token), std::string::npos);
  ::unsetenv("PALIX_RUN_TOKEN");
}

TEST_F(RunProcess, StopEndsTheRunAndItsChild) {
  const std::string pid_file = dir.path("pid");
  std::stop_source source;
  std::jthread stopper([&] {
    // Stop once the child has written its pid, at most a few seconds on.
    for (int i = 0; i < 5000; ++i) {
      std::ifstream in(pid_file);
      std::string text;
      if (std::getline(in, text) && !text.empty()) break;
      std::this_thread::sleep_for(1ms);
    }
    source.request_stop();
  });
  JobRequest::RunProcess r;
  r.program = "/bin/sh";
  r.args = {"-c", "sleep 30 & echo $! > pid; wait"};
  r.cwd = dir.base();
  r.timeout_ms = 10000;
  r.max_output_bytes = 100;
  auto result = palix::processes::run(r, *policy, {}, source.get_token());
  EXPECT_EQ(error_of(result), "process run was stopped");
  stopper.join();
  std::ifstream in(pid_file);
  pid_t sleeper = 0;
  in >> sleeper;
  ASSERT_GT(sleeper, 1);
  EXPECT_TRUE(ends_within(sleeper, 10s));
}

// After the child's exit, a standard output that has ended is done at once:
// standard error's own second counts from then, not from the end of standard
// output's second. Here standard output has ended before the drain and
// standard error stays open; what it receives half a second into the drain is
// kept, what it receives after one and a half seconds (past its own second,
// within two seconds of the start) is not.
TEST(OutputCaptureDrain, StandardErrorsSecondStartsWhenStandardOutputHasEnded) {
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  palix::UniqueFd out_write(out[1]);
  palix::UniqueFd err_write(err[1]);
  // Keeps the pipe open after the capture abandons it, so the late write
  // cannot fail.
  palix::UniqueFd err_reader_kept(::dup(err[0]));
  palix::processes::OutputCapture capture(palix::UniqueFd(out[0]), palix::UniqueFd(err[0]), 1000);
  ASSERT_EQ(::write(out_write.get(), "out", 3), 3);
  out_write.reset();
  std::jthread writer([&] {
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(::write(err_write.get(), "early", 5), 5);
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(::write(err_write.get(), "late", 4), 4);
  });
  capture.drain(-1);
  writer.join();
  const auto stdout_capture = capture.stdout_result();
  EXPECT_EQ(stdout_capture.bytes, "out");
  EXPECT_FALSE(stdout_capture.truncated);
  const auto stderr_capture = capture.stderr_result();
  EXPECT_EQ(stderr_capture.bytes, "early");
  EXPECT_TRUE(stderr_capture.truncated) << "standard error was abandoned while still open";
}

}  // namespace
