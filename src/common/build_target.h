#pragma once
// Everything the build fixes about the release and the target it describes.
// The program is built and tested on Linux, but it reports and names things as
// the macOS arm64 build it stands for; every such constant lives here.

#include <string_view>

#include "palix/build_commit.h"

namespace palix::build {

/// Release version carried by both programs.
inline constexpr std::string_view kVersion = "0.1.33";
/// Build commit: 40 lowercase hexadecimal digits, or 40 zeros when unknown.
inline constexpr std::string_view kBuildCommit = PALIX_BUILD_COMMIT;
/// Display name used in user-facing messages and in the state directory name.
inline constexpr std::string_view kProductName = "PALIX Remote Control";
/// Target platform and architecture as reported to the gateway and the user.
inline constexpr std::string_view kPlatform = "macos";
inline constexpr std::string_view kArchitecture = "aarch64";
/// Platform label used in user-facing texts ("PALIX Remote Control macOS").
inline constexpr std::string_view kPlatformDisplayName = "macOS";
/// Wire protocol version reported in the health report.
inline constexpr std::string_view kProtocolVersion = "2026-07-28";
/// Security contract the agent enforces, reported in the health report.
inline constexpr std::string_view kSecurityContract = "secret-firewall-v1";
/// Domain-separation tag of the device-authentication challenge signature.
inline constexpr std::string_view kChallengeTag = "corvane-agent-authenticate-v1";
/// Prefix of one-time pairing codes.
inline constexpr std::string_view kPairingCodePrefix = "plx_";

/// The target's program that opens a URL in the user's browser. This host has
/// none; `palix` opens URLs through its own opener layer (pairing/browser_opener.h).
inline constexpr std::string_view kBrowserOpener = "/usr/bin/open";

/// Service origins used when neither the environment nor a saved configuration names one.
inline constexpr std::string_view kDefaultApiOrigin = "https://api.palix.app";
inline constexpr std::string_view kDefaultAppOrigin = "https://app.palix.app";
inline constexpr std::string_view kDefaultGateway = "wss://api.palix.app/v1/agent/connect";
/// Gateway the agent connects to when CORVANE_GATEWAY_WS is unset.
inline constexpr std::string_view kDefaultAgentGateway = "ws://127.0.0.1:8787/v1/agent/connect";

/// What `palix` says about how this build is distributed and updated (version and help texts).
inline constexpr std::string_view kReleaseStream = "macos-cli";
inline constexpr std::string_view kDistributionNote = "verify Developer ID signing and Apple notarization of your DMG";
inline constexpr std::string_view kUpdatesNote = "manually replace palix and palix-agent together";
inline constexpr std::string_view kHelpDistributionLine =
    "Native macOS CLI: keep both binaries together and verify the DMG notarization.";
inline constexpr std::string_view kHelpUpdatesLine = "Automatic updates and background installation are not available.";

/// Update offer: where releases are downloaded from, and the key under which
/// the release manifest lists this build. The macOS build has no updater, so
/// its key is empty and installing an update always fails.
inline constexpr std::string_view kReleaseDownloadBase = "https://downloads.palix.app/palix-remote-control/releases";
inline constexpr std::string_view kUpdateTargetKey = "";

/// State directory of `palix`, below the home directory.
inline constexpr std::string_view kStateDirLibrary = "Library";
inline constexpr std::string_view kStateDirApplicationSupport = "Application Support";
inline constexpr std::string_view kStateDirName = "PALIX Remote Control";

}  // namespace palix::build
