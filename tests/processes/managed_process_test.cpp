// Managed processes through ProcessManager: starts and their refusals,
// idempotency, reads with cursors and waits, stops, visibility, the registry
// limit with eviction, pruning, and overlapping starts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "proc_state.h"
#include "processes/managed_registry.h"
#include "processes/process_manager.h"
#include "secret_pieces.h"
#include "security/security_policy.h"
#include "temp_tree.h"

namespace palix::processes {
namespace {

using namespace std::chrono_literals;
using protocol::JobResult;
using protocol::ManagedProcessStatus;
using protocol::SecurityBlockKind;
using protocol::SecurityProfile;

// Builds a job policy that sets only the profile and leaves every other field at its default.
protocol::JobSecurityPolicy profile(SecurityProfile p) { return {.profile = p}; }

// Each test gets its own temporary tree as the single allowed root and a fresh ProcessManager.
// job, the standard-profile policy, is used for every call unless a test passes another.
class ManagedProcesses : public ::testing::Test {
 protected:
  palix::testing::TempTree dir;
  security::SecurityPolicy policy = *security::SecurityPolicy::from_existing_roots(std::vector{dir.base()});
  protocol::JobSecurityPolicy job = profile(SecurityProfile::standard);
  ProcessManager manager;

  // Runs the script through /bin/sh -c in the temporary tree. id and key stay unset unless given,
  // and as replaces the fixture's policy for this one start only.
  JobResult start(std::string script, std::optional<std::string> id = std::nullopt,
                  std::optional<std::string> key = std::nullopt, const protocol::JobSecurityPolicy* as = nullptr) {
    return manager.start({.program = "/bin/sh",
                          .args = {"-c", std::move(script)},
                          .cwd = dir.base(),
                          .process_id = std::move(id),
                          .idempotency_key = std::move(key)},
                         policy, as ? *as : job);
  }
  // When the start failed, records a test failure with the result's kind and error text, then
  // returns an empty id so later steps fail on lookups rather than crash.
  std::string started_id(const JobResult& r) {
    auto* s = r.get_if<JobResult::ProcessStarted>();
    EXPECT_TRUE(s) << r.kind_name() << " " << message(r);
    return s ? s->process.process_id : "";
  }
  // Empty for any result that is not an Error, so comparing it with an expected message also
  // checks the result kind.
  static std::string message(const JobResult& r) {
    auto* e = r.get_if<JobResult::Error>();
    return e ? e->message : "";
  }
  // The blocking category of a SecurityBlocked result, or nullopt for any other kind.
  static std::optional<SecurityBlockKind> block(const JobResult& r) {
    auto* b = r.get_if<JobResult::SecurityBlocked>();
    return b ? std::optional(b->category) : std::nullopt;
  }
  protocol::ManagedProcessRead read(const std::string& id, uint64_t wait_ms, std::optional<uint64_t> out_cursor = {},
                                    std::optional<uint64_t> tail = {}, std::stop_token stop = {}) {
    // Up to 65536 bytes per stream. stderr_cursor is always left unset, so stderr reads continue
    // from where the previous read ended, as the repeated appending reads below rely on.
    protocol::JobRequest::ReadProcess request{.process_id = id,
                                              .max_bytes = 65536,
                                              .wait_ms = wait_ms,
                                              .stdout_cursor = out_cursor,
                                              .stderr_cursor = {},
                                              .tail_bytes = tail};
    // When the result is not ProcessRead, the test fails and an empty read is returned.
    JobResult r = manager.read(request, job, stop);
    auto* read = r.get_if<JobResult::ProcessRead>();
    EXPECT_TRUE(read) << r.kind_name() << " " << message(r);
    return read ? read->read : protocol::ManagedProcessRead{};
  }
  // Waits up to wait_ms, 10 s by default, with no stop token. A non-ProcessStatus result fails the
  // test and yields default info.
  protocol::ManagedProcessInfo wait(const std::string& id, uint64_t wait_ms = 10000) {
    JobResult r = manager.wait(id, wait_ms, job, {});
    auto* s = r.get_if<JobResult::ProcessStatus>();
    EXPECT_TRUE(s) << r.kind_name() << " " << message(r);
    return s ? s->process : protocol::ManagedProcessInfo{};
  }
};

TEST_F(ManagedProcesses, ProcessThatExitsAtOnceHasAllItsOutputReadable) {
  // Repeated 20 times because whether the exit or the last output is seen first depends on timing.
  // Every round must still recover both streams in full.
  for (int i = 0; i < 20; ++i) {
    const std::string id = started_id(start("printf 'out-%s' line; printf 'err-partial' >&2"));
    auto r = read(id, 10000);
    // Either the first read already had everything or the stream was still open;
    // once the process has ended and both streams closed, nothing is missing.
    std::string out = r.stdout_text;
    std::string err = r.stderr_text;
    // At most 50 further reads of up to 200 ms each append whatever arrived since the previous
    // read. A chunk returned twice would make the texts differ from the expected ones.
    for (int pass = 0; pass < 50 && (out != "out-line" || err != "err-partial"); ++pass) {
      auto more = read(id, 200);
      out += more.stdout_text;
      err += more.stderr_text;
    }
    EXPECT_EQ(out, "out-line");
    EXPECT_EQ(err, "err-partial");
    EXPECT_EQ(wait(id).status, ManagedProcessStatus::exited);
    EXPECT_EQ(wait(id).exit_code, 0);
  }
}

TEST_F(ManagedProcesses, StartRefusalsNameTheProblem) {
  dir.file("file.txt", "x");
  struct Case {
    ProcessStartSpec spec;
    std::string message;
  };
  const std::string root = dir.base();
  // A space-only program, a working directory that is a regular file, a blank inside the id, a
  // 65-character id and an empty idempotency key are each refused. A missing executable is
  // reported with the program quoted.
  const std::vector<Case> cases = {
      {{.program = " ", .cwd = root}, "program must not be empty"},
      {{.program = "/bin/true", .cwd = root + "/file.txt"},
       "process working directory is not a directory: " + root + "/file.txt"},
      {{.program = "/bin/true", .cwd = root, .process_id = "a b"},
       "managed process id contains unsupported characters"},
      {{.program = "/bin/true", .cwd = root, .process_id = std::string(65, 'a')},
       "managed process id must contain 1 to 64 characters"},
      {{.program = "/bin/true", .cwd = root, .idempotency_key = ""},
       "managed process idempotency key must contain 1 to 64 characters"},
      {{.program = "/nonexistent/tool", .cwd = root}, "failed to start managed process \"/nonexistent/tool\""},
  };
  for (const auto& c : cases) EXPECT_EQ(message(manager.start(c.spec, policy, job)), c.message) << c.message;
  // No refused start may leave a record behind, so the list must be empty.
  EXPECT_TRUE(manager.list(job).get_if<JobResult::ManagedProcesses>()->processes.empty());

  // An id with blanks around it is kept without them; the same id again is refused.
  EXPECT_EQ(started_id(start("sleep 5", "  build-1 ")), "build-1");
  EXPECT_EQ(message(start("sleep 5", "build-1")), "managed process already exists: build-1");
}

TEST_F(ManagedProcesses, IdempotencyKeyAnswersTheFirstProcessForTheSameRequestOnly) {
  // The same key with the same request returns the first record, marked reused and already exited,
  // instead of a fresh process.
  JobResult first = start("exit 0", std::nullopt, "key-1");
  const std::string id = started_id(first);
  wait(id);
  JobResult again = start("exit 0", std::nullopt, "key-1");
  ASSERT_TRUE(again.get_if<JobResult::ProcessStarted>());
  EXPECT_TRUE(again.get_if<JobResult::ProcessStarted>()->reused);
  EXPECT_EQ(again.get_if<JobResult::ProcessStarted>()->process.process_id, id);
  EXPECT_EQ(again.get_if<JobResult::ProcessStarted>()->process.status, ManagedProcessStatus::exited);

  // Changing only the script, or only the security profile, makes the request differ from the
  // first. The key is then refused, so it covers the policy as well as the command.
  const auto developer = profile(SecurityProfile::developer);
  for (const JobResult& other :
       {start("exit 1", std::nullopt, "key-1"), start("exit 0", std::nullopt, "key-1", &developer)}) {
    EXPECT_EQ(message(other), "idempotency key was already used for a different managed process request");
  }
}

TEST_F(ManagedProcesses, ReadsFollowCursorsTailsAndTheStoredCursor) {
  // The script prints 11 bytes and then keeps running, so the stream stays open and every read
  // sees the same buffered bytes.
  const std::string id = started_id(start("printf 'abcdefghij\\n'; sleep 5"));
  // The first read waits for output and gets all 11 bytes. Cursor 11 is the offset just past them,
  // and has_more is false because nothing lies beyond.
  auto first = read(id, 10000);
  EXPECT_EQ(first.stdout_text, "abcdefghij\n");
  EXPECT_EQ(first.stdout_cursor, 11u);
  EXPECT_FALSE(first.has_more);

  // Cursor 0 with no wait reads again from the start, so an explicit cursor overrides the position
  // the first read had already moved to 11.
  auto again = read(id, 0, 0);
  EXPECT_EQ(again.stdout_text, "abcdefghij\n");
  // A 3-byte tail returns the last three bytes, offsets 8 to 10 ("ij\n"), while the cursor still
  // reports the end, 11. Skipping the earlier bytes is not flagged as truncation.
  auto tail = read(id, 0, std::nullopt, 3);
  EXPECT_EQ(tail.stdout_text, "ij\n");
  EXPECT_EQ(tail.stdout_cursor, 11u);
  EXPECT_FALSE(tail.stdout_truncated);
}

// Each block checks one event that ends a 10 s waiting read early. The 9 s bound shows the read
// did not just run to its deadline.
TEST_F(ManagedProcesses, WaitingReadIsWokenByOutputByExitAndByItsSessionEnding) {
  using Clock = std::chrono::steady_clock;
  {
    // Output after 0.3 s ends the wait while the process still has 30 s to run.
    const std::string id = started_id(start("sleep 0.3; echo hi; sleep 30"));
    const auto began = Clock::now();
    auto r = read(id, 10000);
    EXPECT_EQ(r.stdout_text, "hi\n");
    EXPECT_EQ(r.process.status, ManagedProcessStatus::running);
    EXPECT_LT(Clock::now() - began, 9s);  // before the wait's own deadline
  }
  {
    // This script prints nothing, so only its exit can end the wait.
    const std::string id = started_id(start("sleep 0.3"));
    const auto began = Clock::now();
    auto r = read(id, 10000);
    EXPECT_EQ(r.process.status, ManagedProcessStatus::exited);
    EXPECT_LT(Clock::now() - began, 9s);
  }
  {
    const std::string id = started_id(start("sleep 30"));
    std::stop_source session;
    // Another thread ends the session after 300 ms. The jthread joins when the block ends.
    std::jthread ender([&] {
      std::this_thread::sleep_for(300ms);
      session.request_stop();
    });
    const auto began = Clock::now();
    auto r = read(id, 10000, std::nullopt, std::nullopt, session.get_token());
    EXPECT_EQ(r.process.status, ManagedProcessStatus::running);
    EXPECT_LT(Clock::now() - began, 9s);
    JobResult w = manager.wait(id, 10000, job, session.get_token());  // already stopped: at once
    EXPECT_TRUE(w.get_if<JobResult::ProcessStatus>());
  }
}

TEST_F(ManagedProcesses, SecretInOutputBlocksReadsAndStopButNotTheProcess) {
  const std::string token = palix::testing::sample_token();
  // The token is on the second line. The process runs on for at least half a second and exits with
  // code 7, so its own ending can be told apart from a kill.
  const std::string id =
      started_id(start("echo fine; echo 'token " + token + "'; read -t 2 x < /dev/null; sleep 0.5; exit 7"));
  // Output arrives asynchronously, so reads are repeated in 100 ms steps until one comes back
  // blocked.
  for (int i = 0; i < 100; ++i) {
    JobResult r = manager.read({.process_id = id, .max_bytes = 100, .wait_ms = 100}, job, {});
    if (block(r)) break;
  }
  // Once blocked, a plain read without waiting stays blocked with the authentication_secret
  // category.
  EXPECT_EQ(block(manager.read({.process_id = id, .max_bytes = 100}, job, {})),
            SecurityBlockKind::authentication_secret);
  // The process lives on and ends by itself.
  auto info = wait(id);
  EXPECT_EQ(info.status, ManagedProcessStatus::exited);
  EXPECT_EQ(info.exit_code, 7);
  // The stop is blocked too, yet the record is removed, as the not-found status on the next line
  // shows.
  EXPECT_EQ(block(manager.stop(id, &job)), SecurityBlockKind::authentication_secret);
  EXPECT_EQ(message(manager.status(id, job)), "managed process not found: " + id);

  // Under `developer` nothing is scanned.
  const auto developer = profile(SecurityProfile::developer);
  // The same token under developer comes back unblocked in the stop's final read.
  const std::string open_id = started_id(start("echo 'token " + token + "'", std::nullopt, std::nullopt, &developer));
  // Polls in 1 s waits until the process leaves the running state, so the stop below answers an
  // exited process with its captured output. The result is dereferenced without a kind check.
  for (int i = 0; i < 100; ++i) {
    if (manager.wait(open_id, 1000, developer, {}).get_if<JobResult::ProcessStatus>()->process.status !=
        ManagedProcessStatus::running)
      break;
  }
  JobResult stopped = manager.stop(open_id, &developer);
  ASSERT_TRUE(stopped.get_if<JobResult::ProcessStopped>()) << message(stopped);
  EXPECT_EQ(stopped.get_if<JobResult::ProcessStopped>()->read.stdout_text, "token " + token + "\n");
}

TEST_F(ManagedProcesses, StopEndsRunningProcessesAndAnswersExitedOnesWithTheirOutput) {
  // The background sleep inherits the shell's output pipes, so has_more can only be false once the
  // stop has ended that sleep as well as the shell.
  const std::string running = started_id(start("sleep 30 & sleep 30; echo never"));
  JobResult r = manager.stop(running, &job);
  ASSERT_TRUE(r.get_if<JobResult::ProcessStopped>()) << message(r);
  const auto& read = r.get_if<JobResult::ProcessStopped>()->read;
  EXPECT_EQ(read.process.status, ManagedProcessStatus::stopped);
  // A stopped process has no exit code.
  EXPECT_FALSE(read.process.exit_code);
  EXPECT_FALSE(read.has_more);
  // The stop removed the record, so a second stop finds nothing.
  EXPECT_EQ(message(manager.stop(running, &job)), "managed process not found: " + running);

  const std::string exited = started_id(start("echo done; exit 3"));
  wait(exited);
  // Stopping an already exited process keeps its exited status and exit code 3, and returns its
  // output.
  JobResult e = manager.stop(exited, &job);
  ASSERT_TRUE(e.get_if<JobResult::ProcessStopped>());
  EXPECT_EQ(e.get_if<JobResult::ProcessStopped>()->read.process.status, ManagedProcessStatus::exited);
  EXPECT_EQ(e.get_if<JobResult::ProcessStopped>()->read.process.exit_code, 3);
  EXPECT_EQ(e.get_if<JobResult::ProcessStopped>()->read.stdout_text, "done\n");

  // The script writes 100001 bytes, 100000 'a' plus a newline. The stop's read cuts them at 65536
  // and flags the cut.
  const std::string big = started_id(start("head -c 100000 /dev/zero | tr '\\0' 'a'; echo"));
  wait(big);
  JobResult b = manager.stop(big, &job);
  ASSERT_TRUE(b.get_if<JobResult::ProcessStopped>());
  EXPECT_EQ(b.get_if<JobResult::ProcessStopped>()->read.stdout_text.size(), 65536u);
  EXPECT_TRUE(b.get_if<JobResult::ProcessStopped>()->read.stdout_truncated);
}

// A process that exits leaving a background job in its group: the exit is
// recorded at once, but the leader stays unreaped (a zombie of ours), so its
// group id cannot be reused; the stop, an eviction or the teardown kills the
// group and only then reaps the leader.
TEST_F(ManagedProcesses, ExitedProcessKeepsItsGroupIdUntilTheGroupIsKilled) {
  // The leader's pid and the background sleep's, from the process's output.
  auto leave_a_sleep_behind = [&](const std::string& id) {
    // $$ is the shell's pid, the group leader, and $! is the background sleep's pid. The
    // redirection keeps the sleep off the output pipes, so the shell's exit closes them.
    started_id(start("nohup sleep 600 >/dev/null 2>&1 & echo $$ $!", id));
    std::string out;
    // Reads in 200 ms steps, at most 50 times, until the line with both pids has arrived.
    for (int i = 0; i < 50 && out.find('\n') == std::string::npos; ++i) out += read(id, 200).stdout_text;
    pid_t leader = 0, sleeper = 0;
    std::istringstream(out) >> leader >> sleeper;
    EXPECT_GT(leader, 0) << out;
    EXPECT_GT(sleeper, 0) << out;
    const auto info = wait(id);
    EXPECT_EQ(info.status, ManagedProcessStatus::exited);
    EXPECT_EQ(info.exit_code, 0);
    EXPECT_EQ(palix::testing::proc_state(leader), 'Z') << "the leader must stay unreaped";
    const char sleeping = palix::testing::proc_state(sleeper);
    EXPECT_TRUE(sleeping != 0 && sleeping != 'Z') << "the sleep runs on until its group is killed";
    return std::pair{leader, sleeper};
  };
  // Each pid must disappear within 10 s.
  auto ended = [](std::pair<pid_t, pid_t> pids) {
    // Both gone: the leader reaped by us, the orphaned sleep killed (and
    // reaped by whoever adopted it).
    return palix::testing::ends_within(pids.second, 10s) && palix::testing::ends_within(pids.first, 10s, false);
  };

  // Through the stop.
  const auto stopped = leave_a_sleep_behind("stopped");
  // The stop answers exited, the status the leader already had, but still ends the leftover sleep.
  JobResult r = manager.stop("stopped", &job);
  ASSERT_TRUE(r.get_if<JobResult::ProcessStopped>()) << message(r);
  EXPECT_EQ(r.get_if<JobResult::ProcessStopped>()->read.process.status, ManagedProcessStatus::exited);
  EXPECT_TRUE(ended(stopped));

  // Through an eviction: the evicted record's drop kills the group.
  const auto evicted = leave_a_sleep_behind("evicted");
  // 31 running records plus the exited one fill all 32 slots, so the start of newest must evict
  // the only finished record.
  for (int i = 1; i < 32; ++i) started_id(start("sleep 30", "run-" + std::to_string(i)));
  started_id(start("sleep 30", "newest"));
  EXPECT_EQ(message(manager.status("evicted", job)), "managed process not found: evicted");
  EXPECT_TRUE(ended(evicted));
  // Frees the 31 slots so the teardown part starts with room in the registry.
  for (int i = 1; i < 32; ++i) manager.stop("run-" + std::to_string(i), &job);

  // Through the teardown.
  const auto torn_down = leave_a_sleep_behind("torn-down");
  // The remaining exited record's group is killed here, which ends its sleep.
  manager.shutdown_all();
  EXPECT_TRUE(ended(torn_down));
}

TEST_F(ManagedProcesses, VisibilityHidesDeveloperRecordsAndProtectedDirectories) {
  const auto developer = profile(SecurityProfile::developer);
  // The 5 ms pause gives mine and later different creation times, so the expected list order,
  // oldest first, does not depend on timing.
  const std::string dev = started_id(start("sleep 30", "dev", std::nullopt, &developer));
  const std::string mine = started_id(start("sleep 30", "mine"));
  std::this_thread::sleep_for(5ms);
  const std::string later = started_id(start("sleep 30", "later"));

  // The standard policy does not see the developer record and lists two. The developer policy sees
  // all three.
  auto listed = manager.list(job).get_if<JobResult::ManagedProcesses>()->processes;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].process_id, mine);
  EXPECT_EQ(listed[1].process_id, later);
  EXPECT_EQ(manager.list(developer).get_if<JobResult::ManagedProcesses>()->processes.size(), 3u);

  // Asking about a hidden record is answered with a policy_isolation block rather than not found.
  EXPECT_EQ(block(manager.status(dev, job)), SecurityBlockKind::policy_isolation);
  protocol::JobSecurityPolicy fenced = job;
  // Blocking the fixture's root turns any record whose working directory lies there into a
  // protected_path block.
  fenced.custom_blocked_paths = {dir.base()};
  EXPECT_EQ(block(manager.status(mine, fenced)), SecurityBlockKind::protected_path);

  // A refused stop still stops and removes the process.
  EXPECT_EQ(block(manager.stop(dev, &job)), SecurityBlockKind::policy_isolation);
  EXPECT_EQ(message(manager.status(dev, developer)), "managed process not found: dev");
}

TEST_F(ManagedProcesses, FullRegistryEvictsTheOldestFinishedRecordOrRefuses) {
  // One exited record plus 31 running ones reach the limit of 32.
  const std::string finished = started_id(start("exit 0", "finished"));
  wait(finished);
  for (int i = 1; i < 32; ++i) started_id(start("sleep 30", "run-" + std::to_string(i)));
  // 32 records, one of them finished: it makes room.
  started_id(start("sleep 30", "newest"));
  EXPECT_EQ(message(manager.status("finished", job)), "managed process not found: finished");
  // With all 32 running, nothing can be evicted, and the start is refused with the limit in the
  // message.
  EXPECT_EQ(message(start("sleep 30", "one-too-many")), "managed process limit reached (32)");
}

TEST_F(ManagedProcesses, OverlappingStartsAreCheckedAgainWhenInserted) {
  // Many starts of one explicit id at once: exactly one wins, the others are
  // refused, and the winner keeps running (it is never replaced and killed).
  for (int round = 0; round < 10; ++round) {
    const std::string id = "same-" + std::to_string(round);
    // Six threads start the same id. Each result is an optional because a thread fills its slot
    // only when it finishes.
    std::vector<std::optional<JobResult>> results(6);
    {
      std::vector<std::jthread> starters;
      // The id is captured by value. The jthreads join at the end of the block, so every result is
      // set before it is checked.
      for (auto& result : results) starters.emplace_back([&, id] { result = start("sleep 30", id); });
    }
    size_t won = 0;
    for (const auto& r : results) {
      if (r->get_if<JobResult::ProcessStarted>()) {
        ++won;
      } else {
        EXPECT_EQ(message(*r), "managed process already exists: " + id);
      }
    }
    EXPECT_EQ(won, 1u);
    // A zero wait returns the current status at once. The winner must still be running, not killed
    // by a losing start.
    EXPECT_EQ(wait(id, 0).status, ManagedProcessStatus::running);
    manager.stop(id, &job);
  }

  // Concurrent starts never push the registry past its limit.
  for (int i = 0; i < 30; ++i) started_id(start("sleep 30"));
  // The 30 starts above leave room for exactly 2 more of the 32, so exactly 2 of these 8
  // concurrent starts may succeed.
  std::vector<std::optional<JobResult>> results(8);
  {
    std::vector<std::jthread> starters;
    for (auto& result : results) starters.emplace_back([&] { result = start("sleep 30"); });
  }
  size_t won = 0;
  // Adds 1 for each ProcessStarted result.
  for (const auto& r : results) won += r->get_if<JobResult::ProcessStarted>() != nullptr;
  EXPECT_EQ(won, 2u);
  EXPECT_EQ(manager.list(job).get_if<JobResult::ManagedProcesses>()->processes.size(), 32u);
}

TEST(ManagedRegistry, RecordsArePrunedAnHourAfterCompletionAndEvictedOldestFirst) {
  // Each record's child sleeps, so whether a record has been dropped shows in
  // whether its child still runs.
  auto record = [](std::string id, ManagedProcessStatus status, std::optional<uint64_t> completed, uint64_t created) {
    // Spawns a real /bin/sleep 30 with both outputs discarded and sets the record's info directly,
    // so status and timestamps can be chosen freely.
    child::Command command{.program = "/bin/sleep", .args = {"30"}};
    command.stdout_mode = child::Stdio::null;
    command.stderr_mode = child::Stdio::null;
    auto spawned = child::spawn(command);
    EXPECT_TRUE(spawned);
    auto r = std::make_unique<ManagedProcess>(std::move(*spawned));
    r->notify = std::make_shared<Notify>();
    r->info = {.process_id = id, .status = status, .created_unix_ms = created, .completed_unix_ms = completed};
    return std::pair{id, std::move(r)};
  };
  const uint64_t now = unix_ms();
  ProcessMap map;
  // Completed 3590000 ms ago, under an hour, so it is kept. old completed 3605001 ms ago, over the
  // hour with a 5 s margin, and stopped-old two hours ago. Both are pruned, whether exited or
  // stopped.
  map.insert(record("recent", ManagedProcessStatus::exited, now - 3'590'000, 1));
  map.insert(record("old", ManagedProcessStatus::exited, now - 3'600'001 - 5'000, 1));
  map.insert(record("stopped-old", ManagedProcessStatus::stopped, now - 7'200'000, 1));
  // The pruned records are handed back, not destroyed in the map operation
  // (which runs under the registry lock): their children still run until the
  // caller drops them.
  DroppedProcesses dropped;
  ASSERT_TRUE(refresh_and_prune(map, dropped));
  EXPECT_TRUE(map.contains("recent"));
  EXPECT_FALSE(map.contains("old"));
  EXPECT_FALSE(map.contains("stopped-old"));
  ASSERT_EQ(dropped.size(), 2u);
  std::vector<pid_t> pids;
  for (const auto& r : dropped) {
    pids.push_back(r->child.pid());
    EXPECT_TRUE(r->info.process_id == "old" || r->info.process_id == "stopped-old") << r->info.process_id;
    // While a record is held in dropped, its child must still exist and not be a zombie.
    EXPECT_NE(palix::testing::proc_state(r->child.pid()), 0);
    EXPECT_NE(palix::testing::proc_state(r->child.pid()), 'Z');
  }
  // Clearing the vector destroys the records, and that must end each child within 10 s.
  dropped.clear();
  for (pid_t pid : pids) EXPECT_TRUE(palix::testing::ends_within(pid, std::chrono::seconds(10))) << pid;

  ProcessMap evict;
  // a and b share completed time 500, so the earlier creation decides: b (10) goes first, then a
  // (20). c has no completion time and goes after them. Running d is never evicted.
  evict.insert(record("a", ManagedProcessStatus::exited, 500, 20));
  evict.insert(record("b", ManagedProcessStatus::exited, 500, 10));
  evict.insert(record("c", ManagedProcessStatus::exited, std::nullopt, 1));
  evict.insert(record("d", ManagedProcessStatus::running, std::nullopt, 0));
  for (const std::string expected : {"b", "a", "c"}) {
    auto evicted = evict_oldest_completed_process(evict);
    ASSERT_TRUE(evicted);
    EXPECT_EQ(evicted->info.process_id, expected);
    EXPECT_FALSE(evict.contains(expected));
  }
  // Only the running record is left, so eviction returns nothing and d stays.
  EXPECT_FALSE(evict_oldest_completed_process(evict));
  EXPECT_TRUE(evict.contains("d"));
}

TEST(ManagedRegistry, IdentifiersLabelsAndFingerprints) {
  // The label is the last path component after either slash kind. A trailing slash is ignored, "/"
  // stays as is, tabs are removed, and the result is cut to 64 bytes.
  EXPECT_EQ(program_label("/usr/bin/python3"), "python3");
  EXPECT_EQ(program_label("C:\\Tools\\run.exe"), "run.exe");
  EXPECT_EQ(program_label("tool/"), "tool");
  EXPECT_EQ(program_label("/"), "/");
  EXPECT_EQ(program_label("a\tb"), "ab");
  EXPECT_EQ(program_label(std::string(70, 'x')), std::string(64, 'x'));

  // The order of custom blocked paths does not change the fingerprint, while the order of
  // arguments does.
  protocol::JobSecurityPolicy p{.profile = SecurityProfile::standard, .custom_blocked_paths = {"b", "a"}};
  protocol::JobSecurityPolicy q{.profile = SecurityProfile::standard, .custom_blocked_paths = {"a", "b"}};
  EXPECT_EQ(command_fingerprint("x", {"1", "2"}, "/w", p), command_fingerprint("x", {"1", "2"}, "/w", q));
  EXPECT_NE(command_fingerprint("x", {"1", "2"}, "/w", p), command_fingerprint("x", {"2", "1"}, "/w", p));
  // Length prefixes keep part boundaries apart.
  EXPECT_NE(command_fingerprint("x", {"ab", "c"}, "/w", p), command_fingerprint("x", {"a", "bc"}, "/w", p));
}

}  // namespace
}  // namespace palix::processes
