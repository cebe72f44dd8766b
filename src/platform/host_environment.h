#pragma once
// Which kind of host `palix` runs on, and the platform facts the build fixes.
//
//   auto env = platform::PlatformInfo::current().environment();
//   if (env == platform::HostEnvironment::Other) { /* refuse to start the agent */ }

#include <cstdint>
#include <string_view>

namespace palix::platform {

/// The kind of host, in a fixed order (the values are stable).
enum class HostEnvironment : uint8_t {
  NativeLinux = 0,
  Wsl1 = 1,
  Wsl2 = 2,
  LimaGuest = 3,
  NativeMacos = 4,
  NativeWindows = 5,
  Other = 6,
};

/// The operating-system family a build targets; any value beyond `Windows`
/// stands for another family.
enum class OsFamily : uint8_t {
  Linux = 0,
  Macos = 1,
  Windows = 2,
};

/// Classifies a host from its family, kernel release text and whether it is a
/// Lima guest. Pure: reads nothing from the system. A WSL kernel is never taken
/// for a Lima guest, whatever `lima_guest` says.
HostEnvironment classify(OsFamily family, std::string_view kernel_release, bool lima_guest);

/// The name users see ("native macOS", "WSL2", ...).
std::string_view display_name(HostEnvironment environment);

/// The family named by a platform text ("linux", "macos", "windows"); any
/// other text gives a family value beyond the known three.
OsFamily family_of(std::string_view platform);

/// The build's platform facts.
struct PlatformInfo {
  std::string_view os;
  std::string_view arch;

  /// The facts of this build (`build::kPlatform`, `build::kArchitecture`).
  static PlatformInfo current();

  /// The environment of the running host. For the macOS family neither the
  /// kernel release nor the Lima flag matters, so nothing is read from the host.
  HostEnvironment environment() const;
};

}  // namespace palix::platform
