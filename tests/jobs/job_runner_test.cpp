#include "jobs/job_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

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
