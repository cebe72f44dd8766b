/*
 * Tests a policy that turns a list of root directories into a canonical root set and then judges
 * absolute paths against it, whether they are existing files, write targets or directory entries.
 * The fixture builds a temporary tree with ordinary files, protected-looking files, and symlinks
 * pointing inside the roots, outside them and at nothing. It then builds a policy whose roots are
 * the tree's r directory and the sub directory nested inside it. Most tests run a table of paths
 * through one authorize method and compare a single outcome string. The message helpers below must
 * therefore track the policy's error texts exactly.
 */
#include "security/security_policy.h"

#include <gtest/gtest.h>

#include "temp_tree.h"

namespace palix::security {
namespace {

using protocol::JobSecurityPolicy;
using protocol::SecurityProfile;
using Kind = SecurityError::Kind;

// Protected-path errors carry this fixed text and an empty path, so they are compared as a whole
// rather than built from a path.
constexpr std::string_view kProtected = "path is protected by the PALIX Remote Control security policy";

// "ok " and the path, or the error's display text.
std::string outcome(const SecurityResult<std::string>& result) {
  // Folds success and failure into one string so a single EXPECT_EQ covers both, e.g. "ok
  // <root>/file.txt" or "path is outside every allowed root: <path>".
  return result ? "ok " + *result : result.error().message();
}
std::string ok(const std::string& path) { return "ok " + path; }
// Each helper prefixes the path exactly as the error reports it, which is sometimes the given text
// and sometimes a resolved one.
std::string must_be_absolute(const std::string& path) { return "path must be absolute: " + path; }
std::string unsafe(const std::string& path) { return "path contains an unsafe component: " + path; }
std::string unresolvable(const std::string& path) { return "path does not exist or cannot be resolved: " + path; }
std::string outside(const std::string& path) { return "path is outside every allowed root: " + path; }

class SecurityPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.file("r/file.txt");
    tree.file("r/.env");
    tree.file("r/.env.example");
    tree.file("r/.ssh/id_rsa");
    tree.file("r/certs/server.key");
    tree.file("r/sub/inner.txt");
    tree.file("outside/secret.txt");
    tree.dir("outside/dir");
    // An absolute link to a file outside every root. Resolving it must land outside even though
    // the link itself sits under r.
    tree.link("r/link_out", tree.path("outside/secret.txt"));
    tree.link("r/link_out_dir", tree.path("outside/dir"));
    // A relative target, resolved against the link's own directory, so it stays inside r.
    tree.link("r/link_in", "file.txt");
    tree.link("r/link_to_sub", tree.path("r/sub"));
    // Points at a missing file, so resolving it fails while the link entry itself exists.
    tree.link("r/dangling", tree.path("outside/missing.txt"));
    tree.link("r/dangling_dir", tree.path("outside/missing_dir"));
    // A link above the root, so paths through it must canonicalize back under r before containment
    // is checked.
    tree.link("rootlink", tree.path("r"));
    root = tree.path("r");
    // Two roots, one nested inside the other, so both the outer and the inner root are exercised.
    std::vector<std::string> roots{root, tree.path("r/sub")};
    auto built = SecurityPolicy::from_existing_roots(roots);
    // An ASSERT in SetUp stops the test before the empty default policy could be used.
    ASSERT_TRUE(built) << built.error().message();
    policy = std::move(*built);
  }

  std::string r(std::string_view relative) const { return root + "/" + std::string(relative); }

  palix::testing::TempTree tree;
  std::string root;
  SecurityPolicy policy;
  // Default-constructed job rules; the tests show they block .env, .ssh/id_rsa and
  // certs/server.key.
  JobSecurityPolicy enforced{};
  // The developer profile with empty lists lets those same protected files through.
  JobSecurityPolicy developer{SecurityProfile::developer, {}, {}};
};

// Roots are canonicalized (links resolved, "." and doubled or trailing slashes dropped),
// deduplicated and sorted by component. For example "/a/b" sorts before "/a-b" because component
// "a" precedes "a-b", whereas a plain byte compare would put '-' (0x2D) before '/' (0x2F).
TEST_F(SecurityPolicyTest, BuildsCanonicalSortedDistinctRoots) {
  tree.dir("a/b");
  tree.dir("a-b");
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> roots;
  };
  std::vector<Case> cases = {
      {{r("sub"), root}, {root, r("sub")}},  // a root inside another stays
      {{root, tree.path("rootlink"), root + "/"}, {root}},
      {{root + "/./sub//"}, {r("sub")}},
      {{tree.path("a-b"), tree.path("a/b")}, {tree.path("a/b"), tree.path("a-b")}},  // by component
      {{tree.path("rootlink/sub"), tree.path("a/b/"), "/"}, {"/", tree.path("a/b"), r("sub")}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto built = SecurityPolicy::from_existing_roots(c.given);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->roots(), c.roots);
  }
}

// Entries are checked in the order given and the first failure is returned. In the first case the
// missing path fails before "relative" is looked at, and its text is echoed unnormalized.
TEST_F(SecurityPolicyTest, RefusesRootsWithTheFirstFailure) {
  std::string missing = tree.path("missing/./x/");
  struct Case {
    std::vector<std::string> given;
    std::string error;
  };
  std::vector<Case> cases = {
      {{root, missing, "relative"}, unresolvable(missing)},  // as written, the first failure wins
      {{""}, must_be_absolute("")},
      {{"relative/root"}, must_be_absolute("relative/root")},
      {{r("sub/../sub")}, unsafe(r("sub/../sub"))},
      {{root, std::string("/tmp\0x", 6)}, unsafe(std::string("/tmp\0x", 6))},
      {{tree.path("r/dangling")}, unresolvable(tree.path("r/dangling"))},
  };
  for (const auto& c : cases) {
    auto built = SecurityPolicy::from_existing_roots(c.given);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), c.error);
  }
}

// Building with no roots succeeds but denies everything. The write form reports the nearest
// existing ancestor, r, rather than the new file.
TEST_F(SecurityPolicyTest, EmptyRootListRefusesEverything) {
  auto built = SecurityPolicy::from_existing_roots({});
  ASSERT_TRUE(built);
  EXPECT_EQ(outcome(built->authorize_existing_path(r("file.txt"))), outside(r("file.txt")));
  EXPECT_EQ(outcome(built->authorize_write_path(r("new.txt"))), outside(root));
}

// Shape checks run before any filesystem lookup, so each of the five operations gives the same
// message and kind for these paths, and none of them counts as a protected-path error.
TEST_F(SecurityPolicyTest, InputChecksComeFirstInEveryOperation) {
  // The length 9 keeps the NUL and the "../" after it; without it the literal would stop at
  // file.txt and the path would pass.
  std::string nul_path = r("file.txt") + std::string("\0/../../x", 9);
  struct Case {
    std::string path;
    std::string error;
    Kind kind;
  };
  std::vector<Case> cases = {
      {"a/b", must_be_absolute("a/b"), Kind::AbsolutePathRequired},
      {"", must_be_absolute(""), Kind::AbsolutePathRequired},
      {"./r", must_be_absolute("./r"), Kind::AbsolutePathRequired},
      {r("x/../file.txt"), unsafe(r("x/../file.txt")), Kind::UnsafePath},  // even though it resolves inside
      {r(".."), unsafe(r("..")), Kind::UnsafePath},
      {nul_path, unsafe(nul_path), Kind::UnsafePath},
      {r("file.txt") + std::string("\0", 1), unsafe(r("file.txt") + std::string("\0", 1)), Kind::UnsafePath},
  };
  for (const auto& c : cases) {
    for (const auto& result :
         {policy.authorize_existing_path(c.path), policy.authorize_write_path(c.path),
          policy.authorize_existing_path_for(c.path, enforced), policy.authorize_write_path_for(c.path, enforced),
          policy.authorize_existing_path_entry_for(c.path, enforced)}) {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_EQ(result.error().kind(), c.kind);
      EXPECT_FALSE(result.error().is_protected_path());
    }
  }
}

// Successes return the canonical path. A link that escapes the roots is reported by its target,
// while unresolvable paths are reported as given. "file.txt/" fails because a trailing slash
// requires a directory.
TEST_F(SecurityPolicyTest, AuthorizeExistingPath) {
  struct Case {
    std::string path;
    std::string expected;
  };
  std::vector<Case> cases = {
      {r("file.txt"), ok(r("file.txt"))},
      {r("./sub//"), ok(r("sub"))},
      {r("sub//inner.txt"), ok(r("sub/inner.txt"))},
      {root, ok(root)},
      {tree.path("rootlink/file.txt"), ok(r("file.txt"))},  // a link above the root
      {r("link_in"), ok(r("file.txt"))},
      {r("link_to_sub/inner.txt"), ok(r("sub/inner.txt"))},
      {r("link_out"), outside(tree.path("outside/secret.txt"))},
      {r("link_out_dir/"), outside(tree.path("outside/dir"))},
      {r("dangling"), unresolvable(r("dangling"))},
      {r("missing.txt"), unresolvable(r("missing.txt"))},
      {r("file.txt/"), unresolvable(r("file.txt/"))},
      {tree.path("outside/secret.txt"), outside(tree.path("outside/secret.txt"))},
      {tree.base(), outside(tree.base())},
      {r("\xFF"), unresolvable(r("\xEF\xBF\xBD"))},  // shown with U+FFFD
      // protected files pass without a job policy
      {r(".env"), ok(r(".env"))},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(policy.authorize_existing_path(c.path)), c.expected) << c.path;
}

// A missing tail is appended to the canonical nearest existing ancestor, and that ancestor alone
// decides containment. A dangling link counts as missing, so its own path is returned. A trailing
// slash after a file is dropped.
TEST_F(SecurityPolicyTest, AuthorizeWritePath) {
  struct Case {
    std::string path;
    std::string expected;
  };
  std::vector<Case> cases = {
      {r("new.txt"), ok(r("new.txt"))},
      {r("new/deeper/file"), ok(r("new/deeper/file"))},
      {tree.path("rootlink/new/deeper/file"), ok(r("new/deeper/file"))},  // canonical ancestor
      {r("./sub//new.txt/"), ok(r("sub/new.txt"))},
      {r("file.txt"), ok(r("file.txt"))},
      {r("link_in"), ok(r("file.txt"))},  // an existing link is its target
      {r("link_out"), outside(tree.path("outside/secret.txt"))},
      {r("link_out_dir/new.txt"), outside(tree.path("outside/dir"))},
      // the nearest existing ancestor decides
      {tree.path("outside/new/file"), outside(tree.path("outside"))},
      {tree.path("elsewhere/new"), outside(tree.base())},
      // a dangling link is missing: its own path under its canonical parent
      {r("dangling"), ok(r("dangling"))},
      {tree.path("rootlink/dangling"), ok(r("dangling"))},
      {r("dangling_dir/x"), ok(r("dangling_dir/x"))},
      // a trailing "/" after a link to a file is still judged by the target
      {r("link_out/"), outside(tree.path("outside/secret.txt"))},
      {r("link_in/"), ok(r("file.txt"))},
      {r("file.txt/"), ok(r("file.txt"))},
      {r("file.txt/child"), ok(r("file.txt/child"))},  // the write itself then fails
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(policy.authorize_write_path(c.path)), c.expected) << c.path;
}

// Only the parent is resolved and the last component is kept, so a link is judged and reported as
// itself. The root fails because its parent lies outside, and "/" fails because it has no last
// component.
TEST_F(SecurityPolicyTest, AuthorizeEntryKeepsTheLastComponent) {
  struct Case {
    std::string path;
    std::string expected;
  };
  std::vector<Case> cases = {
      {r("file.txt"), ok(r("file.txt"))},
      {r("link_out"), ok(r("link_out"))},  // the link itself, not its target
      {r("link_out_dir/"), ok(r("link_out_dir"))},
      {r("dangling"), ok(r("dangling"))},
      {tree.path("rootlink/link_out"), ok(r("link_out"))},
      {r("sub"), ok(r("sub"))},                              // a nested root, inside the outer one
      {r("link_to_sub/inner.txt"), ok(r("sub/inner.txt"))},  // the parent is resolved
      {root, outside(tree.base())},                          // a root's parent lies outside
      {"/", unsafe("/")},
      {r("missing"), unresolvable(r("missing"))},
      {r("link_out_dir/x"), unresolvable(r("link_out_dir/x"))},
      {tree.path("outside/secret.txt"), outside(tree.path("outside"))},
      {r(".env"), std::string(kProtected)},
      {r("link_out_dir/../file.txt"), unsafe(r("link_out_dir/../file.txt"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(policy.authorize_existing_path_entry_for(c.path, enforced)), c.expected) << c.path;
  }
}

// Only the job forms consult protection; the plain form lets every case here through. Blocked
// errors carry an empty path, so the protected location is not echoed. ".env.example" shows that
// the .env rule does not match by prefix.
TEST_F(SecurityPolicyTest, ProtectedPathsOnlyThroughTheJobForms) {
  struct Case {
    std::string path;
    bool blocked;
  };
  std::vector<Case> cases = {
      {r(".env"), true},      {r(".env.example"), false}, {r(".ssh/id_rsa"), true}, {r("certs/server.key"), true},
      {r("file.txt"), false},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(policy.authorize_existing_path(c.path)) << c.path;
    auto read = policy.authorize_existing_path_for(c.path, enforced);
    auto write = policy.authorize_write_path_for(c.path, enforced);
    auto entry = policy.authorize_existing_path_entry_for(c.path, enforced);
    for (const auto& result : {read, write, entry}) {
      if (c.blocked) {
        ASSERT_FALSE(result) << c.path;
        EXPECT_TRUE(result.error().is_protected_path());
        EXPECT_EQ(result.error().message(), kProtected);
        EXPECT_EQ(result.error().path(), "");
      } else {
        EXPECT_EQ(outcome(result), ok(c.path));
      }
    }
    EXPECT_TRUE(policy.authorize_existing_path_for(c.path, developer)) << c.path;
  }
}

// Protection looks at the canonical target, so a harmless link name does not hide a protected
// file, and a not-yet-existing path is blocked by its own name.
TEST_F(SecurityPolicyTest, ProtectionSeesTheCanonicalPath) {
  tree.link("r/innocent.txt", ".ssh/id_rsa");
  tree.link("r/keys", ".ssh");
  // The text names no protected file, the target is one.
  EXPECT_EQ(outcome(policy.authorize_existing_path_for(r("innocent.txt"), enforced)), kProtected);
  EXPECT_EQ(outcome(policy.authorize_write_path_for(r("keys/id_rsa"), enforced)), kProtected);
  // A new file whose name is protected cannot be created either.
  EXPECT_EQ(outcome(policy.authorize_write_path_for(r("new/.env"), enforced)), kProtected);
  EXPECT_EQ(outcome(policy.authorize_write_path_for(r("new/.env"), developer)), ok(r("new/.env")));
  // The entry form judges the link by its own name.
  EXPECT_EQ(outcome(policy.authorize_existing_path_entry_for(r("innocent.txt"), enforced)), ok(r("innocent.txt")));
}

// A custom pattern "sub" blocks under the developer profile, and an exception list entry reopens
// .env. An unusable pattern such as "a**b" blocks every path, even the root.
TEST_F(SecurityPolicyTest, JobRulesAreHonouredOrEverythingIsBlocked) {
  JobSecurityPolicy custom{SecurityProfile::developer, {"sub"}, {}};
  EXPECT_EQ(outcome(policy.authorize_existing_path_for(r("sub/inner.txt"), custom)), kProtected);
  EXPECT_EQ(outcome(policy.authorize_existing_path_for(r("file.txt"), custom)), ok(r("file.txt")));

  JobSecurityPolicy excepted{SecurityProfile::standard, {}, {r(".env")}};
  EXPECT_EQ(outcome(policy.authorize_existing_path_for(r(".env"), excepted)), ok(r(".env")));

  JobSecurityPolicy broken{SecurityProfile::standard, {"a**b"}, {}};
  EXPECT_EQ(outcome(policy.authorize_existing_path_for(root, broken)), kProtected);
  EXPECT_EQ(outcome(policy.authorize_write_path_for(r("new.txt"), broken)), kProtected);
  // A matcher built once serves every check of a job.
  PathProtection once(custom);
  // The prebuilt matcher is passed where job rules were passed before and gives the same answers.
  EXPECT_EQ(outcome(policy.authorize_write_path_for(r("sub/new.txt"), once)), kProtected);
  EXPECT_EQ(outcome(policy.authorize_existing_path_entry_for(r("link_out"), once)), ok(r("link_out")));
}

// path_less compares whole components using unsigned bytes, so 0xC3 in "\xC3\xA9" sorts after 'b'.
// A strict prefix sorts first and equal paths are not less.
TEST(SecurityPolicyPaths, ComponentOrderAndContainment) {
  EXPECT_TRUE(path_less("/a/b", "/a-b"));
  EXPECT_FALSE(path_less("/a-b", "/a/b"));
  EXPECT_TRUE(path_less("/a", "/a/b"));
  EXPECT_FALSE(path_less("/a", "/a"));
  EXPECT_TRUE(path_less("/a/b", "/a/\xC3\xA9"));  // bytes compare unsigned

  struct Case {
    std::string path, root;
    bool within;
  };
  std::vector<Case> cases = {
      {"/a/b", "/a/b", true}, {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},  {"/anything", "/", true}, {"/a//b/", "/a/b", true},
  };
  // Containment holds only at component boundaries ("/a/bc" is not in "/a/b"), and doubled or
  // trailing slashes are ignored.
  for (const auto& c : cases) EXPECT_EQ(path_is_within(c.path, c.root), c.within) << c.path << " in " << c.root;
}

// The debug form names the kind and quotes the path; a protected-path error has no path, so only
// the kind appears.
TEST(SecurityErrorText, DebugFormNamesTheKind) {
  EXPECT_EQ(SecurityError(Kind::OutsideAllowedRoots, "/x").debug_string(), "OutsideAllowedRoots(\"/x\")");
  EXPECT_EQ(SecurityError::protected_path().debug_string(), "ProtectedPath");
}

}  // namespace
}  // namespace palix::security
