#include "agent/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "jobs/job_runner.h"
#include "security/security_policy.h"
#include "temp_tree.h"

namespace palix::agent {
namespace {

using protocol::JobEnvelope;
using protocol::JobRequest;
using protocol::JobResult;

// The runtime's jobs run through a job runner, as a session runs them.
class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest()
      : runtime_(std::make_shared<const security::SecurityPolicy>(
                     *security::SecurityPolicy::from_existing_roots(std::vector<std::string>{dir_.base()})),
                 false, false) {}

  // Runs one read of `path` through a fresh runner and returns its answer.
  JobResult read_through_runner(const std::string& path) {
    std::atomic<int> finished{0};
    jobs::JobRunner runner([this](JobEnvelope e, std::stop_token stop) { return runtime_.execute(std::move(e), stop); },
                           [&] {
                             finished = 1;
                             finished.notify_all();
                           });
    JobEnvelope job{.job_id = "j", .security = {}, .request = JobRequest::ReadFile{.path = path, .max_bytes = 100}};
    EXPECT_TRUE(runner.submit(job));
    finished.wait(0);
    auto answer = runner.take_finished();
    EXPECT_TRUE(answer);
    EXPECT_EQ(answer->job_id, "j");
    return answer->result;
  }

  testing::TempTree dir_;
  AgentRuntime runtime_;
};

TEST_F(RuntimeTest, ShutdownFiresTheStopTokenOfEveryJob) {
  auto path = dir_.file("notes.txt", "hello");
  auto before = read_through_runner(path);
  ASSERT_TRUE(before.is<JobResult::File>());
  EXPECT_EQ(before.get_if<JobResult::File>()->read.content, "hello");

  runtime_.shutdown();
  EXPECT_EQ(read_through_runner(path), JobResult::error("job stopped"));
  runtime_.shutdown();  // a second run finds nothing left to stop
}

TEST_F(RuntimeTest, TheSessionsStopTokenReachesTheHandler) {
  auto path = dir_.file("notes.txt", "hello");
  std::stop_source session;
  session.request_stop();
  JobEnvelope job{.job_id = "j", .security = {}, .request = JobRequest::ReadFile{.path = path, .max_bytes = 100}};
  auto answer = runtime_.execute(std::move(job), session.get_token());
  EXPECT_EQ(answer.job_id, "j");
  EXPECT_EQ(answer.result, JobResult::error("job stopped"));
}

}  // namespace
}  // namespace palix::agent
