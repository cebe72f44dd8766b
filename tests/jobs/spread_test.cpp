#include "jobs/spread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace palix::jobs {
namespace {

// Threads of this process, from the kernel's count.
int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(Spread, EveryIndexRunsExactlyOnceBeforeItReturns) {
  struct Case {
    size_t count, threads, grain;
  };
  const Case cases[] = {{0, 4, 8},     {1, 4, 8},     {7, 4, 1},     {100, 1, 8}, {100, 4, 7},
                        {1000, 4, 32}, {1000, 16, 1}, {1000, 64, 3}, {33, 4, 32}};
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> calls(c.count);
    std::atomic<size_t> done{0};
    spread(c.count, c.threads, c.grain, [&](size_t i) {
      if (i % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      calls[i].fetch_add(1);
      done.fetch_add(1);
    });
    EXPECT_EQ(done.load(), c.count) << c.count << " " << c.threads << " " << c.grain;
    for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(calls[i].load(), 1) << "index " << i << " of " << c.count;
  }
}

// Many callers at once want more helpers than are kept: each still gets all
// of its indexes done once, the threads started for them end with their
// call, and one caller after another reuses the kept ones.
TEST(Spread, ConcurrentCallersGetTheirWorkDoneAndLeaveOnlyTheKeptThreads) {
  spread(64, 4, 1, [](size_t) {});  // the kept threads
  const int before = thread_count();
  constexpr size_t kCallers = 8, kRounds = 50, kCount = 300;
  std::atomic<bool> wrong{false};
  std::vector<std::thread> callers;
  for (size_t t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      for (size_t round = 0; round < kRounds; ++round) {
        std::vector<std::atomic<int>> calls(kCount);
        spread(kCount, 8, 4, [&](size_t i) { calls[i].fetch_add(1); });
        for (auto& c : calls)
          if (c.load() != 1) wrong = true;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_FALSE(wrong.load());
  // A joined thread may linger in the table for a moment.
  for (int i = 0; i < 100 && thread_count() > before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(thread_count(), before);
  std::atomic<int> most{0};
  for (int round = 0; round < 200; ++round) {
    spread(1000, 4, 32, [&](size_t i) {
      if (i % 250 == 0) most = std::max(most.load(), thread_count());
    });
  }
  EXPECT_EQ(most.load(), before) << "a helper was started beside the kept ones";
}

TEST(Spread, NoBlockBeginsOnceStopped) {
  std::stop_source source;
  std::atomic<size_t> calls{0};
  spread(
      10'000, 4, 10,
      [&](size_t) {
        if (calls.fetch_add(1) == 25) source.request_stop();
      },
      source.get_token());
  // Blocks already begun finish: at most one per thread beyond the stop.
  EXPECT_LE(calls.load(), 30u + 4 * 10);
  EXPECT_GE(calls.load(), 26u);
}

}  // namespace
}  // namespace palix::jobs
