// The update offer: strict release versions, manifest reading, the offer
// decision, and the closed install path of this build.

#include "update/update.h"

#include <gtest/gtest.h>

#include "common/build_target.h"

namespace palix::cli {
namespace {

// A version is exactly three dot-separated ASCII decimal parts, each fitting in 32 bits, with no
// leading zeros, signs, spaces, prefixes or suffixes. The largest part accepted is 4294967295.
TEST(ReleaseVersion, StrictFormAndOrdering) {
  struct Valid {
    std::string text;
    ReleaseVersion version;
  };
  for (const auto& c : std::vector<Valid>{{"0.0.0", {0, 0, 0}},
                                          {"0.1.33", {0, 1, 33}},
                                          {"10.20.30", {10, 20, 30}},
                                          {"4294967295.0.1", {4294967295u, 0, 1}}}) {
    auto v = release_version(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.version) << c.text;
  }
  for (const std::string text : {"0.01.34", "1.2", "1.2.3.4", "1.2.-3", "1.2.3 ", " 1.2.3", "v1.2.3", "1..3", "",
                                 "1.2.+3", "1.2.3a", "01.2.3", "1.2.00", "１.2.3"}) {
    auto v = release_version(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().chain(), "invalid release version") << text;
  }
  // One past 32 bits fails with the same message and a single cause beneath it.
  auto overflow = release_version("4294967296.0.0");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "invalid release version");
  ASSERT_EQ(overflow.error().causes().size(), 1u);

  // Numbers compare as numbers, major first.
  const auto current = *release_version("0.1.33");
  struct Order {
    std::string offered;
    bool newer;
  };
  for (const auto& c : std::vector<Order>{{"0.1.34", true},
                                          {"0.2.0", true},
                                          {"1.0.0", true},
                                          {"0.1.33", false},
                                          {"0.1.9", false},
                                          {"0.0.99", false}}) {
    EXPECT_EQ(*release_version(c.offered) > current, c.newer) << c.offered;
  }
}

// The one download URL shape that the offer accepts for a version and a Linux target.
std::string expected_url(const std::string& version, const std::string& target) {
  return std::string(build::kReleaseDownloadBase) + "/client-v" + version + "/palix-remote-control-linux-" + target +
         ".AppImage";
}

// A manifest with a single platform entry. The default signature is non-blank, so only the cases
// that pass their own signature test the signature checks.
UpdaterManifest manifest(const std::string& version, const std::string& key, const std::string& url,
                         const std::string& signature = "sig") {
  UpdaterManifest m;
  m.version = version;
  m.platforms[key] = {url, signature};
  return m;
}

TEST(UpdateOffer, OfferDecisions) {
  const std::string key = "linux-x86_64";
  // A newer version whose entry for the current key has the expected URL and a signature gives an
  // offer of that version.
  auto offer = offer_from_manifest(manifest("0.1.34", key, expected_url("0.1.34", "x86_64")), "0.1.33", key);
  ASSERT_TRUE(offer) << offer.error().chain();
  EXPECT_EQ(*offer, UpdateFinding(UpdateOffer{"0.1.34"}));

  // Older or equal: no offer, and nothing else of the manifest is looked at.
  for (const std::string version : {"0.1.33", "0.1.9"}) {
    // The key, URL and signature here would all fail the checks below, so the empty finding shows
    // the version is compared first.
    auto none = offer_from_manifest(manifest(version, "other", "bad", " "), "0.1.33", key);
    ASSERT_TRUE(none) << version;
    EXPECT_EQ(*none, UpdateFinding()) << version;
  }

  struct Bad {
    UpdaterManifest m;
    std::string key;
    std::string message;
  };
  // A newer manifest fails when it lacks the current key, when its key is not linux- followed by a
  // target, when the URL differs in any way from the expected one, when the signature is blank or
  // empty, or when its version is malformed.
  const std::vector<Bad> cases = {
      {manifest("0.2.0", "linux-aarch64", expected_url("0.2.0", "aarch64")), key,
       "missing Linux updater release target"},
      {manifest("0.2.0", "macos", "u"), "macos", "invalid Linux updater target"},
      {manifest("0.2.0", "linux", "u"), "linux", "invalid Linux updater target"},
      {manifest("0.2.0", key, expected_url("0.2.0", "x86_64") + "/"), key, "invalid signed release metadata"},
      {manifest("0.2.0", key, expected_url("0.2.0", "X86_64")), key, "invalid signed release metadata"},
      {manifest("0.2.0", key, expected_url("0.2.0", "x86_64"), "   "), key, "invalid signed release metadata"},
      {manifest("0.2.0", key, expected_url("0.2.0", "x86_64"), ""), key, "invalid signed release metadata"},
      {manifest("v0.2.0", key, expected_url("0.2.0", "x86_64")), key, "invalid release version"},
  };
  for (const auto& c : cases) {
    auto outcome = offer_from_manifest(c.m, "0.1.33", c.key);
    ASSERT_FALSE(outcome) << c.message;
    EXPECT_EQ(outcome.error().chain(), c.message);
  }
  // A malformed current version also fails, even against a valid manifest.
  auto bad_current = offer_from_manifest(manifest("0.2.0", key, expected_url("0.2.0", "x86_64")), "0.1", key);
  ASSERT_FALSE(bad_current);
  EXPECT_EQ(bad_current.error().chain(), "invalid release version");
}

TEST(UpdateOffer, ManifestDecoding) {
  const std::string url = expected_url("0.2.0", "x86_64");
  // Unknown fields are ignored, a repeated platform key keeps its last value, keys may come in any
  // order, and trailing whitespace is allowed.
  auto m = decode_manifest(R"({"extra":1,"platforms":{"linux-x86_64":{"url":"first","signature":"s"},)"
                           R"("linux-x86_64":{"signature":"s2","url":")" +
                           url + R"("}},"version":"0.2.0"} )");
  ASSERT_TRUE(m) << m.error().chain();
  EXPECT_EQ(m->version, "0.2.0");
  ASSERT_EQ(m->platforms.size(), 1u);
  EXPECT_EQ(m->platforms.at("linux-x86_64").url, url);  // the last value of a repeated key
  EXPECT_EQ(m->platforms.at("linux-x86_64").signature, "s2");

  // The array form gives the version and then the platforms by position, and each platform as url
  // and then signature.
  auto array_form = decode_manifest(R"(["0.2.0",{"k":["u","s"]}])");
  ASSERT_TRUE(array_form) << array_form.error().chain();
  EXPECT_EQ(array_form->platforms.at("k").signature, "s");

  struct Bad {
    std::string body;
    std::string cause_prefix;
  };
  // Every failure carries the same message with exactly one cause, checked by its prefix. A
  // repeated version field is refused, although repeated platform keys are not.
  const std::vector<Bad> cases = {
      {R"({"version":"1.0.0"})", "missing field `platforms`"},
      {R"({"platforms":{}})", "missing field `version`"},
      {R"({"version":"1.0.0","version":"1.0.0","platforms":{}})", "duplicate field `version`"},
      {R"({"version":1,"platforms":{}})", "invalid type: integer `1`, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct UpdaterManifest"},
      {R"({"version":"1.0.0","platforms":{"k":{"url":"u"}}})", "missing field `signature`"},
      {R"({"version":"1.0.0","platforms":{"k":5}})", "invalid type: integer `5`, expected struct UpdaterPlatform"},
      {R"({"version":"1.0.0","platforms":[]})", "invalid type: sequence, expected a map"},
      {R"(["1.0.0"])", "invalid length 1, expected struct UpdaterManifest with 2 elements"},
      {R"({"version":"1.0.0","platforms":{}} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto bad = decode_manifest(c.body);
    ASSERT_FALSE(bad) << c.body;
    EXPECT_EQ(bad.error().message(), "malformed updater metadata") << c.body;
    ASSERT_EQ(bad.error().causes().size(), 1u) << c.body;
    // rfind from position 0 returns 0 only when the cause starts with the prefix.
    EXPECT_EQ(bad.error().causes()[0].rfind(c.cause_prefix, 0), 0u) << bad.error().causes()[0];
  }
}

TEST(UpdateOffer, ManifestBodyLimit) {
  // Builds a reader that hands out total bytes in chunks of at most piece bytes and returns true
  // while more remain. For example, 16384 bytes in 1000-byte pieces takes 17 calls, and the last
  // call gives 384 bytes.
  const auto pieces = [](size_t total, size_t piece) {
    return [total, piece, sent = size_t{0}](std::string& out) mutable -> Result<bool> {
      const size_t n = std::min(piece, total - sent);
      out.assign(n, 'x');
      sent += n;
      return sent < total;
    };
  };
  // The limit is 16384 bytes, and exactly that much passes with either no declared length or a
  // matching one.
  auto exact = read_manifest_body(std::nullopt, pieces(kManifestLimit, 1000));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 16384u);
  EXPECT_TRUE(read_manifest_body(16384, pieces(kManifestLimit, 4096)));
  // One byte more fails whether the length was unknown or declared as 16385.
  for (std::optional<uint64_t> declared : {std::optional<uint64_t>(), std::optional<uint64_t>(16385)}) {
    auto big = read_manifest_body(declared, pieces(kManifestLimit + 1, 1000));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().chain(), "updater metadata is too large");
  }
  // A declared length over the limit fails before anything is read.
  bool read_any = false;
  auto declared = read_manifest_body(1u << 20, [&](std::string&) -> Result<bool> {
    read_any = true;
    return false;
  });
  ASSERT_FALSE(declared);
  EXPECT_FALSE(read_any);
  // An error from the reader is wrapped under invalid updater response.
  auto broken = read_manifest_body(std::nullopt, [](std::string&) -> Result<bool> { return fail("reset"); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().chain(), "invalid updater response: reset");
}

TEST(UpdateOffer, InstallIsClosedInThisBuild) {
  // This build has no update target key, so installing any offered version fails with a fixed
  // message.
  EXPECT_TRUE(build::kUpdateTargetKey.empty());
  auto installed = install_offered_update("0.1.34");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().chain(), "Updates are only supported for the legacy combined Linux CLI");
}

}  // namespace
}  // namespace palix::cli
