// Running a helper program and capturing its output.

#include "child/capture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "common/error.h"

namespace palix::child {
namespace {

using std::chrono::milliseconds;

TEST(RunCaptured, CapturesOutputAndStatus) {
  auto run = run_captured("sh", {"-c", "printf 'a b\\n'; exit 3"}, milliseconds(10000), 100);
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->output, "a b\n");
  EXPECT_FALSE(run->succeeded());
  EXPECT_EQ(run->status.code, 3);

  auto ok = run_captured("sh", {"-c", "echo 12345678"}, milliseconds(10000), 4);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->succeeded());
  EXPECT_EQ(ok->output, "1234");
  EXPECT_TRUE(ok->truncated);
}

TEST(RunCaptured, ChildGetsNoInputAndDefaultSignals) {
  // Standard input is the null device; SIGPIPE, ignored here, is back at its
  // default in the child.
  const auto old = std::signal(SIGPIPE, SIG_IGN);
  auto run = run_captured("sh", {"-c", "cat; grep SigIgn /proc/self/status"}, milliseconds(10000), 4096);
  std::signal(SIGPIPE, old);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->output.rfind("SigIgn:\t", 0), 0u) << run->output;
  const unsigned long long ignored = std::stoull(run->output.substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << run->output;
}

TEST(RunCaptured, MissingProgramAndDeadline) {
  auto missing = run_captured("palix-no-such-program", {}, milliseconds(10000), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error(), ENOENT);

  // A child that outlives the deadline is killed with its group, including a
  // descendant that holds the output open.
  auto slow = run_captured("sh", {"-c", "sleep 30 & sleep 30"}, milliseconds(300), 10);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().chain(), "sh did not finish within 300 ms");

  // A descendant left behind after the child's exit does not hold the run.
  auto left = run_captured("sh", {"-c", "sleep 30 & echo done"}, milliseconds(20000), 100);
  ASSERT_TRUE(left) << left.error().chain();
  EXPECT_EQ(left->output, "done\n");
}

}  // namespace
}  // namespace palix::child
