/*
 * Tests how the agent is launched: building the child environment from the inherited one plus the
 * CLI configuration, canonicalising and joining allowed roots, wording exit statuses, and running
 * the executable named by CORVANE_AGENT_BIN. LaunchFixture points HOME and CORVANE_AGENT_BIN into
 * a temporary directory. It also writes a shell script there that dumps its argument count,
 * working directory and environment into seen.* files, so each run_agent test can read back what
 * the child actually received. The signal tests check that stop signals reach the child exactly
 * once as SIGTERM, and that forward_macos_agent_shutdown kills and reaps a child that ignores
 * SIGTERM.
 */
#include "cli/agent_launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <thread>

#include "cli/supervision.h"
#include "cli_test_support.h"

namespace palix::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Adds a sh shebang and sets mode 0755 so the file can be executed directly through
// CORVANE_AGENT_BIN; the chmod result is not checked.
void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Polls every 5 ms and gives up once the steady-clock deadline passes. The existence check runs
// before the deadline check, so a file that is already present returns true even with a zero
// timeout.
bool wait_for_file(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A home directory with an allowed root, and a stand-in agent program.
class LaunchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "root";
    fs::create_directories(root_);
    config_.gateway_ws = "ws://127.0.0.1:9/v1/agent/connect";
    config_.device_id = "device-1";
    config_.device_name = "Work laptop";
    config_.allowed_roots = {root_.string()};
    config_.allow_mutations = true;
    agent_ = dir_.path() / "agent.sh";
  }

  /// The stand-in writes its arguments, working directory and environment, then runs `rest`.
  void stand_in(const std::string& rest) {
    const std::string out = (dir_.path() / "seen").string();
    // The script's $# goes to seen.args, so "0\n" proves that no arguments were passed. The paths
    // are single-quoted so that temporary paths with spaces still work, and `rest` runs last to
    // decide how the script ends.
    write_script(agent_, "echo \"$#\" > '" + out + ".args'\npwd > '" + out + ".cwd'\nenv > '" + out + ".env'\n" + rest);
  }
  std::string seen(const std::string& what) { return read_file(dir_.path() / ("seen." + what)); }

  TempDir dir_;
  fs::path root_;
  fs::path agent_;
  CliConfig config_;
  // Members are constructed in declaration order, so dir_ exists before these guards read its
  // path; each guard restores its variable when the fixture is destroyed.
  ScopedEnv home_{"HOME", dir_.path().string()};
  // Names the same path as agent_, before SetUp has even written it; run_agent starts whatever
  // this variable names, as the missing-agent case below shows.
  ScopedEnv bin_{"CORVANE_AGENT_BIN", (dir_.path() / "agent.sh").string()};
};

// The inherited environment starts empty, so only the variables set here exist. An inherited
// pairing code must be dropped, a stale device id must be replaced, and unrelated variables must
// pass through unchanged.
TEST(AgentEnvironment, SetsTheConfigurationAndOnlyAPassedCode) {
  CliConfig config;
  config.gateway_ws = "wss://gw.example.test/v1/agent/connect";
  config.device_id = "id-1";
  config.device_name = "Name";
  config.allow_mutations = true;
  config.allow_execution = false;
  child::Environment inherited = child::Environment::empty();
  inherited.set("CORVANE_PAIRING_CODE", "plx_from_palix_env");
  inherited.set("CORVANE_DEVICE_ID", "stale");
  inherited.set("NO_COLOR", "1");
  inherited.set("CORVANE_API_ORIGIN", "https://api.example.test");

  const auto without = agent_environment(inherited, config, "/a:/b", "/state/device.key", std::nullopt);
  EXPECT_EQ(without.get("CORVANE_GATEWAY_WS"), "wss://gw.example.test/v1/agent/connect");
  EXPECT_EQ(without.get("CORVANE_DEVICE_ID"), "id-1");
  EXPECT_EQ(without.get("CORVANE_DEVICE_NAME"), "Name");
  EXPECT_EQ(without.get("CORVANE_IDENTITY_FILE"), "/state/device.key");
  EXPECT_EQ(without.get("CORVANE_ALLOWED_ROOTS"), "/a:/b");
  EXPECT_EQ(without.get("CORVANE_ALLOW_MUTATIONS"), "true");
  EXPECT_EQ(without.get("CORVANE_ALLOW_EXECUTION"), "false");
  EXPECT_EQ(without.get("CORVANE_PAIRING_CODE"), std::nullopt);
  EXPECT_EQ(without.get("NO_COLOR"), "1");
  EXPECT_EQ(without.get("CORVANE_API_ORIGIN"), "https://api.example.test");
  // get() alone would not notice a duplicate, so this counts every CORVANE_DEVICE_ID entry to
  // prove the stale inherited value was replaced rather than kept alongside the configured one.
  size_t device_ids = 0;
  for (const auto& [name, value] : without.variables()) device_ids += name == "CORVANE_DEVICE_ID";
  EXPECT_EQ(device_ids, 1u);

  // Only the explicit last argument sets CORVANE_PAIRING_CODE; the inherited code is ignored in
  // both calls.
  const auto with = agent_environment(inherited, config, "/a", "/k", std::string("plx_typed_code"));
  EXPECT_EQ(with.get("CORVANE_PAIRING_CODE"), "plx_typed_code");
}

// Roots are canonicalised (a/../a becomes a) and repeats are dropped while first-seen order is
// kept: {b, a/../a, b} gives "b:a". A root containing ':' would split wrongly in the joined list,
// so it is refused. A missing directory is refused with its path in the message.
TEST(JoinedAgentRoots, CanonicalRootsInOrder_RefusingGoneRootsAndSeparators) {
  TempDir dir;
  fs::create_directories(dir.path() / "b");
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "with:colon");
  const std::string a = fs::canonical(dir.path() / "a").string();
  const std::string b = fs::canonical(dir.path() / "b").string();
  EXPECT_EQ(joined_agent_roots({b, (dir.path() / "a" / ".." / "a").string(), b}).value(), b + ":" + a);

  auto colon = joined_agent_roots({a, (dir.path() / "with:colon").string()});
  ASSERT_FALSE(colon);
  EXPECT_EQ(colon.error().message(), "path segment contains separator `:`");

  auto gone = joined_agent_roots({(dir.path() / "gone").string()});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "allowed root must be an existing absolute directory: " + (dir.path() / "gone").string());
}

// Normal exits print their code. Signal deaths print the number and the signal name, and a core
// dump appends " (core dumped)".
TEST(ExitStatusText, PlatformWording) {
  EXPECT_EQ(exit_status_text({.code = 0}), "exit status: 0");
  EXPECT_EQ(exit_status_text({.code = 1}), "exit status: 1");
  EXPECT_EQ(exit_status_text({.signal = SIGKILL}), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text({.signal = SIGABRT, .core_dumped = true}), "signal: 6 (SIGABRT) (core dumped)");
}

// An explicit code wins over the CORVANE_PAIRING_CODE set in this process, other parent variables
// are kept, and the child inherits the test's working directory.
TEST_F(LaunchFixture, StartsTheAgentWithItsEnvironmentAndNoArguments) {
  stand_in("exit 0\n");
  ScopedEnv inherited_code("CORVANE_PAIRING_CODE", "plx_must_not_pass");
  ScopedEnv marker("PALIX_TEST_MARKER", "kept");
  auto ran = run_agent(config_, std::string("plx_the_code"));
  ASSERT_TRUE(ran) << ran.error().chain();
  EXPECT_EQ(seen("args"), "0\n");
  EXPECT_EQ(seen("cwd"), fs::current_path().string() + "\n");
  const std::string env = seen("env");
  EXPECT_NE(env.find("CORVANE_PAIRING_CODE=plx_the_code\n"), std::string::npos);
  EXPECT_EQ(env.find("plx_must_not_pass"), std::string::npos);
  EXPECT_NE(env.find("PALIX_TEST_MARKER=kept\n"), std::string::npos);
  // The expected root is canonical because run_agent passes canonical roots and the temporary path
  // may contain symlinks.
  EXPECT_NE(env.find("CORVANE_ALLOWED_ROOTS=" + fs::canonical(root_).string() + "\n"), std::string::npos);
  EXPECT_NE(env.find("CORVANE_ALLOW_MUTATIONS=true\n"), std::string::npos);
  EXPECT_NE(env.find("CORVANE_ALLOW_EXECUTION=false\n"), std::string::npos);
  EXPECT_NE(env.find("CORVANE_IDENTITY_FILE=" + identity_path()->string() + "\n"), std::string::npos);

  // The second run overwrites seen.env; with no code passed, the variable must be absent even
  // though inherited_code is still set in this process.
  ASSERT_TRUE(run_agent(config_, std::nullopt));
  EXPECT_EQ(seen("env").find("CORVANE_PAIRING_CODE"), std::string::npos);
}

// Each validation failure happens before spawning: the absence of seen.args afterwards proves the
// script never ran.
TEST_F(LaunchFixture, FailuresBeforeTheStartStartNothing) {
  stand_in("exit 0\n");
  struct Case {
    std::function<void(CliConfig&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](CliConfig& c) { c.gateway_ws = "ws://gateway.example.test/v1/agent/connect"; },
       "remote PALIX Remote Control gateway must use wss://"},
      {[&](CliConfig& c) { c.allowed_roots = {(dir_.path() / "deleted").string()}; },
       "allowed root must be an existing absolute directory: " + (dir_.path() / "deleted").string()},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so only one field differs from the working
    // configuration.
    CliConfig config = config_;
    c.change(config);
    auto ran = run_agent(config, std::nullopt);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), c.message);
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "seen.args"));

  // This guard overrides bin_ for the rest of the test. A missing executable gives an error chain
  // of the path plus the OS text for ENOENT.
  ScopedEnv missing("CORVANE_AGENT_BIN", (dir_.path() / "missing-agent").string());
  auto not_started = run_agent(config_, std::nullopt);
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().chain(),
            "failed to start " + (dir_.path() / "missing-agent").string() + ": " + os_error_text(ENOENT));
}

// A non-zero exit and a signal death both become errors whose text comes from exit_status_text;
// `kill -KILL $$` kills the script's own shell.
TEST_F(LaunchFixture, ABadExitBecomesTheError) {
  stand_in("exit 3\n");
  auto ran = run_agent(config_, std::nullopt);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "PALIX Remote Control agent exited with exit status: 3");

  stand_in("kill -KILL $$\n");
  auto killed = run_agent(config_, std::nullopt);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "PALIX Remote Control agent exited with signal: 9 (SIGKILL)");
}

// The stand-in records each SIGTERM, lingers a little and exits with 0.
TEST_F(LaunchFixture, AStopSignalIsForwardedOnceAsSigterm) {
  // Each signal is sent to the test process itself, so run_agent must catch it while it waits. The
  // script ignores INT and handles TERM by appending one line, sleeping 0.3 s and exiting 0, so
  // only a forwarded SIGTERM can stop it.
  for (const int sig : {SIGTERM, SIGINT}) {
    const fs::path ready = dir_.path() / "ready";
    const fs::path terms = dir_.path() / "terms";
    fs::remove(ready);
    fs::remove(terms);
    // The ready file is touched after both traps are installed, so any signal sent once it appears
    // finds the handlers in place.
    stand_in("trap 'echo TERM >> \"" + terms.string() +
             "\"; sleep 0.3; exit 0' TERM\n"
             "trap '' INT\n"
             "touch '" +
             ready.string() +
             "'\n"
             "while :; do sleep 0.02; done\n");
    // After ready appears, the thread sends sig, sends it again 50 ms later, then sends SIGTERM.
    // While the script is still in its 0.3 s sleep, a single line in terms proves that only one
    // SIGTERM was forwarded for all three signals.
    std::thread sender([&] {
      if (!wait_for_file(ready, 10s)) return;
      ::kill(::getpid(), sig);
      std::this_thread::sleep_for(50ms);
      ::kill(::getpid(), sig);  // a repeat is absorbed
      ::kill(::getpid(), SIGTERM);
    });
    auto ran = run_agent(config_, std::nullopt);
    sender.join();
    // run_agent succeeds because the agent exited with 0 after the forwarded stop.
    ASSERT_TRUE(ran) << ran.error().chain();
    EXPECT_EQ(read_file(terms), "TERM\n") << sig;
  }
}

// wait_exit has already reaped the child, so forwarding must return the stored exit code 4 instead
// of signalling anything.
TEST(ForwardShutdown, AnAgentThatAlreadyExitedGivesItsStatus) {
  child::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "exit 4"};
  auto agent = child::spawn(command);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->wait_exit(std::chrono::steady_clock::now() + 10s).value());
  auto status = forward_macos_agent_shutdown(*agent);
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_EQ(status->code, 4);
}

TEST(ForwardShutdown, AnAgentIgnoringSigtermIsKilledAtTheDeadline) {
  TempDir dir;
  const fs::path ready = dir.path() / "ready";
  child::Command command;
  command.program = "/bin/sh";
  // TERM is ignored before the touch, so the ready file guarantees that SIGTERM will have no
  // effect.
  command.args = {"-c", "trap '' TERM; touch '" + ready.string() + "'; while :; do sleep 0.02; done"};
  command.group = child::ProcessGroup::parent;
  auto agent = child::spawn(command);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(wait_for_file(ready, 10s));
  // With a 200 ms deadline, forwarding reports failure, but it still kills the child with SIGKILL
  // and reaps it, as the next checks show.
  auto status = forward_macos_agent_shutdown(*agent, 200ms);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "macOS agent did not stop within the shutdown deadline");
  ASSERT_TRUE(agent->reaped());
  EXPECT_EQ(agent->status()->signal, SIGKILL);
}

}  // namespace
}  // namespace palix::cli
