/*
 * Decides whether a release manifest offers this build a newer release. The JSON record
 * descriptors below let the protocol reader decode a manifest into `UpdaterManifest`, with a
 * platform map keyed by update target. `read_manifest_body` gathers the raw body piece by piece
 * under a size cap, and `decode_manifest` turns it into the struct. `offer_from_manifest` then
 * parses both versions strictly and compares them. Only for a newer version does it check that the
 * target's entry has the expected download URL and a non-blank signature. `install_offered_update`
 * fails unconditionally.
 */
#include "update/update.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "common/build_target.h"
#include "common/text.h"
#include "protocol/json_reader.h"

namespace palix::protocol {

// Field table the protocol reader walks to fill an `UpdaterPlatform`; both fields are required
// strings, so an entry lacking either fails the whole manifest.
template <>
struct RecordInfo<cli::UpdaterPlatform> {
  using P = cli::UpdaterPlatform;
  static constexpr std::string_view type_text = "struct UpdaterPlatform";
  static constexpr auto fields = std::tuple{
      required<Str>("url", &P::url),
      required<Str>("signature", &P::signature),
  };
};

/// An object of update target keys to platform records; a repeated key keeps
/// its last value.
struct PlatformMap {
  using type = std::map<std::string, cli::UpdaterPlatform>;
  template <class S>
  static JsonResult<type> read(S& s) {
    // The whole value is buffered into a tree first, so its type can be checked before any entry
    // is read.
    auto tree = s.read_buffered();
    if (!tree) return std::unexpected(std::move(tree.error()));
    if (!tree->is_object()) {
      return std::unexpected(JsonError{fmt::format("invalid type: {}, expected a map", tree->describe())});
    }
    type out;
    // Each value is read again through a `ValueReader` over its subtree, so the same record reader
    // applies; the first bad entry fails the whole map.
    for (auto& [key, value] : tree->as_object()) {
      ValueReader sub(value);
      auto platform = read_record<cli::UpdaterPlatform>(sub);
      if (!platform) return std::unexpected(std::move(platform.error()));
      out.insert_or_assign(key, std::move(*platform));
    }
    return out;
  }
};

template <>
struct RecordInfo<cli::UpdaterManifest> {
  using M = cli::UpdaterManifest;
  static constexpr std::string_view type_text = "struct UpdaterManifest";
  static constexpr auto fields = std::tuple{
      required<Str>("version", &M::version),
      required<PlatformMap>("platforms", &M::platforms),
  };
};

}  // namespace palix::protocol

namespace palix::cli {

namespace {

constexpr std::string_view kInvalidVersion = "invalid release version";

}  // namespace

// Splits on every dot, so "1.2" gives two parts and "1.2.3." gives four with an empty last one;
// both are rejected. "1.10.0" gives {1, 10, 0}.
Result<ReleaseVersion> release_version(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return fail(std::string(kInvalidVersion));
  uint32_t numbers[3] = {};
  for (size_t i = 0; i < 3; ++i) {
    const std::string_view part = parts[i];
    // Rejects an empty part, as in "1..3", and a leading zero, as in "01"; a lone "0" passes.
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return fail(std::string(kInvalidVersion));
    for (char c : part) {
      if (c < '0' || c > '9') return fail(std::string(kInvalidVersion));
    }
    // Every character is already a digit here, so `from_chars` can fail only by overflow, as for
    // "4294967296"; that is why the error names that cause.
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), numbers[i]);
    if (ec != std::errc() || end != part.data() + part.size()) {
      return fail(Error("number too large to fit in target type").context(std::string(kInvalidVersion)));
    }
  }
  return ReleaseVersion{numbers[0], numbers[1], numbers[2]};
}

Result<std::string> read_manifest_body(std::optional<uint64_t> declared_length,
                                       const std::function<Result<bool>(std::string&)>& next_piece) {
  // A declared length over the cap fails before any piece is read; without one, only the running
  // total guards the cap.
  if (declared_length && *declared_length > kManifestLimit) return fail("updater metadata is too large");
  std::string body;
  std::string piece;
  for (;;) {
    // Each call starts from an empty piece, so a callback that appends rather than assigns does
    // not resend the previous piece.
    piece.clear();
    auto more = next_piece(piece);
    if (!more) return fail(std::move(more.error()).context("invalid updater response"));
    // Checked before appending, so the body never exceeds the cap: with 16000 bytes held, a
    // 500-byte piece fails.
    if (body.size() + piece.size() > kManifestLimit) return fail("updater metadata is too large");
    body += piece;
    // The piece delivered together with `false` has already been appended, so the final call may
    // still carry data.
    if (!*more) return body;
  }
}

Result<UpdaterManifest> decode_manifest(std::string_view body) {
  auto manifest = protocol::decode_json<protocol::Rec<UpdaterManifest>>(body);
  if (!manifest) return fail(std::move(manifest.error()).context("malformed updater metadata"));
  return manifest;
}

Result<UpdateFinding> offer_from_manifest(UpdaterManifest manifest, std::string_view current, std::string_view key) {
  // The build's own version is parsed first, so a malformed current version fails even when the
  // manifest is fine.
  auto current_version = release_version(current);
  if (!current_version) return fail(std::move(current_version.error()));
  auto offered_version = release_version(manifest.version);
  if (!offered_version) return fail(std::move(offered_version.error()));
  // Compared major, then minor, then patch, so 1.10.0 is above 1.9.9. An equal or older release
  // returns no offer before any platform entry is looked at.
  if (*offered_version <= *current_version) return UpdateFinding{};
  const auto entry = manifest.platforms.find(std::string(key));
  if (entry == manifest.platforms.end()) return fail("missing Linux updater release target");
  // The lookup comes first, so an absent key reports a missing target even when the key is
  // malformed. For key "linux-x86_64" the suffix used is "x86_64".
  if (key.size() < 6 || !key.starts_with("linux-")) return fail("invalid Linux updater target");
  const std::string expected_url = fmt::format("{}/client-v{}/palix-remote-control-linux-{}.AppImage",
                                               build::kReleaseDownloadBase, manifest.version, key.substr(6));
  const UpdaterPlatform& platform = entry->second;
  // The URL must match the expected one exactly. The signature is only required to be non-blank;
  // nothing here verifies it.
  if (platform.url != expected_url || text::trim(platform.signature).empty()) {
    return fail("invalid signed release metadata");
  }
  return UpdateFinding{UpdateOffer{std::move(manifest.version)}};
}

Result<void> install_offered_update(std::string_view /*expected_version*/) {
  // Only the combined Linux command-line program carries the installer; this
  // build is not one, so nothing is checked, downloaded or run.
  return fail("Updates are only supported for the legacy combined Linux CLI");
}

}  // namespace palix::cli
