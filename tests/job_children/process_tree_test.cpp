#include "job_children/process_tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "proc_state.h"

using namespace std::chrono_literals;
using palix::job_children::process_tree::Descendant;
using palix::platform::FixedProcessTable;
using palix::platform::ProcessEntry;
namespace process_tree = palix::job_children::process_tree;

namespace {

ProcessEntry node(uint32_t pid, std::optional<uint32_t> parent, uint64_t start) {
  ProcessEntry e;
  e.pid = pid;
  e.parent_pid = parent;
  e.start_ticks = start;
  return e;
}

// Records the signals the walk sends; `refuse` are pids whose kill fails.
struct Recorder {
  std::vector<uint32_t> killed;
  std::vector<uint32_t> refuse;
  process_tree::Killer killer() {
    return [this](const Descendant& d) {
      killed.push_back(d.pid);
      return std::find(refuse.begin(), refuse.end(), d.pid) == refuse.end();
    };
  }
};

TEST(ProcessTreeWalk, RootThenDescendantsLastFoundFirst) {
  // 100 -> 200 -> 300, and 100 -> 250; 999 is unrelated.
  FixedProcessTable table(
      {node(999, 1, 5), node(300, 200, 30), node(100, 1, 10), node(250, 100, 25), node(200, 100, 20)});
  Recorder rec;
  process_tree::terminate_descendants_sync(table, 100, 10, rec.killer());
  // Discovery: 250, 200 (table order), then 200 is expanded first: 300.
  EXPECT_EQ(rec.killed, (std::vector<uint32_t>{100, 300, 200, 250}));
}

TEST(ProcessTreeWalk, FailedKillsAreSkippedAndTheWalkGoesOn) {
  FixedProcessTable table({node(100, 1, 10), node(200, 100, 20), node(300, 200, 30)});
  Recorder rec;
  rec.refuse = {100, 300};
  process_tree::terminate_descendants_sync(table, 100, 10, rec.killer());
  EXPECT_EQ(rec.killed, (std::vector<uint32_t>{100, 300, 200}));
}

TEST(ProcessTreeWalk, StartTimesKeepReusedPidsOut) {
  // The root's pid now belongs to a process that started later: nothing is touched.
  FixedProcessTable reused({node(100, 1, 50), node(200, 100, 60)});
  Recorder rec;
  process_tree::terminate_descendants_sync(reused, 100, 10, rec.killer());
  EXPECT_TRUE(rec.killed.empty());

  // A "child" that started before its parent holds a reused parent pid: not a descendant.
  std::vector<ProcessEntry> table = {node(100, 1, 10), node(200, 100, 20), node(300, 200, 15), node(400, 200, 25)};
  EXPECT_EQ(process_tree::find_descendants(table, 100, 10), (std::vector<Descendant>{{200, 20}, {400, 25}}));

  // An orphan adopted by another parent is not found; a root missing from the table finds nothing.
  EXPECT_TRUE(process_tree::find_descendants({node(300, 1, 30)}, 100, 10).empty());
  Recorder none;
  process_tree::terminate_descendants_sync(FixedProcessTable({node(300, 1, 30)}), 100, 10, none.killer());
  EXPECT_TRUE(none.killed.empty());
}

palix::child::Child spawn_shell(const std::string& script) {
  palix::child::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  auto child = palix::child::spawn(command);
  if (!child) ADD_FAILURE() << child.error().message();
  return std::move(*child);
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

using palix::testing::ends_within;
using palix::testing::proc_state;

TEST(ProcessTreeTerminate, RunningChildLosesItsGroupAndDescendantsThatLeftIt) {
  // One background sleep stays in the group, one moves to a session of its own.
  auto child = spawn_shell("sleep 30 & echo $!; setsid sleep 30 & echo $!; wait");
  palix::UniqueFd out = child.take_stdout();
  const pid_t in_group = std::stoi(read_line(out.get()));
  const pid_t escaped = std::stoi(read_line(out.get()));
  // setsid may take a moment to leave the group.
  for (int i = 0; i < 1000 && ::getpgid(escaped) == child.pid(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_NE(::getpgid(escaped), child.pid());

  process_tree::terminate(child);
  EXPECT_TRUE(ends_within(in_group, 10s));
  EXPECT_TRUE(ends_within(escaped, 10s));
  auto status = child.wait(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->signal, SIGKILL);
}

TEST(ProcessTreeTerminate, ReapedChildIsNeverSignalledAgain) {
  auto child = spawn_shell("exit 0");
  ASSERT_TRUE(child.wait(std::chrono::steady_clock::now() + 10s).value_or(std::nullopt));
  // Its pid may belong to anyone now; terminate must not act on it.
  auto unrelated = spawn_shell("sleep 30");
  process_tree::terminate(child);
  EXPECT_TRUE(unrelated.signal(0));
  EXPECT_NE(proc_state(unrelated.pid()), 'Z');
}

TEST(ProcessTreeTerminate, KillChecksStartTimeAndGroupKillOfAGoneGroupFails) {
  auto victim = spawn_shell("sleep 30");
  const auto ticks = palix::platform::process_start_ticks(victim.pid());
  ASSERT_TRUE(ticks);
  EXPECT_FALSE(process_tree::kill_if_same({static_cast<uint32_t>(victim.pid()), *ticks + 1}));
  EXPECT_TRUE(victim.signal(0));
  EXPECT_NE(proc_state(victim.pid()), 'Z');
  EXPECT_TRUE(process_tree::kill_if_same({static_cast<uint32_t>(victim.pid()), *ticks}));
  auto status = victim.wait(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->signal, SIGKILL);

  // The victim has been reaped: its group is gone and both kill programs fail
  // (unless its pid was handed out again meanwhile; then leave it alone).
  if (::kill(-victim.pid(), 0) != 0 && errno == ESRCH) {
    EXPECT_FALSE(process_tree::terminate_process_group(victim.pid()));
  }
  // Never pid 0, 1 or our own group.
  EXPECT_FALSE(process_tree::terminate_process_group(0));
  EXPECT_FALSE(process_tree::terminate_process_group(1));
  EXPECT_FALSE(process_tree::terminate_process_group(::getpgrp()));
}

}  // namespace
