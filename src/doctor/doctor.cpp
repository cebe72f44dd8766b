/*
 * Turns host facts, the configured allowed roots and the security preferences into fixed-text
 * report rows, then renders or judges them. `gather_host_facts` runs the account probe, notes
 * whether SSH_AUTH_SOCK is set and whether the agent program is a regular file, and classifies the
 * host. `inspect_facts` then appends rows in one fixed order per environment. `DoctorReport::text`
 * prints each row with any matching `guidance` hint, and `strict_failure` reads the same rows to
 * decide the strict verdict. Every label passed to `push_back` here must match a `guidance` label
 * exactly, or its hint is never shown.
 */
#include "doctor/doctor.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "child/capture.h"
#include "common/env_lookup.h"
#include "common/text.h"
#include "config/agent_program.h"
#include "config/output.h"

namespace palix::cli {

namespace {

using platform::HostEnvironment;

// Shared by the "Native runtime" row and by `profile_text`, so the macOS report shows this text
// twice.
constexpr std::string_view kMacosNote =
    "macOS CLI. Run without sudo; macOS privacy permissions still apply. Verify Developer ID signing and "
    "notarization of the download. No automatic updates.";
constexpr std::string_view kWindowsNote =
    "Windows CLI preview. Run as a standard user; keep this terminal open. No automatic updates.";
// Detail for any WSL setting that is on or unknown while its preference does not allow it.
constexpr std::string_view kStrongerIsolation = "enabled but your policy requests stronger isolation";
// Used by every roots row when the roots are absent or the list is empty.
constexpr std::string_view kNotConfigured = "not configured yet";

// How long the account probe may take; a hung "id" must not hang the doctor.
constexpr std::chrono::seconds kProbeTimeout{5};

// Splits on runs of spaces and tabs and never yields an empty field: "  a\t b " gives {"a", "b"}.
// The views point into `line`, so they are valid only while its text lives.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Stops as soon as `f` returns true. An empty table calls `f` never, and a trailing "\n" adds no
// empty last line: "a\r\nb\n" gives "a", then "b".
template <class F>
void for_each_line(std::string_view table, F&& f) {
  while (!table.empty()) {
    const size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (f(line)) return;
    if (end == std::string_view::npos) return;
    table.remove_prefix(end + 1);
  }
}

// In the mountinfo layout the fifth field is the mount point. The first line whose mount point is
// "/mnt/" plus one ASCII letter ends the scan with true: "/mnt/c" matches, while "/mnt/cd" and
// "/mnt/1" do not. Lines with fewer than five fields are skipped.
bool windows_drive_mount_seen(std::string_view table) {
  bool seen = false;
  for_each_line(table, [&](std::string_view line) {
    const auto fields = fields_of(line);
    if (fields.size() < 5) return false;
    const std::string_view point = fields[4];
    // Read only when the size is 6, so a shorter point is never indexed past its end.
    const auto letter = static_cast<unsigned char>(point.size() == 6 ? point[5] : 0);
    seen = point.size() == 6 && point.starts_with("/mnt/") &&
           ((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z'));
    return seen;
  });
  return seen;
}

bool lima_host_mount_seen(std::string_view table) {
  bool seen = false;
  for_each_line(table, [&](std::string_view line) {
    // " - " ends the optional fields; the filesystem type is the first field after it. Lines
    // without it are skipped.
    const size_t separator = line.find(" - ");
    if (separator == std::string_view::npos) return false;
    const auto before = fields_of(line.substr(0, separator));
    // With fewer than five fields the point is empty, and only the filesystem type can then match.
    const std::string_view point = before.size() >= 5 ? before[4] : std::string_view();
    // The cloud-init data mount is always skipped, whatever its type.
    if (point == "/mnt/lima-cidata") return false;
    const auto after = fields_of(line.substr(separator + 3));
    const std::string_view type = after.empty() ? std::string_view() : after[0];
    seen = type == "9p" || type == "fuse.sshfs" || type == "virtiofs" || point.starts_with("/Users/");
    return seen;
  });
  return seen;
}

// An absent list and an empty list both count as not configured.
bool roots_missing(const std::optional<std::vector<std::string>>& roots) { return !roots || roots->empty(); }

bool every_root_is_existing_absolute_directory(const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    // A root with an embedded NUL fails here, because `c_str()` would cut it short before the
    // `stat`.
    if (root.empty() || root.front() != '/' || root.find('\0') != std::string::npos) return false;
    struct stat st {};
    // `stat` follows symbolic links, so a link to a directory passes.
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

DoctorCheck linux_user_check(AccountKind account) {
  switch (account) {
    case AccountKind::Normal:
      return {"Linux user", "running as a normal user", DoctorVerdict::Pass};
    case AccountKind::Root:
      return {"Linux user", "running as root is not recommended", DoctorVerdict::Warn};
    // Unknown falls out of the switch into the same warning as any value outside the enum.
    case AccountKind::Unknown:
      break;
  }
  return {"Linux user", "unable to determine the current uid", DoctorVerdict::Warn};
}

// One WSL setting row; the detail depends only on the preference while the
// setting is on (or unknown).
DoctorCheck wsl_setting_check(std::string_view label, WslSetting setting, bool preferred,
                              std::string_view allow_detail) {
  // Off passes whatever the preference says. Unknown is handled like On: with the preference unset
  // it warns with `kStrongerIsolation`.
  if (setting == WslSetting::Off) return {label, "disabled", DoctorVerdict::Pass};
  if (preferred) return {label, allow_detail, DoctorVerdict::Allow};
  return {label, kStrongerIsolation, DoctorVerdict::Warn};
}

void push_native_rows(std::vector<DoctorCheck>& checks, std::string_view note,
                      const std::optional<std::vector<std::string>>& roots) {
  // Always two rows: the runtime note as Info, then the roots row.
  checks.push_back({"Native runtime", note, DoctorVerdict::Info});
  if (roots_missing(roots)) {
    checks.push_back({"Configured allowed roots", kNotConfigured, DoctorVerdict::Info});
  } else if (every_root_is_existing_absolute_directory(*roots)) {
    checks.push_back(
        {"Configured allowed roots", "all configured folders exist and are absolute", DoctorVerdict::Pass});
  } else {
    checks.push_back({"Configured allowed roots", "review folder access; one or more configured roots are unavailable",
                      DoctorVerdict::Warn});
  }
}

std::string_view profile_text(const DoctorReport& report) {
  switch (report.environment) {
    case HostEnvironment::NativeLinux:
      return "native Linux; WSL/Lima hardening checks do not apply";
    case HostEnvironment::Wsl1:
      return "unsupported; use WSL2 for the Linux workspace";
    case HostEnvironment::Wsl2:
    case HostEnvironment::LimaGuest:
      // Warn outranks Allow, so a single warning hides any accepted tradeoffs.
      if (report.any(DoctorVerdict::Warn)) return "needs attention";
      if (report.any(DoctorVerdict::Allow)) return "accepted host integration tradeoffs";
      return "strong isolation checks pass";
    case HostEnvironment::NativeMacos:
      return kMacosNote;
    case HostEnvironment::NativeWindows:
      return kWindowsNote;
    case HostEnvironment::Other:
      break;
  }
  return "this doctor only evaluates recognized PALIX client environments";
}

}  // namespace

std::string_view verdict_name(DoctorVerdict verdict) {
  switch (verdict) {
    case DoctorVerdict::Pass:
      return "PASS";
    case DoctorVerdict::Allow:
      return "ALLOW";
    case DoctorVerdict::Warn:
      return "WARN";
    case DoctorVerdict::Info:
      // Info and any value outside the enum both print "INFO".
      break;
  }
  return "INFO";
}

bool DoctorReport::any(DoctorVerdict verdict) const {
  for (const auto& check : checks) {
    if (check.verdict == verdict) return true;
  }
  return false;
}

std::string DoctorReport::text() const {
  std::string out = fmt::format("Workspace: {}\n", platform::display_name(environment));
  for (const auto& check : checks) {
    // The label is left-aligned in 28 columns, e.g. "WARN  Linux user" padded, then "running as
    // root is not recommended".
    out += fmt::format("{}  {:<28} {}\n", verdict_name(check.verdict), check.label, check.detail);
    const auto hint = guidance(environment, check.label);
    if (!hint) continue;
    // Hints print only under Warn ("Fix") or Info ("Check"). Pass and Allow rows never show one,
    // even when `guidance` has a hint for them.
    if (check.verdict == DoctorVerdict::Warn) out += fmt::format("      Fix: {}\n", *hint);
    if (check.verdict == DoctorVerdict::Info) out += fmt::format("      Check: {}\n", *hint);
  }
  out += fmt::format("Profile: {}\n", profile_text(*this));
  out += "Boundary: these checks reduce host integration; they do not make the workspace an OS sandbox.\n";
  return out;
}

Result<void> DoctorReport::print() const { return write_stdout(text()); }

AccountKind probe_account() {
  // Output is capped at 4096 bytes. Truncated output, a failed run or a timeout all lead to
  // Unknown, not to a guess.
  auto run = child::run_captured("id", {"-u"}, kProbeTimeout, 4096);
  if (!run || !run->succeeded() || run->truncated || !text::is_valid_utf8(run->output)) return AccountKind::Unknown;
  // Any other successful output, an empty one included, counts as Normal.
  return text::trim(run->output) == "0" ? AccountKind::Root : AccountKind::Normal;
}

HostFacts gather_host_facts() {
  HostFacts facts;
  facts.probe.account = probe_account();
  // Only whether the lookup returns a value matters; the socket path itself is never read.
  facts.probe.ssh_auth_sock = process_env()("SSH_AUTH_SOCK").has_value();
  // The doctor classifies as this build's family does: macOS, whose mount
  // table is empty and whose WSL settings are unknown.
  facts.environment = platform::classify(platform::OsFamily::Macos, "", false);
  // Without an agent path `agent_found` stays false, and the sidecar row warns.
  if (auto program = agent_path()) {
    struct stat st {};
    facts.agent_found = ::stat(program->c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  return facts;
}

// Any root beginning "/mnt/", "/c/" or "/d/", or containing ":\", makes the list non-local:
// "/MNT/C/src" lowers to "/mnt/c/src" and fails. An empty list returns true.
bool roots_are_wsl_guest_local(const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    const std::string lower = text::ascii_lower(root);
    if (lower.starts_with("/mnt/") || lower.starts_with("/c/") || lower.starts_with("/d/") ||
        lower.find(":\\") != std::string::npos) {
      return false;
    }
  }
  return true;
}

bool roots_are_lima_guest_local(const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    // Case is kept, so "/users/x" counts as local while "/Users/x" does not. ".lima/" matches
    // anywhere in the path.
    if (root.starts_with("/Users/") || root.starts_with("/mnt/") || root.find(".lima/") != std::string::npos) {
      return false;
    }
  }
  return true;
}

void push_root_policy_check(std::vector<DoctorCheck>& checks, const std::optional<std::vector<std::string>>& roots,
                            bool (*guest_local)(const std::vector<std::string>&), bool allow_non_local,
                            const RootPolicyDetails& details) {
  constexpr std::string_view kLabel = "Linux-native allowed roots";
  // Order matters: missing roots give Info, then local roots give Pass, then the preference picks
  // Allow or Warn. `guest_local` is only called on a non-empty list.
  if (roots_missing(roots)) {
    checks.push_back({kLabel, kNotConfigured, DoctorVerdict::Info});
  } else if (guest_local(*roots)) {
    checks.push_back({kLabel, details.pass, DoctorVerdict::Pass});
  } else if (allow_non_local) {
    checks.push_back({kLabel, details.allow, DoctorVerdict::Allow});
  } else {
    checks.push_back({kLabel, details.warn, DoctorVerdict::Warn});
  }
}

DoctorReport inspect_facts(const HostFacts& facts, const std::optional<std::vector<std::string>>& roots,
                           const SecurityPreferences& preferences) {
  DoctorReport report;
  report.environment = facts.environment;
  auto& checks = report.checks;
  const Probe& probe = facts.probe;
  switch (facts.environment) {
    case HostEnvironment::NativeMacos:
    case HostEnvironment::NativeWindows:
      // macOS and Windows get the same rows; only the runtime note differs.
      push_native_rows(checks, facts.environment == HostEnvironment::NativeMacos ? kMacosNote : kWindowsNote, roots);
      if (facts.agent_found) {
        checks.push_back({"Agent sidecar", "agent executable found", DoctorVerdict::Pass});
      } else {
        checks.push_back({"Agent sidecar", "extract and keep palix and palix-agent together", DoctorVerdict::Warn});
      }
      checks.push_back({"Local account",
                        "use your normal account, not Administrator or sudo; execution is not sandboxed",
                        DoctorVerdict::Info});
      break;
    case HostEnvironment::NativeLinux:
      // Native Linux only checks whether roots are present; unlike `push_native_rows`, it never
      // stats them.
      checks.push_back(linux_user_check(probe.account));
      if (roots_missing(roots)) {
        checks.push_back({"Configured allowed roots", kNotConfigured, DoctorVerdict::Info});
      } else {
        checks.push_back({"Configured allowed roots", "configuration is present", DoctorVerdict::Pass});
      }
      break;
    case HostEnvironment::Wsl1:
      // WSL1 gets this single row and no user or roots check.
      checks.push_back({"WSL version", "WSL1 detected; PALIX recommends WSL2", DoctorVerdict::Warn});
      break;
    case HostEnvironment::Wsl2: {
      checks.push_back(linux_user_check(probe.account));
      // Indices follow the `Probe::wsl_settings` order: drive automount, fstab automount, interop,
      // PATH appending.
      const auto& s = probe.wsl_settings;
      checks.push_back(wsl_setting_check("Windows drive automount", s[0], preferences.allow_wsl_windows_drives,
                                         "enabled by choice for Windows file access"));
      checks.push_back(wsl_setting_check("/etc/fstab automount", s[1], preferences.allow_wsl_fstab,
                                         "enabled by choice for /etc/fstab mounts"));
      checks.push_back(
          wsl_setting_check("Windows executable interop", s[2], preferences.allow_wsl_interop, "enabled by choice"));
      checks.push_back(
          wsl_setting_check("Windows PATH injection", s[3], preferences.allow_wsl_windows_path, "enabled by choice"));
      // The observed-mount row and the roots row both use `allow_wsl_windows_drives`, so one
      // preference decides Allow or Warn for both.
      if (!windows_drive_mount_seen(probe.mount_table)) {
        checks.push_back({"Windows drive mounts", "none observed", DoctorVerdict::Pass});
      } else if (preferences.allow_wsl_windows_drives) {
        checks.push_back({"Windows drive mounts", "visible by choice for Windows file access", DoctorVerdict::Allow});
      } else {
        checks.push_back({"Windows drive mounts", "a Windows drive mount is visible but your policy disables it",
                          DoctorVerdict::Warn});
      }
      push_root_policy_check(
          checks, roots, roots_are_wsl_guest_local, preferences.allow_wsl_windows_drives,
          {"configured roots stay outside Windows drive mounts", "a Windows-mounted root is allowed by your policy",
           "a configured root uses a Windows drive mount but your policy disables it"});
      break;
    }
    case HostEnvironment::LimaGuest:
      checks.push_back(linux_user_check(probe.account));
      // As for WSL2, `allow_lima_host_mounts` governs both the mount row and the roots row.
      if (!lima_host_mount_seen(probe.mount_table)) {
        checks.push_back({"Host filesystem mounts", "none observed in the guest", DoctorVerdict::Pass});
      } else if (preferences.allow_lima_host_mounts) {
        checks.push_back({"Host filesystem mounts", "visible by choice", DoctorVerdict::Allow});
      } else {
        checks.push_back({"Host filesystem mounts", "a host-sharing filesystem is visible but your policy disables it",
                          DoctorVerdict::Warn});
      }
      if (!probe.ssh_auth_sock) {
        checks.push_back({"SSH agent forwarding", "not observed", DoctorVerdict::Pass});
      } else if (preferences.allow_lima_ssh_agent_forwarding) {
        checks.push_back(
            {"SSH agent forwarding", "enabled by choice; verify the socket is intentional", DoctorVerdict::Allow});
      } else {
        checks.push_back({"SSH agent forwarding", "SSH_AUTH_SOCK is set but your policy disables host agent forwarding",
                          DoctorVerdict::Warn});
      }
      push_root_policy_check(checks, roots, roots_are_lima_guest_local, preferences.allow_lima_host_mounts,
                             {"configured roots appear guest-local", "a host-mounted root is allowed by your policy",
                              "a configured root uses a host mount but your policy disables it"});
      // Pushed unconditionally, so every Lima report ends with an Info row and prints its "Check"
      // hint.
      checks.push_back(
          {"Lima host configuration", "verify vmType=vz and plain=true from macOS with limactl", DoctorVerdict::Info});
      break;
    case HostEnvironment::Other:
      // Only one Info row; `guidance` has no hint for this label.
      checks.push_back({"Environment", "no recognized PALIX client environment detected", DoctorVerdict::Info});
      break;
  }
  return report;
}

DoctorReport inspect(const std::optional<std::vector<std::string>>& roots, const SecurityPreferences& preferences) {
  return inspect_facts(gather_host_facts(), roots, preferences);
}

// The "Linux user" hint is returned for every environment, before the table. Table entries are
// found by exact environment and label; the first match wins, and a miss gives no hint.
std::optional<std::string_view> guidance(HostEnvironment environment, std::string_view label) {
  if (label == "Linux user") return "run palix as your normal Linux user without sudo";
  struct Hint {
    HostEnvironment environment;
    std::string_view label;
    std::string_view hint;
  };
  static constexpr Hint kHints[] = {
      {HostEnvironment::Wsl1, "WSL version",
       "from PowerShell run: wsl --set-version <DistroName> 2, then reopen Ubuntu"},
      {HostEnvironment::Wsl2, "Windows drive automount",
       "set enabled=false under [automount] in /etc/wsl.conf, then run wsl --shutdown from PowerShell"},
      {HostEnvironment::Wsl2, "/etc/fstab automount",
       "set mountFsTab=false under [automount] in /etc/wsl.conf, then run wsl --shutdown from PowerShell"},
      {HostEnvironment::Wsl2, "Windows executable interop",
       "set enabled=false under [interop] in /etc/wsl.conf, then run wsl --shutdown from PowerShell"},
      {HostEnvironment::Wsl2, "Windows PATH injection",
       "set appendWindowsPath=false under [interop] in /etc/wsl.conf, then run wsl --shutdown from "
       "PowerShell"},
      {HostEnvironment::Wsl2, "Windows drive mounts",
       "disable Windows drive automount, restart WSL, and keep projects in the Linux filesystem"},
      {HostEnvironment::Wsl2, "Linux-native allowed roots",
       "choose a Linux-native root such as ~/projects instead of a /mnt/<drive> path"},
      {HostEnvironment::LimaGuest, "Host filesystem mounts",
       "use a dedicated Lima --plain VM and keep project files inside the Linux guest"},
      {HostEnvironment::LimaGuest, "SSH agent forwarding",
       "use a dedicated Lima --plain VM without SSH-agent forwarding and open a fresh guest shell"},
      {HostEnvironment::LimaGuest, "Lima host configuration",
       "from macOS verify vmType=vz and plain mode before linking the device"},
      {HostEnvironment::LimaGuest, "Linux-native allowed roots",
       "choose a guest-local root such as ~/projects instead of a macOS host mount"},
  };
  for (const auto& h : kHints) {
    if (h.environment == environment && h.label == label) return h.hint;
  }
  return std::nullopt;
}

std::optional<std::string_view> strict_failure(const DoctorReport& report) {
  switch (report.environment) {
    case HostEnvironment::NativeMacos:
    case HostEnvironment::NativeWindows:
      // Native clients fail only on Warn. Allow and Info rows never fail them.
      if (report.any(DoctorVerdict::Warn)) return "native CLI readiness checks did not pass";
      return std::nullopt;
    case HostEnvironment::Wsl2:
    case HostEnvironment::LimaGuest:
      // In the Linux workspaces an accepted tradeoff (Allow) fails strict mode just like a
      // warning.
      if (report.any(DoctorVerdict::Warn) || report.any(DoctorVerdict::Allow)) {
        return "recommended Linux workspace hardening checks did not pass";
      }
      return std::nullopt;
    case HostEnvironment::NativeLinux:
    case HostEnvironment::Wsl1:
    case HostEnvironment::Other:
      break;
  }
  // NativeLinux, WSL1, Other and any value outside the enum always fail here, even when every row
  // passes.
  return "strict doctor is unsupported in this workspace environment";
}

}  // namespace palix::cli
