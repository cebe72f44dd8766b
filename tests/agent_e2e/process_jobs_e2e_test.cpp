// Process jobs through the real palix-agent and the test gateway: a one-shot
// run ends with its session or with the agent, output held open by a process
// that escaped the run's group is still returned, and the process table is
// listed and inspected.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "agent_process.h"
#include "proc_state.h"
#include "test_gateway.h"

using namespace std::chrono_literals;
using palix::testing::AgentConnection;
using palix::testing::AgentProcess;
using palix::testing::TestGateway;

namespace {

struct Agent {
  std::unique_ptr<TestGateway> gateway = TestGateway::start();
  std::unique_ptr<AgentProcess> agent;
  std::shared_ptr<AgentConnection> connection;

  Agent() {
    if (!gateway) return;
    agent = std::make_unique<AgentProcess>(gateway->url(),
                                           std::map<std::string, std::string>{{"CORVANE_ALLOW_EXECUTION", "true"}});
    connection = gateway->wait_connection(10s);
    if (connection && !connection->wait_authenticated(10s)) connection.reset();
  }

  std::string run_request(const std::string& script, uint64_t timeout_ms = 10000) const {
    std::string escaped;
    for (char c : script) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    return R"({"kind":"run_process","program":"/bin/sh","args":["-c",")" + escaped + R"("],"cwd":")" + agent->root() +
           R"(","timeout_ms":)" + std::to_string(timeout_ms) + R"(,"max_output_bytes":1000})";
  }

  // Waits for the pid the child wrote into `file` under the root.
  pid_t pid_from(const std::string& file) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(agent->root() + "/" + file);
      pid_t pid = 0;
      if (in >> pid && pid > 1) return pid;
      std::this_thread::sleep_for(1ms);
    }
    return 0;
  }
};

bool running(pid_t pid) {
  const char state = palix::testing::proc_state(pid);
  return state != 0 && state != 'Z';
}

// How long `pid` kept running, polled finely, at most `limit`.
std::chrono::microseconds time_until_gone(pid_t pid, std::chrono::steady_clock::time_point since,
                                          std::chrono::seconds limit) {
  while (running(pid) && std::chrono::steady_clock::now() - since < limit) std::this_thread::sleep_for(100us);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since);
}

TEST(ProcessJobsE2E, DroppedSessionEndsItsOneShotRunAndSendsNothing) {
  Agent a;
  ASSERT_TRUE(a.connection) << (a.agent ? a.agent->log() : "");
  const std::string id = a.connection->send_job(a.run_request("echo $$ > sleep.pid; exec sleep 30"));
  const pid_t sleeper = a.pid_from("sleep.pid");
  ASSERT_GT(sleeper, 1);
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(running(sleeper));

  const auto dropped = std::chrono::steady_clock::now();
  a.connection->drop();
  const auto lived = time_until_gone(sleeper, dropped, 20s);
  EXPECT_FALSE(running(sleeper));
  // The job's own limit is 10 s: ending well before it means the drop ended it.
  EXPECT_LT(lived, 5s);
  RecordProperty("child_lifetime_after_drop_us", std::to_string(lived.count()));

  auto next = a.gateway->wait_connection(20s);
  ASSERT_TRUE(next && next->wait_authenticated(10s)) << a.agent->log();
  EXPECT_FALSE(a.connection->result_message(id));
  EXPECT_FALSE(next->wait_result(id, 300ms));
  // The agent still serves process jobs.
  const std::string again = next->send_job(a.run_request("echo fine"));
  auto result = next->wait_result(again, 10s);
  ASSERT_TRUE(result);
  EXPECT_NE(result->find(R"("stdout":"fine\n")"), std::string::npos) << *result;
}

TEST(ProcessJobsE2E, AgentExitEndsARunningOneShotChild) {
  Agent a;
  ASSERT_TRUE(a.connection) << (a.agent ? a.agent->log() : "");
  a.connection->send_job(a.run_request("sleep 30 & echo $! > sleep.pid; wait"));
  const pid_t sleeper = a.pid_from("sleep.pid");
  ASSERT_GT(sleeper, 1);
  a.agent->signal(SIGTERM);
  EXPECT_EQ(a.agent->wait_exit(20s), 0);
  time_until_gone(sleeper, std::chrono::steady_clock::now(), 10s);
  EXPECT_FALSE(running(sleeper));
}

// A descendant that left the run's process group keeps standard output open
// after the child exited: the stream is given up after a second, and what was
// written before is still returned, marked truncated.
TEST(ProcessJobsE2E, OutputHeldOpenByAnEscapedDescendantIsKept) {
  Agent a;
  ASSERT_TRUE(a.connection) << (a.agent ? a.agent->log() : "");
  // The child exits only once the descendant has left its group.
  const std::string id = a.connection->send_job(
      a.run_request("echo early; setsid sh -c 'echo $$ > escaped.pid; exec sleep 30' 2>/dev/null & "
                    "while [ ! -s escaped.pid ]; do sleep 0.01; done"));
  auto result = a.connection->wait_result(id, 20s);
  const pid_t escaped = a.pid_from("escaped.pid");
  if (escaped > 1) ::kill(escaped, SIGKILL);
  ASSERT_TRUE(result);
  EXPECT_NE(result->find(R"("stdout":"early\n")"), std::string::npos) << *result;
  EXPECT_NE(result->find(R"("exit_code":0)"), std::string::npos) << *result;
  EXPECT_NE(result->find(R"("stdout_truncated":true)"), std::string::npos) << *result << a.agent->log();
  EXPECT_NE(result->find(R"("stderr":"")"), std::string::npos) << *result;
  EXPECT_NE(result->find(R"("timed_out":false)"), std::string::npos) << *result;
  EXPECT_TRUE(
      a.agent->wait_for_log("process output reader drain timed out; output was truncated stream=\"stdout\"", 5s))
      << a.agent->log();
}

TEST(ProcessJobsE2E, ListAndInspectSeeTheAgent) {
  Agent a;
  ASSERT_TRUE(a.connection) << (a.agent ? a.agent->log() : "");
  const std::string pid = std::to_string(a.agent->pid());
  auto listed = a.connection->wait_result(
      a.connection->send_job(R"({"kind":"list_processes","query":"PALIX-AGENT","max_results":1000})"), 10s);
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->find(R"("pid":)" + pid + ","), std::string::npos) << *listed;

  auto inspected =
      a.connection->wait_result(a.connection->send_job(R"({"kind":"inspect_process","pid":)" + pid + "}"), 10s);
  ASSERT_TRUE(inspected);
  EXPECT_NE(inspected->find(R"("name":"palix-agent")"), std::string::npos) << *inspected;
  EXPECT_NE(inspected->find(R"("working_directory":)"), std::string::npos) << *inspected;

  auto missing =
      a.connection->wait_result(a.connection->send_job(R"({"kind":"inspect_process","pid":4294967295})"), 10s);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, R"({"kind":"error","message":"process 4294967295 was not found"})");
}

}  // namespace
