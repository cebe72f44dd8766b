#include "child/exit_observer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/notify.h"
#include "proc_state.h"

using namespace std::chrono_literals;
using palix::child::Child;
using palix::child::Command;
using palix::child::ExitWatch;

namespace {

Child start(std::vector<std::string> args) {
  Command command;
  command.program = "/bin/sh";
  command.args = std::move(args);
  command.stdout_mode = palix::child::Stdio::null;
  command.stderr_mode = palix::child::Stdio::null;
  auto child = palix::child::spawn(command);
  if (!child) ADD_FAILURE() << child.error().message();
  return std::move(*child);
}

// Counts callbacks and wakes a waiter on each. Shared with the callbacks:
// one may still be finishing its notify when the test has seen its count.
struct Calls : std::enable_shared_from_this<Calls> {
  std::atomic<int> count{0};
  palix::Notify changed;
  std::function<void()> callback() {
    return [self = shared_from_this()] {
      ++self->count;
      self->changed.notify();
    };
  }
  bool wait_for(int n, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const uint64_t armed = changed.arm();
      if (count.load() >= n) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      changed.wait_until(armed, deadline);
    }
  }
};

TEST(ExitObserver, CallsBackOnceWhenTheChildExitsAndLeavesItUnreaped) {
  auto calls = std::make_shared<Calls>();
  Child child = start({"-c", "read never"});  // stdin is the null device: ends at once
  auto watch = palix::child::watch_exit(child, calls->callback());
  ASSERT_TRUE(watch) << watch.error().message();
  ASSERT_TRUE(calls->wait_for(1, 10s));
  EXPECT_FALSE(watch->active());
  // Seen, not reaped: the pid (and group id) are still this child's.
  EXPECT_EQ(palix::testing::proc_state(child.pid()), 'Z');
  auto status = child.peek_exit();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 1);
  ASSERT_TRUE(child.try_reap());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls->count.load(), 1);

  // A child that has already exited is reported at once; a reaped one cannot be watched.
  auto late = std::make_shared<Calls>();
  Child exited = start({"-c", "exit 0"});
  ASSERT_TRUE(exited.wait_exit(std::chrono::steady_clock::now() + 10s).value_or(false));
  auto late_watch = palix::child::watch_exit(exited, late->callback());
  ASSERT_TRUE(late_watch);
  EXPECT_TRUE(late->wait_for(1, 10s));
  ASSERT_TRUE(exited.try_reap());
  EXPECT_FALSE(palix::child::watch_exit(exited, late->callback()));
}

TEST(ExitObserver, DroppedWatchNeverCallsBackAndManyChildrenShareTheObserver) {
  auto dropped = std::make_shared<Calls>();
  Child first = start({"-c", "sleep 30"});
  {
    auto watch = palix::child::watch_exit(first, dropped->callback());
    ASSERT_TRUE(watch);
    EXPECT_TRUE(watch->active());
  }
  ASSERT_TRUE(first.signal(SIGKILL));
  ASSERT_TRUE(first.wait(std::chrono::steady_clock::now() + 10s).value_or(std::nullopt));

  // Twenty children ending in turn, each seen once.
  auto many = std::make_shared<Calls>();
  std::vector<Child> children;
  std::vector<ExitWatch> watches;
  for (int i = 0; i < 20; ++i) {
    children.push_back(start({"-c", "sleep 0." + std::to_string(i % 4)}));
    auto watch = palix::child::watch_exit(children.back(), many->callback());
    ASSERT_TRUE(watch);
    watches.push_back(std::move(*watch));
  }
  EXPECT_TRUE(many->wait_for(20, 20s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(many->count.load(), 20);
  EXPECT_EQ(dropped->count.load(), 0);
}

// A callback may take its owner's lock while the owner, holding that lock,
// drops another watch or adds a new one: the observer holds none of its own
// locks while it calls back.
TEST(ExitObserver, CallbackMayTakeALockUnderWhichWatchesAreDropped) {
  auto owner = std::make_shared<std::mutex>();
  auto calls = std::make_shared<Calls>();
  Child ending = start({"-c", "exit 0"});
  Child other = start({"-c", "sleep 30"});
  std::optional<ExitWatch> other_watch;
  std::optional<ExitWatch> ending_watch;
  {
    std::lock_guard lock(*owner);
    auto watch = palix::child::watch_exit(ending, [owner, on_exit = calls->callback()] {
      std::lock_guard inner(*owner);
      on_exit();
    });
    ASSERT_TRUE(watch);
    ending_watch.emplace(std::move(*watch));
    // The callback is waiting for this lock by now, or soon will be.
    std::this_thread::sleep_for(100ms);
    auto second = palix::child::watch_exit(other, [] {});
    ASSERT_TRUE(second);
    other_watch.emplace(std::move(*second));
    other_watch.reset();
  }
  EXPECT_TRUE(calls->wait_for(1, 10s));
  ASSERT_TRUE(other.signal(SIGKILL));
}

}  // namespace
