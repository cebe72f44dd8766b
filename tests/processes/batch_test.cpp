// Process batches through ProcessManager: limits and idempotency, ordering
// and the concurrency bound, the failure policy, stops and the teardown, a
// child's id taken by a later process, and the runner's cost while its
// children sleep.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "job_children/visibility.h"
#include "proc_state.h"
#include "processes/managed_shared.h"
#include "processes/process_manager.h"
#include "security/security_policy.h"
#include "temp_tree.h"

namespace palix::processes {
namespace {

using namespace std::chrono_literals;
using protocol::JobResult;
using protocol::ProcessBatchChildStatus;
using protocol::ProcessBatchStatus;
using protocol::SecurityProfile;
using Command = protocol::ProcessBatchCommand;

Command sh(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}}; }

double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

using palix::testing::processes_with;

// Polls `done` until it holds or a generous deadline passes: on a loaded
// machine starting or ending a few processes may take seconds. Its last answer.
template <class F>
bool eventually(F&& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

class Batches : public ::testing::Test {
 protected:
  palix::testing::TempTree dir;
  security::SecurityPolicy policy = *security::SecurityPolicy::from_existing_roots(std::vector{dir.base()});
  protocol::JobSecurityPolicy job{.profile = SecurityProfile::standard};
  ProcessManager manager;

  JobResult start(std::vector<Command> commands, uint64_t concurrency, std::optional<std::string> id = std::nullopt,
                  std::optional<std::string> key = std::nullopt, const protocol::JobSecurityPolicy* as = nullptr) {
    return manager.start_batch({.batch_id = std::move(id),
                                .idempotency_key = std::move(key),
                                .commands = std::move(commands),
                                .cwd = dir.base(),
                                .concurrency = concurrency},
                               policy, as ? *as : job);
  }
  protocol::ProcessBatchInfo started(const JobResult& r) {
    auto* s = r.get_if<JobResult::ProcessBatchStarted>();
    EXPECT_TRUE(s) << r.kind_name() << " " << message(r);
    return s ? s->batch : protocol::ProcessBatchInfo{};
  }
  // A finished batch of two children that each left a `sleep` running in its
  // group; `pids` holds each child's (leader, sleeper), the leader unreaped.
  void finish_children_leaving_sleepers(protocol::ProcessBatchInfo& info, std::vector<std::pair<pid_t, pid_t>>& pids) {
    info = wait_done(
        started(start(std::vector<Command>(2, sh("nohup sleep 600 >/dev/null 2>&1 & echo $$ $!")), 2)).batch_id);
    ASSERT_EQ(info.status, ProcessBatchStatus::succeeded);
    for (const auto& child : info.children) {
      protocol::JobRequest::ReadProcess request{.process_id = child.process_id, .max_bytes = 1000, .wait_ms = 5000};
      JobResult r = manager.read(request, job, {});
      ASSERT_TRUE(r.get_if<JobResult::ProcessRead>()) << message(r);
      pid_t leader = 0, sleeper = 0;
      std::istringstream(r.get_if<JobResult::ProcessRead>()->read.stdout_text) >> leader >> sleeper;
      ASSERT_GT(sleeper, 0);
      EXPECT_EQ(palix::testing::proc_state(leader), 'Z') << "the finished child must stay unreaped";
      EXPECT_NE(palix::testing::proc_state(sleeper), 0);
      pids.emplace_back(leader, sleeper);
    }
  }

  static std::string message(const JobResult& r) {
    auto* e = r.get_if<JobResult::Error>();
    return e ? e->message : "";
  }
  protocol::ProcessBatchInfo wait(const std::string& id, uint64_t wait_ms = 10000,
                                  const protocol::JobSecurityPolicy* as = nullptr) {
    JobResult r = manager.batch_wait(id, wait_ms, as ? *as : job, {});
    auto* s = r.get_if<JobResult::ProcessBatchStatus>();
    EXPECT_TRUE(s) << r.kind_name() << " " << message(r);
    return s ? s->batch : protocol::ProcessBatchInfo{};
  }
  protocol::ProcessBatchInfo wait_done(const std::string& id, const protocol::JobSecurityPolicy* as = nullptr) {
    for (int i = 0; i < 6; ++i) {
      auto info = wait(id, 10000, as);
      if (info.status != ProcessBatchStatus::running) return info;
    }
    return wait(id, 0, as);
  }
  // True once every child of the batch has been seen running.
  bool all_children_running(const std::string& id) {
    return eventually([&] {
      auto now = wait(id, 0);
      return !now.children.empty() && std::all_of(now.children.begin(), now.children.end(), [](const auto& c) {
        return c.status == ProcessBatchChildStatus::running;
      });
    });
  }
};

TEST_F(Batches, LimitsAndIdempotency) {
  EXPECT_EQ(message(start({}, 1)), "process batch must contain 1 to 16 commands");
  EXPECT_EQ(message(start(std::vector<Command>(17, sh("true")), 1)), "process batch must contain 1 to 16 commands");
  EXPECT_EQ(message(start({Command{" "}}, 1)), "program must not be empty");
  EXPECT_EQ(message(start({sh("true")}, 1, "a b")), "process batch id contains unsupported characters");

  EXPECT_EQ(started(start(std::vector<Command>(3, sh("true")), 0)).concurrency, 1u);
  auto wide = started(start(std::vector<Command>(3, sh("true")), 20));
  EXPECT_EQ(wide.concurrency, 3u);
  EXPECT_EQ(wide.status, ProcessBatchStatus::running);
  for (const auto& child : wide.children) EXPECT_EQ(child.status, ProcessBatchChildStatus::queued);
  EXPECT_EQ(wide.children[0].program, "sh");

  auto first = started(start({sh("true"), sh("exit 0")}, 2, std::nullopt, "k"));
  JobResult again = start({sh("true"), sh("exit 0")}, 2, std::nullopt, "k");
  ASSERT_TRUE(again.get_if<JobResult::ProcessBatchStarted>());
  EXPECT_TRUE(again.get_if<JobResult::ProcessBatchStarted>()->reused);
  EXPECT_EQ(again.get_if<JobResult::ProcessBatchStarted>()->batch.batch_id, first.batch_id);
  EXPECT_EQ(message(start({sh("exit 0"), sh("true")}, 2, std::nullopt, "k")),
            "idempotency key was already used for a different process batch request");
  EXPECT_EQ(message(start({sh("true")}, 1, first.batch_id)), "process batch already exists: " + first.batch_id);
  EXPECT_EQ(message(manager.batch_status("nope", job)), "process batch not found: nope");
}

TEST_F(Batches, ChildrenRunInOrderNeverAboveTheConcurrency) {
  for (uint64_t concurrency : {1u, 3u}) {
    std::vector<Command> commands;
    for (int i = 0; i < 7; ++i) {
      const std::string tag = std::to_string(concurrency) + "-" + std::to_string(i);
      commands.push_back(sh("date +%s%N > start-" + tag + "; sleep 0.2; date +%s%N > end-" + tag));
    }
    auto info = wait_done(started(start(commands, concurrency)).batch_id);
    EXPECT_EQ(info.status, ProcessBatchStatus::succeeded);
    std::vector<std::pair<long long, long long>> spans;
    for (int i = 0; i < 7; ++i) {
      const std::string tag = std::to_string(concurrency) + "-" + std::to_string(i);
      long long s = 0, e = 0;
      std::ifstream(dir.path("start-" + tag)) >> s;
      std::ifstream(dir.path("end-" + tag)) >> e;
      spans.emplace_back(s, e);
    }
    size_t most = 0;
    for (const auto& [s, e] : spans) {
      size_t overlapping = 0;
      for (const auto& [s2, e2] : spans) overlapping += s2 <= s && s < e2;
      most = std::max(most, overlapping);
    }
    EXPECT_LE(most, concurrency);
    if (concurrency == 1) {
      for (size_t i = 1; i < spans.size(); ++i) EXPECT_GE(spans[i].first, spans[i - 1].second);
    } else {
      EXPECT_GT(most, 1u);
    }
  }
}

TEST_F(Batches, FailurePolicyRecordsEveryChild) {
  auto info = wait_done(
      started(start({sh("exit 0"), Command{"/nonexistent/tool"}, sh("exit 4"), sh("kill -9 $$")}, 1)).batch_id);
  EXPECT_EQ(info.status, ProcessBatchStatus::failed);
  ASSERT_EQ(info.children.size(), 4u);
  EXPECT_EQ(info.children[0].status, ProcessBatchChildStatus::exited);
  EXPECT_EQ(info.children[0].exit_code, 0);
  EXPECT_EQ(info.children[1].status, ProcessBatchChildStatus::start_failed);
  EXPECT_EQ(info.children[2].exit_code, 4);
  EXPECT_EQ(info.children[3].status, ProcessBatchChildStatus::exited);
  EXPECT_FALSE(info.children[3].exit_code);
  ASSERT_TRUE(info.completed_unix_ms);
  EXPECT_GE(*info.completed_unix_ms, info.created_unix_ms);

  auto ok = wait_done(started(start({sh("true"), sh("true")}, 2)).batch_id);
  EXPECT_EQ(ok.status, ProcessBatchStatus::succeeded);

  // A child stopped through stop_process while its batch runs.
  auto running = started(start({sh("sleep 30")}, 1));
  for (int i = 0; i < 100 && wait(running.batch_id, 0).children[0].status != ProcessBatchChildStatus::running; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(manager.stop(running.children[0].process_id, &job).get_if<JobResult::ProcessStopped>());
  auto after = wait_done(running.batch_id);
  EXPECT_EQ(after.status, ProcessBatchStatus::failed);
  EXPECT_EQ(after.children[0].status, ProcessBatchChildStatus::start_failed);
}

TEST_F(Batches, StopEndsEveryChildAndLeavesNoneBehind) {
  // Markers of this run only: the same test may run at once in another build
  // on this machine, and its sleeps must not be counted here.
  const std::string marker = fmt::format("31.{:07}", ::getpid());
  std::vector<Command> commands(5, sh("sleep " + marker + " & sleep " + marker));
  auto info = started(start(commands, 2));
  // Two children running, each with a background sleep (a shell on its way to
  // exec may be counted as well).
  // A count is taken once per round: a process in the middle of its exec may
  // be missed by one reading of the table.
  size_t seen = 0;
  ASSERT_TRUE(eventually([&] { return (seen = processes_with(marker)) >= 4; })) << seen;

  JobResult stopped = manager.batch_stop(info.batch_id, job, {});
  ASSERT_TRUE(stopped.get_if<JobResult::ProcessBatchStopped>()) << message(stopped);
  const auto& batch = stopped.get_if<JobResult::ProcessBatchStopped>()->batch;
  EXPECT_EQ(batch.status, ProcessBatchStatus::cancelled);
  for (const auto& child : batch.children) {
    EXPECT_EQ(child.status, ProcessBatchChildStatus::cancelled);
    EXPECT_FALSE(child.exit_code);
  }
  EXPECT_TRUE(eventually([&] { return processes_with(marker) == 0; }));
  EXPECT_TRUE(manager.list(job).get_if<JobResult::ManagedProcesses>()->processes.empty());
  // A finished batch is answered at once, unchanged.
  EXPECT_EQ(manager.batch_stop(info.batch_id, job, {}).get_if<JobResult::ProcessBatchStopped>()->batch, batch);

  // Another profile may not stop a developer's batch; it keeps running.
  const protocol::JobSecurityPolicy developer{.profile = SecurityProfile::developer};
  auto dev = started(start({sh("sleep 30")}, 1, std::nullopt, std::nullopt, &developer));
  const JobResult refusal = manager.batch_stop(dev.batch_id, job, {});
  auto* refused = refusal.get_if<JobResult::SecurityBlocked>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->category, protocol::SecurityBlockKind::policy_isolation);
  EXPECT_EQ(manager.batch_status(dev.batch_id, developer).get_if<JobResult::ProcessBatchStatus>()->batch.status,
            ProcessBatchStatus::running);

  // The teardown ends the runners and every child, queued ones never start.
  const std::string teardown_marker = fmt::format("32.{:07}", ::getpid());
  started(start(std::vector<Command>(4, sh("sleep " + teardown_marker)), 2));
  EXPECT_TRUE(eventually([&] { return processes_with(teardown_marker) >= 2; }));
  manager.shutdown_all();
  // Killed children may take a moment to leave the table on a loaded machine;
  // once gone, a queued child starting late would show up again.
  EXPECT_TRUE(eventually([&] { return processes_with(teardown_marker) == 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(processes_with(teardown_marker), 0u);
  EXPECT_EQ(processes_with(marker), 0u);
}

// Batch children are managed processes: one that exits leaving a job in its
// group stays unreaped, so the group is still its own when the child's stop or
// the teardown kills it, long after the batch has finished.
TEST_F(Batches, FinishedChildLeavesNothingBehindAfterItsStopOrTheTeardown) {
  protocol::ProcessBatchInfo info;
  std::vector<std::pair<pid_t, pid_t>> pids;
  ASSERT_NO_FATAL_FAILURE(finish_children_leaving_sleepers(info, pids));
  ASSERT_TRUE(manager.stop(info.children[0].process_id, &job).get_if<JobResult::ProcessStopped>());
  EXPECT_TRUE(palix::testing::ends_within(pids[0].second, 10s));
  EXPECT_TRUE(palix::testing::ends_within(pids[0].first, 10s, false));
  EXPECT_NE(palix::testing::proc_state(pids[1].second), 0) << "another child's group is left alone";
  manager.shutdown_all();
  EXPECT_TRUE(palix::testing::ends_within(pids[1].second, 10s));
  EXPECT_TRUE(palix::testing::ends_within(pids[1].first, 10s, false));
}

// A batch's stop also ends what its finished children left in their groups,
// and keeps their records and exit codes.
TEST_F(Batches, StopEndsTheGroupsOfChildrenThatExitedBefore) {
  protocol::ProcessBatchInfo info;
  std::vector<std::pair<pid_t, pid_t>> pids;
  ASSERT_NO_FATAL_FAILURE(finish_children_leaving_sleepers(info, pids));
  ASSERT_TRUE(manager.batch_stop(info.batch_id, job, {}).get_if<JobResult::ProcessBatchStopped>());
  for (const auto& [leader, sleeper] : pids) {
    EXPECT_TRUE(palix::testing::ends_within(sleeper, 10s));
    EXPECT_TRUE(palix::testing::ends_within(leader, 10s, false)) << "the leader is reaped after the group's kill";
  }
  for (const auto& child : info.children) {
    JobResult status = manager.status(child.process_id, job);
    ASSERT_TRUE(status.get_if<JobResult::ProcessStatus>()) << message(status);
    EXPECT_EQ(status.get_if<JobResult::ProcessStatus>()->process.status, protocol::ManagedProcessStatus::exited);
    EXPECT_EQ(status.get_if<JobResult::ProcessStatus>()->process.exit_code, 0);
  }
}

// A batch's stop ends the groups of the children it started, and of no other
// record: once a finished child's record has gone (stopped, or evicted to make
// room) and a later process has taken its id, the stop leaves that process and
// what it left in its group alone, under whichever profile either was started.
TEST_F(Batches, StopLeavesALaterProcessUnderAChildsIdAlone) {
  const protocol::JobSecurityPolicy developer{.profile = SecurityProfile::developer};
  struct Case {
    const char* name;
    bool evicted;  // the child's record evicted by a start, else stopped
    const protocol::JobSecurityPolicy* batch_job;
    const protocol::JobSecurityPolicy* later_job;
  };
  const Case cases[] = {
      {"stopped, same profile", false, &job, &job},
      {"stopped, later process under developer", false, &job, &developer},
      {"stopped, batch under developer", false, &developer, &job},
      {"evicted, later process under developer", true, &job, &developer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = wait_done(
        started(start({Command{"/bin/true"}}, 1, std::nullopt, std::nullopt, c.batch_job)).batch_id, c.batch_job);
    ASSERT_EQ(info.status, ProcessBatchStatus::succeeded);
    const std::string child = info.children[0].process_id;

    if (c.evicted) {
      // A full registry whose one finished record is the child's: the next
      // start evicts it.
      for (int i = 0; i < 31; ++i) {
        ASSERT_TRUE(manager.start({.program = "/bin/sleep", .args = {"600"}, .cwd = dir.base()}, policy, job)
                        .get_if<JobResult::ProcessStarted>());
      }
      ASSERT_TRUE(manager.start({.program = "/bin/true", .cwd = dir.base(), .process_id = "evicter"}, policy, job)
                      .get_if<JobResult::ProcessStarted>());
      while (manager.wait("evicter", 10000, job, {}).get_if<JobResult::ProcessStatus>()->process.status ==
             protocol::ManagedProcessStatus::running) {
      }
      EXPECT_EQ(message(manager.status(child, *c.batch_job)), "managed process not found: " + child);
    } else {
      ASSERT_TRUE(manager.stop(child, c.batch_job).get_if<JobResult::ProcessStopped>());
    }

    // The later process under the child's id exits at once, leaving a sleep
    // in its group; it stays unreaped until its own stop.
    const JobResult later = manager.start({.program = "/bin/sh",
                                           .args = {"-c", "sleep 600 >/dev/null 2>&1 & echo $$ $!"},
                                           .cwd = dir.base(),
                                           .process_id = child},
                                          policy, *c.later_job);
    ASSERT_TRUE(later.get_if<JobResult::ProcessStarted>()) << message(later);
    protocol::JobRequest::ReadProcess request{.process_id = child, .max_bytes = 1000, .wait_ms = 5000};
    const JobResult read = manager.read(request, *c.later_job, {});
    ASSERT_TRUE(read.get_if<JobResult::ProcessRead>()) << message(read);
    pid_t leader = 0, sleeper = 0;
    std::istringstream(read.get_if<JobResult::ProcessRead>()->read.stdout_text) >> leader >> sleeper;
    ASSERT_GT(sleeper, 0);
    while (manager.wait(child, 10000, *c.later_job, {}).get_if<JobResult::ProcessStatus>()->process.status ==
           protocol::ManagedProcessStatus::running) {
    }

    const JobResult stopped = manager.batch_stop(info.batch_id, *c.batch_job, {});
    ASSERT_TRUE(stopped.get_if<JobResult::ProcessBatchStopped>()) << message(stopped);
    EXPECT_EQ(stopped.get_if<JobResult::ProcessBatchStopped>()->batch, info);
    EXPECT_EQ(palix::testing::proc_state(leader), 'Z') << "the later process's leader must stay unreaped";
    std::this_thread::sleep_for(200ms);  // time for a wrongly sent kill to land
    const char sleeper_state = palix::testing::proc_state(sleeper);
    EXPECT_TRUE(sleeper_state != 0 && sleeper_state != 'Z') << "the later process's sleep must live on";

    // Its own stop ends it.
    ASSERT_TRUE(manager.stop(child, c.later_job).get_if<JobResult::ProcessStopped>());
    EXPECT_TRUE(palix::testing::ends_within(sleeper, 10s));
    manager.shutdown_all();
  }
}

// The runner follows and cancels its children by their records' serials:
// once a child's record has gone and a later record holds its id, the runner
// sees the child as gone, and a cancellation coming late leaves the later
// record running.
TEST(BatchChildren, ALaterRecordUnderAChildsIdIsNotTheChild) {
  palix::testing::TempTree dir;
  const security::SecurityPolicy policy = *security::SecurityPolicy::from_existing_roots(std::vector{dir.base()});
  const protocol::JobSecurityPolicy job{.profile = SecurityProfile::standard};
  const job_children::JobVisibility visibility(job);
  ProcessManager::Shared shared;
  const std::string id = "child";
  const ProcessStartSpec spec{.program = "/bin/sleep", .args = {"600"}, .cwd = dir.base(), .process_id = id};

  const Outcome<uint64_t> first = start_managed(shared, spec, policy, job, visibility);
  ASSERT_TRUE(first);
  const RecordRef child{&id, *first};
  stop_managed_child(shared, child, visibility);
  const Outcome<uint64_t> later = start_managed(shared, spec, policy, job, visibility);
  ASSERT_TRUE(later);
  ASSERT_NE(*later, *first);
  const RecordRef later_record{&id, *later};

  auto states = managed_child_states(shared, {child, later_record}, visibility);
  EXPECT_FALSE(states[0]) << "the child's record is gone";
  ASSERT_TRUE(states[1]);
  EXPECT_EQ(states[1]->status, protocol::ManagedProcessStatus::running);

  stop_managed_child(shared, child, visibility);
  states = managed_child_states(shared, {later_record}, visibility);
  ASSERT_TRUE(states[0]) << "the later record must not be stopped for the child";
  EXPECT_EQ(states[0]->status, protocol::ManagedProcessStatus::running);
}

TEST_F(Batches, EightRunningBatchesFillTheRegistry) {
  for (int i = 0; i < 8; ++i) started(start({sh("sleep 30")}, 1));
  EXPECT_EQ(message(start({sh("true")}, 1)), "process batch limit reached (8)");
}

// The runner sleeps while its children do: it is woken only by what others
// fire (process ends and output, a stop) or its 50 ms fallback, never by its
// own notifications.
TEST_F(Batches, SleepingChildrenCostTheAgentAlmostNoCpu) {
  // The children sleep far longer than any start can take, and the batch is
  // stopped once measured: only the 2.5 s while all eight sleep are measured,
  // never a start or an exit, however long the starts take on a busy machine.
  auto info = started(start(std::vector<Command>(8, Command{"/bin/sleep", {"600"}}), 8));
  ASSERT_TRUE(all_children_running(info.batch_id));
  std::this_thread::sleep_for(100ms);  // the start's own work is over
  const double before = cpu_seconds();
  std::this_thread::sleep_for(2500ms);  // the children sleep on
  const double sleeping = cpu_seconds() - before;
  const JobResult stopped = manager.batch_stop(info.batch_id, job, {});
  auto* answer = stopped.get_if<JobResult::ProcessBatchStopped>();
  ASSERT_TRUE(answer) << stopped.kind_name() << " " << message(stopped);
  EXPECT_EQ(answer->batch.status, ProcessBatchStatus::cancelled);

  // Reference, timed in the same run so that a busy machine or a sanitizer's
  // build slows both alike: eight children sleeping 3 s as plain managed
  // processes, waited for by this thread, from their start to their end.
  // The batch's 2.5 s cost well under it; a runner woken by its own
  // notifications spins and costs the whole 2.5 s, many times the reference.
  const double plain_before = cpu_seconds();
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(manager.start({.program = "/bin/sleep", .args = {"3"}, .cwd = dir.base()}, policy, job)
                      .get_if<JobResult::ProcessStarted>()
                      ->process.process_id);
  }
  for (const auto& id : ids) {
    while (manager.wait(id, 10000, job, {}).get_if<JobResult::ProcessStatus>()->process.status ==
           protocol::ManagedProcessStatus::running) {
    }
  }
  const double plain = cpu_seconds() - plain_before;
  std::cout << "batch of eight sleeping children: " << sleeping * 1000
            << " ms CPU over 2.5 s of sleep; eight plain managed processes sleeping 3 s: " << plain * 1000
            << " ms CPU from their start to their end\n";
#if !defined(__SANITIZE_THREAD__)
  // (Under ThreadSanitizer every lock and atomic costs many times its own
  // price, and the reference's starts far less so: the bound is not that
  // build's, which runs the rest for its races.)
  EXPECT_LT(sleeping, plain) << "CPU seconds spent while the children sleep, against the reference";
#endif
}

// A batch started by a job with a thousand custom patterns: matching one
// directory against them costs about a millisecond, so the runner's passes
// (and every status, read or list under the registry lock) must not match
// it again and again. Its children sleeping cost what they cost without the
// patterns, measured in the same run.
TEST_F(Batches, ManyCustomPatternsCostNothingWhileChildrenSleep) {
  protocol::JobSecurityPolicy patterned = job;
  for (int i = 0; i < 1000; ++i) patterned.custom_blocked_paths.push_back("**/nothing-" + std::to_string(i) + "/*.bin");
  // The children sleep far longer than any start can take, and the batch is
  // stopped once measured: only the 2 s while all eight sleep are measured.
  auto sleeping_cpu = [&](const protocol::JobSecurityPolicy& as) -> std::optional<double> {
    auto info =
        started(start(std::vector<Command>(8, Command{"/bin/sleep", {"600"}}), 8, std::nullopt, std::nullopt, &as));
    if (!all_children_running(info.batch_id)) return std::nullopt;
    std::this_thread::sleep_for(100ms);  // the start's own work is over
    const double before = cpu_seconds();
    std::this_thread::sleep_for(2000ms);
    const double used = cpu_seconds() - before;
    const JobResult stopped = manager.batch_stop(info.batch_id, as, {});
    auto* answer = stopped.get_if<JobResult::ProcessBatchStopped>();
    EXPECT_TRUE(answer) << stopped.kind_name() << " " << message(stopped);
    if (answer) {
      EXPECT_EQ(answer->batch.status, ProcessBatchStatus::cancelled);
    }
    return used;
  };
  const std::optional<double> plain_cpu = sleeping_cpu(job);
  ASSERT_TRUE(plain_cpu) << "the children without patterns never all ran";
  const std::optional<double> patterned_cpu = sleeping_cpu(patterned);
  ASSERT_TRUE(patterned_cpu) << "the children with patterns never all ran";
  const double plain = *plain_cpu;
  const double with_patterns = *patterned_cpu;
  EXPECT_LT(with_patterns, plain + 0.040)
      << "CPU seconds over 2 s of sleep: " << with_patterns << " with 1,000 patterns, " << plain << " without";
}

}  // namespace
}  // namespace palix::processes
