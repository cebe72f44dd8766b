#include "jobs/job_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using palix::jobs::JobQueue;

namespace {

// A fake job: its name says its class, "w..." Exclusive, "r..." Shared.
struct FakeJob {
  std::string name;
};

class Scheduler {
 public:
  // Pushes every job; returns the names refused as busy.
  std::vector<std::string> arrive(const std::vector<std::string>& names) {
    std::vector<std::string> refused;
    for (const auto& n : names) {
      if (!queue.push(FakeJob{n})) refused.push_back(n);
    }
    return refused;
  }
  // One scheduling pass; returns the names it started.
  std::vector<std::string> schedule() {
    std::vector<std::string> started;
    queue.schedule_jobs([](const FakeJob& j) { return j.name[0] == 'w'; },
                        [&](FakeJob j, bool exclusive) {
                          EXPECT_EQ(exclusive, j.name[0] == 'w');
                          started.push_back(j.name);
                        });
    return started;
  }
  void finish(const std::string& name) { queue.release(name[0] == 'w'); }

  JobQueue<FakeJob> queue;
};

using Names = std::vector<std::string>;

TEST(JobQueue, EightSharedRunTogetherAndTheRestFollowInOrder) {
  Scheduler s;
  s.arrive({"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10"});
  EXPECT_EQ(s.schedule(), (Names{"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8"}));
  EXPECT_EQ(s.queue.shared_running(), 8u);
  EXPECT_EQ(s.schedule(), Names{});
  s.finish("r3");
  EXPECT_EQ(s.schedule(), Names{"r9"});
  s.finish("r1");
  s.finish("r2");
  EXPECT_EQ(s.schedule(), Names{"r10"});
  EXPECT_EQ(s.queue.pending(), 0u);
}

TEST(JobQueue, ExclusiveWaitsForRunningJobsAndNothingOvertakesIt) {
  Scheduler s;
  s.arrive({"r1", "r2", "r3", "w1", "r4"});
  EXPECT_EQ(s.schedule(), (Names{"r1", "r2", "r3"}));
  s.finish("r1");
  s.finish("r2");
  // A Shared slot is free, but r4 waits behind w1.
  EXPECT_EQ(s.schedule(), Names{});
  s.finish("r3");
  EXPECT_EQ(s.schedule(), Names{"w1"});
  EXPECT_TRUE(s.queue.exclusive_running());
  EXPECT_EQ(s.queue.running(), 1u);
  s.finish("w1");
  EXPECT_EQ(s.schedule(), Names{"r4"});
}

TEST(JobQueue, ExclusiveRunsAlone) {
  Scheduler s;
  s.arrive({"w1", "w2", "r1", "r2"});
  EXPECT_EQ(s.schedule(), Names{"w1"});
  s.arrive({"r3"});  // nothing starts beside an Exclusive job, not even a late Shared one
  EXPECT_EQ(s.schedule(), Names{});
  s.finish("w1");
  EXPECT_EQ(s.schedule(), Names{"w2"});
  s.finish("w2");
  EXPECT_EQ(s.schedule(), (Names{"r1", "r2", "r3"}));
}

TEST(JobQueue, SeventeenthPendingJobIsRefused) {
  Scheduler s;
  Names arriving;
  for (int i = 1; i <= 17; ++i) arriving.push_back("w" + std::to_string(i));
  EXPECT_EQ(s.arrive(arriving), Names{"w17"});
  EXPECT_EQ(s.queue.pending(), 16u);
  // Starting one frees a place in the queue.
  EXPECT_EQ(s.schedule(), Names{"w1"});
  EXPECT_EQ(s.arrive({"w18", "w19"}), Names{"w19"});
}

TEST(JobQueue, ReleaseNeverUnderflowsAndClearResets) {
  Scheduler s;
  s.queue.release(false);
  EXPECT_EQ(s.queue.shared_running(), 0u);
  s.arrive({"r1", "w1"});
  s.schedule();
  s.queue.clear();
  EXPECT_EQ(s.queue.pending(), 0u);
  EXPECT_EQ(s.queue.running(), 0u);
  s.arrive({"w2"});
  EXPECT_EQ(s.schedule(), Names{"w2"});
}

}  // namespace
