/*
 * Maps the build's platform text and a few host facts to a HostEnvironment, and an environment to
 * the name users see. family_of turns the platform text into an OsFamily; classify then decides
 * from the family alone, except for Linux, where the kernel release and the Lima flag pick between
 * WSL, Lima and native. PlatformInfo::environment chains the two for this build's own platform.
 */
#include "platform/host_environment.h"

#include "common/build_target.h"
#include "common/text.h"

namespace palix::platform {

HostEnvironment classify(OsFamily family, std::string_view kernel_release, bool lima_guest) {
  switch (family) {
    case OsFamily::Windows:
      return HostEnvironment::NativeWindows;
    case OsFamily::Macos:
      return HostEnvironment::NativeMacos;
    case OsFamily::Linux:
      break;
    default:
      return HostEnvironment::Other;
  }
  // Lowercased so that a release spelled "Microsoft" or "microsoft" matches alike.
  const std::string release = text::ascii_lower(kernel_release);
  if (release.find("microsoft") != std::string::npos) {
    // Either marker gives WSL2; a Microsoft release with neither, such as "4.4.0-19041-Microsoft",
    // counts as WSL1.
    const bool wsl2 =
        release.find("wsl2") != std::string::npos || release.find("microsoft-standard") != std::string::npos;
    return wsl2 ? HostEnvironment::Wsl2 : HostEnvironment::Wsl1;
  }
  return lima_guest ? HostEnvironment::LimaGuest : HostEnvironment::NativeLinux;
}

std::string_view display_name(HostEnvironment environment) {
  switch (environment) {
    case HostEnvironment::NativeLinux:
      return "native Linux";
    case HostEnvironment::Wsl1:
      return "WSL1";
    case HostEnvironment::Wsl2:
      return "WSL2";
    case HostEnvironment::LimaGuest:
      return "Lima Linux guest";
    case HostEnvironment::NativeMacos:
      return "native macOS";
    case HostEnvironment::NativeWindows:
      return "native Windows";
    case HostEnvironment::Other:
      break;
  }
  return "other";
}

OsFamily family_of(std::string_view platform) {
  if (platform == "linux") return OsFamily::Linux;
  if (platform == "macos") return OsFamily::Macos;
  if (platform == "windows") return OsFamily::Windows;
  // Value 3, one past Windows, reaches the default branch of classify and so gives Other.
  return static_cast<OsFamily>(3);
}

PlatformInfo PlatformInfo::current() { return PlatformInfo{build::kPlatform, build::kArchitecture}; }

HostEnvironment PlatformInfo::environment() const {
  // Only the Linux family needs host facts; this build targets another family,
  // and the classification of the others ignores them.
  return classify(family_of(os), "", false);
}

}  // namespace palix::platform
