// Start-up of the real palix-agent program: exit status, error report, the
// instance lock between two agents, and shutdown by signal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using palix::testing::AgentProcess;
using palix::testing::ExactEnvironment;
// The exact standard error expected from the second agent, trailing newline included.
constexpr const char* kAlreadyRunning =
    "Error: another PALIX Remote Control agent is already running for this device; close the other session before "
    "starting another\n";

class AgentStartupTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary directory holding the allowed root. The identity file's
  // "state" directory is not created here; the lock test expects the agent to write the key there.
  void SetUp() override {
    char tmpl[] = "/tmp/palix-agent-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ / "root");
    // A gateway nobody listens on keeps the agent in its connect and back-off cycle.
    env_ = {{"CORVANE_GATEWAY_WS", "ws://127.0.0.1:9/v1/agent/connect"},
            {"CORVANE_DEVICE_ID", "device-e2e"},
            {"CORVANE_IDENTITY_FILE", (dir_ / "state/device.key").string()},
            {"CORVANE_ALLOWED_ROOTS", (dir_ / "root").string()},
            {"PATH", "/usr/bin:/bin"},
            {"NO_COLOR", "1"}};
  }
  // Errors are swallowed so that cleanup can never fail a test.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  std::map<std::string, std::string> env_;
};

// Each case copies the base environment, applies its overrides and then its removals. Every case
// must exit with status 1 and exactly its error text, writing nothing to the log.
TEST_F(AgentStartupTest, StartUpFailuresPrintTheErrorChainAndExitWithOne) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> overrides;
    std::vector<const char*> removed;
    std::string stderr_text;
  };
  const std::vector<Case> cases = {
      {"missing device id",
       {},
       {"CORVANE_DEVICE_ID"},
       "Error: CORVANE_DEVICE_ID is required\n\nCaused by:\n    environment variable not found\n"},
      {"insecure gateway",
       {{"CORVANE_GATEWAY_WS", "ws://gateway.example:80/v1/agent/connect"}},
       {},
       "Error: remote PALIX Remote Control agent connections must use wss://\n"},
      {"gateway naming another host after user information",
       {{"CORVANE_GATEWAY_WS", "ws://127.0.0.1:8787@host.example:80/v1/agent/connect"}},
       {},
       "Error: remote PALIX Remote Control agent connections must use wss://\n"},
      {"missing identity file", {}, {"CORVANE_IDENTITY_FILE"}, "Error: CORVANE_IDENTITY_FILE is required\n"},
      {"missing roots", {}, {"CORVANE_ALLOWED_ROOTS"}, "Error: CORVANE_ALLOWED_ROOTS is required\n"},
  };
  for (const auto& c : cases) {
    auto env = env_;
    for (auto& [k, v] : c.overrides) env[k] = v;
    for (const char* name : c.removed) env.erase(name);
    AgentProcess agent(ExactEnvironment{env});
    ASSERT_TRUE(agent.started());
    auto status = agent.wait_exit(30s);  // a busy machine or a sanitizer's build may be slow to start it
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(*status, 1) << c.name;
    EXPECT_EQ(agent.errors(), c.stderr_text) << c.name;
    EXPECT_EQ(agent.log(), "") << c.name;
  }
}

TEST_F(AgentStartupTest, SecondAgentForTheSameIdentityStopsWhileTheFirstRuns) {
  AgentProcess first(ExactEnvironment{env_});
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(first.wait_until_locked(10000ms)) << first.errors();
  std::string key = [&] {
    std::ifstream in(dir_ / "state/device.key");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // The key file must exist and have the expected length, so the later comparison proves it was
  // left unchanged.
  ASSERT_EQ(key.size(), 43u);

  // The lock descriptor the first agent holds is close-on-exec.
  bool lock_seen = false;
  // Each entry under the process's "fd" directory is a link to an open file; only the one naming
  // the lock file is examined.
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(first.pid()) / "fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != dir_ / "state/device.agent.lock") continue;
    lock_seen = true;
    std::ifstream info(fs::path("/proc") / std::to_string(first.pid()) / "fdinfo" / entry.path().filename());
    std::string line;
    unsigned long flags = 0;
    while (std::getline(info, line)) {
      // fdinfo prints the open flags in octal, hence base 8 before testing the `O_CLOEXEC` bit.
      if (line.starts_with("flags:")) flags = std::stoul(line.substr(6), nullptr, 8);
    }
    EXPECT_TRUE(flags & O_CLOEXEC) << std::oct << flags;
  }
  EXPECT_TRUE(lock_seen);

  AgentProcess second(ExactEnvironment{env_});
  auto status = second.wait_exit(5000ms);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(second.errors(), kAlreadyRunning);
  // The second agent loaded the identity and left it as it was.
  std::ifstream in(dir_ / "state/device.key");
  // A byte-for-byte match shows the second agent did not rewrite the identity.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), key);
  // A brief wait that times out shows the first agent outlived the second agent's exit.
  EXPECT_FALSE(first.wait_exit(50ms).has_value());  // still running

  // Killed outright, the first agent frees the lock at once.
  first.signal(SIGKILL);
  ASSERT_TRUE(first.wait_exit(5000ms).has_value());
  AgentProcess third(ExactEnvironment{env_});
  ASSERT_TRUE(third.wait_until_locked(10000ms)) << third.errors();
  third.signal(SIGTERM);
  auto third_status = third.wait_exit(5000ms);
  ASSERT_TRUE(third_status.has_value());
  EXPECT_EQ(*third_status, 0) << third.errors();
}

TEST_F(AgentStartupTest, ShutdownSignalsEndTheAgentWithStatusZero) {
  // A fresh agent is started for each signal; both signals must mean an orderly exit with status 0
  // and the shutdown line in the log.
  for (int signo : {SIGTERM, SIGINT}) {
    AgentProcess agent(ExactEnvironment{env_});
    ASSERT_TRUE(agent.wait_until_locked(10000ms)) << agent.errors();
    agent.signal(signo);
    auto status = agent.wait_exit(5000ms);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << agent.errors();
    EXPECT_NE(agent.log().find("INFO corvane_agent: agent shutdown requested; cleaning up managed work"),
              std::string::npos)
        << agent.log();
    // "\x1b[" opens an ANSI escape sequence, so its absence means no colour codes were written.
    EXPECT_EQ(agent.log().find("\x1b["), std::string::npos) << "NO_COLOR=1 must turn colours off";
  }
}

// Colours stay on whether or not standard output is a terminal, and an empty
// NO_COLOR leaves them on.
TEST_F(AgentStartupTest, ColoursUnlessNoColorIsSetAndNotEmpty) {
  // "<unset>" is only a marker meaning the variable is removed, not a value passed to the agent.
  for (const char* no_color : {"", "<unset>"}) {
    auto env = env_;
    if (std::string(no_color) == "<unset>") {
      env.erase("NO_COLOR");
    } else {
      env["NO_COLOR"] = no_color;
    }
    AgentProcess agent(ExactEnvironment{env});
    ASSERT_TRUE(agent.wait_until_locked(10000ms)) << agent.errors();
    agent.signal(SIGTERM);
    ASSERT_TRUE(agent.wait_exit(5000ms).has_value());
    EXPECT_NE(agent.log().find("\x1b["), std::string::npos) << no_color << ": " << agent.log();
  }
}

}  // namespace
