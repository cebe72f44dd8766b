/*
 * Exercises the process table read from the running system. It covers a lookup of one pid, with or
 * without its paths, and a snapshot of every process. Each is compared against what getpid,
 * getppid, /proc/self/exe, prctl and children spawned through palix::child show.
 */
#include "platform/process_table.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "child/child.h"

using namespace std::chrono_literals;
using palix::platform::Load;
using palix::platform::ProcessState;

namespace {

// Deadline on the steady clock, the given milliseconds from now.
auto after(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

palix::child::Child spawn(std::string program, std::vector<std::string> args) {
  palix::child::Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  auto child = palix::child::spawn(command);
  if (!child) ADD_FAILURE() << child.error().message();
  return std::move(*child);
}

TEST(ProcessTable, OwnEntryCarriesEveryField) {
  auto table = palix::platform::system_process_table();
  // Load with paths asks the lookup to fill the executable and working directory; the bare lookup
  // below must leave both empty.
  auto self = table->find(static_cast<uint32_t>(::getpid()), Load{.paths = true});
  ASSERT_TRUE(self);
  EXPECT_EQ(self->parent_pid, static_cast<uint32_t>(::getppid()));
  EXPECT_EQ(self->executable, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(self->working_directory, std::filesystem::current_path().string());
  EXPECT_EQ(self->state, ProcessState::runnable);
  EXPECT_GT(self->memory_bytes, 0U);
  EXPECT_GT(self->virtual_memory_bytes, self->memory_bytes);
  const auto now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The start time may be at most a second ahead of the wall clock and must be less than an hour
  // behind it.
  EXPECT_LE(self->start_time_unix_seconds, now + 1);
  EXPECT_GT(self->start_time_unix_seconds + 3600, now);
  EXPECT_EQ(palix::platform::process_start_ticks(::getpid()), self->start_ticks);

  // Without paths, neither path is read.
  auto bare = table->find(static_cast<uint32_t>(::getpid()), Load{});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->executable);
  EXPECT_FALSE(bare->working_directory);
}

TEST(ProcessTable, NameWithParenthesesAndSpacesIsReadWhole) {
  // A kernel thread name holds at most 16 bytes with its terminator, so 17 zeroed bytes always
  // hold the old name; it is put back right after the lookup so later tests see the usual name.
  char old_name[17] = {};
  ::prctl(PR_GET_NAME, old_name);
  ::prctl(PR_SET_NAME, "a) b (c) d");
  auto self = palix::platform::system_process_table()->find(static_cast<uint32_t>(::getpid()), Load{});
  ::prctl(PR_SET_NAME, old_name);
  ASSERT_TRUE(self);
  // The name mixes parentheses and spaces and must come back whole, with the parent pid after it
  // still read correctly.
  EXPECT_EQ(self->name, "a) b (c) d");
  EXPECT_EQ(self->parent_pid, static_cast<uint32_t>(::getppid()));
}

// The name is longer than the kernel's 15-character thread name, so a full match shows it comes
// from the executable rather than the truncated name.
TEST(ProcessTable, LongProgramNameComesFromTheExecutable) {
  auto dir = std::filesystem::temp_directory_path() / ("palix-table-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto program = dir / "a-rather-long-program-name";
  std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
  auto child = spawn(program.string(), {"30"});
  // The name is complete once the program has been loaded; poll for it, bounded.
  std::optional<palix::platform::ProcessEntry> entry;
  // Up to 500 rounds of 2 ms, about a second: until the child has loaded the copy, its entry may
  // not show it yet.
  for (int i = 0; i < 500; ++i) {
    entry = palix::platform::system_process_table()->find(static_cast<uint32_t>(child.pid()), Load{.paths = true});
    if (entry && entry->executable == program.string()) break;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "a-rather-long-program-name");
  std::filesystem::remove_all(dir);
}

TEST(ProcessTable, SnapshotHoldsLiveAndZombieChildrenButNotThreads) {
  auto running = spawn("sleep", {"30"});
  auto exited = spawn("/bin/true", {});
  ASSERT_TRUE(exited.wait_exit(after(10s)).value_or(false));  // exited, not reaped: a zombie

  // A thread id answers in /proc but is not a process.
  std::atomic<pid_t> tid = 0;
  std::atomic<bool> release = false;
  std::thread worker([&] {
    tid = ::gettid();
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (tid == 0) std::this_thread::sleep_for(1ms);

  auto table = palix::platform::system_process_table();
  auto all = table->snapshot(Load{});
  // Linear search of the snapshot; the pointer it returns stays valid only while `all` lives.
  auto find = [&](pid_t pid) -> const palix::platform::ProcessEntry* {
    for (const auto& e : all) {
      if (e.pid == static_cast<uint32_t>(pid)) return &e;
    }
    return nullptr;
  };
  ASSERT_TRUE(find(running.pid()));
  EXPECT_EQ(find(running.pid())->parent_pid, static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(find(exited.pid()));
  EXPECT_EQ(find(exited.pid())->state, ProcessState::zombie);
  EXPECT_EQ(table->find(static_cast<uint32_t>(exited.pid()), Load{})->state, ProcessState::zombie);

  // The worker's thread id is checked while the thread is still alive, which is why the release
  // comes only afterwards.
  EXPECT_FALSE(table->find(static_cast<uint32_t>(tid), Load{}));
  EXPECT_FALSE(find(tid));
  release = true;
  worker.join();

  // Pid 0 gives no entry.
  EXPECT_FALSE(table->find(0, Load{}));
}

}  // namespace
