/*
 * Tests the terminal session manager: starting shells inside a security policy rooted at a
 * temporary tree, writing input, reading buffered output by cursor or tail, limits on input size
 * and session count, exited, stopped and blocked shells, visibility between security profiles,
 * withholding output that holds a secret, and pruning of completed sessions. Before each test the
 * fixture builds a policy whose only root is its fresh tree. Its helpers start a session there and
 * poll reads until the expected text arrives. Process checks read /proc, so a stop is seen to
 * leave no live member of the shell's process group.
 */
#include "terminals/terminal_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "proc_state.h"
#include "secret_pieces.h"
#include "security/security_policy.h"
#include "temp_tree.h"
#include "terminals/session.h"

namespace palix::terminals {
namespace {

using namespace std::chrono_literals;
using protocol::JobResult;
using protocol::SecurityBlockKind;
using protocol::SecurityProfile;
using protocol::TerminalStatus;

// Only the profile is set; every other field of the job policy keeps its default.
protocol::JobSecurityPolicy profile(SecurityProfile p) { return {.profile = p}; }

// Waits (a bounded number of rounds) until `done` holds.
template <class F>
bool eventually(F done) {
  // 500 rounds of 10 ms allow about five seconds. The last call after the loop still counts a
  // condition that became true during the final sleep.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class TerminalManagerTest : public ::testing::Test {
 protected:
  // This runs once for the suite. With SIGPIPE ignored, a write to a closed pipe reports EPIPE
  // instead of ending the test program. Pinning SHELL makes every started session report /bin/sh.
  static void SetUpTestSuite() {
    // As in the agent: a write to a pipe nobody reads is an error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("SHELL", "/bin/sh", 1);
  }

  void SetUp() override {
    const std::vector<std::string> roots = {dir_.base()};
    // The policy is rebuilt for each test because each test gets a new tree and base path.
    policy_.emplace(*security::SecurityPolicy::from_existing_roots(roots));
  }

  protocol::TerminalInfo start(TerminalManager& manager, std::optional<std::string> id = std::nullopt,
                               const protocol::JobSecurityPolicy& job = profile(SecurityProfile::standard)) {
    // A failed start is recorded as a non-fatal failure and yields an empty TerminalInfo, so the
    // caller carries on to its own checks.
    auto started = manager.start_inner({.session_id = std::move(id), .cwd = dir_.base()}, *policy_, job);
    EXPECT_TRUE(started.has_value());
    return started ? *started : protocol::TerminalInfo{};
  }

  // Writes `input` and reads until `expected` has arrived (all output so far).
  std::string interact_until(TerminalManager& manager, const std::string& id, const std::string& input,
                             const std::string& expected,
                             const protocol::JobSecurityPolicy& job = profile(SecurityProfile::standard)) {
    if (!input.empty()) {
      EXPECT_TRUE(manager.write_inner(id, input, job, {}).has_value());
    }
    std::string seen;
    // There are at most 100 reads of up to 100 ms each, about ten seconds in all. Output is
    // accumulated, so text that arrives in pieces still matches, and a failed read ends the loop
    // with what was seen.
    for (int i = 0; i < 100 && seen.find(expected) == std::string::npos; ++i) {
      auto read = manager.read_inner(id, std::nullopt, std::nullopt, 65536, 100, job, {});
      if (!read) break;
      seen += read->output;
      // A read of an exited shell answers at once, maybe before its pumps
      // have moved its last output: give them a moment.
      if (read->output.empty() && read->session.status != TerminalStatus::running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return seen;
  }

  // Success and an error without text both give "<no message>". The EPIPE test relies on that
  // string to tell that a write has not failed yet.
  std::string failure_text(const auto& outcome) {
    if (outcome.has_value() || !outcome.error().text()) return "<no message>";
    return *outcome.error().text();
  }
  std::optional<SecurityBlockKind> block_of(const auto& outcome) {
    if (outcome.has_value() || !outcome.error().block()) return std::nullopt;
    return *outcome.error().block();
  }

  palix::testing::TempTree dir_;
  std::optional<security::SecurityPolicy> policy_;
  const protocol::JobSecurityPolicy standard_ = profile(SecurityProfile::standard);
};

// The test changes the process environment and puts SHELL back only when it was set before.
TEST(TerminalShell, ShellComesFromShellVariableElseBinSh) {
  const char* saved = std::getenv("SHELL");
  const std::string kept = saved ? saved : "";
  ::unsetenv("SHELL");
  EXPECT_EQ(default_shell().program, "/bin/sh");
  ::setenv("SHELL", "/usr/bin/env", 1);
  EXPECT_EQ(default_shell().program, "/usr/bin/env");
  EXPECT_TRUE(default_shell().args.empty());
  if (saved) ::setenv("SHELL", kept.c_str(), 1);
}

TEST(TerminalShell, SessionIdIsTrimmedAndChecked) {
  // Each case holds either the trimmed id or the expected error message, and the check compares
  // whichever the outcome holds. 64 characters pass and 65 fail. An id of spaces trims to nothing
  // and fails on length. The slash and the non-ASCII bytes fail on the character check.
  struct Case {
    std::string id;
    std::string expected;  // the id, or the error
  } cases[] = {
      {"  abc.1_-Z ", "abc.1_-Z"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), "terminal session id must contain 1 to 64 characters"},
      {"   ", "terminal session id must contain 1 to 64 characters"},
      {"a/b", "terminal session id contains unsupported characters"},
      {"caf\xc3\xa9", "terminal session id contains unsupported characters"},
  };
  for (const auto& c : cases) {
    auto valid = validate_session_id(c.id);
    EXPECT_EQ(valid ? *valid : valid.error().message(), c.expected) << c.id;
  }
}

TEST(TerminalShell, ListUnderRootComparesWholeComponents) {
  // "/workbench" begins with the text "/work" but is not inside it. The root itself counts as
  // under it.
  std::vector<protocol::TerminalInfo> infos = {{.session_id = "in", .cwd = "/work/a"},
                                               {.session_id = "root", .cwd = "/work"},
                                               {.session_id = "sibling", .cwd = "/workbench"}};
  std::vector<std::string> kept;
  for (const auto& info : list_under_root(infos, "/work")) kept.push_back(info.session_id);
  EXPECT_EQ(kept, (std::vector<std::string>{"in", "root"}));
}

TEST_F(TerminalManagerTest, InteractReadAndStopARunningShell) {
  TerminalManager manager;
  // The padded id comes back trimmed to "one".
  const auto info = start(manager, std::string("  one "));
  EXPECT_EQ(info.session_id, "one");
  EXPECT_EQ(info.shell, "/bin/sh");
  EXPECT_EQ(info.cwd, dir_.base());
  EXPECT_EQ(info.status, TerminalStatus::running);

  // A given id is stored trimmed but looked up exactly as given.
  EXPECT_EQ(failure_text(manager.write_inner(" one ", "x", standard_, {})), "terminal session not found:  one ");

  // bytes_written is 11, the length of "echo hello\n": 4 + 1 + 5 + 1.
  auto answer = manager.interact({.session_id = "one", .input = "echo hello\n", .max_bytes = 65536, .wait_ms = 5000},
                                 standard_, {});
  auto* interacted = std::get_if<JobResult::TerminalInteracted>(&answer.value);
  ASSERT_NE(interacted, nullptr);
  EXPECT_EQ(interacted->bytes_written, 11u);
  EXPECT_EQ(interacted->read.output, "hello\n");
  // Standard error goes into the same buffer.
  EXPECT_EQ(interact_until(manager, "one", "echo oops >&2\n", "oops\n"), "oops\n");

  // A read from the start again, and a tail read.
  auto again = manager.read_inner("one", 0, std::nullopt, 65536, 0, standard_, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->output, "hello\noops\n");
  // The cursor is 11, the full buffer length of "hello\n" (6) plus "oops\n" (5).
  EXPECT_EQ(again->cursor, 11u);
  EXPECT_FALSE(again->has_more);
  // A tail of 5 takes the last five bytes, exactly "oops\n".
  auto tail = manager.read_inner("one", std::nullopt, 5, 65536, 0, standard_, {});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->output, "oops\n");

  // An id already in use is refused while its session is running.
  EXPECT_EQ(failure_text(manager.start_inner({.session_id = "one", .cwd = dir_.base()}, *policy_, standard_)),
            "terminal session already exists: one");

  auto stopped = manager.stop_inner("one", standard_);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->session.status, TerminalStatus::stopped);
  // A session ended by the stop has no exit code. The stop also removes it, so a later read or
  // stop reports it as not found.
  EXPECT_EQ(stopped->session.exit_code, std::nullopt);
  for (const auto& outcome : {manager.read_inner("one", std::nullopt, std::nullopt, 10, 0, standard_, {}),
                              manager.stop_inner("one", standard_)}) {
    EXPECT_EQ(failure_text(outcome), "terminal session not found: one");
  }
}

TEST_F(TerminalManagerTest, InputLimitsAndWritesWithoutLineEnd) {
  TerminalManager manager;
  start(manager, std::string("s"));
  // 65537 is one byte over the limit. The size is checked before the id is looked up, so the
  // unknown id "nobody" gets the same error.
  EXPECT_EQ(failure_text(manager.write_inner("s", std::string(65537, '#'), standard_, {})),
            "terminal input exceeds the maximum of 65536 bytes");
  EXPECT_EQ(failure_text(manager.write_inner("nobody", std::string(65537, '#'), standard_, {})),
            "terminal input exceeds the maximum of 65536 bytes");
  // A comment of exactly the limit, finished by a later line end.
  auto written = manager.write_inner("s", "#" + std::string(65535, 'x'), standard_, {});
  ASSERT_TRUE(written);
  // "#" plus 65535 bytes is exactly 65536, which is accepted.
  EXPECT_EQ(*written, 65536u);
  // Seven bytes without a line end join the unfinished comment line, so the shell has no command
  // to run and the read that waits 100 ms sees nothing.
  EXPECT_EQ(*manager.write_inner("s", "echo hi", standard_, {}), 7u);
  auto nothing = manager.read_inner("s", std::nullopt, std::nullopt, 100, 100, standard_, {});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->output, "");
  // The leading line end closes the comment line, which "echo hi" had joined, so only "echo there"
  // runs as a command.
  EXPECT_NE(interact_until(manager, "s", "\necho there\n", "there\n").find("there\n"), std::string::npos);
}

TEST_F(TerminalManagerTest, ExitedShellIsReportedAndRefusesInput) {
  TerminalManager manager;
  start(manager, std::string("e"));
  ASSERT_TRUE(manager.write_inner("e", "exit 3\n", standard_, {}));
  // A waiting read answers once the shell has ended.
  std::optional<protocol::TerminalRead> read;
  // Each poll waits up to a second and keeps a read only when it reports the shell as exited.
  ASSERT_TRUE(eventually([&] {
    auto r = manager.read_inner("e", std::nullopt, std::nullopt, 100, 1000, standard_, {});
    if (r && r->session.status == TerminalStatus::exited) read = *r;
    return read.has_value();
  }));
  EXPECT_EQ(read->session.exit_code, 3);
  EXPECT_EQ(failure_text(manager.write_inner("e", "echo\n", standard_, {})), "terminal session is not running: e");
  // An exited session stays listed until it is stopped, pruned or evicted.
  auto listed = manager.list_inner(standard_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].status, TerminalStatus::exited);

  auto stopped = manager.stop_inner("e", standard_);
  ASSERT_TRUE(stopped);
  // Stopping a shell that has already exited keeps its exited status and its exit code of 3.
  EXPECT_EQ(stopped->session.status, TerminalStatus::exited);
  EXPECT_EQ(stopped->session.exit_code, 3);
}

TEST_F(TerminalManagerTest, WriteToAShellThatClosedItsInputIsAnError) {
  TerminalManager manager;
  start(manager, std::string("p"));
  // "exec 0<&-" closes the shell's standard input, and "exec sleep 30" replaces the shell with a
  // process that stays alive with no reader on the pipe.
  ASSERT_NE(interact_until(manager, "p", "exec 0<&-; echo closed; exec sleep 30\n", "closed").find("closed"),
            std::string::npos);
  // No reader is left on the pipe: the write fails with EPIPE and the process lives on.
  std::string text;
  // Early writes may still succeed before the close takes effect, so the test polls until one
  // fails. The expected EPIPE text depends on SIGPIPE being ignored in SetUpTestSuite.
  ASSERT_TRUE(eventually([&] {
    text = failure_text(manager.write_inner("p", "echo\n", standard_, {}));
    return text != "<no message>";
  }));
  EXPECT_EQ(text, os_error_text(EPIPE));
}

// A shell that no longer reads its input: writes first fill the pipe, then wait.
class BlockedInputTest : public TerminalManagerTest {
 protected:
  // Fills the pipe of session `id` until a write is refused; returns its message.
  std::string fill_pipe(TerminalManager& manager, const std::string& id) {
    // Once "exec sleep 60" replaces the shell, nothing drains the pipe. The 50 ms pause lets it
    // take effect before the writes start.
    EXPECT_TRUE(manager.write_inner(id, "exec sleep 60\n", standard_, {}));
    std::this_thread::sleep_for(50ms);
    // Eight writes of 65536 bytes, 512 KiB in all, are expected to exceed the pipe's capacity. The
    // first refused write's text is returned.
    for (int i = 0; i < 8; ++i) {
      auto written = manager.write_inner(id, std::string(65536, '#'), standard_, {});
      if (!written) return failure_text(written);
    }
    return "<pipe never filled>";
  }
};

TEST_F(BlockedInputTest, WriteGivesUpAfterItsLimit) {
  // A 200 ms write limit for this manager, which must appear in the message.
  TerminalManager manager(200ms);
  start(manager, std::string("b"));
  const std::string message = fill_pipe(manager, "b");
  EXPECT_TRUE(
      message.starts_with("terminal input was not accepted within 200 ms; the shell is not reading its input ("))
      << message;
  // The message ends with the partial count against the refused write's full 65536 bytes.
  EXPECT_TRUE(message.ends_with(" of 65536 bytes written)")) << message;
}

TEST_F(BlockedInputTest, BlockedWriteHoldsNoOtherJobAndEndsWithItsSessionOrItsJob) {
  // The 60-second limit keeps both endings below from being caused by the timeout.
  TerminalManager manager(std::chrono::milliseconds(60000));
  start(manager, std::string("b"));
  start(manager, std::string("other"));
  ASSERT_TRUE(manager.write_inner("b", "exec sleep 60\n", standard_, {}));
  std::this_thread::sleep_for(50ms);

  // The job-stop case runs first because the session-stop case removes session "b".
  for (bool by_job_stop : {true, false}) {
    std::stop_source job;
    std::atomic<bool> finished{false};
    std::string message;
    // Only the writer sets message, and the main thread reads it after join.
    std::thread writer([&] {
      // Enough to fill any pipe: one of these writes blocks.
      for (int i = 0; i < 8 && message.empty(); ++i) {
        auto written = manager.write_inner("b", std::string(65536, '#'), standard_, job.get_token());
        if (!written) message = failure_text(written);
      }
      finished.store(true);
    });
    // Wait until the writer is stuck (the pipe is full and it is waiting).
    std::this_thread::sleep_for(300ms);
    // Still unfinished after 300 ms means one write is waiting on the full pipe.
    EXPECT_FALSE(finished.load());
    // Other terminal jobs go on meanwhile: the registry is not held by the write.
    EXPECT_TRUE(manager.list_inner(standard_));
    EXPECT_NE(interact_until(manager, "other", "echo alive\n", "alive").find("alive"), std::string::npos);
    EXPECT_FALSE(finished.load());
    if (by_job_stop) {
      job.request_stop();
      writer.join();
      EXPECT_EQ(message, "terminal write was cancelled");
    } else {
      ASSERT_TRUE(manager.stop_inner("b", standard_));
      writer.join();
      EXPECT_EQ(message, "terminal stdin is no longer available");
    }
  }
}

TEST_F(TerminalManagerTest, StopLeavesNoProcessOfTheGroup) {
  TerminalManager manager;
  // Covers a shell still running and a shell that exits with 4 while its background sleeps go on.
  // Each round's stop removes "g", so the id can be reused.
  for (const std::string ending : {"echo ready\n", "echo ready; exit 4\n"}) {
    start(manager, std::string("g"));
    // Background jobs of a non-interactive shell stay in its group.
    const std::string seen = interact_until(manager, "g", "sleep 300 & sleep 301 & echo pid=$$; " + ending, "ready");
    // $$ prints the shell's own pid, which the test uses as the process group id.
    const auto at = seen.find("pid=");
    ASSERT_NE(at, std::string::npos) << seen;
    const pid_t shell = std::stoi(seen.substr(at + 4));
    // At least the two sleeps must be seen in the group before the stop.
    ASSERT_TRUE(eventually([&] { return testing::group_members(shell).size() >= 2; }));

    auto stopped = manager.stop_inner("g", standard_);
    ASSERT_TRUE(stopped);
    // group_members skips zombies, so children that are not yet reaped already count as gone.
    EXPECT_TRUE(eventually([&] { return testing::group_members(shell).empty(); })) << ending;
  }
}

TEST_F(TerminalManagerTest, VisibilityRulesAndAStopThatIsRefusedStillStops) {
  TerminalManager manager;
  const auto developer = profile(SecurityProfile::developer);
  start(manager, std::string("dev"), developer);
  start(manager, std::string("std"));

  auto listed = manager.list_inner(standard_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].session_id, "std");
  // The developer profile sees both sessions; the standard profile sees only its own.
  EXPECT_EQ(manager.list_inner(developer)->size(), 2u);

  // Touching the other profile's session is refused as an isolation block, not reported as not
  // found.
  EXPECT_EQ(block_of(manager.read_inner("dev", std::nullopt, std::nullopt, 10, 0, standard_, {})),
            SecurityBlockKind::policy_isolation);
  EXPECT_EQ(block_of(manager.write_inner("dev", "x", standard_, {})), SecurityBlockKind::policy_isolation);

  protocol::JobSecurityPolicy guarded = standard_;
  // Blocking the base and everything under it puts the session's working directory inside a
  // protected path.
  guarded.custom_blocked_paths = {dir_.base() + "/**", dir_.base()};
  EXPECT_EQ(block_of(manager.read_inner("std", std::nullopt, std::nullopt, 10, 0, guarded, {})),
            SecurityBlockKind::protected_path);

  EXPECT_EQ(block_of(manager.stop_inner("dev", standard_)), SecurityBlockKind::policy_isolation);
  // The refused stop still ended the session, so the developer's own stop finds nothing.
  EXPECT_EQ(failure_text(manager.stop_inner("dev", developer)), "terminal session not found: dev");
}

TEST_F(TerminalManagerTest, SecretInOutputWithholdsEveryLaterRead) {
  TerminalManager manager;
  start(manager, std::string("s"));
  EXPECT_NE(interact_until(manager, "s", "echo before\n", "before").find("before"), std::string::npos);
  // The token is assembled at run time, and echo puts it into the session's output.
  ASSERT_TRUE(manager.write_inner("s", "echo " + palix::testing::sample_token() + "\n", standard_, {}));
  // Reading from cursor 0 is polled until it is refused, so even the earlier "before" text is
  // withheld once the secret is in the buffer.
  EXPECT_TRUE(eventually([&] {
    return block_of(manager.read_inner("s", 0, std::nullopt, 100, 50, standard_, {})) ==
           SecurityBlockKind::authentication_secret;
  }));
  // The stop, which also returns output, is blocked for the same reason.
  EXPECT_EQ(block_of(manager.stop_inner("s", standard_)), SecurityBlockKind::authentication_secret);
}

TEST_F(TerminalManagerTest, OutputWithoutLineEndIsHeldUntilTheStop) {
  TerminalManager manager;
  start(manager, std::string("h"));
  // printf emits "partial" with no line end, so a read that waits 300 ms receives nothing.
  ASSERT_TRUE(manager.write_inner("h", "printf partial\n", standard_, {}));
  auto read = manager.read_inner("h", std::nullopt, std::nullopt, 100, 300, standard_, {});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->output, "");
  auto stopped = manager.stop_inner("h", standard_);
  ASSERT_TRUE(stopped);
  // The stop hands over the held text; cursor 7 is the length of "partial".
  EXPECT_EQ(stopped->output, "partial");
  EXPECT_EQ(stopped->cursor, 7u);
}

TEST_F(TerminalManagerTest, RegistryLimitEvictsTheOldestExitedSession) {
  TerminalManager manager;
  // Sixteen running sessions fill the registry, and a seventeenth is refused.
  for (int i = 0; i < 16; ++i) start(manager, "t" + std::to_string(i));
  EXPECT_EQ(failure_text(manager.start_inner({.session_id = "extra", .cwd = dir_.base()}, *policy_, standard_)),
            "terminal session limit reached (16)");
  // t3 exits before t7, so t3 has the earlier completion time.
  for (const std::string id : {"t3", "t7"}) {
    ASSERT_TRUE(manager.write_inner(id, "exit 0\n", standard_, {}));
    ASSERT_TRUE(eventually([&] {
      auto r = manager.read_inner(id, std::nullopt, std::nullopt, 10, 0, standard_, {});
      return r && r->session.status == TerminalStatus::exited;
    }));
  }
  // This start succeeds by evicting t3, the exited session that completed first, and leaves t7 in
  // place.
  start(manager, std::string("extra"));
  EXPECT_EQ(failure_text(manager.read_inner("t3", std::nullopt, std::nullopt, 10, 0, standard_, {})),
            "terminal session not found: t3");
  EXPECT_TRUE(manager.read_inner("t7", std::nullopt, std::nullopt, 10, 0, standard_, {}));

  manager.shutdown_all();
  EXPECT_TRUE(manager.list_inner(standard_)->empty());
  // A second shutdown on an empty manager must also pass without trouble.
  manager.shutdown_all();
}

TEST_F(TerminalManagerTest, PruneDropsSessionsCompletedOverAnHourAgo) {
  SessionMap sessions;
  const uint64_t now = text::unix_ms_now();
  struct Case {
    std::string id;
    std::optional<uint64_t> completed;
    bool kept;
  } cases[] = {{"recent", now - 3599000, true}, {"old", now - 3600001 - 1000, false}, {"unset", std::nullopt, true}};
  for (const auto& c : cases) {
    // Each session wraps a real /bin/true child, with its status and completion time set by hand.
    child::Command command{.program = "/bin/true"};
    auto session = std::make_unique<Session>(*child::spawn(command));
    session->notify = std::make_shared<Notify>();
    session->info.status = TerminalStatus::exited;
    session->completed_unix_ms = c.completed;
    sessions.emplace(c.id, std::move(session));
  }
  // Pruned sessions are handed back to be dropped after the registry lock.
  DroppedSessions dropped;
  ASSERT_TRUE(refresh_and_prune_sessions(sessions, dropped));
  for (const auto& c : cases) EXPECT_EQ(sessions.contains(c.id), c.kept) << c.id;
  ASSERT_EQ(dropped.size(), 1u);
  // Only "old" was dropped, matched by its completion time.
  EXPECT_EQ(dropped[0]->completed_unix_ms, cases[1].completed);

  // Eviction takes the earliest completion; an unset time counts as the latest.
  auto evicted = evict_oldest_completed_session(sessions);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->completed_unix_ms, cases[0].completed);
  EXPECT_FALSE(sessions.contains("recent"));
  EXPECT_TRUE(sessions.contains("unset"));
}

}  // namespace
}  // namespace palix::terminals
