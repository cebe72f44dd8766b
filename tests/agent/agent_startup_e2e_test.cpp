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

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAgent = PALIX_BINARY_DIR "/src/palix-agent";
constexpr const char* kAlreadyRunning =
    "Error: another PALIX Remote Control agent is already running for this device; close the other session before "
    "starting another\n";

// A started agent with its standard output and error captured.
class AgentProcess {
 public:
  explicit AgentProcess(const std::map<std::string, std::string>& env) {
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    char* argv[] = {const_cast<char*>(kAgent), nullptr};
    spawned_ = ::posix_spawn(&pid_, kAgent, &actions, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~AgentProcess() {
    if (spawned_ && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_fd_);
    ::close(err_fd_);
  }

  bool spawned() const { return spawned_; }
  pid_t pid() const { return pid_; }

  /// Waits for the exit; nullopt when it is still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        drain();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }
  void kill(int signo) { ::kill(pid_, signo); }
  /// Waits until the agent holds its instance lock (listed in /proc/locks),
  /// which it takes after its shutdown handlers are in place.
  bool wait_until_locked(std::chrono::milliseconds timeout = 10000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream locks("/proc/locks");
      for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string index, type, mode, access, pid;
        fields >> index >> type >> mode >> access >> pid;
        if (type == "FLOCK" && pid == std::to_string(pid_)) return true;
      }
      if (wait(0ms).has_value()) return false;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  /// True when the agent is still running after `period`.
  bool stays_up(std::chrono::milliseconds period) { return !wait(period).has_value(); }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void drain() {
    for (auto [fd, text] : {std::pair{out_fd_, &out_}, std::pair{err_fd_, &err_}}) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text->append(buffer, static_cast<size_t>(n));
    }
  }
  pid_t pid_ = -1;
  bool spawned_ = false;
  bool exited_ = false;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

class AgentStartupTest : public ::testing::Test {
 protected:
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
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  std::map<std::string, std::string> env_;
};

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
    AgentProcess agent(env);
    ASSERT_TRUE(agent.spawned());
    auto status = agent.wait();
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(*status, 1) << c.name;
    EXPECT_EQ(agent.err(), c.stderr_text) << c.name;
    EXPECT_EQ(agent.out(), "") << c.name;
  }
}

TEST_F(AgentStartupTest, SecondAgentForTheSameIdentityStopsWhileTheFirstRuns) {
  AgentProcess first(env_);
  ASSERT_TRUE(first.spawned());
  ASSERT_TRUE(first.wait_until_locked()) << first.err();
  std::string key = [&] {
    std::ifstream in(dir_ / "state/device.key");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  ASSERT_EQ(key.size(), 43u);

  // The lock descriptor the first agent holds is close-on-exec.
  bool lock_seen = false;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(first.pid()) / "fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != dir_ / "state/device.agent.lock") continue;
    lock_seen = true;
    std::ifstream info(fs::path("/proc") / std::to_string(first.pid()) / "fdinfo" / entry.path().filename());
    std::string line;
    unsigned long flags = 0;
    while (std::getline(info, line)) {
      if (line.starts_with("flags:")) flags = std::stoul(line.substr(6), nullptr, 8);
    }
    EXPECT_TRUE(flags & O_CLOEXEC) << std::oct << flags;
  }
  EXPECT_TRUE(lock_seen);

  AgentProcess second(env_);
  auto status = second.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(second.err(), kAlreadyRunning);
  // The second agent loaded the identity and left it as it was.
  std::ifstream in(dir_ / "state/device.key");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), key);
  EXPECT_TRUE(first.stays_up(50ms));

  // Killed outright, the first agent frees the lock at once.
  first.kill(SIGKILL);
  ASSERT_TRUE(first.wait().has_value());
  AgentProcess third(env_);
  ASSERT_TRUE(third.wait_until_locked()) << third.err();
  third.kill(SIGTERM);
  auto third_status = third.wait();
  ASSERT_TRUE(third_status.has_value());
  EXPECT_EQ(*third_status, 0) << third.err();
}

TEST_F(AgentStartupTest, ShutdownSignalsEndTheAgentWithStatusZero) {
  for (int signo : {SIGTERM, SIGINT}) {
    AgentProcess agent(env_);
    ASSERT_TRUE(agent.wait_until_locked()) << agent.err();
    agent.kill(signo);
    auto status = agent.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << agent.err();
    EXPECT_NE(agent.out().find("INFO corvane_agent: agent shutdown requested; cleaning up managed work"),
              std::string::npos)
        << agent.out();
    EXPECT_EQ(agent.out().find("\x1b["), std::string::npos) << "NO_COLOR=1 must turn colours off";
  }
}

// Colours stay on whether or not standard output is a terminal, and an empty
// NO_COLOR leaves them on.
TEST_F(AgentStartupTest, ColoursUnlessNoColorIsSetAndNotEmpty) {
  for (const char* no_color : {"", "<unset>"}) {
    auto env = env_;
    if (std::string(no_color) == "<unset>") {
      env.erase("NO_COLOR");
    } else {
      env["NO_COLOR"] = no_color;
    }
    AgentProcess agent(env);
    ASSERT_TRUE(agent.wait_until_locked()) << agent.err();
    agent.kill(SIGTERM);
    ASSERT_TRUE(agent.wait().has_value());
    EXPECT_NE(agent.out().find("\x1b["), std::string::npos) << no_color << ": " << agent.out();
  }
}

}  // namespace
