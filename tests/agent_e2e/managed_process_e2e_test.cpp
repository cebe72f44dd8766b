// Managed processes and batches through the real agent: they live in the
// agent's runtime, not in a gateway session, so they and their output survive
// a reconnect; a batch's stop touches only the processes it started.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "agent_process.h"
#include "proc_state.h"
#include "test_gateway.h"

using namespace std::chrono_literals;
using palix::testing::AgentConnection;
using palix::testing::AgentProcess;
using palix::testing::TestGateway;

namespace {

// Test fixture that owns the gateway, the agent process and the agent's current connection; the
// gateway starts as the member is initialised, and each later member depends on the one before it
// having started.
struct Agent {
  std::unique_ptr<TestGateway> gateway = TestGateway::start();
  std::unique_ptr<AgentProcess> agent;
  std::shared_ptr<AgentConnection> connection;

  // The agent is launched only when the gateway started, with execution allowed through its
  // environment; connecting is left to connect() so that it can be called again after a drop.
  Agent() {
    if (gateway) {
      agent = std::make_unique<AgentProcess>(gateway->url(),
                                             std::map<std::string, std::string>{{"CORVANE_ALLOW_EXECUTION", "true"}});
    }
  }
  // Fails early when the gateway or the agent never started, then waits up to 20 s for the agent
  // to connect and 10 s for it to authenticate; it replaces `connection`, so after drop() it picks
  // up the agent's reconnect.
  bool connect() {
    if (!gateway || !agent || !agent->started()) return false;
    connection = gateway->wait_connection(20s);
    return connection && connection->wait_authenticated(10s);
  }
  // Sends the job with optional security JSON and waits up to 20 s; a missing result becomes the
  // text "no result", so a find-based assertion fails and prints it instead of touching an empty
  // optional.
  std::string run(const std::string& request, std::string_view security = {}) {
    const std::string id = connection->send_job(request, security);
    return connection->wait_result(id, 20s).value_or("no result");
  }
};

// The text of the first string field `key` in `json` at or after `from`.
std::string string_field(const std::string& json, std::string_view key, size_t from = 0) {
  // Matches only a string value written with no space after the colon; for key process_id and
  // `{"process_id":"p1"}` the head is `"process_id":"` and the result is p1.
  const std::string head = "\"" + std::string(key) + "\":\"";
  const size_t start = json.find(head, from);
  if (start == std::string::npos) return {};
  const size_t begin = start + head.size();
  // The value runs up to the next double quote; if there is none, the count is huge and substr
  // takes the rest of the text.
  return json.substr(begin, json.find('"', begin) - begin);
}

// The two pids a process wrote into `path`, once it has written both.
std::pair<pid_t, pid_t> pids_from(const std::string& path) {
  // Polls every 5 ms for up to 20 s, reopening the file each time because the shell may not have
  // written it yet; an empty or half-written file fails the `> 1` checks, and a timeout yields {0,
  // 0}, which the caller's ASSERT_GT rejects.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    pid_t first = 0, second = 0;
    if (in >> first >> second && first > 1 && second > 1) return {first, second};
    std::this_thread::sleep_for(5ms);
  }
  return {0, 0};
}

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

  // The test expects only the output not yet read, so `after\n` alone, and a running status
  // because of the final sleep.
  const std::string second = a.run(R"({"kind":"read_process","process_id":"keeper","max_bytes":1000,"wait_ms":8000})");
  EXPECT_NE(second.find(R"("stdout":"after\n")"), std::string::npos) << second;
  EXPECT_NE(second.find(R"("status":"running")"), std::string::npos) << second;
  // Cursor 0 reads again from the start and wait_ms 0 returns at once, so all output is expected
  // to still be held after the reconnect.
  const std::string again =
      a.run(R"({"kind":"read_process","process_id":"keeper","max_bytes":1000,"wait_ms":0,"stdout_cursor":0})");
  EXPECT_NE(again.find(R"("stdout":"before\nafter\n")"), std::string::npos) << again;
  const std::string listed = a.run(R"({"kind":"list_managed_processes"})");
  EXPECT_NE(listed.find(R"("process_id":"keeper")"), std::string::npos) << listed;

  const std::string stopped = a.run(R"({"kind":"stop_process","process_id":"keeper"})");
  EXPECT_NE(stopped.find(R"("status":"stopped")"), std::string::npos) << stopped;

  // A process still running at shutdown is stopped by the teardown.
  a.run(R"({"kind":"start_process","process_id":"left","program":"/bin/sleep","args":["30"],"cwd":")" + root + R"("})");
  // `left` is still running here; the agent must stop it and exit with status 0.
  a.agent->signal(SIGTERM);
  EXPECT_EQ(a.agent->wait_exit(20s), 0);
}

TEST(ManagedProcessE2E, BatchSurvivesAReconnect) {
  Agent a;
  ASSERT_TRUE(a.connect());
  const std::string root = a.agent->root();
  // Three 1.5 s commands at concurrency 2 need two rounds, about 3 s, so the batch is still
  // running across the drop.
  const std::string command = R"({"program":"/bin/sh","args":["-c","sleep 1.5"]})";
  const std::string started = a.run(R"({"kind":"start_process_batch","batch_id":"b1","commands":[)" + command + "," +
                                    command + "," + command + R"(],"cwd":")" + root + R"(","concurrency":2})");
  ASSERT_NE(started.find(R"("kind":"process_batch_started")"), std::string::npos) << started;

  a.connection->drop();
  ASSERT_TRUE(a.connect()) << a.agent->log();

  std::string status;
  // Up to three waits of 10 s each; the loop ends as soon as the status is no longer running.
  for (int i = 0; i < 3; ++i) {
    status = a.run(R"({"kind":"wait_process_batch","batch_id":"b1","wait_ms":10000})");
    if (status.find(R"("status":"running")") == std::string::npos) break;
  }
  EXPECT_NE(status.find(R"("batch_id":"b1","status":"succeeded")"), std::string::npos) << status;
  a.agent->signal(SIGTERM);
  EXPECT_EQ(a.agent->wait_exit(20s), 0);
}

// A batch's stop ends what its finished children left in their groups, and
// nothing of a later process that took a child's id after the child's record
// was stopped, whether that process runs under another profile (and so is
// invisible to the stopping job) or not.
TEST(ManagedProcessE2E, BatchStopLeavesALaterProcessUnderAChildsIdAlone) {
  Agent a;
  ASSERT_TRUE(a.connect());
  const std::string root = a.agent->root();
  const std::string standard = R"({"profile":"standard"})";
  const std::string developer = R"({"profile":"developer"})";
  // Pointers to the security JSON sent with the batch's jobs and with the later process's jobs.
  struct Case {
    const char* name;
    const std::string* batch_security;
    const std::string* later_security;
  };
  const Case cases[] = {
      {"same profile", &standard, &standard},
      {"later process under developer", &standard, &developer},
      {"batch under developer", &developer, &standard},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // n gives each case its own batch id and pid file (b0 with later-0.pid, and so on), so the
    // cases do not collide in the agent or in the root.
    const std::string batch = "b" + std::to_string(n);
    const std::string pid_file = "later-" + std::to_string(n++) + ".pid";
    const std::string started =
        a.run(R"({"kind":"start_process_batch","batch_id":")" + batch +
                  R"(","commands":[{"program":"/bin/true"}],"cwd":")" + root + R"(","concurrency":1})",
              *c.batch_security);
    ASSERT_NE(started.find(R"("kind":"process_batch_started")"), std::string::npos) << started;
    // A wait job sent again while what it waits for still runs (up to 30 s in all).
    auto wait_done = [&](const std::string& wait, const std::string& security) {
      std::string status;
      for (int i = 0; i < 3; ++i) {
        status = a.run(wait, security);
        if (status.find(R"("status":"running")") == std::string::npos) break;
      }
      return status;
    };
    const std::string status =
        wait_done(R"({"kind":"wait_process_batch","batch_id":")" + batch + R"(","wait_ms":10000})", *c.batch_security);
    ASSERT_NE(status.find(R"("status":"succeeded")"), std::string::npos) << status;
    // The search starts at the children key, so the first process_id found belongs to the batch's
    // child.
    const std::string child = string_field(status, "process_id", status.find(R"("children")"));
    ASSERT_FALSE(child.empty()) << status;

    const std::string stop_child = R"({"kind":"stop_process","process_id":")" + child + R"("})";
    const std::string stopped_child = a.run(stop_child, *c.batch_security);
    ASSERT_NE(stopped_child.find(R"("kind":"process_stopped")"), std::string::npos) << stopped_child;
    // The later process reuses the child's id; its shell starts a background sleep with output
    // detached, writes its own pid and the sleep's pid, then exits, leaving the sleep behind.
    const std::string later =
        a.run(R"({"kind":"start_process","process_id":")" + child +
                  R"(","program":"/bin/sh","args":["-c","sleep 30 >/dev/null 2>&1 & echo $$ $! > )" + pid_file +
                  R"("],"cwd":")" + root + R"("})",
              *c.later_security);
    ASSERT_NE(later.find(R"("kind":"process_started")"), std::string::npos) << later;
    const auto [leader, sleeper] = pids_from(root + "/" + pid_file);
    ASSERT_GT(sleeper, 0);
    const std::string later_status =
        wait_done(R"({"kind":"wait_process","process_id":")" + child + R"(","wait_ms":10000})", *c.later_security);
    // The shell must have exited before the batch stop, so only its leftover sleep is exposed to a
    // wrong kill.
    ASSERT_NE(later_status.find(R"("status":"exited")"), std::string::npos) << later_status;

    const std::string stopped =
        a.run(R"({"kind":"stop_process_batch","batch_id":")" + batch + R"("})", *c.batch_security);
    ASSERT_NE(stopped.find(R"("kind":"process_batch_stopped")"), std::string::npos) << stopped;
    EXPECT_NE(stopped.find(R"("status":"succeeded")"), std::string::npos) << stopped;
    // The shell has exited but must remain a zombie, which shows that the batch stop did not reap
    // it.
    EXPECT_EQ(palix::testing::proc_state(leader), 'Z') << "the later process's leader must stay unreaped";
    std::this_thread::sleep_for(200ms);  // time for a wrongly sent kill to land
    const char sleeper_state = palix::testing::proc_state(sleeper);
    // The sleep must still be running, that is, neither 0 nor a zombie.
    EXPECT_TRUE(sleeper_state != 0 && sleeper_state != 'Z') << "the later process's sleep must live on";

    // Its own stop ends it.
    const std::string cleanup = a.run(stop_child, *c.later_security);
    EXPECT_NE(cleanup.find(R"("kind":"process_stopped")"), std::string::npos) << cleanup;
    // Stopping under the later process's own profile must end the sleep within 10 s.
    EXPECT_TRUE(palix::testing::ends_within(sleeper, 10s));
  }
  // Every process from all three cases has been stopped, so the agent is expected to exit with
  // status 0.
  a.agent->signal(SIGTERM);
  EXPECT_EQ(a.agent->wait_exit(20s), 0);
}

}  // namespace
