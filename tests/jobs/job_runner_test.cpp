#include "jobs/job_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/notify.h"

using palix::jobs::JobRunner;
using palix::protocol::JobEnvelope;
using palix::protocol::JobRequest;
using palix::protocol::JobResult;
using palix::protocol::JobResultEnvelope;

namespace {

JobEnvelope read_job(std::string id) {
  return JobEnvelope{.job_id = std::move(id), .security = {}, .request = JobRequest::ReadFile{.path = "/x"}};
}
JobEnvelope write_job(std::string id) {
  return JobEnvelope{.job_id = std::move(id), .security = {}, .request = JobRequest::WriteFile{.path = "/x"}};
}

// An executor whose jobs wait until the test lets them go (or their stop
// token fires), recording what they saw.
class Gate {
 public:
  JobResultEnvelope run(JobEnvelope job, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    started_.push_back(job.job_id);
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return released_.contains(job.job_id); });
    if (stop.stop_requested()) ++saw_stop_;
    return {job.job_id, JobResult::error("done " + job.job_id)};
  }
  void release(const std::string& id) {
    std::lock_guard lock(mutex_);
    released_.insert(id);
    changed_.notify_all();
  }
  // The ids of the jobs started so far, in start order.
  std::vector<std::string> started_now() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // Waits until `n` jobs have started; returns their ids in start order.
  std::vector<std::string> started(size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_.size() >= n; });
    return started_;
  }
  void finished() {
    std::lock_guard lock(mutex_);
    ++finished_;
    changed_.notify_all();
  }
  // Waits until `n` results have been announced.
  void wait_finished(size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_ >= n; });
  }
  int saw_stop() {
    std::lock_guard lock(mutex_);
    return saw_stop_;
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::string> started_;
  std::set<std::string> released_;
  size_t finished_ = 0;
  int saw_stop_ = 0;
};

struct RunnerFixture : ::testing::Test {
  Gate gate;
  JobRunner runner{[this](JobEnvelope job, std::stop_token stop) { return gate.run(std::move(job), stop); },
                   [this] { gate.finished(); }};

  void submit(JobEnvelope job) { ASSERT_TRUE(runner.submit(job)); }
};

}  // namespace

TEST_F(RunnerFixture, ResultsComeOutInCompletionOrderAndFreeTheirSlots) {
  for (int i = 1; i <= 9; ++i) submit(read_job("r" + std::to_string(i)));
  EXPECT_EQ(gate.started(8).size(), 8u);
  EXPECT_EQ(gate.started_now().size(), 8u);  // the ninth waits for a slot

  gate.release("r5");
  gate.wait_finished(1);
  auto first = runner.take_finished();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->job_id, "r5");
  EXPECT_EQ(first->result, JobResult::error("done r5"));
  EXPECT_FALSE(runner.take_finished());
  // The freed slot went to the ninth job.
  EXPECT_EQ(gate.started(9).back(), "r9");

  for (auto id : {"r2", "r9"}) {
    gate.release(id);
    gate.wait_finished(id == std::string("r2") ? 2 : 3);
  }
  EXPECT_EQ(runner.take_finished()->job_id, "r2");
  EXPECT_EQ(runner.take_finished()->job_id, "r9");
}

TEST_F(RunnerFixture, AnExclusiveJobWaitsForTheRunningOnesAndRunsAlone) {
  submit(read_job("r1"));
  submit(write_job("w1"));
  submit(read_job("r2"));  // behind the write, though a Shared slot is free
  EXPECT_EQ(gate.started(1), std::vector<std::string>{"r1"});
  EXPECT_EQ(gate.started_now().size(), 1u);
  gate.release("r1");
  EXPECT_EQ(gate.started(2).back(), "w1");
  EXPECT_EQ(gate.started_now().size(), 2u);  // r2 waits while the write runs
  gate.release("w1");
  EXPECT_EQ(gate.started(3).back(), "r2");
}

TEST_F(RunnerFixture, TheSeventeenthWaitingJobIsRefusedUntouched) {
  submit(write_job("w0"));  // runs, so the rest wait
  gate.started(1);
  for (int i = 1; i <= 16; ++i) submit(write_job("w" + std::to_string(i)));
  auto extra = read_job("extra");
  EXPECT_FALSE(runner.submit(extra));
  EXPECT_EQ(extra.job_id, "extra");
  gate.release("w0");
  gate.wait_finished(1);
  EXPECT_TRUE(runner.submit(extra));
}

TEST_F(RunnerFixture, StoppingFiresEveryRunningJobsTokenAndDropsEverything) {
  for (int i = 1; i <= 8; ++i) submit(read_job("r" + std::to_string(i)));
  submit(write_job("waiting"));  // waits for the Shared jobs to end
  gate.started(8);
  gate.release("r1");
  gate.wait_finished(1);  // one result not taken yet

  runner.stop();  // returns once the running jobs have seen their token and returned
  EXPECT_EQ(gate.saw_stop(), 7);
  EXPECT_EQ(gate.started(8).size(), 8u);  // the waiting job never started
  EXPECT_FALSE(runner.take_finished());
  auto late = read_job("late");
  EXPECT_FALSE(runner.submit(late));
}

TEST(JobRunner, AThrowingJobAnswersWithAnError) {
  std::atomic<int> finished{0};
  JobRunner runner([](JobEnvelope, std::stop_token) -> JobResultEnvelope { throw std::runtime_error("boom"); },
                   [&] {
                     finished = 1;
                     finished.notify_all();
                   });
  auto job = read_job("j");
  ASSERT_TRUE(runner.submit(job));
  finished.wait(0);
  auto result = runner.take_finished();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->job_id, "j");
  EXPECT_EQ(result->result, JobResult::error("job failed unexpectedly"));
}

namespace {

// Quick jobs submitted from several threads in bursts with pauses between
// them, so that threads keep falling asleep and being woken: every job must
// give exactly one result (a lost wake-up leaves a job, or a result, waiting
// for ever). Exclusive jobs among them make threads hand the slot on.
TEST(JobRunner, BurstsFromSeveralThreadsAllFinish) {
  constexpr int kThreads = 4;
  constexpr size_t kJobs = 4 * 1500;
  palix::Notify finished;
  std::atomic<int> running{0};
  std::atomic<int> exclusive_running{0};
  std::atomic<int> rule_broken{0};
  JobRunner runner(
      [&](JobEnvelope job, std::stop_token) {
        const bool exclusive = job.request.execution_class() == palix::protocol::JobExecutionClass::exclusive;
        const int now = running.fetch_add(1) + 1;
        if (exclusive) exclusive_running.fetch_add(1);
        if (now > 8 || (exclusive && now != 1) || (!exclusive && exclusive_running.load() > 0)) ++rule_broken;
        if (exclusive) exclusive_running.fetch_sub(1);
        running.fetch_sub(1);
        return JobResultEnvelope{job.job_id, JobResult::error("done")};
      },
      [&] { finished.notify(); });

  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      for (size_t i = 0; i < kJobs / kThreads; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto job = i % 37 == 0 ? write_job(id) : read_job(id);
        while (!runner.submit(job)) std::this_thread::yield();  // 16 already wait: try again
        if (i % (5 + t) == 0) std::this_thread::sleep_for(std::chrono::microseconds(50 * (t + 1)));
      }
    });
  }

  // Takes the results as the runner announces them; a minute without any
  // announcement means one was lost.
  std::vector<JobResultEnvelope> results;
  while (results.size() < kJobs) {
    const uint64_t armed = finished.arm();
    const size_t before = results.size();
    runner.take_all_finished(results);
    if (results.size() == before && !finished.wait_for(armed, std::chrono::seconds(60))) break;
  }
  for (auto& s : submitters) s.join();
  ASSERT_EQ(results.size(), kJobs) << "a job or its wake-up was lost";
  std::set<std::string> ids;
  for (const auto& r : results) EXPECT_TRUE(ids.insert(r.job_id).second) << "two results for " << r.job_id;
  EXPECT_EQ(ids.size(), kJobs);
  EXPECT_EQ(rule_broken.load(), 0) << "more than 8 together, or an Exclusive job beside another";
}

// Stopping at any moment, with threads asleep, running or just handing a job
// on, returns once every thread has ended; nothing comes out afterwards.
TEST(JobRunner, StopsAtAnyMomentOfTheHandOff) {
  for (int round = 0; round < 100; ++round) {
    std::atomic<int> calls_after_stop{0};
    std::atomic<bool> stopped{false};
    JobRunner runner(
        [&](JobEnvelope job, std::stop_token stop) {
          if (round % 3 == 0) {
            while (!stop.stop_requested()) std::this_thread::yield();  // runs until told to stop
          }
          return JobResultEnvelope{job.job_id, JobResult::error("done")};
        },
        [&] {
          if (stopped) ++calls_after_stop;
        });
    for (int i = 0; i < round % 24; ++i) {
      auto job = i % 11 == 10 ? write_job(std::to_string(i)) : read_job(std::to_string(i));
      runner.submit(job);
    }
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(round * 5));
    runner.stop();
    stopped = true;
    EXPECT_FALSE(runner.take_finished());
    auto late = read_job("late");
    EXPECT_FALSE(runner.submit(late));
    EXPECT_EQ(calls_after_stop.load(), 0);
  }
}

}  // namespace
