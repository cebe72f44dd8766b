// Terminal sessions through the real palix-agent and the test gateway: a
// shell and its output outlive a gateway reconnect, a write to a shell that
// closed its input is an error answer (the agent lives on), and stops and the
// agent's exit leave no process of the shell's group behind.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "common/error.h"
#include "proc_state.h"
#include "test_gateway.h"

using namespace std::chrono_literals;
using palix::testing::AgentConnection;
using palix::testing::AgentProcess;
using palix::testing::group_members;
using palix::testing::TestGateway;

namespace {

// Polls every 10 ms, at most 500 times (about 5 s), until the group has no members; false if
// members remain after that.
bool group_ends(pid_t group) {
  for (int i = 0; i < 500; ++i) {
    if (group_members(group).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Quotes and backslashes get a backslash and a newline becomes the two characters \n; other
// characters pass through unchanged, so "echo \"x\"" plus a newline becomes "echo \\\"x\\\"\\n" in
// quotes.
std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// The text of a JSON string value `key` (escapes other than \n left as they are).
std::string string_field(const std::string& json, std::string_view key) {
  // Only the first occurrence of the key is read; a missing key gives an empty string.
  const std::string marker = "\"" + std::string(key) + "\":\"";
  const auto at = json.find(marker);
  if (at == std::string::npos) return {};
  std::string out;
  for (size_t i = at + marker.size(); i < json.size() && json[i] != '"'; ++i) {
    // A backslash is dropped and the next character kept, so an escaped quote does not end the
    // value; \n alone becomes a newline.
    if (json[i] == '\\' && i + 1 < json.size()) {
      ++i;
      out += json[i] == 'n' ? '\n' : json[i];
      continue;
    }
    out += json[i];
  }
  return out;
}

// The gateway starts with the struct; the agent process is only launched if it did, with execution
// allowed and /bin/sh as its shell.
struct Agent {
  std::unique_ptr<TestGateway> gateway = TestGateway::start();
  std::unique_ptr<AgentProcess> process;
  std::shared_ptr<AgentConnection> connection;

  Agent() {
    if (!gateway) return;
    process = std::make_unique<AgentProcess>(
        gateway->url(), std::map<std::string, std::string>{{"CORVANE_ALLOW_EXECUTION", "true"}, {"SHELL", "/bin/sh"}});
  }
  // Takes the next connection the gateway accepts, so calling it again after a drop picks up the
  // agent's reconnect.
  bool connected() {
    connection = gateway->wait_connection(10s);
    return connection && connection->wait_authenticated(10s);
  }
  // A missing answer within 20 s becomes "<no result>", so checks fail on the text instead of
  // throwing.
  std::string job(const std::string& request) {
    auto id = connection->send_job(request);
    return connection->wait_result(id, 20s).value_or("<no result>");
  }
  std::string interact(const std::string& session, const std::string& input) {
    return job(R"({"kind":"interact_terminal","session_id":")" + session + R"(","input":)" + json_text(input) +
               R"(,"max_bytes":65536,"wait_ms":5000})");
  }
  std::string start(const std::string& session) {
    return job(R"({"kind":"start_terminal","session_id":")" + session + R"(","cwd":)" + json_text(process->root()) +
               "}");
  }
  // The shell's pid, which is also its group id.
  pid_t shell_pid(const std::string& session) {
    const std::string answer = interact(session, "echo pid=$$\n");
    const auto at = answer.find("pid=");
    // std::stoi reads the digits after "pid=" and stops at the first non-digit; no "pid=" gives
    // -1.
    return at == std::string::npos ? -1 : std::stoi(answer.substr(at + 4));
  }
};

TEST(TerminalEndToEnd, SessionAndOutputSurviveAReconnect) {
  Agent a;
  ASSERT_TRUE(a.connected());
  EXPECT_NE(a.start("keep").find(R"("kind":"terminal_started")"), std::string::npos);
  const std::string first = a.interact("keep", "echo before-drop\n");
  EXPECT_EQ(string_field(first, "output"), "before-drop\n") << first;

  a.connection->drop();
  ASSERT_TRUE(a.connected());
  const std::string listed = a.job(R"({"kind":"list_terminals"})");
  EXPECT_NE(listed.find(R"("session_id":"keep")"), std::string::npos) << listed;
  // Cursor 0 with no wait replays the output buffered before the drop.
  const std::string again =
      a.job(R"({"kind":"read_terminal","session_id":"keep","cursor":0,"max_bytes":65536,"wait_ms":0})");
  EXPECT_EQ(string_field(again, "output"), "before-drop\n") << again;
  EXPECT_EQ(string_field(a.interact("keep", "echo after-drop\n"), "output"), "after-drop\n");
}

TEST(TerminalEndToEnd, WriteToAShellThatClosedItsInputIsAnAnswer) {
  Agent a;
  ASSERT_TRUE(a.connected());
  a.start("closed");
  // The shell closes its standard input and then replaces itself with sleep, so the session stays
  // alive with nothing reading input.
  EXPECT_NE(a.interact("closed", "exec 0<&-; echo gone; exec sleep 60\n").find("gone"), std::string::npos);
  const std::string answer = a.job(R"({"kind":"write_terminal","session_id":"closed","input":"echo\n"})");
  // The error answer carries the text of EPIPE.
  EXPECT_EQ(answer, R"({"kind":"error","message":")" + palix::os_error_text(EPIPE) + R"("})");
  EXPECT_NE(a.job(R"({"kind":"health"})").find(R"("kind":"health")"), std::string::npos);
  // A zero wait returns no exit code while the agent still runs.
  EXPECT_FALSE(a.process->wait_exit(0ms).has_value());
}

TEST(TerminalEndToEnd, StopAndAgentExitLeaveNoProcessOfTheGroup) {
  Agent a;
  ASSERT_TRUE(a.connected());
  a.start("stopped");
  a.start("left");
  const pid_t stopped = a.shell_pid("stopped");
  const pid_t left = a.shell_pid("left");
  // Values above 1 rule out the -1 of a failed parse before groups are queried.
  ASSERT_GT(stopped, 1);
  ASSERT_GT(left, 1);
  // Both background sleeps stay in the shell's group, so the group outlives a single command.
  for (const std::string session : {"stopped", "left"}) a.interact(session, "sleep 300 & sleep 301 & echo started\n");
  EXPECT_FALSE(group_members(stopped).empty());

  const std::string answer = a.job(R"({"kind":"stop_terminal","session_id":"stopped"})");
  EXPECT_NE(answer.find(R"("status":"stopped")"), std::string::npos) << answer;
  // Stopping one session ends its whole group while the other session's group is untouched.
  EXPECT_TRUE(group_ends(stopped));
  EXPECT_FALSE(group_members(left).empty());

  a.process->signal(SIGTERM);
  EXPECT_EQ(a.process->wait_exit(20s), 0);
  // After SIGTERM the agent exits 0 and the remaining session's group is gone too.
  EXPECT_TRUE(group_ends(left));
}

}  // namespace
