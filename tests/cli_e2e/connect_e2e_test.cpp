// `palix run` and `palix connect` end to end: the real palix, pairing against
// the test pairing server, and the real agent against the test gateway.

#include <gtest/gtest.h>
#include <signal.h>

#include "cli_test_support.h"
#include "config/config.h"
#include "palix_process.h"
#include "test_gateway.h"
#include "test_pairing_server.h"

namespace palix::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using palix::testing::HandshakeScript;
using palix::testing::pairing_start_answer;
using palix::testing::status_answer;
using palix::testing::TestGateway;
using palix::testing::TestPairingServer;
using testing::command_line;
using testing::PalixProcess;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Sent back as the pairing token header on every poll; the browser test checks that it never
// appears in the output.
constexpr std::string_view kToken = "e2e-poll-token-5f2d9c";

class ConnectE2e : public ::testing::Test {
 protected:
  // Both test servers start fresh for each test. bin_ is put first on PATH, so its xdg-open script
  // is the browser opener that gets found.
  void SetUp() override {
    gateway_ = TestGateway::start();
    pairing_ = TestPairingServer::start();
    ASSERT_TRUE(gateway_ && pairing_);
    root_ = dir_.path() / "root";
    home_ = dir_.path() / "home";
    bin_ = dir_.path() / "bin";
    fs::create_directories(root_);
    fs::create_directories(home_);
    fs::create_directories(bin_);
    // The browser opener: records the URL it is given.
    write_file(bin_ / "xdg-open", "#!/bin/sh\necho \"$1\" > '" + (dir_.path() / "opened").string() + "'\n");
    // owner_all adds the execute bit, which write_file does not set.
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  }

  // Only ever compared as text or handed to the recording xdg-open, never fetched.
  std::string app_origin() const { return "http://127.0.0.1:1"; }
  fs::path state_dir() const { return home_ / "Library" / "Application Support" / "PALIX Remote Control"; }

  // The inherited CORVANE_PAIRING_CODE is there to prove it never reaches the agent. The proxy
  // variables are unset so that requests to the local servers are not sent through a proxy.
  std::map<std::string, std::optional<std::string>> env() const {
    return {
        {"HOME", home_.string()},
        {"PATH", bin_.string() + ":/usr/bin:/bin"},
        {"NO_COLOR", "1"},
        {"CORVANE_AGENT_BIN", std::nullopt},  // the agent beside palix
        {"CORVANE_PAIRING_CODE", "plx_inherited_code"},
        {"CORVANE_API_ORIGIN", pairing_->origin()},
        {"CORVANE_APP_ORIGIN", app_origin()},
        {"CORVANE_GATEWAY_WS", gateway_->url()},
        {"HTTP_PROXY", std::nullopt},
        {"http_proxy", std::nullopt},
        {"ALL_PROXY", std::nullopt},
        {"all_proxy", std::nullopt},
    };
  }

  // Each process gets its own numbered log file, so output from repeated starts in one test stays
  // separate.
  std::unique_ptr<PalixProcess> start(const std::vector<std::string>& args) {
    return std::make_unique<PalixProcess>(args, env(),
                                          (dir_.path() / ("palix-" + std::to_string(++runs_) + ".log")).string());
  }

  // The one agent in palix's process group, once it runs.
  pid_t agent_pid(const PalixProcess& palix) {
    // Expects exactly one group member, so a stray extra process also fails the test.
    const auto members = palix.group_members();
    EXPECT_EQ(members.size(), 1u);
    return members.empty() ? -1 : members.front();
  }

  void write_config() {
    CliConfig config;
    config.api_origin = pairing_->origin();
    config.app_origin = app_origin();
    config.gateway_ws = gateway_->url();
    config.device_id = "e2e-device";
    config.device_name = "E2E host";
    config.allowed_roots = {root_.string()};
    fs::create_directories(state_dir());
    write_file(state_dir() / "config.json", encode_config(config) + "\n");
  }

  TempDir dir_;
  fs::path root_, home_, bin_;
  std::unique_ptr<TestGateway> gateway_;
  std::unique_ptr<TestPairingServer> pairing_;
  int runs_ = 0;
};

// A fresh run for each signal. The agent must authenticate, carry no inherited code, and stop
// after two identical signals, leaving palix at exit 0, with an empty process group and no error
// text.
TEST_F(ConnectE2e, RunSupervisesTheAgentAndForwardsAStopSignalOnce) {
  write_config();
  for (const int sig : {SIGTERM, SIGINT}) {
    auto palix = start({"run"});
    auto connection = gateway_->wait_connection(15s);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->wait_authenticated(10s)) << palix->output();
    const pid_t agent = agent_pid(*palix);
    // /proc cmdline ends each argument with a NUL, so the agent path followed by a single NUL
    // means the agent was started with no arguments.
    EXPECT_EQ(command_line(agent), std::string(PALIX_BINARY_DIR) + "/src/palix-agent" + std::string(1, '\0'));
    EXPECT_EQ(read_file("/proc/" + std::to_string(agent) + "/environ").find("plx_inherited_code"), std::string::npos);

    palix->signal(sig);
    palix->signal(sig);  // a repeat is absorbed
    EXPECT_EQ(palix->wait_exit(30s), 0) << palix->output();
    EXPECT_TRUE(palix->group_members().empty());
    EXPECT_EQ(palix->output().find("Error"), std::string::npos) << palix->output();
  }
}

// When the agent is killed from outside, run must fail with exit 1 and report the signal through
// the same exit-status wording.
TEST_F(ConnectE2e, AnAgentKilledFromOutsideFailsRun) {
  write_config();
  auto palix = start({"run"});
  auto connection = gateway_->wait_connection(15s);
  ASSERT_TRUE(connection && connection->wait_authenticated(10s)) << palix->output();
  ::kill(agent_pid(*palix), SIGKILL);
  EXPECT_EQ(palix->wait_exit(30s), 1);
  EXPECT_NE(palix->output().find("Error: PALIX Remote Control agent exited with signal: 9 (SIGKILL)\n"),
            std::string::npos)
      << palix->output();
}

// The surrounding spaces and tab are trimmed off the code. It reaches the gateway in the identify
// message and the agent through its environment, never through either command line, and it is
// never echoed in palix output.
TEST_F(ConnectE2e, HeadlessConnectHandsTheTrimmedCodeToTheAgentThroughItsEnvironment) {
  auto palix = start({"connect", "--headless", "--root", root_.string(), "--write"});
  ASSERT_TRUE(palix->wait_for_output("Paste the one-time pairing code from the PALIX Remote Control dashboard: ", 15s));
  palix->write_stdin("  plx_e2e_code_1 \t\n");
  auto connection = gateway_->wait_connection(15s);
  ASSERT_TRUE(connection && connection->wait_authenticated(10s)) << palix->output();
  EXPECT_NE(connection->identify_text().find(R"("pairing_code":"plx_e2e_code_1")"), std::string::npos)
      << connection->identify_text();
  const pid_t agent = agent_pid(*palix);
  EXPECT_EQ(command_line(agent).find("plx_"), std::string::npos);
  EXPECT_EQ(command_line(palix->pid()).find("plx_"), std::string::npos);
  const std::string agent_env = read_file("/proc/" + std::to_string(agent) + "/environ");
  EXPECT_NE(agent_env.find(std::string("CORVANE_PAIRING_CODE=plx_e2e_code_1") + '\0'), std::string::npos);
  EXPECT_NE(agent_env.find(std::string("CORVANE_ALLOW_MUTATIONS=true") + '\0'), std::string::npos);

  palix->signal(SIGINT);
  EXPECT_EQ(palix->wait_exit(30s), 0) << palix->output();
  EXPECT_TRUE(palix->group_members().empty());
  const std::string output = palix->output();
  EXPECT_NE(output.find("Connecting "), std::string::npos);
  EXPECT_NE(output.find(" to PALIX Remote Control\u2026\n"), std::string::npos);
  EXPECT_EQ(output.find("plx_e2e_code_1"), std::string::npos) << output;
  EXPECT_TRUE(fs::exists(state_dir() / "config.json"));
  EXPECT_TRUE(fs::exists(state_dir() / "device.key"));
}

// The gateway rejects the code with pairing_code_invalid. connect still exits with 0, and a single
// connection shows it did not retry.
TEST_F(ConnectE2e, HeadlessCodeRefusedByTheServiceEndsConnectSuccessfully) {
  gateway_->set_script(HandshakeScript::reject_at_welcome, "pairing_code_invalid");
  auto palix = start({"connect", "--headless", "--root", root_.string()});
  palix->write_stdin("plx_refused\n");
  EXPECT_EQ(palix->wait_exit(30s), 0) << palix->output();
  EXPECT_EQ(gateway_->connection_count(), 1u);
}

// Empty input, a too-short code and an upper-case prefix are all refused before any agent starts.
// The configuration and identity already exist, because they are written before the prompt.
TEST_F(ConnectE2e, HeadlessWithoutAValidCodeStartsNoAgent) {
  for (const std::string input : {"", "plx_abc\n", "PLX_abcdefgh\n"}) {
    auto palix = start({"connect", "--headless", "--root", root_.string()});
    palix->write_stdin(input);
    palix->close_stdin();
    EXPECT_EQ(palix->wait_exit(30s), 1);
    EXPECT_NE(palix->output().find("Error: pairing code is invalid\n"), std::string::npos) << palix->output();
  }
  EXPECT_EQ(gateway_->connection_count(), 0u);
  EXPECT_TRUE(fs::exists(state_dir() / "config.json"));
  EXPECT_TRUE(fs::exists(state_dir() / "device.key"));
}

// The start answer is followed by pending and then approved, so exactly two status polls are made,
// each carrying the token header. The URL reaches the recording opener, and the identify message
// carries no pairing code.
TEST_F(ConnectE2e, BrowserConnectPairsThenRunsTheAgent) {
  const std::string browser_url = app_origin() + "/connect?session=e2e";
  pairing_->on("/v1/native/pairing/start", {pairing_start_answer("e2e", kToken, browser_url, "CODE-42", 120)});
  pairing_->on("/v1/native/pairing/e2e", {status_answer("pending"), status_answer("approved")});
  auto palix = start({"connect", "--root", root_.string()});
  auto connection = gateway_->wait_connection(30s);
  ASSERT_TRUE(connection && connection->wait_authenticated(10s)) << palix->output();
  EXPECT_EQ(connection->identify_text().find("pairing_code\":\""), std::string::npos);

  const std::string output = palix->output();
  EXPECT_NE(output.find("  " + browser_url + "\n"), std::string::npos) << output;
  EXPECT_NE(output.find("Verification code: CODE-42\n"), std::string::npos);
  EXPECT_NE(output.find("Browser opened. Waiting for approval\u2026\n"), std::string::npos);
  EXPECT_NE(output.find(" is paired.\nStarting PALIX Remote Control\u2026\n"), std::string::npos);
  EXPECT_EQ(output.find(kToken), std::string::npos);
  EXPECT_EQ(read_file(dir_.path() / "opened"), browser_url + "\n");
  const auto polls = pairing_->requests_to("/v1/native/pairing/e2e");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].header("x-palix-pairing-token"), kToken);

  palix->signal(SIGTERM);
  EXPECT_EQ(palix->wait_exit(30s), 0) << palix->output();
  EXPECT_TRUE(palix->group_members().empty());
}

// A rejected status ends connect with exit 1 before "Starting" and before any gateway connection,
// but the configuration has already been saved.
TEST_F(ConnectE2e, AFailedBrowserPairingStartsNoAgent) {
  pairing_->on("/v1/native/pairing/start",
               {pairing_start_answer("e2e", kToken, app_origin() + "/connect", "CODE-42", 120)});
  pairing_->on("/v1/native/pairing/e2e", {status_answer("rejected")});
  auto palix = start({"connect", "--root", root_.string()});
  EXPECT_EQ(palix->wait_exit(30s), 1);
  EXPECT_NE(palix->output().find("Error: pairing request was rejected\n"), std::string::npos) << palix->output();
  EXPECT_EQ(palix->output().find("Starting"), std::string::npos);
  EXPECT_EQ(gateway_->connection_count(), 0u);
  EXPECT_TRUE(fs::exists(state_dir() / "config.json"));
}

}  // namespace
}  // namespace palix::cli
