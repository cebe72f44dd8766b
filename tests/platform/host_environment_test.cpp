/*
 * Checks how classify maps an OS family, a kernel release string and a Lima flag onto a
 * HostEnvironment. It also checks that each environment keeps its display name and numeric value,
 * and that PlatformInfo reports the target this binary was built for. The classification cases
 * form one table run in a single loop, so a new case needs only a row.
 */
#include "platform/host_environment.h"

#include <gtest/gtest.h>

#include "common/build_target.h"

namespace palix::platform {
namespace {

TEST(HostEnvironment, ClassifiesEveryFamilyAndKernelRelease) {
  // Family values made by cast rather than named; both rows using them expect Other, whatever
  // release or Lima flag comes with them.
  const auto other_family = static_cast<OsFamily>(3);
  const auto far_family = static_cast<OsFamily>(255);
  struct Case {
    OsFamily family;
    std::string_view release;
    bool lima;
    HostEnvironment expected;
  };
  // The rows pin the order of checks. macOS and Windows ignore the release and the flag. On Linux,
  // a Microsoft marker matched without regard to ASCII case decides WSL before the Lima flag is
  // looked at. Only then does the flag give LimaGuest, and without it the result is NativeLinux.
  const Case cases[] = {
      {OsFamily::Linux, "5.15.90.1-Microsoft-standard-WSL2", false, HostEnvironment::Wsl2},
      {OsFamily::Linux, "5.15.90.1-MICROSOFT-WSL2", false, HostEnvironment::Wsl2},
      {OsFamily::Linux, "5.10.16.3-microsoft-standard", false, HostEnvironment::Wsl2},
      {OsFamily::Linux, "4.4.0-19041-Microsoft", false, HostEnvironment::Wsl1},
      // WSL goes first: the Lima flag never turns a WSL kernel into a Lima guest.
      {OsFamily::Linux, "4.4.0-19041-Microsoft", true, HostEnvironment::Wsl1},
      {OsFamily::Linux, "5.15.90.1-microsoft-standard-WSL2", true, HostEnvironment::Wsl2},
      // "wsl2" alone, without "microsoft", is not WSL.
      {OsFamily::Linux, "6.1.0-wsl2", false, HostEnvironment::NativeLinux},
      {OsFamily::Linux, "", true, HostEnvironment::LimaGuest},
      {OsFamily::Linux, "", false, HostEnvironment::NativeLinux},
      {OsFamily::Linux, "6.1.0-18-amd64", false, HostEnvironment::NativeLinux},
      // Only ASCII letters are folded; a dotless capital I does not become "i".
      {OsFamily::Linux,
       "M\xC4\xB0"
       "CROSOFT",
       false, HostEnvironment::NativeLinux},
      {OsFamily::Macos, "4.4.0-Microsoft", true, HostEnvironment::NativeMacos},
      {OsFamily::Macos, "", false, HostEnvironment::NativeMacos},
      {OsFamily::Windows, "5.15-microsoft-standard-WSL2", true, HostEnvironment::NativeWindows},
      {other_family, "", false, HostEnvironment::Other},
      {far_family, "4.4.0-Microsoft", true, HostEnvironment::Other},
  };
  for (const auto& c : cases) {
    // The family is streamed as an int so that a failing row shows its raw value, the cast ones
    // included.
    EXPECT_EQ(classify(c.family, c.release, c.lima), c.expected)
        << "family " << int(c.family) << " release '" << c.release << "' lima " << c.lima;
  }
}

TEST(HostEnvironment, DisplayNamesAndStableValues) {
  const std::pair<HostEnvironment, std::string_view> names[] = {
      {HostEnvironment::NativeLinux, "native Linux"},
      {HostEnvironment::Wsl1, "WSL1"},
      {HostEnvironment::Wsl2, "WSL2"},
      {HostEnvironment::LimaGuest, "Lima Linux guest"},
      {HostEnvironment::NativeMacos, "native macOS"},
      {HostEnvironment::NativeWindows, "native Windows"},
      {HostEnvironment::Other, "other"},
  };
  for (size_t i = 0; i < std::size(names); ++i) {
    // The table is in enum order, so each environment's value must equal its row index: reordering
    // or inserting enumerators fails here.
    EXPECT_EQ(static_cast<int>(names[i].first), static_cast<int>(i));
    EXPECT_EQ(display_name(names[i].first), names[i].second);
  }
}

TEST(HostEnvironment, ThisBuildIsTheTargetItNames) {
  const auto info = PlatformInfo::current();
  // PlatformInfo::current() must report the same os and arch strings as the build constants, and
  // those strings are expected to be macOS on aarch64.
  EXPECT_EQ(info.os, build::kPlatform);
  EXPECT_EQ(info.arch, build::kArchitecture);
  EXPECT_EQ(info.os, "macos");
  EXPECT_EQ(info.arch, "aarch64");
  EXPECT_EQ(info.environment(), HostEnvironment::NativeMacos);

  EXPECT_EQ(family_of("linux"), OsFamily::Linux);
  EXPECT_EQ(family_of("windows"), OsFamily::Windows);
  // An os string such as freebsd gives Other; the extra parentheses keep the comma inside the
  // braces from splitting the macro's arguments.
  EXPECT_EQ((PlatformInfo{"freebsd", "x86_64"}.environment()), HostEnvironment::Other);
  EXPECT_EQ((PlatformInfo{"windows", "x86_64"}.environment()), HostEnvironment::NativeWindows);
}

}  // namespace
}  // namespace palix::platform
