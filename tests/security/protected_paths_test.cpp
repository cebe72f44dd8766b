/*
 * Tests how PathProtection decides which paths a job may not touch, given a JobSecurityPolicy made
 * of a profile, custom blocked patterns and exact-path exceptions. The built-in rules apply under
 * the standard and public_enforced profiles and under a default policy, while the developer
 * profile keeps only the custom patterns. Exceptions lift one exact path from the built-in rules
 * alone. Any pattern or exception that fails validation marks the protection invalid, and it then
 * blocks every path. The free helpers pattern_variants, validate_path_pattern, is_scratch_name and
 * compile_known_patterns are checked directly too.
 */
#include "security/protected_paths.h"

#include <gtest/gtest.h>

namespace palix::security {
namespace {

using protocol::JobSecurityPolicy;
using protocol::SecurityProfile;

// Builds a policy with the custom patterns and exceptions moved in; both default to empty, so
// policy(profile) alone gives only the profile's own rules.
JobSecurityPolicy policy(SecurityProfile profile, std::vector<std::string> custom = {},
                         std::vector<std::string> exceptions = {}) {
  return JobSecurityPolicy{profile, std::move(custom), std::move(exceptions)};
}

// One expectation: whether the path, passed unchanged to is_blocked, must be blocked.
struct PathCase {
  std::string path;
  bool blocked;
};

// Runs every case against one protection; the label names the profile in the failure message, so a
// case that fails under only one of several profiles can be told apart.
void expect_blocked(const PathProtection& protection, const std::vector<PathCase>& cases, std::string_view label) {
  for (const auto& c : cases) {
    EXPECT_EQ(protection.is_blocked(c.path), c.blocked) << label << ": " << c.path;
  }
}

TEST(PathProtection, BuiltinRulesUnderEnforcedProfiles) {
  // The rules name files and extensions, not whole directories: ".ssh/id_rsa" is blocked but
  // "id_rsa.pub" and "known_hosts" beside it are not. Suffixes such as ".example", ".sample" and
  // ".template" mark safe copies of an env file. Letter case is ignored, as ".ENV" and ".PEM"
  // show.
  std::vector<PathCase> cases = {
      {"/p/.env", true},
      {"/p/.env.local", true},
      {"/p/a/.ENV", true},
      {".env", true},
      {"/p/.envrc", true},
      {"/p/.direnv/x", true},
      {"/u/.ssh/id_rsa", true},
      {"/u/.ssh/id_ed25519", true},
      {"/u/.ssh/id_rsa.pub", false},
      {"/u/.ssh/known_hosts", false},
      {"/u/.aws/credentials", true},
      {"/u/.aws/cli/cache/x.json", true},
      {"/u/.aws/cli/cache", false},  // only what lies below
      {"/u/.kube/config", true},
      {"/u/.azure/msal_token_cache.bin", true},
      {"/u/.gnupg/private-keys-v1.d/a.key", true},
      {"/u/.gnupg/pubring.kbx", false},
      {"/p/cert.PEM", true},
      {"/p/server.key", true},
      {"/p/store.p12", true},
      {"/p/my-service-account-key.json", true},
      {"/p/keys.json", false},
      {"/p/.env.example", false},
      {"/p/.env.local.sample", false},
      {"/p/.env.template", false},
      {"/p/src/main.cpp", false},
      {"/p/environment", false},
      // the normalised text: "\" is "/", and a line feed is just a character
      {"C:\\p\\.env", true},
      {"\\u\\.ssh\\id_rsa", true},
      {"/p/a\nb.pem", true},
      {"/p/x\n/y.key", true},
      // invalid UTF-8 becomes U+FFFD before matching
      {"/p/\xFF\xFE.pem", true},
      {"/p/\xFF/.env", true},
      {"/p/\xFF.txt", false},
  };
  expect_blocked(PathProtection(policy(SecurityProfile::public_enforced)), cases, "public_enforced");
  expect_blocked(PathProtection(policy(SecurityProfile::standard)), cases, "standard");
  // A default-constructed JobSecurityPolicy must give the same answers as the enforced profiles,
  // so a job that sets no profile still gets the built-in rules.
  expect_blocked(PathProtection(JobSecurityPolicy{}), cases, "default");
}

TEST(PathProtection, DeveloperDropsOnlyTheBuiltinRules) {
  // Under the developer profile even the most sensitive built-in names pass, yet a custom pattern
  // is still honoured: "secrets" blocks both the name itself and everything below it, while ".env"
  // stays open.
  PathProtection developer(policy(SecurityProfile::developer));
  for (const char* path : {"/p/.env", "/u/.ssh/id_rsa", "/p/cert.pem", "/p/.env.local"}) {
    EXPECT_FALSE(developer.is_blocked(path)) << path;
  }
  PathProtection with_custom(policy(SecurityProfile::developer, {"secrets"}));
  EXPECT_TRUE(with_custom.is_blocked("/p/secrets"));
  EXPECT_TRUE(with_custom.is_blocked("/p/secrets/a.txt"));
  EXPECT_FALSE(with_custom.is_blocked("/p/.env"));
}

// A temporary or backup file of the agent may hold a protected file's bytes
// under a name no pattern covers: the built-in protection covers the names.
TEST(PathProtection, ScratchNamesOfTheAgentAreProtected) {
  // A fixed lower-case UUID; the cases vary its length, its characters and its letter case to show
  // that a scratch name needs exactly 36 characters in the UUID layout, in either case.
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Two shapes are accepted as the last path component. A temporary name is a dot, a non-empty
  // original name, the marker, the UUID and ".tmp". A backup name is a dot, the marker, the UUID
  // and ".bak", with nothing before the marker. The marker and suffix are matched without regard
  // to case.
  const std::vector<PathCase> cases = {
      {"/u/.ssh/.id_rsa.corvane-" + uuid + ".tmp", true},
      {"/p/.cert.pem.corvane-" + uuid + ".tmp", true},
      {"/p/.notes.txt.corvane-" + uuid + ".tmp", true},
      {"/p/.file.corvane-" + uuid + ".TMP", true},
      {"/p/.corvane-" + uuid + ".bak", true},
      {"/p/.CORVANE-" + std::string("0F8FAD5B-D9CB-469F-A165-70867728950E") + ".bak", true},
      {".corvane-" + uuid + ".bak", true},
      {"/p/.corvane-" + uuid + ".tmp", false},    // a temporary name always carries a name
      {"/p/..corvane-" + uuid + ".tmp", false},   // nor an empty one
      {"/p/x.corvane-" + uuid + ".tmp", false},   // no leading dot
      {"/p/.x.corvane-" + uuid + ".bak", false},  // a backup name carries none
      {"/p/.x.corvane-" + uuid.substr(1) + ".tmp", false},
      {"/p/.x.corvane-" + std::string(36, 'g') + ".tmp", false},
      {"/p/.x.corvane-" + uuid + ".tmp/below", false},
      {"/p/.x.corvane-" + uuid + ".tmp.old", false},
      {"/p/notes.txt", false},
      // Whatever bytes the name holds: "\\" (which other rules read as "/"),
      // line ends, glob characters, bytes that are not UTF-8.
      {"/p/.a\\id.pem.corvane-" + uuid + ".tmp", true},
      {"/p/.\\.corvane-" + uuid + ".tmp", true},
      {"/p/.a\\.corvane-" + uuid + ".tmp", true},
      {"/p/\\.x.corvane-" + uuid + ".tmp", false},  // the dot must lead the name itself
      {"/p/.a\nb.corvane-" + uuid + ".tmp", true},
      {"/p/.a\r\tb.corvane-" + uuid + ".tmp", true},
      {"/p/.*?[x]{a,b}.corvane-" + uuid + ".tmp", true},
      {"/p/.a b.corvane-" + uuid + ".tmp", true},
      {"/p/.\xff\xfe.corvane-" + uuid + ".tmp", true},
      {"/p/.\xc3.corvane-" + uuid + ".tmp", true},
      {"/p/.\xc3\xa9t\xc3\xa9.corvane-" + uuid + ".tmp", true},
      // The longest name a directory holds (255 bytes).
      {"/p/." + std::string(255 - 1 - 9 - 36 - 4, 'k') + ".corvane-" + uuid + ".tmp", true},
      {"/p/." + std::string(255 - 1 - 9 - 36 - 4, '\\') + ".corvane-" + uuid + ".tmp", true},
  };
  // Both enforced profiles must treat every scratch case alike. The two longest cases fill a
  // 255-byte name exactly: 1 leading dot, 205 name bytes (255 - 1 - 9 - 36 - 4), the 9-byte marker
  // with its dot and hyphen, the 36-byte UUID and the 4-byte suffix.
  expect_blocked(PathProtection(policy(SecurityProfile::standard)), cases, "standard");
  expect_blocked(PathProtection(policy(SecurityProfile::public_enforced)), cases, "public_enforced");
  // A fresh developer protection per case: that profile drops the scratch-name rule along with the
  // other built-in rules, so no case is blocked there.
  for (const auto& c : cases) EXPECT_FALSE(PathProtection(policy(SecurityProfile::developer)).is_blocked(c.path));
  // is_scratch_name is also checked alone. A bare name with no directory qualifies, and a path
  // ending in "/" has an empty last component, which is never a scratch name.
  EXPECT_TRUE(is_scratch_name(".corvane-" + uuid + ".bak"));
  EXPECT_FALSE(is_scratch_name("/p/"));
}

TEST(PathProtection, ExceptionsLiftOneExactPath) {
  // The first and third exceptions both become "/p/.env" once the trailing slash is dropped, and
  // the second loses its spaces. Neither the duplicate nor the padding makes the protection
  // invalid.
  PathProtection protection(policy(SecurityProfile::standard, {}, {"/p/.env/", "  /u/.ssh/id_rsa  ", "/p/.env"}));
  ASSERT_FALSE(protection.invalid());
  expect_blocked(protection,
                 {
                     {"/p/.env", false},
                     {"/p/.env.local", true},
                     {"/P/.env", true},  // letter case counts for exceptions
                     {"/q/.env", true},
                     {"/u/.ssh/id_rsa", false},
                     {"/p/.env/x.pem", true},  // never the paths below it
                 },
                 "exceptions");
  // An exception never lifts a custom pattern.
  PathProtection custom(policy(SecurityProfile::standard, {"/p/.env"}, {"/p/.env"}));
  // Here "/p/.env" is both a custom pattern and an exception. The custom pattern wins, since
  // exceptions lift only built-in rules.
  EXPECT_TRUE(custom.is_blocked("/p/.env"));
}

TEST(PathProtection, DriveLetterExceptionsKeepTheirRootSlash) {
  // "C:\\keys\\" becomes "C:/keys" and "C:/" is kept as a drive root rather than trimmed to "C:";
  // both are accepted. Lifting "C:/keys" does not reach "C:/keys/a.pem", which still matches the
  // built-in key rule.
  PathProtection protection(policy(SecurityProfile::standard, {}, {"C:\\keys\\", "C:/"}));
  ASSERT_FALSE(protection.invalid());
  EXPECT_TRUE(protection.is_blocked("C:/keys/a.pem"));
  // Repeated trailing backslashes are all dropped, and the exception then lifts the file whichever
  // separator the queried path uses.
  PathProtection pem(policy(SecurityProfile::standard, {}, {"C:\\a.pem\\\\"}));
  EXPECT_FALSE(pem.is_blocked("C:/a.pem"));
  EXPECT_FALSE(pem.is_blocked("C:\\a.pem"));
}

TEST(PathProtection, CustomPatternVariants) {
  struct Case {
    std::string pattern;
    std::vector<std::string> variants;
  };
  std::vector<Case> cases = {
      {"secrets", {"secrets", "**/secrets", "**/secrets/**"}},
      {"build/**", {"build/**", "**/build/**"}},
      {"a/b", {"a/b", "**/a/b", "**/a/b/**"}},
      {"/abs/dir", {"/abs/dir"}},
      {"C:\\dir", {"C:/dir"}},
      {"a\\b", {"a/b", "**/a/b", "**/a/b/**"}},
      {"/**", {"/**"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern_variants(c.pattern), c.variants) << c.pattern;

  // The developer profile leaves only these custom patterns in force. Leading and trailing
  // whitespace, tab included, is trimmed, so "  notes.txt\t" blocks notes.txt.
  PathProtection protection(
      policy(SecurityProfile::developer, {"secrets", "build/**", "/abs/dir", "*.LOG", "  notes.txt\t"}));
  ASSERT_FALSE(protection.invalid());
  expect_blocked(protection,
                 {
                     {"secrets", true},
                     {"/p/secrets", true},
                     {"/p/secrets/deep/x", true},
                     {"/p/secrets2", false},
                     {"/p/build/out.o", true},
                     {"/p/build", false},
                     {"/abs/dir", true},
                     {"/abs/dir/x", false},  // "/**" must be added to block below
                     {"/other/abs/dir", false},
                     {"/p/a.log", true},  // case ignored, "*" crosses "/"
                     {"/p/notes.txt", true},
                     {"/p/main.cpp", false},
                 },
                 "custom");
}

TEST(PathProtection, ManyCustomPatternsStillBuildOneWorkingSet) {
  JobSecurityPolicy job = policy(SecurityProfile::standard);
  // Five hundred brace patterns all go into one compiled set. "dir-500" must not match, so each
  // name component is matched whole, and the built-in ".env" rule must still work beside them.
  for (int i = 0; i < 500; ++i) job.custom_blocked_paths.push_back("dir-" + std::to_string(i) + "/**/*.{csv,xlsx}");
  PathProtection protection(job);
  ASSERT_FALSE(protection.invalid());
  expect_blocked(protection,
                 {
                     {"/p/dir-499/a/b.csv", true},
                     {"/p/dir-0/x.XLSX", true},
                     {"/p/dir-500/x.csv", false},
                     {"/p/src/main.cpp", false},
                     {"/p/.env", true},
                 },
                 "many");
}

TEST(PathProtection, RulesThatCannotBeHonouredBlockEverything) {
  // Each policy below carries one bad entry: a blank or empty pattern, 257 bytes, an embedded NUL,
  // "**" inside a component, unbalanced brackets or braces, or invalid UTF-8; or an exception that
  // is relative, holds glob characters, is blank, is too long or holds a NUL. A bad entry beside
  // good ones, as in {"ok", "{a,b"} and {"/ok", "?"}, still spoils the whole policy, and so does
  // one under the developer profile.
  std::string long_pattern(257, 'a');
  std::string with_nul("a\0b", 3);
  std::vector<JobSecurityPolicy> policies = {
      policy(SecurityProfile::standard, {"   "}),
      policy(SecurityProfile::standard, {""}),
      policy(SecurityProfile::standard, {long_pattern}),
      policy(SecurityProfile::standard, {with_nul}),
      policy(SecurityProfile::standard, {"a**b"}),
      policy(SecurityProfile::standard, {"[unclosed"}),
      policy(SecurityProfile::standard, {"ok", "{a,b"}),
      policy(SecurityProfile::standard, {"\xFF"}),
      policy(SecurityProfile::developer, {"x}"}),
      policy(SecurityProfile::standard, {}, {"relative/path"}),
      policy(SecurityProfile::standard, {}, {"/p/*.env"}),
      policy(SecurityProfile::standard, {}, {"/p/[x]"}),
      policy(SecurityProfile::standard, {}, {"/p/{a}"}),
      policy(SecurityProfile::standard, {}, {" "}),
      policy(SecurityProfile::standard, {}, {"/" + long_pattern}),
      policy(SecurityProfile::standard, {}, {std::string("/p/\0", 4)}),
      policy(SecurityProfile::developer, {}, {"/ok", "?"}),
  };
  // An invalid protection fails closed: every path, even the root, must be blocked.
  for (const auto& job : policies) {
    PathProtection protection(job);
    EXPECT_TRUE(protection.invalid());
    for (const char* path : {"/", "/p", "/p/main.cpp", "/home/u/project"}) {
      EXPECT_TRUE(protection.is_blocked(path)) << path;
    }
  }
  // The longest pattern allowed is 256 bytes after trimming.
  std::string longest(256, 'a');
  // The two spaces on each side are trimmed before the 256-byte limit is applied, so this pattern
  // is just within it.
  EXPECT_FALSE(PathProtection(policy(SecurityProfile::standard, {"  " + longest + "  "})).invalid());
}

TEST(PathProtection, ValidatePathPattern) {
  // validate_path_pattern trims before checking, so " x " passes and "  " fails. "**" is valid
  // only as a whole component, and braces and brackets must balance.
  for (const char* good : {"secrets", "build/**", "/abs/**/x", "*.{log,tmp}", "[!a]b", " x "}) {
    EXPECT_TRUE(validate_path_pattern(good)) << good;
  }
  for (const char* bad : {"", "  ", "a**b", "[x", "{a", "a}"}) {
    EXPECT_FALSE(validate_path_pattern(bad)) << bad;
  }
  // The same 257-byte and embedded-NUL limits as in the policy test above.
  EXPECT_FALSE(validate_path_pattern(std::string(257, 'x')));
  EXPECT_FALSE(validate_path_pattern(std::string("a\0", 2)));
}

TEST(PathProtection, KnownPatternSetsCompile) {
  // The exact counts pin both lists, so adding or removing a pattern shows up here.
  EXPECT_EQ(builtin_pattern_list().size(), 47u);
  EXPECT_EQ(safe_example_list().size(), 3u);
  GlobSet set = compile_known_patterns(builtin_pattern_list());
  EXPECT_TRUE(set.matches("/x/.netrc"));
  const std::string_view broken[] = {"a**b"};
  // compile_known_patterns reports a pattern it cannot compile by throwing std::logic_error, not
  // through an invalid flag.
  EXPECT_THROW(compile_known_patterns(broken), std::logic_error);
}

}  // namespace
}  // namespace palix::security
