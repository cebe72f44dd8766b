#pragma once
// The update offer: whether a release manifest offers a newer release for
// this build, by the strict release-version rules.
//
//   auto manifest = decode_manifest(body);              // at most 16384 bytes
//   auto outcome = offer_from_manifest(std::move(*manifest), build::kVersion, key);
//   if (outcome && *outcome) show(outcome->value().version);
//
// This build (macOS) has no updater: the interface never checks, and
// `install_offered_update` fails with "Updates are only supported for the
// legacy combined Linux CLI".

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace palix::cli {

/// The largest manifest document read, in bytes.
inline constexpr size_t kManifestLimit = 16384;

/// A release version: three unsigned 32-bit numbers, compared major first.
struct ReleaseVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;

  auto operator<=>(const ReleaseVersion&) const = default;
};

/// Parses "MAJOR.MINOR.PATCH": ASCII digits only, no sign, no leading zero
/// except "0" itself, each fitting 32 bits. Fails with "invalid release version"
/// (with the overflow as cause for a number that does not fit).
Result<ReleaseVersion> release_version(std::string_view text);

struct UpdaterPlatform {
  std::string url;
  std::string signature;
};

struct UpdaterManifest {
  std::string version;
  /// Per update target key; a key given twice keeps its last value.
  std::map<std::string, UpdaterPlatform> platforms;
};

/// A newer release on offer.
struct UpdateOffer {
  std::string version;
  bool operator==(const UpdateOffer&) const = default;
};

/// The outcome of a check that did not fail: an offer, or none when no newer
/// release exists.
using UpdateFinding = std::optional<UpdateOffer>;

/// Reads a manifest body from `next_piece`, which fills its argument with the
/// next piece of the body and returns false at the end (or an error). Fails
/// with "updater metadata is too large" when `declared_length` or the pieces
/// read go past `kManifestLimit`, and with "invalid updater response" (the
/// read error as cause) when a read fails.
Result<std::string> read_manifest_body(std::optional<uint64_t> declared_length,
                                       const std::function<Result<bool>(std::string&)>& next_piece);

/// Decodes a manifest document. Fails with "malformed updater metadata", the
/// JSON reader's message as cause.
Result<UpdaterManifest> decode_manifest(std::string_view body);

/// Decides what `manifest` offers a build at version `current` whose update
/// target key is `key`. An offered version not above `current` is no offer,
/// whatever the rest of the manifest says.
Result<UpdateFinding> offer_from_manifest(UpdaterManifest manifest, std::string_view current, std::string_view key);

/// Installs the release the user confirmed. Always fails in this build.
Result<void> install_offered_update(std::string_view expected_version);

}  // namespace palix::cli
