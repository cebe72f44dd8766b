#include "common/thread_park.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace {

// Two threads hand a turn back and forth many times, each parking until the
// word shows its turn: a lost wake-up or a park that ignores a changed word
// leaves both asleep (the test then hangs instead of finishing).
TEST(ThreadPark, TurnsPassBackAndForthWithoutALostWake) {
  constexpr uint32_t kTurns = 20000;
  std::atomic<uint32_t> turn{0};  // even: the main thread's, odd: the other's
  std::thread other([&] {
    for (uint32_t t = 1; t < kTurns; t += 2) {
      for (uint32_t seen; (seen = turn.load()) != t;) palix::park_while(turn, seen);
      turn.store(t + 1);
      palix::unpark_one(turn);
    }
  });
  for (uint32_t t = 0; t < kTurns; t += 2) {
    for (uint32_t seen; (seen = turn.load()) != t;) palix::park_while(turn, seen);
    turn.store(t + 1);
    palix::unpark_one(turn);
  }
  other.join();
  EXPECT_EQ(turn.load(), kTurns);
}

// A word that already differs from the expected value does not park at all.
TEST(ThreadPark, ReturnsAtOnceWhenTheWordAlreadyChanged) {
  std::atomic<uint32_t> word{1};
  palix::park_while(word, 0);
  SUCCEED();
}

}  // namespace
