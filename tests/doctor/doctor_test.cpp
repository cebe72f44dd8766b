// The workspace doctor: rows, verdicts and texts for every host kind (with
// injected host facts), the account probe with stand-in programs on PATH, and
// the `palix doctor` command end to end.

#include "doctor/doctor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli_test_support.h"

namespace palix::cli {
namespace {

namespace fs = std::filesystem;
using platform::HostEnvironment;
using testing::TempDir;
using V = DoctorVerdict;
using Roots = std::optional<std::vector<std::string>>;

const std::string kMacosNote =
    "macOS CLI. Run without sudo; macOS privacy permissions still apply. Verify Developer ID signing and "
    "notarization of the download. No automatic updates.";
const std::string kBoundary =
    "Boundary: these checks reduce host integration; they do not make the workspace an OS sandbox.\n";

HostFacts facts(HostEnvironment environment, AccountKind account = AccountKind::Normal) {
  HostFacts f;
  f.environment = environment;
  f.probe.account = account;
  f.agent_found = true;
  return f;
}

SecurityPreferences all_off() { return SecurityPreferences{false, false, false, false, false, false}; }

std::vector<std::pair<std::string_view, V>> rows(const DoctorReport& report) {
  std::vector<std::pair<std::string_view, V>> out;
  for (const auto& c : report.checks) out.emplace_back(c.detail, c.verdict);
  return out;
}

TEST(Doctor, NativeMacosWithoutConfigurationPrintsNoHints) {
  const auto report = inspect_facts(facts(HostEnvironment::NativeMacos), std::nullopt, SecurityPreferences{});
  EXPECT_EQ(report.text(),
            "Workspace: native macOS\n"
            "INFO  Native runtime               " +
                kMacosNote +
                "\n"
                "INFO  Configured allowed roots     not configured yet\n"
                "PASS  Agent sidecar                agent executable found\n"
                "INFO  Local account                use your normal account, not Administrator or sudo; "
                "execution is "
                "not sandboxed\n"
                "Profile: " +
                kMacosNote + "\n" + kBoundary);
  EXPECT_EQ(strict_failure(report), std::nullopt);
  // An empty list counts as no roots.
  EXPECT_EQ(inspect_facts(facts(HostEnvironment::NativeMacos), Roots(std::vector<std::string>{}), {}).checks[1].detail,
            "not configured yet");
}

TEST(Doctor, NativeRootsAndAgentSidecarRows) {
  TempDir dir;
  fs::create_directory(dir.path() / "project");
  testing::write_file(dir.path() / "file", "x");
  fs::create_directory_symlink(dir.path() / "project", dir.path() / "link");
  const std::string project = (dir.path() / "project").string();
  struct Case {
    std::vector<std::string> roots;
    V verdict;
  };
  const std::vector<Case> cases = {
      {{project}, V::Pass},
      {{project, (dir.path() / "link").string()}, V::Pass},  // links followed
      {{project, (dir.path() / "gone").string()}, V::Warn},
      {{(dir.path() / "file").string()}, V::Warn},
      {{"relative/dir"}, V::Warn},
      {{""}, V::Warn},
  };
  for (const auto& c : cases) {
    for (auto environment : {HostEnvironment::NativeMacos, HostEnvironment::NativeWindows}) {
      const auto report = inspect_facts(facts(environment), c.roots, {});
      ASSERT_EQ(report.checks.size(), 4u);
      EXPECT_EQ(report.checks[1].label, "Configured allowed roots");
      EXPECT_EQ(report.checks[1].verdict, c.verdict) << ::testing::PrintToString(c.roots);
      EXPECT_EQ(report.checks[1].detail, c.verdict == V::Pass
                                             ? "all configured folders exist and are absolute"
                                             : "review folder access; one or more configured roots are unavailable");
      EXPECT_EQ(strict_failure(report),
                c.verdict == V::Warn ? std::optional<std::string_view>("native CLI readiness checks did not pass")
                                     : std::nullopt);
      // Neither a root nor any part of it is ever printed.
      EXPECT_EQ(report.text().find(dir.path().string()), std::string::npos);
    }
  }
  auto missing_agent = facts(HostEnvironment::NativeWindows);
  missing_agent.agent_found = false;
  const auto report = inspect_facts(missing_agent, std::nullopt, {});
  EXPECT_EQ(report.checks[2],
            (DoctorCheck{"Agent sidecar", "extract and keep palix and palix-agent together", V::Warn}));
  EXPECT_EQ(strict_failure(report), "native CLI readiness checks did not pass");
  EXPECT_NE(report.text().find("Workspace: native Windows\n"
                               "INFO  Native runtime               Windows CLI preview. Run as a standard user; keep "
                               "this terminal open. No automatic updates.\n"),
            std::string::npos);
}

TEST(Doctor, Wsl2WithDefaultPreferences) {
  const auto report = inspect_facts(facts(HostEnvironment::Wsl2), Roots({"/home/me/src"}), SecurityPreferences{});
  const std::string stronger = "enabled but your policy requests stronger isolation";
  EXPECT_EQ(report.text(),
            "Workspace: WSL2\n"
            "PASS  Linux user                   running as a normal user\n"
            "ALLOW  Windows drive automount      enabled by choice for Windows file access\n"
            "WARN  /etc/fstab automount         " +
                stronger +
                "\n"
                "      Fix: set mountFsTab=false under [automount] in /etc/wsl.conf, then run wsl --shutdown from "
                "PowerShell\n"
                "WARN  Windows executable interop   " +
                stronger +
                "\n"
                "      Fix: set enabled=false under [interop] in /etc/wsl.conf, then run wsl --shutdown from "
                "PowerShell\n"
                "WARN  Windows PATH injection       " +
                stronger +
                "\n"
                "      Fix: set appendWindowsPath=false under [interop] in /etc/wsl.conf, then run wsl --shutdown "
                "from "
                "PowerShell\n"
                "PASS  Windows drive mounts         none observed\n"
                "PASS  Linux-native allowed roots   configured roots stay outside Windows drive mounts\n"
                "Profile: needs attention\n" +
                kBoundary);
  EXPECT_EQ(strict_failure(report), "recommended Linux workspace hardening checks did not pass");
}

TEST(Doctor, Wsl2PolicyRowsFollowPreferencesMountsAndRoots) {
  const std::string drive_mount = "36 25 0:31 / /mnt/C rw,relatime - 9p drvfs rw\n";
  struct Case {
    std::string mounts;
    Roots roots;
    bool allow_drives;
    std::string_view mounts_detail;
    V mounts_verdict;
    std::string_view roots_detail;
    V roots_verdict;
  };
  const std::vector<Case> cases = {
      {drive_mount, Roots({"/MNT/c/work"}), true, "visible by choice for Windows file access", V::Allow,
       "a Windows-mounted root is allowed by your policy", V::Allow},
      {drive_mount, Roots({"C:\\work"}), false, "a Windows drive mount is visible but your policy disables it", V::Warn,
       "a configured root uses a Windows drive mount but your policy disables it", V::Warn},
      // Only a six-character "/mnt/<letter>" mount point counts.
      {"1 2 3 / /mnt/cd rw - ext4 x rw\n1 2 3 / /mnt/1 rw - ext4 x rw\n1 2 3 /\n", Roots({"/D/x"}), false,
       "none observed", V::Pass, "a configured root uses a Windows drive mount but your policy disables it", V::Warn},
      {"", std::nullopt, false, "none observed", V::Pass, "not configured yet", V::Info},
  };
  for (const auto& c : cases) {
    auto f = facts(HostEnvironment::Wsl2);
    f.probe.mount_table = c.mounts;
    auto preferences = all_off();
    preferences.allow_wsl_windows_drives = c.allow_drives;
    const auto report = inspect_facts(f, c.roots, preferences);
    ASSERT_EQ(report.checks.size(), 7u);
    EXPECT_EQ(report.checks[5].detail, c.mounts_detail) << c.mounts;
    EXPECT_EQ(report.checks[5].verdict, c.mounts_verdict) << c.mounts;
    EXPECT_EQ(report.checks[6].detail, c.roots_detail) << c.mounts;
    EXPECT_EQ(report.checks[6].verdict, c.roots_verdict) << c.mounts;
  }
  // Every preference on: the four settings are accepted tradeoffs.
  auto f = facts(HostEnvironment::Wsl2);
  const auto report = inspect_facts(f, Roots({"/home/me"}), SecurityPreferences{true, true, true, true, false, false});
  EXPECT_EQ(rows(report), (std::vector<std::pair<std::string_view, V>>{
                              {"running as a normal user", V::Pass},
                              {"enabled by choice for Windows file access", V::Allow},
                              {"enabled by choice for /etc/fstab mounts", V::Allow},
                              {"enabled by choice", V::Allow},
                              {"enabled by choice", V::Allow},
                              {"none observed", V::Pass},
                              {"configured roots stay outside Windows drive mounts", V::Pass},
                          }));
  EXPECT_NE(report.text().find("Profile: accepted host integration tradeoffs\n"), std::string::npos);
  EXPECT_EQ(strict_failure(report), "recommended Linux workspace hardening checks did not pass");
  // A setting known to be off passes.
  f.probe.wsl_settings = {WslSetting::Off, WslSetting::Off, WslSetting::Off, WslSetting::Off};
  const auto hardened = inspect_facts(f, Roots({"/home/me"}), all_off());
  EXPECT_FALSE(hardened.any(V::Warn) || hardened.any(V::Allow));
  EXPECT_NE(hardened.text().find("Profile: strong isolation checks pass\n"), std::string::npos);
  EXPECT_EQ(strict_failure(hardened), std::nullopt);
}

TEST(Doctor, LimaGuestRows) {
  const std::string virtiofs_users = "40 30 0:50 / /Users/me/src rw - virtiofs mount0 rw\n";
  const std::string cidata_only = "41 30 0:51 / /mnt/lima-cidata ro - 9p cidata ro\n";
  auto f = facts(HostEnvironment::LimaGuest);
  f.probe.mount_table = virtiofs_users;
  auto report = inspect_facts(f, Roots({"/home/me.linux/src"}), SecurityPreferences{});
  EXPECT_EQ(report.text(),
            "Workspace: Lima Linux guest\n"
            "PASS  Linux user                   running as a normal user\n"
            "WARN  Host filesystem mounts       a host-sharing filesystem is visible but your policy disables it\n"
            "      Fix: use a dedicated Lima --plain VM and keep project files inside the Linux guest\n"
            "PASS  SSH agent forwarding         not observed\n"
            "PASS  Linux-native allowed roots   configured roots appear guest-local\n"
            "INFO  Lima host configuration      verify vmType=vz and plain=true from macOS with limactl\n"
            "      Check: from macOS verify vmType=vz and plain mode before linking the device\n"
            "Profile: needs attention\n" +
                kBoundary);

  struct MountCase {
    std::string table;
    bool host_mount;
  };
  const std::vector<MountCase> mounts = {
      {cidata_only, false},
      {"no separator here /Users/x\n", false},
      {"1 2 3 / /srv rw - fuse.sshfs host rw\n", true},
      {"1 2 3 / /data rw - 9p share rw\n", true},
      {"1 2 3 / /Users/x rw - ext4 dev rw\n", true},
      {"1 2 3 / /users/x rw - ext4 dev rw\n", false},
      {cidata_only + "1 2 3 / /srv rw - virtiofs m rw\n", true},
  };
  for (const auto& m : mounts) {
    f.probe.mount_table = m.table;
    report = inspect_facts(f, std::nullopt, SecurityPreferences{});
    EXPECT_EQ(report.checks[1].verdict, m.host_mount ? V::Warn : V::Pass) << m.table;
  }

  f.probe.mount_table = virtiofs_users;
  f.probe.ssh_auth_sock = true;
  auto preferences = all_off();
  preferences.allow_lima_host_mounts = true;
  preferences.allow_lima_ssh_agent_forwarding = true;
  report = inspect_facts(f, Roots({"/Users/me/src"}), preferences);
  EXPECT_EQ(rows(report), (std::vector<std::pair<std::string_view, V>>{
                              {"running as a normal user", V::Pass},
                              {"visible by choice", V::Allow},
                              {"enabled by choice; verify the socket is intentional", V::Allow},
                              {"a host-mounted root is allowed by your policy", V::Allow},
                              {"verify vmType=vz and plain=true from macOS with limactl", V::Info},
                          }));
  EXPECT_NE(report.text().find("Profile: accepted host integration tradeoffs\n"), std::string::npos);
  report = inspect_facts(f, Roots({"/home/me/.lima/x"}), all_off());
  EXPECT_EQ(report.checks[2].detail, "SSH_AUTH_SOCK is set but your policy disables host agent forwarding");
  EXPECT_EQ(report.checks[3].detail, "a configured root uses a host mount but your policy disables it");
  EXPECT_NE(report.text().find("      Fix: use a dedicated Lima --plain VM without SSH-agent forwarding and open a "
                               "fresh guest shell\n"),
            std::string::npos);
  EXPECT_NE(report.text().find("      Fix: choose a guest-local root such as ~/projects instead of a macOS host "
                               "mount\n"),
            std::string::npos);
}

TEST(Doctor, Wsl1NativeLinuxAndOtherEnvironments) {
  EXPECT_EQ(inspect_facts(facts(HostEnvironment::Wsl1), Roots({"/x"}), {}).text(),
            "Workspace: WSL1\n"
            "WARN  WSL version                  WSL1 detected; PALIX recommends WSL2\n"
            "      Fix: from PowerShell run: wsl --set-version <DistroName> 2, then reopen Ubuntu\n"
            "Profile: unsupported; use WSL2 for the Linux workspace\n" +
                kBoundary);
  EXPECT_EQ(inspect_facts(facts(HostEnvironment::NativeLinux, AccountKind::Root), Roots({"/gone"}), {}).text(),
            "Workspace: native Linux\n"
            "WARN  Linux user                   running as root is not recommended\n"
            "      Fix: run palix as your normal Linux user without sudo\n"
            "PASS  Configured allowed roots     configuration is present\n"
            "Profile: native Linux; WSL/Lima hardening checks do not apply\n" +
                kBoundary);
  EXPECT_EQ(inspect_facts(facts(HostEnvironment::Other), std::nullopt, {}).text(),
            "Workspace: other\n"
            "INFO  Environment                  no recognized PALIX client environment detected\n"
            "Profile: this doctor only evaluates recognized PALIX client environments\n" +
                kBoundary);
  for (auto environment : {HostEnvironment::NativeLinux, HostEnvironment::Wsl1, HostEnvironment::Other}) {
    EXPECT_EQ(strict_failure(inspect_facts(facts(environment), std::nullopt, all_off())),
              "strict doctor is unsupported in this workspace environment");
  }
  const auto unknown = inspect_facts(facts(HostEnvironment::NativeLinux, AccountKind::Unknown), std::nullopt, {});
  EXPECT_EQ(unknown.checks[0], (DoctorCheck{"Linux user", "unable to determine the current uid", V::Warn}));
  EXPECT_EQ(unknown.checks[1], (DoctorCheck{"Configured allowed roots", "not configured yet", V::Info}));
}

TEST(Doctor, GuidanceHasTwelveHintsAndNoneForNativeRows) {
  int hints = 0;
  const std::vector<std::string_view> labels = {"Linux user",
                                                "WSL version",
                                                "Windows drive automount",
                                                "/etc/fstab automount",
                                                "Windows executable interop",
                                                "Windows PATH injection",
                                                "Windows drive mounts",
                                                "Linux-native allowed roots",
                                                "Host filesystem mounts",
                                                "SSH agent forwarding",
                                                "Lima host configuration",
                                                "Native runtime",
                                                "Configured allowed roots",
                                                "Agent sidecar",
                                                "Local account",
                                                "Environment"};
  for (int e = 0; e <= 6; ++e) {
    for (auto label : labels) {
      const auto hint = guidance(static_cast<HostEnvironment>(e), label);
      if (hint && label != "Linux user") ++hints;
    }
  }
  EXPECT_EQ(hints + 1, 12);
  EXPECT_EQ(guidance(HostEnvironment::NativeMacos, "Linux user"), "run palix as your normal Linux user without sudo");
  EXPECT_EQ(guidance(HostEnvironment::Wsl2, "Host filesystem mounts"), std::nullopt);
}

TEST(Doctor, RootLocalityTests) {
  EXPECT_TRUE(roots_are_wsl_guest_local({"/home/me", "/srv/mnt/x"}));
  for (const std::string root : {"/mnt/c", "/MNT/C/x", "/C/x", "/d/", "D:\\src", "/x/c:\\y"}) {
    EXPECT_FALSE(roots_are_wsl_guest_local({"/home/me", root})) << root;
  }
  EXPECT_TRUE(roots_are_lima_guest_local({"/home/me", "/users/me", "/MNT/x"}));
  for (const std::string root : {"/Users/me", "/mnt/x", "/home/me/.lima/x"}) {
    EXPECT_FALSE(roots_are_lima_guest_local({root})) << root;
  }
}

TEST(Doctor, LabelColumnIsTwentyEightWide) {
  DoctorReport report;
  report.environment = HostEnvironment::Other;
  report.checks = {{"Windows drive automount!", "d", V::Pass}, {"x", "d", V::Allow}};
  const std::string text = report.text();
  EXPECT_NE(text.find("PASS  Windows drive automount!     d\n"), std::string::npos);
  EXPECT_NE(text.find("ALLOW  x                            d\n"), std::string::npos);
}

// Stand-in "id" programs on PATH.
class AccountProbe : public ::testing::Test {
 protected:
  void install(const std::string& script) {
    const auto path = dir_.path() / "id";
    testing::write_file(path, "#!/bin/sh\n" + script);
    ::chmod(path.c_str(), 0755);
  }
  TempDir dir_;
  testing::ScopedEnv path_{"PATH", dir_.path().string()};
};

TEST_F(AccountProbe, OutputDecidesTheAccountKind) {
  struct Case {
    std::string script;
    AccountKind kind;
  };
  const std::vector<Case> cases = {
      {"[ \"$1\" = -u ] && echo 0\n", AccountKind::Root},
      {"printf ' 0 \\n'\n", AccountKind::Root},
      {"echo 501\n", AccountKind::Normal},
      {"echo 00\n", AccountKind::Normal},
      {"echo 0; exit 1\n", AccountKind::Unknown},
      {"printf '\\377\\n'\n", AccountKind::Unknown},
      {"kill -9 $$\n", AccountKind::Unknown},
  };
  for (const auto& c : cases) {
    install(c.script);
    EXPECT_EQ(probe_account(), c.kind) << c.script;
  }
  fs::remove(dir_.path() / "id");
  EXPECT_EQ(probe_account(), AccountKind::Unknown);
}

// `palix doctor` as users run it.
class DoctorCommand : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", home_.path().string()}, {"CORVANE_AGENT_BIN", std::nullopt}};
  }
  fs::path state_dir() const { return home_.path() / "Library" / "Application Support" / "PALIX Remote Control"; }
  void save_config_with_root(const std::string& root) {
    fs::create_directories(state_dir());
    testing::write_file(state_dir() / "config.json", R"({"device_id":"d","device_name":"n","allowed_roots":[")" + root +
                                                         R"("],"allow_mutations":false,"allow_execution":false})");
  }
  TempDir home_;
};

TEST_F(DoctorCommand, WithoutConfigurationReportsAndSucceedsInBothModes) {
  const std::string expected =
      "Workspace: native macOS\n"
      "INFO  Native runtime               " +
      kMacosNote +
      "\n"
      "INFO  Configured allowed roots     not configured yet\n"
      "PASS  Agent sidecar                agent executable found\n"
      "INFO  Local account                use your normal account, not Administrator or sudo; execution is "
      "not "
      "sandboxed\n"
      "Profile: " +
      kMacosNote + "\n" + kBoundary;
  for (const auto& args : {std::vector<std::string>{"doctor"}, std::vector<std::string>{"doctor", "--strict"}}) {
    auto run = testing::run_palix(args, env());
    EXPECT_EQ(run.status, 0) << args.size();
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_FALSE(fs::exists(home_.path() / "Library"));
}

TEST_F(DoctorCommand, StrictFailsAfterTheFullReportWhenARowWarns) {
  TempDir agent_dir;
  auto e = env();
  e["CORVANE_AGENT_BIN"] = agent_dir.path().string();  // a directory is no agent program
  auto run = testing::run_palix({"doctor"}, e);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("WARN  Agent sidecar                extract and keep palix and palix-agent together\n"),
            std::string::npos);
  const std::string normal_out = run.out;
  run = testing::run_palix({"doctor", "--strict"}, e);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, normal_out);
  EXPECT_EQ(run.err, "Error: native CLI readiness checks did not pass\n");

  // A saved root deleted since.
  TempDir gone;
  const std::string root = (gone.path() / "project").string();
  fs::create_directory(root);
  save_config_with_root(root);
  run = testing::run_palix({"doctor", "--strict"}, env());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("PASS  Configured allowed roots     all configured folders exist and are absolute\n"),
            std::string::npos);
  fs::remove(root);
  run = testing::run_palix({"doctor", "--strict"}, env());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("WARN  Configured allowed roots     review folder access; one or more configured roots "
                         "are unavailable\n"),
            std::string::npos);
  EXPECT_EQ(run.out.find(root), std::string::npos);
  EXPECT_EQ(run.err, "Error: native CLI readiness checks did not pass\n");
}

TEST_F(DoctorCommand, AgentProgramIsLookedUpBesidePalix) {
  // A copy of palix in a directory of its own, with stand-in agent programs.
  TempDir install;
  const fs::path palix = install.path() / "palix";
  fs::copy_file(testing::palix_binary(), palix);
  const auto sidecar_row = [&] {
    auto run = testing::run_palix_at(palix.string(), {"doctor"}, env());
    EXPECT_EQ(run.status, 0);
    const auto at = run.out.find("Agent sidecar");
    return at == std::string::npos ? std::string() : run.out.substr(at, run.out.find('\n', at) - at);
  };
  const std::string found = "Agent sidecar                agent executable found";
  const std::string missing = "Agent sidecar                extract and keep palix and palix-agent together";
  EXPECT_EQ(sidecar_row(), missing);
  fs::create_directory(install.path() / "palix-agent");  // not a regular file
  EXPECT_EQ(sidecar_row(), missing);
  testing::write_file(install.path() / "corvane-agent", "");
  EXPECT_EQ(sidecar_row(), found);
  fs::remove(install.path() / "corvane-agent");
  fs::create_symlink(testing::palix_binary(), install.path() / "corvane-agent");  // a link to a file counts
  EXPECT_EQ(sidecar_row(), found);
}

TEST_F(DoctorCommand, UnreadableConfigurationRunsWithoutRoots) {
  fs::create_directories(state_dir());
  testing::write_file(state_dir() / "config.json", "{not json");
  auto run = testing::run_palix({"doctor"}, env());
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("INFO  Configured allowed roots     not configured yet\n"), std::string::npos);
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace palix::cli
