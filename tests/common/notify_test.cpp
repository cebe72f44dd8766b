/*
 * Tests Notify's arm-and-wait protocol. arm() returns a snapshot of a counter that notify()
 * advances. wait_for(armed, timeout) returns true once the counter has moved past that snapshot,
 * so a notification sent between arming and waiting still counts. forward_to passes a source's
 * notifications on to a shared target, and only in that direction.
 */
#include "common/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(Notify, NotificationBetweenArmAndWaitIsNotLost) {
  palix::Notify notify;
  uint64_t armed = notify.arm();
  notify.notify();  // lands after arming, before the wait
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(notify.wait_for(armed, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Notify, WaitWithoutNotificationEndsAtDeadline) {
  palix::Notify notify;
  notify.notify();  // before arming: must not count
  // Arming after the notify takes the counter as it already stands, so that earlier notification
  // is already included and cannot end the wait.
  uint64_t armed = notify.arm();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(notify.wait_for(armed, 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(Notify, WakesWaitersOnOtherThreads) {
  palix::Notify notify;
  std::atomic<bool> state = false;
  std::atomic<int> woke = 0;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      for (;;) {
        // Each waiter re-arms before it reads state. A notify that lands after the check still
        // ends the wait that follows, so no thread can sleep the full 10 s.
        uint64_t armed = notify.arm();
        if (state) break;
        notify.wait_for(armed, 10s);
      }
      ++woke;
    });
  }
  std::this_thread::sleep_for(20ms);
  auto start = std::chrono::steady_clock::now();
  state = true;
  notify.notify();
  // Clearing the vector joins every jthread, so woke is final when it is checked.
  waiters.clear();
  EXPECT_EQ(woke, 4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Notify, ForwardsToLiveTargetsOnly) {
  palix::Notify source;
  auto target = std::make_shared<palix::Notify>();
  source.forward_to(target);
  const uint64_t armed = target->arm();
  source.notify();
  // A forwarded notification advances the target's own counter, so a wait on the old snapshot
  // returns at once, even with a zero timeout.
  EXPECT_NE(target->arm(), armed);
  EXPECT_TRUE(target->wait_for(armed, 0ms));

  // A target's own notifications do not travel back, and a dropped target is forgotten.
  const uint64_t source_armed = source.arm();
  target->notify();
  EXPECT_EQ(source.arm(), source_armed);
  target.reset();
  // Notifies the source while its only target has been dropped.
  source.notify();
}

}  // namespace
