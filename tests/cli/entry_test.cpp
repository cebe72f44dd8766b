// End-to-end tests of the `palix` front: texts, dispatch and error reports.

#include "cli/entry.h"

#include <gtest/gtest.h>
#include <pty.h>

#include "cli_test_support.h"
#include "common/build_target.h"
#include "common/error.h"

namespace palix::cli {
namespace {

namespace fs = std::filesystem;
using testing::run_palix;
using testing::TempDir;

// The exact expected help output, checked below to be 18 newline-terminated lines. The doctor
// sentence is split across adjacent string literals, which join into a single line.
const std::string kHelp =
    "PALIX Remote Control CLI\n"
    "\n"
    "Usage:\n"
    "  palix                         # interactive terminal UI\n"
    "  palix connect [--root PATH] [--write] [--execute]\n"
    "  palix connect --headless [--root PATH] [--write] [--execute]\n"
    "  palix run\n"
    "  palix status\n"
    "  palix --version\n"
    "  palix doctor [--strict]\n"
    "\n"
    "Running palix with no arguments opens the recommended terminal UI.\n"
    "connect remains available for scripts and advanced/manual workflows.\n"
    "doctor reports bounded platform/runtime diagnostics, including WSL2/Lima hardening facts, without "
    "printing "
    "host paths or configuration values.\n"
    "--headless uses a one-time pairing code for SSH-only or locked-down systems.\n"
    "Keep this terminal open while the agent runs; Ctrl+C stops remote access.\n"
    "Native macOS CLI: keep both binaries together and verify the DMG notarization.\n"
    "Automatic updates and background installation are not available.\n";

// The environment every run starts from: a private HOME and none of the
// variables that would change what is built.
std::map<std::string, std::optional<std::string>> clean_env(const TempDir& home) {
  // A nullopt value stands for a variable that is absent from the child's environment. Tests that
  // need an origin or gateway copy this map and reassign that entry.
  return {{"HOME", home.path().string()},       {"CORVANE_API_ORIGIN", std::nullopt},
          {"CORVANE_APP_ORIGIN", std::nullopt}, {"CORVANE_GATEWAY_WS", std::nullopt},
          {"CORVANE_AGENT_BIN", std::nullopt},  {"COMPUTERNAME", std::nullopt}};
}

// No arguments, help, -h and --help all print the help. Any arguments after them, even unknown
// options, are ignored. The run exits with 0 and writes nothing to stderr.
TEST(PalixEntry, HelpTextIsPrintedForEveryHelpFormAndWithoutArguments) {
  EXPECT_EQ(help_text(), kHelp);
  int lines = 0;
  for (char c : kHelp) lines += c == '\n';
  EXPECT_EQ(lines, 18);

  TempDir home;
  const std::vector<std::vector<std::string>> cases = {
      {}, {"help"}, {"-h"}, {"--help"}, {"help", "extra"}, {"--help", "--bogus", "more"},
  };
  for (const auto& args : cases) {
    auto run = run_palix(args, clean_env(home));
    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(run.out, kHelp) << ::testing::PrintToString(args);
    EXPECT_EQ(run.err, "") << ::testing::PrintToString(args);
  }
}

// Only stdin is the pty slave while stdout stays captured, so no arguments still prints help
// instead of opening the terminal UI. Both pty ends are closed after the run.
TEST(PalixEntry, NoArgumentsWithOnlyStdinAtATerminalPrintsHelp) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  TempDir home;
  auto run = run_palix({}, clean_env(home), slave);
  ::close(slave);
  ::close(master);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kHelp);
}

TEST(PalixEntry, VersionTextNamesReleaseAndBuildCommit) {
  const std::string commit(build::kBuildCommit);
  // The embedded commit must be exactly 40 lowercase hexadecimal characters.
  ASSERT_EQ(commit.size(), 40u);
  for (char c : commit) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << commit;
  const std::string expected =
      "PALIX Remote Control 0.1.33\n"
      "Release stream: macos-cli\n"
      "Distribution: verify Developer ID signing and Apple notarization of your DMG\n"
      "Updates: manually replace palix and palix-agent together\n"
      "Build commit: " +
      commit + "\n";
  EXPECT_EQ(version_text(), expected);

  TempDir home;
  // -V, version and --version all print the same text; the extra "x" after -V is ignored.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-V"}, {"version"}, {"--version"}, {"-V", "x"}}) {
    auto run = run_palix(args, clean_env(home));
    EXPECT_EQ(run.status, 0) << args[0];
    EXPECT_EQ(run.out, expected) << args[0];
    EXPECT_EQ(run.err, "") << args[0];
  }
}

// Every refused command exits with 1, prints nothing on stdout and prints one "Error:" line on
// stderr. Command names and options are case-sensitive, an empty argument is echoed as it is,
// doctor takes --strict at most once, and --root=PATH is not accepted.
TEST(PalixEntry, FailuresAreReportedOnStandardErrorWithStatusOne) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"HELP"}, "Error: unknown command: HELP. Run palix help.\n"},
      {{"Version"}, "Error: unknown command: Version. Run palix help.\n"},
      {{"--root", "/tmp"}, "Error: unknown command: --root. Run palix help.\n"},
      {{""}, "Error: unknown command: . Run palix help.\n"},
      {{"__verify-portable-agent"}, "Error: embedded Windows agent is unavailable in this build\n"},
      {{"__verify-portable-agent", "x"}, "Error: portable agent check does not accept arguments\n"},
      {{"__verify-portable-agent-signer", "x"}, "Error: embedded Windows agent is unavailable in this build\n"},
      {{"doctor", "--strict", "--strict"}, "Error: usage: palix doctor [--strict]\n"},
      {{"doctor", "--json"}, "Error: usage: palix doctor [--strict]\n"},
      {{"doctor", "--STRICT"}, "Error: usage: palix doctor [--strict]\n"},
      {{"connect", "--root"}, "Error: --root requires a path\n"},
      {{"connect", "--write", "--root"}, "Error: --root requires a path\n"},
      {{"connect", "--verbose"}, "Error: unknown connect option: --verbose\n"},
      {{"connect", "run"}, "Error: unknown connect option: run\n"},
      {{"connect", "--root=/tmp"}, "Error: unknown connect option: --root=/tmp\n"},
      // "--root" takes the next argument as the path, whatever it is.
      {{"connect", "--root", "--write"}, "Error: allowed root must be an existing absolute directory: --write\n"},
  };
  for (const auto& c : cases) {
    auto run = run_palix(c.args, clean_env(home));
    EXPECT_EQ(run.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.out, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.err, c.err) << ::testing::PrintToString(c.args);
  }
  // Nothing was written for the refused commands.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Library"));
}

// run and status both read config.json under HOME. A missing file gives a top message followed by
// numbered causes: first the read failure with the path, then the OS text for ENOENT. The extra
// argument makes no difference.
TEST(PalixEntry, MissingConfigurationIsReportedWithNumberedCauses) {
  TempDir home;
  const auto config = home.path() / "Library" / "Application Support" / "PALIX Remote Control" / "config.json";
  for (const std::string command : {"run", "status"}) {
    auto run = run_palix({command, "ignored"}, clean_env(home));
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_EQ(run.out, "") << command;
    EXPECT_EQ(run.err,
              "Error: PALIX Remote Control is not configured; run palix\n"
              "\n"
              "Caused by:\n"
              "    0: failed to read " +
                  config.string() +
                  "\n"
                  "    1: " +
                  os_error_text(ENOENT) + "\n")
        << command;
  }
}

// An unset HOME and an empty HOME are treated the same way. run and status print a single
// unnumbered cause, and connect fails with that message as the top error. The check that the
// working directory is still empty shows nothing was written relative to it.
TEST(PalixEntry, UnsetOrEmptyHomeIsReportedWithOneCause) {
  TempDir cwd;
  for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto env = clean_env(cwd);
    env["HOME"] = home;
    for (const std::string command : {"run", "status"}) {
      auto run = run_palix({command}, env, -1, cwd.path());
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err,
                "Error: PALIX Remote Control is not configured; run palix\n"
                "\n"
                "Caused by:\n"
                "    user home directory is required\n");
    }
    auto connect = run_palix({"connect", "--root", cwd.path().string()}, env, -1, cwd.path());
    EXPECT_EQ(connect.status, 1);
    EXPECT_EQ(connect.err, "Error: user home directory is required\n");
    // Nothing lands in the working directory.
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
  }
}

// Byte 0xff is not valid UTF-8; the message shows it as the replacement character. rfind at
// position 0 works as a prefix check, because the text after the argument is not fixed here.
TEST(PalixEntry, InvalidUtf8ArgumentIsRefused) {
  TempDir home;
  auto run = run_palix({"connect", "--root", "/tmp/\xff"}, clean_env(home));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("Error: command-line argument is not valid UTF-8: /tmp/\xEF\xBF\xBD", 0), 0u) << run.err;
}

// The child's stdout is a pipe whose read end is closed before the spawn, so writing the help
// fails with EPIPE. The child must exit with 1 and report the error instead of dying from SIGPIPE.
// O_CLOEXEC keeps stray pipe ends out of the child; dup2 installs the write ends on 1 and 2
// without that flag.
TEST(PalixEntry, ClosedStandardOutputEndsWithAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  int err_pipe[2];
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::string binary = testing::palix_binary();
  std::string arg = "--help";
  char* argv[] = {binary.data(), arg.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ::close(err_pipe[1]);
  std::string err;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(err_pipe[0], buffer, sizeof buffer)) > 0) err.append(buffer, static_cast<size_t>(n));
  ::close(err_pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(err, "Error: " + os_error_text(EPIPE) + "\n");
}

fs::path state_dir(const TempDir& home) {
  return home.path() / "Library" / "Application Support" / "PALIX Remote Control";
}

// connect saves the configuration and creates device.key before pairing, so these checks hold
// whatever the pairing outcome. The configuration file must be mode 0600 and its directory 0700.
TEST(PalixEntry, ConnectSavesWhatStatusPrints) {
  TempDir home;
  TempDir root;
  auto env = clean_env(home);
  env["CORVANE_API_ORIGIN"] = "http://localhost:8787/";
  auto connect = run_palix({"connect", "--root", root.path().string(), "--write"}, env);
  // Pairing comes after saving and creating the identity, whatever its outcome.
  const fs::path config = state_dir(home) / "config.json";
  ASSERT_TRUE(fs::exists(config)) << connect.err;
  EXPECT_EQ(testing::mode_of(config), 0600u);
  EXPECT_EQ(testing::mode_of(state_dir(home)), 0700u);
  EXPECT_TRUE(fs::is_regular_file(state_dir(home) / "device.key"));

  const std::string saved = testing::read_file(config);
  const size_t id_at = saved.find("\"device-");
  ASSERT_NE(id_at, std::string::npos);
  // Skips the opening quote and keeps the 7-character "device-" prefix plus 36 more characters of
  // the generated id.
  const std::string device_id = saved.substr(id_at + 1, 7 + 36);

  auto status = run_palix({"status", "ignored"}, clean_env(home));
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.err, "");
  // The trailing slash of the API origin is dropped, and the gateway is derived from the API
  // origin with a ws scheme and the /v1/agent/connect path. The dashboard falls back to the build
  // default, and the root is printed in canonical form.
  EXPECT_EQ(status.out,
            "Device: PALIX Remote Control macOS\n"
            "Device id: " +
                device_id +
                "\n"
                "API: http://localhost:8787\n"
                "Dashboard: " +
                std::string(build::kDefaultAppOrigin) +
                "\n"
                "Gateway: ws://localhost:8787/v1/agent/connect\n"
                "Allowed roots:\n"
                "  - " +
                fs::canonical(root.path()).string() +
                "\n"
                "File mutations: enabled\n"
                "Command execution: disabled\n"
                "Host integration policy: custom / balanced\n");
}

// status prints the stored fields without validating them. An empty root list prints only its
// heading, and a missing gateway falls back to the build default. These security preferences print
// as "strong isolation".
TEST(PalixEntry, StatusPrintsTheFileAsStored) {
  TempDir home;
  fs::create_directories(state_dir(home));
  testing::write_file(state_dir(home) / "config.json",
                      R"({"api_origin":"not validated","device_id":"id","device_name":"n","allowed_roots":[],)"
                      R"("allow_mutations":false,"allow_execution":true,"security_preferences":)"
                      R"({"allow_wsl_windows_drives":false}})");
  auto status = run_palix({"status"}, clean_env(home));
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out,
            "Device: n\n"
            "Device id: id\n"
            "API: not validated\n"
            "Dashboard: " +
                std::string(build::kDefaultAppOrigin) +
                "\n"
                "Gateway: " +
                std::string(build::kDefaultGateway) +
                "\n"
                "Allowed roots:\n"
                "File mutations: disabled\n"
                "Command execution: enabled\n"
                "Host integration policy: strong isolation\n");
}

TEST(PalixEntry, RunAndConnectRefuseAGatewayThatHidesAnotherHost) {
  TempDir home;
  TempDir root;
  const std::string hidden = "ws://127.0.0.1:8787@evil.example/v1/agent/connect";
  auto env = clean_env(home);
  env["CORVANE_GATEWAY_WS"] = hidden;
  auto connect = run_palix({"connect", "--root", root.path().string()}, env);
  EXPECT_EQ(connect.status, 1);
  EXPECT_EQ(connect.err, "Error: remote PALIX Remote Control gateway must use wss://\n");
  EXPECT_FALSE(fs::exists(home.path() / "Library")) << "nothing is saved";

  fs::create_directories(state_dir(home));
  testing::write_file(state_dir(home) / "config.json",
                      R"({"gateway_ws":")" + hidden +
                          R"(","device_id":"id","device_name":"n",)"
                          R"("allowed_roots":[],"allow_mutations":false,"allow_execution":false})");
  auto run = run_palix({"run"}, clean_env(home));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: remote PALIX Remote Control gateway must use wss://\n");
}

// A truncated JSON file makes connect exit with 1 and leaves the file byte for byte as it was,
// with no identity created. Only the prefix of the message is compared, because the parser reports
// a column number.
TEST(PalixEntry, ConnectNeverOverwritesAnInvalidConfiguration) {
  TempDir home;
  TempDir root;
  fs::create_directories(state_dir(home));
  const fs::path config = state_dir(home) / "config.json";
  const std::string broken = "{\"device_id\": \"d\", \"device_name\": ";
  testing::write_file(config, broken);
  auto connect = run_palix({"connect", "--root", root.path().string(), "--write"}, clean_env(home));
  EXPECT_EQ(connect.status, 1);
  EXPECT_TRUE(
      connect.err.starts_with("Error: existing CLI configuration is invalid; refusing to overwrite it\n"
                              "\n"
                              "Caused by:\n"
                              "    0: PALIX Remote Control CLI config is invalid\n"
                              "    1: EOF while parsing a value at line 1 column "))
      << connect.err;
  EXPECT_EQ(testing::read_file(config), broken);
  EXPECT_FALSE(fs::exists(state_dir(home) / "device.key"));
}

}  // namespace
}  // namespace palix::cli
