// Managed processes and batches through the real agent: they live in the
// agent's runtime, not in a gateway session, so they and their output survive
// a reconnect.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>

#include "agent_process.h"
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
    if (gateway) {
      agent = std::make_unique<AgentProcess>(gateway->url(),
                                             std::map<std::string, std::string>{{"CORVANE_ALLOW_EXECUTION", "true"}});
    }
  }
  bool connect() {
    if (!gateway || !agent || !agent->started()) return false;
    connection = gateway->wait_connection(20s);
    return connection && connection->wait_authenticated(10s);
  }
  std::string run(const std::string& request) {
    const std::string id = connection->send_job(request);
    return connection->wait_result(id, 20s).value_or("no result");
  }
};

TEST(ManagedProcessE2E, ProcessAndItsOutputSurviveAReconnect) {
  Agent a;
  ASSERT_TRUE(a.connect());
  const std::string root = a.agent->root();
  const std::string started = a.run(
      R"({"kind":"start_process","process_id":"keeper","program":"/bin/sh","args":["-c","echo before; sleep 2; echo after; sleep 30"],"cwd":")" +
      root + R"("})");
  ASSERT_NE(started.find(R"("kind":"process_started")"), std::string::npos) << started;
  const std::string first = a.run(R"({"kind":"read_process","process_id":"keeper","max_bytes":1000,"wait_ms":5000})");
  EXPECT_NE(first.find(R"("stdout":"before\n")"), std::string::npos) << first;

  a.connection->drop();
  ASSERT_TRUE(a.connect()) << a.agent->log();

  const std::string second = a.run(R"({"kind":"read_process","process_id":"keeper","max_bytes":1000,"wait_ms":8000})");
  EXPECT_NE(second.find(R"("stdout":"after\n")"), std::string::npos) << second;
  EXPECT_NE(second.find(R"("status":"running")"), std::string::npos) << second;
  const std::string again =
      a.run(R"({"kind":"read_process","process_id":"keeper","max_bytes":1000,"wait_ms":0,"stdout_cursor":0})");
  EXPECT_NE(again.find(R"("stdout":"before\nafter\n")"), std::string::npos) << again;
  const std::string listed = a.run(R"({"kind":"list_managed_processes"})");
  EXPECT_NE(listed.find(R"("process_id":"keeper")"), std::string::npos) << listed;

  const std::string stopped = a.run(R"({"kind":"stop_process","process_id":"keeper"})");
  EXPECT_NE(stopped.find(R"("status":"stopped")"), std::string::npos) << stopped;

  // A process still running at shutdown is stopped by the teardown.
  a.run(R"({"kind":"start_process","process_id":"left","program":"/bin/sleep","args":["30"],"cwd":")" + root + R"("})");
  a.agent->signal(SIGTERM);
  EXPECT_EQ(a.agent->wait_exit(20s), 0);
}

TEST(ManagedProcessE2E, BatchSurvivesAReconnect) {
  Agent a;
  ASSERT_TRUE(a.connect());
  const std::string root = a.agent->root();
  const std::string command = R"({"program":"/bin/sh","args":["-c","sleep 1.5"]})";
  const std::string started = a.run(R"({"kind":"start_process_batch","batch_id":"b1","commands":[)" + command + "," +
                                    command + "," + command + R"(],"cwd":")" + root + R"(","concurrency":2})");
  ASSERT_NE(started.find(R"("kind":"process_batch_started")"), std::string::npos) << started;

  a.connection->drop();
  ASSERT_TRUE(a.connect()) << a.agent->log();

  std::string status;
  for (int i = 0; i < 3; ++i) {
    status = a.run(R"({"kind":"wait_process_batch","batch_id":"b1","wait_ms":10000})");
    if (status.find(R"("status":"running")") == std::string::npos) break;
  }
  EXPECT_NE(status.find(R"("batch_id":"b1","status":"succeeded")"), std::string::npos) << status;
  a.agent->signal(SIGTERM);
  EXPECT_EQ(a.agent->wait_exit(20s), 0);
}

}  // namespace
