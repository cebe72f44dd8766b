#pragma once
// The workspace doctor: a short fixed-format report on whether the host is set
// up the way the product recommends. It shows fixed labels and texts only:
// never a path or a configuration value.
//
//   auto report = inspect(config.allowed_roots, config.security_preferences);
//   (void)report.print();
//   if (report.any(DoctorVerdict::Warn)) ...

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "platform/host_environment.h"

namespace palix::cli {

/// How one row judges the host, in this order.
enum class DoctorVerdict : uint8_t { Pass = 0, Allow = 1, Warn = 2, Info = 3 };

/// "PASS", "ALLOW", "WARN", "INFO".
std::string_view verdict_name(DoctorVerdict verdict);

/// One row of the report; both texts are fixed texts of the program.
struct DoctorCheck {
  std::string_view label;
  std::string_view detail;
  DoctorVerdict verdict;

  bool operator==(const DoctorCheck&) const = default;
};

struct DoctorReport {
  std::vector<DoctorCheck> checks;
  platform::HostEnvironment environment = platform::HostEnvironment::Other;

  bool any(DoctorVerdict verdict) const;
  /// The whole printed report.
  std::string text() const;
  /// Writes `text()` to standard output.
  Result<void> print() const;
};

enum class AccountKind : uint8_t { Normal, Root, Unknown };
/// A WSL integration setting; an unknown one counts as on.
enum class WslSetting : uint8_t { Unknown, On, Off };

/// The host facts `inspect` gathers before it builds the rows.
struct Probe {
  AccountKind account = AccountKind::Unknown;
  bool ssh_auth_sock = false;
  /// Mount table in the mountinfo layout, one mount per line.
  std::string mount_table;
  /// Windows drive automount, /etc/fstab automount, Windows executable
  /// interop, Windows PATH appending.
  std::array<WslSetting, 4> wsl_settings{};
};

/// Everything the rows depend on besides the configuration; tests fill it in
/// for host kinds this build never runs on.
struct HostFacts {
  platform::HostEnvironment environment = platform::HostEnvironment::Other;
  Probe probe;
  /// The agent program path resolves and names a regular file.
  bool agent_found = false;
};

/// The account kind from running "id -u" (found through PATH): root for an
/// output of exactly "0" once trimmed, normal for any other, unknown when it
/// cannot run, fails or prints text that is not UTF-8.
AccountKind probe_account();

/// The facts of the running host.
HostFacts gather_host_facts();

/// The rows for `facts`, given the allowed roots (none without a loaded
/// configuration) and the preferences the host is held against.
DoctorReport inspect_facts(const HostFacts& facts, const std::optional<std::vector<std::string>>& roots,
                           const SecurityPreferences& preferences);

/// `inspect_facts` on the running host. Never fails: every problem is a row.
DoctorReport inspect(const std::optional<std::vector<std::string>>& roots, const SecurityPreferences& preferences);

/// The "Fix"/"Check" hint for a row label in an environment, if there is one.
std::optional<std::string_view> guidance(platform::HostEnvironment environment, std::string_view label);

/// No root lies on Windows-mounted storage (compared in ASCII lower case).
bool roots_are_wsl_guest_local(const std::vector<std::string>& roots);
/// No root lies on macOS host storage seen from a Lima guest (letter case kept).
bool roots_are_lima_guest_local(const std::vector<std::string>& roots);

/// The texts of the "Linux-native allowed roots" row for one environment.
struct RootPolicyDetails {
  std::string_view pass;
  std::string_view allow;
  std::string_view warn;
};

/// Appends the "Linux-native allowed roots" row.
void push_root_policy_check(std::vector<DoctorCheck>& checks, const std::optional<std::vector<std::string>>& roots,
                            bool (*guest_local)(const std::vector<std::string>&), bool allow_non_local,
                            const RootPolicyDetails& details);

/// The message the strict verdict fails with for `report`, if it fails.
std::optional<std::string_view> strict_failure(const DoctorReport& report);

}  // namespace palix::cli
