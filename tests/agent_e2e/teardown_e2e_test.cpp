// The agent's exit through the real program: managed processes, a batch,
// terminal sessions and a search are running when SIGTERM comes (or when the
// gateway rejects the agent at a later welcome); the agent exits 0 and, by the
// process table, leaves no process of theirs behind. The same work is first
// seen through a work_context job.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "proc_state.h"
#include "test_gateway.h"

using namespace std::chrono_literals;
using palix::testing::AgentProcess;
using palix::testing::ProcEntry;
using palix::testing::process_table;
using palix::testing::TestGateway;

namespace {

// Every live descendant of `root`.
std::vector<ProcEntry> descendants(pid_t root) {
  const auto table = process_table();
  std::set<pid_t> family{root};
  std::vector<ProcEntry> out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : table) {
      if (family.contains(p.parent) && !family.contains(p.pid)) {
        family.insert(p.pid);
        if (p.state != 'Z') out.push_back(p);
        grew = true;
      }
    }
  }
  return out;
}

// The processes whose command line begins with `command`.
size_t count_with(const std::vector<ProcEntry>& procs, std::string_view command) {
  return std::count_if(procs.begin(), procs.end(), [&](const ProcEntry& p) { return p.command.starts_with(command); });
}

// The processes of `recorded`, or of their groups, that are still alive (not
// gone and not a zombie).
std::vector<ProcEntry> survivors(const std::vector<ProcEntry>& recorded) {
  std::set<std::pair<pid_t, unsigned long long>> known;
  std::set<pid_t> groups;
  for (const auto& p : recorded) {
    known.insert({p.pid, p.start_ticks});
    groups.insert(p.group);
  }
  std::vector<ProcEntry> alive;
  for (const auto& p : process_table()) {
    if (p.state == 'Z') continue;
    if (known.contains({p.pid, p.start_ticks}) || groups.contains(p.group)) alive.push_back(p);
  }
  return alive;
}

std::string describe(const std::vector<ProcEntry>& procs) {
  std::string out;
  for (const auto& p : procs) out += std::to_string(p.pid) + " [" + p.command + "]\n";
  return out;
}

// Waits (boundedly) until every command of `commands` runs as a descendant of
// `agent`, as often as given, and returns the descendants then.
std::vector<ProcEntry> wait_for_commands(pid_t agent, const std::vector<std::pair<std::string, size_t>>& commands) {
  std::vector<ProcEntry> found;
  for (int i = 0; i < 500; ++i) {
    found = descendants(agent);
    if (std::all_of(commands.begin(), commands.end(),
                    [&](const auto& c) { return count_with(found, c.first) >= c.second; }))
      break;
    std::this_thread::sleep_for(10ms);
  }
  return found;
}

// The survivors of `recorded` once the kernel had a moment: killed processes
// that the agent did not reap itself (its children's children) are reaped by
// init.
std::vector<ProcEntry> survivors_after_a_moment(const std::vector<ProcEntry>& recorded) {
  std::vector<ProcEntry> left = survivors(recorded);
  for (int i = 0; i < 500 && !left.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    left = survivors(recorded);
  }
  return left;
}

// The test gateway and an agent that may run processes, connected.
struct Agent {
  std::unique_ptr<TestGateway> gateway = TestGateway::start();
  std::unique_ptr<AgentProcess> agent;
  std::shared_ptr<palix::testing::AgentConnection> connection;

  bool connect() {
    if (!gateway) return false;
    agent = std::make_unique<AgentProcess>(
        gateway->url(), std::map<std::string, std::string>{{"CORVANE_ALLOW_EXECUTION", "true"}, {"SHELL", "/bin/sh"}});
    if (!agent->started()) return false;
    connection = gateway->wait_connection(20s);
    return connection && connection->wait_authenticated(10s);
  }
  std::string job(const std::string& request) {
    return connection->wait_result(connection->send_job(request), 20s).value_or("<no result>");
  }
};

// Kills what a failed test would leave running, so that one failure does not
// leave sleeping processes on the machine.
struct KillSurvivorsOnExit {
  const std::vector<ProcEntry>& recorded;
  ~KillSurvivorsOnExit() {
    for (const auto& p : survivors(recorded)) ::kill(p.pid, SIGKILL);
  }
};

TEST(TeardownE2E, SigtermLeavesNoProcessOfTheManagedWorkBehind) {
  Agent a;
  ASSERT_TRUE(a.connect()) << (a.agent ? a.agent->log() : "");
  AgentProcess& agent = *a.agent;
  auto job = [&](const std::string& request) { return a.job(request); };

  const std::string root = std::filesystem::canonical(agent.root()).string();
  std::filesystem::create_directories(root + "/.git/refs/heads");
  std::ofstream(root + "/.git/HEAD") << "ref: refs/heads/main\n";
  std::ofstream(root + "/.git/refs/heads/main") << "0123456789abcdef0123456789abcdef01234567\n";
  for (int i = 0; i < 200; ++i) std::ofstream(root + "/file" + std::to_string(i) + ".txt") << "needle " << i << "\n";

  // Managed processes, created out of id order; one leaves a grandchild in its group.
  auto start_process = [&](const std::string& id, const std::string& script) {
    const std::string answer =
        job(R"({"kind":"start_process","process_id":")" + id + R"(","program":"/bin/sh","args":["-c",")" + script +
            R"("],"cwd":")" + root + R"("})");
    EXPECT_NE(answer.find(R"("kind":"process_started")"), std::string::npos) << answer;
  };
  start_process("m-zulu", "sleep 311");
  start_process("m-alpha", "sleep 312 & sleep 313; wait");
  // A batch with two children running and two queued.
  const std::string command = R"({"program":"/bin/sh","args":["-c","sleep 314"]})";
  const std::string batch =
      job(R"({"kind":"start_process_batch","batch_id":"b1","commands":[)" + command + "," + command + "," + command +
          "," + command + R"(],"cwd":")" + root + R"(","concurrency":2})");
  EXPECT_NE(batch.find(R"("kind":"process_batch_started")"), std::string::npos) << batch;
  // Two terminals, one with a background job of its shell.
  for (const std::string id : {"t-zulu", "t-alpha"}) {
    const std::string answer = job(R"({"kind":"start_terminal","session_id":")" + id + R"(","cwd":")" + root + R"("})");
    EXPECT_NE(answer.find(R"("kind":"terminal_started")"), std::string::npos) << answer;
  }
  const std::string typed = job(
      R"({"kind":"interact_terminal","session_id":"t-alpha","input":"sleep 315 & echo started\n","max_bytes":1000,"wait_ms":5000})");
  EXPECT_NE(typed.find("started"), std::string::npos) << typed;
  // A search session.
  const std::string search = job(R"({"kind":"start_search","search_id":"s1","root":")" + root +
                                 R"(","search_type":"content","query":"needle","literal":true,"ignore_case":false,)"
                                 R"("file_globs":[],"include_hidden":false,"max_results":10000,"max_depth":8,)"
                                 R"("context_lines":0,"first_page_length":0,"first_page_wait_ms":0})");
  EXPECT_NE(search.find(R"("kind":"search_started")"), std::string::npos) << search;

  // The work context of the root sees all of it, and the repository.
  const std::string context = job(R"({"kind":"work_context","path":")" + root + R"("})");
  EXPECT_NE(context.find(R"("kind":"work_context")"), std::string::npos) << context;
  EXPECT_NE(context.find(R"("branch":"main","revision":"0123456789abcdef0123456789abcdef01234567")"), std::string::npos)
      << context;
  for (const std::string id : {"m-zulu", "m-alpha", "s1", "t-zulu", "t-alpha"}) {
    EXPECT_NE(context.find('"' + id + '"'), std::string::npos) << id << " in " << context;
  }

  // Everything is running: the sleeps of the processes, the batch and the shell.
  std::vector<ProcEntry> recorded;
  const KillSurvivorsOnExit cleanup{recorded};
  recorded = wait_for_commands(
      agent.pid(), {{"sleep 311", 1}, {"sleep 312", 1}, {"sleep 313", 1}, {"sleep 314", 2}, {"sleep 315", 1}});
  ASSERT_EQ(count_with(recorded, "sleep 315"), 1u) << describe(recorded);
  ASSERT_GE(count_with(recorded, "sleep 314"), 2u) << describe(recorded);
  ASSERT_EQ(count_with(recorded, "sleep 313"), 1u) << describe(recorded);

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(90s), 0) << agent.log();
  EXPECT_EQ(agent.log_count("agent shutdown requested; cleaning up managed work"), 1u) << agent.log();
  EXPECT_EQ(agent.log_count("during agent session teardown"), 0u) << agent.log();

  const auto left = survivors_after_a_moment(recorded);
  EXPECT_TRUE(left.empty()) << describe(left);
}

// A managed process and a batch child that exit at once, each leaving a sleep
// behind in its process group: the sleep outlives its leader (reparented, no
// longer a descendant of the agent) until the record's stop, or the agent's
// exit, kills the group whose id the unreaped leader still holds.
TEST(TeardownE2E, GroupsOfExitedLeadersEndWithTheirStopAndWithTheAgent) {
  Agent a;
  ASSERT_TRUE(a.connect()) << (a.agent ? a.agent->log() : "");
  AgentProcess& agent = *a.agent;
  auto job = [&](const std::string& request) { return a.job(request); };
  const std::string root = std::filesystem::canonical(agent.root()).string();
  // Sleeps of this run only: the same test may run at once in another build.
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ".%07d", static_cast<int>(::getpid()));
  const std::string stopped_sleep = std::string("sleep 341") + suffix;
  const std::string process_sleep = std::string("sleep 342") + suffix;
  const std::string batch_sleep = std::string("sleep 343") + suffix;
  auto leaving = [](const std::string& sleep) { return "nohup " + sleep + " >/dev/null 2>&1 &"; };

  for (const auto& [id, sleep] : {std::pair{"m-stopped", stopped_sleep}, std::pair{"m-exited", process_sleep}}) {
    const std::string answer =
        job(R"({"kind":"start_process","process_id":")" + std::string(id) + R"(","program":"/bin/sh","args":["-c",")" +
            leaving(sleep) + R"("],"cwd":")" + root + R"("})");
    EXPECT_NE(answer.find(R"("kind":"process_started")"), std::string::npos) << answer;
    const std::string waited =
        job(R"({"kind":"wait_process","process_id":")" + std::string(id) + R"(","wait_ms":10000})");
    EXPECT_NE(waited.find(R"("status":"exited")"), std::string::npos) << waited;
  }
  const std::string batch = job(R"({"kind":"start_process_batch","batch_id":"b-left","commands":[{"program":"/bin/sh",)"
                                R"("args":["-c",")" +
                                leaving(batch_sleep) + R"("]}],"cwd":")" + root + R"(","concurrency":1})");
  EXPECT_NE(batch.find(R"("kind":"process_batch_started")"), std::string::npos) << batch;
  const std::string finished = job(R"({"kind":"wait_process_batch","batch_id":"b-left","wait_ms":10000})");
  EXPECT_NE(finished.find(R"("status":"succeeded")"), std::string::npos) << finished;

  // The three sleeps run on after their leaders exited.
  std::vector<ProcEntry> recorded;
  const KillSurvivorsOnExit cleanup{recorded};
  auto find = [&](const std::string& sleep) {
    std::vector<ProcEntry> found;
    for (const auto& p : process_table()) {
      if (p.state != 'Z' && p.command == sleep) found.push_back(p);
    }
    return found;
  };
  std::vector<ProcEntry> stopped, exited, batched;
  for (int i = 0; i < 500 && (stopped.empty() || exited.empty() || batched.empty()); ++i) {
    stopped = find(stopped_sleep);
    exited = find(process_sleep);
    batched = find(batch_sleep);
    std::this_thread::sleep_for(10ms);
  }
  for (const auto* found : {&stopped, &exited, &batched}) recorded.insert(recorded.end(), found->begin(), found->end());
  ASSERT_EQ(stopped.size(), 1u);
  ASSERT_EQ(exited.size(), 1u);
  ASSERT_EQ(batched.size(), 1u);

  const std::string stop = job(R"({"kind":"stop_process","process_id":"m-stopped"})");
  EXPECT_NE(stop.find(R"("status":"exited")"), std::string::npos) << stop;
  EXPECT_TRUE(survivors_after_a_moment(stopped).empty()) << describe(survivors(stopped));
  EXPECT_EQ(survivors(exited).size(), 1u) << "another record's group is left alone";

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(90s), 0) << agent.log();
  const auto left = survivors_after_a_moment(recorded);
  EXPECT_TRUE(left.empty()) << describe(left);
}

// A rejection at the welcome of a later session ends the loop as well, and
// the same teardown runs before the agent exits 0.
TEST(TeardownE2E, RejectionAfterAReconnectEndsTheManagedWorkToo) {
  Agent a;
  ASSERT_TRUE(a.connect()) << (a.agent ? a.agent->log() : "");
  AgentProcess& agent = *a.agent;
  auto job = [&](const std::string& request) { return a.job(request); };
  const std::string root = std::filesystem::canonical(agent.root()).string();
  const std::string started = job(R"({"kind":"start_process","process_id":"m-one","program":"/bin/sh",)"
                                  R"("args":["-c","sleep 321 & sleep 322; wait"],"cwd":")" +
                                  root + R"("})");
  EXPECT_NE(started.find(R"("kind":"process_started")"), std::string::npos) << started;
  job(R"({"kind":"start_terminal","session_id":"t-one","cwd":")" + root + R"("})");
  const std::string typed = job(
      R"({"kind":"interact_terminal","session_id":"t-one","input":"sleep 323 & echo started\n","max_bytes":1000,"wait_ms":5000})");
  EXPECT_NE(typed.find("started"), std::string::npos) << typed;

  std::vector<ProcEntry> recorded;
  const KillSurvivorsOnExit cleanup{recorded};
  recorded = wait_for_commands(agent.pid(), {{"sleep 321", 1}, {"sleep 322", 1}, {"sleep 323", 1}});
  ASSERT_EQ(count_with(recorded, "sleep 323"), 1u) << describe(recorded);
  ASSERT_EQ(count_with(recorded, "sleep 322"), 1u) << describe(recorded);

  a.gateway->set_script(palix::testing::HandshakeScript::reject_at_welcome);
  a.connection->drop();
  EXPECT_EQ(agent.wait_exit(90s), 0) << agent.log();
  EXPECT_EQ(agent.log_count("agent authorization rejected; pairing required"), 1u) << agent.log();
  const auto left = survivors_after_a_moment(recorded);
  EXPECT_TRUE(left.empty()) << describe(left);
}

}  // namespace
