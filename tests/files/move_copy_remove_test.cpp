/*
 * Checks the move, copy and removal operations of palix::files against real temporary trees. The
 * fixture makes `dir_` the only allowed root and keeps `outside_` outside every root. Thin
 * wrappers call each operation with the same SecurityPolicy and job policy. Helpers reduce every
 * result to one comparable string and fingerprint whole trees, so a refused operation can be shown
 * to have changed nothing. The cases cover destination rules, digest and kind preconditions,
 * protected paths, entry and byte limits, stop requests, symlinks, permission errors, and crossing
 * file systems through tmpfs mounts when running as root.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stop_token>

#include "as_nobody.h"
#include "common/crypto.h"
#include "common/error.h"
#include "files/mutations.h"
#include "files/tree_walk.h"
#include "security/safe_open.h"
#include "security/security_policy.h"
#include "temp_tree.h"

namespace palix::files {
namespace {

using ::palix::testing::TempTree;
using protocol::FileKind;
using protocol::JobResult;
using protocol::PathMutationResult;
using protocol::SecurityBlockKind;
namespace fs = std::filesystem;

// Reads the whole file as bytes; a path that cannot be opened yields an empty string rather than
// an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

mode_t mode_of(const std::string& path) {
  // lstat reports a symlink's own bits rather than its target's; a failed call leaves the zeroed
  // struct, so the result is 0.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  // Masking with 07777 keeps permission, setuid, setgid and sticky bits and drops the type bits,
  // e.g. 0100751 becomes 0751.
  return st.st_mode & 07777;
}

// Every entry below `root` with its kind, bits and content: a tree's fingerprint.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  // A missing tree fingerprints as an empty map, so before/after comparisons still work once a
  // tree is gone.
  if (!fs::exists(root)) return out;
  // With default options the iterator does not descend through directory symlinks, so a link is
  // recorded as one entry and its target is never read.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string path = e.path().string();
    std::string value = std::to_string(mode_of(path)) + ":";
    // Tested before is_regular_file, which follows links; otherwise a link to a file would record
    // its target's content.
    if (e.is_symlink()) {
      value += "link->" + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      value += slurp(path);
    } else {
      value += "dir";
    }
    // Keys are relative to `root`, so two trees at different places compare equal when their
    // entries, bits and contents match, as the copy tests require.
    out[path.substr(root.size())] = value;
  }
  return out;
}

std::string text_of(const JobResult& r) {
  // Any JobResult that is neither an error nor a security block counts as success.
  if (auto* e = r.get_if<JobResult::Error>()) return e->message;
  if (r.get_if<JobResult::SecurityBlocked>()) return "(blocked)";
  return "(succeeded)";
}
template <class T>
std::string text_of(const Mutation<T>& r) {
  if (r) return "(succeeded)";
  // A failed Mutation carries either text or a block kind; with no text it is reported as blocked.
  auto* t = r.error().text();
  return t ? *t : std::string("(blocked)");
}
template <class T>
bool blocked_protected(const Mutation<T>& r) {
  // True only for a protected_path block; text errors and other block kinds give false.
  return !r && r.error().block() && *r.error().block() == SecurityBlockKind::protected_path;
}

// A small tmpfs mounted for a test, as a second file system (root only).
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& dir, const char* options = "size=16m") : dir_(dir) {
    fs::create_directories(dir);
    // Mounts only when the effective uid is 0 and mount succeeds; otherwise the directory stays an
    // ordinary one and callers skip.
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
  }
  ~TmpfsMount() {
    // MNT_DETACH detaches lazily, so descriptors still open on the mount do not make teardown
    // fail.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

class TreeOpsTest : public ::testing::Test {
 protected:
  // By default only `dir_` is allowed, which makes every path in `outside_` lie outside the roots.
  TreeOpsTest() { use_roots({dir_.base()}); }

  void use_roots(std::vector<std::string> roots) {
    // Replaces the policy; the wrappers read `policy_` at each call, so later calls in the same
    // test see the new roots.
    policy_ = std::make_unique<security::SecurityPolicy>(*security::SecurityPolicy::from_existing_roots(roots));
  }

  // The plain move answers with a JobResult, while the other wrappers return Mutation values that
  // convert to bool.
  JobResult move(const std::string& from, const std::string& to) { return move_path(from, to, *policy_, job_); }
  Mutation<protocol::FileMetadata> move_checked(const std::string& from, const std::string& to,
                                                std::optional<std::string> digest = std::nullopt,
                                                std::optional<FileKind> kind = std::nullopt) {
    return move_path_checked_inner(from, to, digest, kind, *policy_, job_);
  }
  Mutation<PathMutationResult> copy(const std::string& from, const std::string& to, bool recursive = true) {
    return copy_path_inner(from, to, recursive, *policy_, job_);
  }
  Mutation<PathMutationResult> remove(const std::string& path, bool recursive = false,
                                      std::optional<std::string> digest = std::nullopt,
                                      std::optional<FileKind> kind = std::nullopt) {
    return remove_path_inner(path, recursive, digest, kind, *policy_, job_);
  }

  // `count` empty files spread over directories of 100.
  void many_files(const std::string& relative, size_t count) {
    // A directory d<i/100> is made whenever i reaches a multiple of 100, so count 250 gives d0
    // (f0–f99), d1 (f100–f199) and d2 (f200–f249): count files plus ceil(count/100) directories.
    for (size_t i = 0; i < count; ++i) {
      if (i % 100 == 0) dir_.dir(relative + "/d" + std::to_string(i / 100));
      // The temporary stream creates the empty file and closes it at once.
      std::ofstream(dir_.path(relative + "/d" + std::to_string(i / 100) + "/f" + std::to_string(i)));
    }
  }

  TempTree dir_;
  TempTree outside_;
  std::unique_ptr<security::SecurityPolicy> policy_;
  protocol::JobSecurityPolicy job_;
};

// Every refused destination must give the same message from the plain move, the checked move and
// the copy.
TEST_F(TreeOpsTest, DestinationRuleForMovesAndCopies) {
  const std::string a = dir_.file("a.txt", "a");
  dir_.file("exists.txt", "keep");
  dir_.dir("dir");
  dir_.link("link-to-existing", dir_.path("exists.txt"));
  dir_.link("dangling", outside_.path("dangling-target"));
  struct Case {
    std::string destination;
    std::string error;
  };
  // The link to an existing file is reported by its resolved path, exists.txt, not by the link's
  // own name.
  const Case cases[] = {
      {dir_.path("exists.txt"), "destination already exists: " + dir_.path("exists.txt")},
      {dir_.path("dir"), "destination already exists: " + dir_.path("dir")},
      {dir_.path("link-to-existing"), "destination already exists: " + dir_.path("exists.txt")},
      // A dangling link counts as absent for the check, and the rename or the
      // exclusive creation still refuses it.
      {dir_.path("dangling"), "destination already exists: " + dir_.path("dangling")},
      {dir_.path("missing/x"), "destination parent does not exist: " + dir_.path("missing")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(move(a, c.destination)), c.error) << c.destination;
    EXPECT_EQ(text_of(move_checked(a, c.destination)), c.error) << c.destination;
    EXPECT_EQ(text_of(copy(a, c.destination)), c.error) << c.destination;
  }
  // After all the refusals the source and the existing file are unchanged, the dangling link's
  // target was not created outside, and the link itself remains.
  EXPECT_EQ(slurp(a), "a");
  EXPECT_EQ(slurp(dir_.path("exists.txt")), "keep");
  EXPECT_FALSE(fs::exists(outside_.path("dangling-target")));
  EXPECT_TRUE(fs::is_symlink(dir_.path("dangling")));
}

TEST_F(TreeOpsTest, Moves) {
  const std::string file = dir_.file("f.txt", "content");
  const std::string link = dir_.link("link", file);
  // Moving the link moves the file it points to: moved.txt gets the content and the link is left
  // behind, dangling.
  auto moved = move(link, dir_.path("moved.txt"));
  ASSERT_TRUE(moved.get_if<JobResult::Metadata>()) << text_of(moved);
  EXPECT_EQ(moved.get_if<JobResult::Metadata>()->metadata.path, dir_.path("moved.txt"));
  EXPECT_EQ(slurp(dir_.path("moved.txt")), "content");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(link));  // now dangling

  dir_.file("tree/sub/x", "x");
  ASSERT_TRUE(move(dir_.path("tree"), dir_.path("tree2")).get_if<JobResult::Metadata>());
  EXPECT_EQ(slurp(dir_.path("tree2/sub/x")), "x");
  // Renaming a directory into its own subtree fails with the rename's own EINVAL text.
  EXPECT_EQ(text_of(move(dir_.path("tree2"), dir_.path("tree2/sub/inside"))), os_error_text(EINVAL));
}

TEST_F(TreeOpsTest, CheckedMovePreconditions) {
  const std::string file = dir_.file("f.txt", "content");
  const std::string digest = crypto::sha256_hex("content");
  dir_.dir("dir");
  // A kind that does not match the source is refused before anything moves.
  EXPECT_EQ(text_of(move_checked(file, dir_.path("g"), std::nullopt, FileKind::directory)),
            "source kind changed before move: " + file);
  EXPECT_EQ(text_of(move_checked(dir_.path("dir"), dir_.path("g"), digest)),
            "expected_sha256 is supported only for regular files");
  // A digest of 64 'e' characters cannot match, so the message reports both the expected and the
  // found digest and the file stays in place.
  EXPECT_EQ(text_of(move_checked(file, dir_.path("g"), std::string(64, 'e'))),
            "source changed before move: expected sha256 " + std::string(64, 'e') + ", found " + digest);
  EXPECT_TRUE(fs::exists(file));
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest is accepted upper-cased and padded with spaces, so it is trimmed and compared
  // without regard to case.
  auto ok = move_checked(file, dir_.path("g"), " " + upper + " ", FileKind::file);
  ASSERT_TRUE(ok) << text_of(ok);
  EXPECT_EQ(slurp(dir_.path("g")), "content");
}

// Renaming a directory must not carry protected entries out of their
// protection; entries that stay protected under the new name do not hold the
// move up, nor does a tree larger than a copy or removal may walk.
TEST_F(TreeOpsTest, DirectoryMovesKeepProtectedEntriesProtected) {
  dir_.file("home/.aws/credentials", "secret");
  dir_.file("home/.gnupg/private-keys-v1.d/k1", "private");
  dir_.file("deep/a/b/.ssh/id_ed25519", "private");
  dir_.file("proj/.env", "A=1");
  // 10,001 files plus 101 directories is above the 10,000-entry limit of copies and removals,
  // which must not bound a move.
  many_files("proj/node_modules", 10'001);
  struct Case {
    const char* source;
    const char* destination;
    bool refused;
  };
  const Case cases[] = {
      {"home/.aws", "home/aws-old", true},  // credentials would leave its protection
      {"home/.gnupg", "gnupg-copy", true},  // so would the key below private-keys-v1.d
      {"home", "home-old", false},          // everything stays protected below the new name
      {"deep", "deep-renamed", false},      // .ssh/id_ed25519 at any depth stays protected
      {"proj", "project", false},           // a project with its .env and 10,001 entries
  };
  for (const auto& c : cases) {
    // Each case runs through the plain move, answering a JobResult, and through the checked move,
    // answering a Mutation.
    for (bool with_checks : {false, true}) {
      SCOPED_TRACE(std::string(c.source) + (with_checks ? " (checked)" : ""));
      const std::string from = dir_.path(c.source);
      const std::string to = dir_.path(c.destination);
      if (c.refused) {
        // The fingerprint taken before a refused move proves the refusal left the whole tree
        // untouched.
        auto before = snapshot(dir_.base());
        if (with_checks) {
          EXPECT_TRUE(blocked_protected(move_checked(from, to, std::nullopt, FileKind::directory)));
        } else {
          auto plain = move(from, to);
          EXPECT_TRUE(plain.get_if<JobResult::SecurityBlocked>()) << text_of(plain);
        }
        EXPECT_EQ(snapshot(dir_.base()), before);
        continue;
      }
      // Moved there and back again.
      if (with_checks) {
        auto ok = move_checked(from, to, std::nullopt, FileKind::directory);
        ASSERT_TRUE(ok) << text_of(ok);
      } else {
        auto ok = move(from, to);
        ASSERT_TRUE(ok.get_if<JobResult::Metadata>()) << text_of(ok);
      }
      EXPECT_FALSE(fs::exists(from));
      // Moving back restores the layout, so the next pass and the following cases start from the
      // same tree.
      ASSERT_TRUE(move(to, from).get_if<JobResult::Metadata>());
    }
  }
  EXPECT_EQ(slurp(dir_.path("proj/.env")), "A=1");
}

// The walk before a directory move ends with a message past its bound, and
// when the job is stopped.
TEST_F(TreeOpsTest, DirectoryMoveCheckIsBoundedAndStoppable) {
  many_files("tree", 5);
  EXPECT_EQ(kMaxMoveEntries, 1'000'000u);
  // many_files makes six entries below `tree` (d0 and f0 to f4), so a bound of 6 is met and a
  // bound of 5 is exceeded.
  EXPECT_TRUE(check_move_tree(dir_.path("tree"), dir_.path("moved"), job_, {}, 6));
  EXPECT_EQ(text_of(check_move_tree(dir_.path("tree"), dir_.path("moved"), job_, {}, 5)),
            "move source exceeds 5 entries checked for protected paths");
  std::stop_source stopped;
  // The stop is requested before the walk starts, so it ends with "job stopped" instead of a
  // result.
  stopped.request_stop();
  EXPECT_EQ(text_of(check_move_tree(dir_.path("tree"), dir_.path("moved"), job_, stopped.get_token())), "job stopped");
  // Without a stop token the move goes through; the stopped one after it leaves the tree at
  // `moved`, as the final check shows.
  EXPECT_EQ(text_of(move(dir_.path("tree"), dir_.path("moved"))), "(succeeded)");
  EXPECT_EQ(text_of(move_path(dir_.path("moved"), dir_.path("again"), *policy_, job_, stopped.get_token())),
            "job stopped");
  EXPECT_TRUE(fs::exists(dir_.path("moved/d0/f4")));
}

TEST_F(TreeOpsTest, FileCopies) {
  const std::string file = dir_.file("f.txt", "bytes");
  // An unusual mode such as 0751 shows that the copy keeps the source's permission bits.
  ASSERT_EQ(::chmod(file.c_str(), 0751), 0);
  auto r = copy(file, dir_.path("g.txt"), false);
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(r->path, dir_.path("g.txt"));
  EXPECT_EQ(r->kind, FileKind::file);
  EXPECT_EQ(slurp(dir_.path("g.txt")), "bytes");
  EXPECT_EQ(mode_of(dir_.path("g.txt")), 0751u);

  dir_.dir("dir");
  dir_.fifo("pipe");
  // A directory source needs recursive=true even when the destination is free.
  EXPECT_EQ(text_of(copy(dir_.path("dir"), dir_.path("d2"), false)), "copying a directory requires recursive=true");
  // A destination inside the source directory is refused, since the copy would otherwise walk into
  // its own output.
  EXPECT_EQ(text_of(copy(dir_.path("dir"), dir_.path("dir/inner"))),
            "destination must not be inside the source directory");
  // A FIFO is neither a regular file nor a directory and is refused.
  EXPECT_EQ(text_of(copy(dir_.path("pipe"), dir_.path("p2"))),
            "filesystem_copy supports regular files and directories only");
}

TEST_F(TreeOpsTest, DirectoryCopiesKeepStructureAndBitsEvenReadOnly) {
  dir_.file("src/a.txt", "a");
  dir_.file("src/ro/b.txt", "b");
  dir_.file("src/ro/deeper/c.txt", "c");
  dir_.dir("src/empty");
  ASSERT_EQ(::chmod(dir_.path("src/ro/b.txt").c_str(), 0444), 0);
  // Read-only directories (0555) must still receive their contents in the copy, and the
  // fingerprint compare checks that every bit ends up equal.
  ASSERT_EQ(::chmod(dir_.path("src/ro/deeper").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir_.path("src/ro").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir_.path("src/empty").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir_.path("src").c_str(), 0750), 0);
  auto r = copy(dir_.path("src"), dir_.path("dst"));
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(r->kind, FileKind::directory);
  EXPECT_EQ(snapshot(dir_.path("dst")), snapshot(dir_.path("src")));
  EXPECT_EQ(mode_of(dir_.path("dst")), 0750u);
  // Restores write bits on the read-only directories of both trees so their contents can be
  // deleted afterwards.
  for (const char* d : {"src/ro/deeper", "src/ro", "dst/ro/deeper", "dst/ro"}) ::chmod(dir_.path(d).c_str(), 0755);
}

TEST_F(TreeOpsTest, CopyWalkRefusesBeforeCreatingTheDestination) {
  dir_.file("with-link/a", "a");
  dir_.link("with-link/link", dir_.path("with-link/a"));
  dir_.file("with-key/x/.ssh/id_rsa", "k");
  // A symlink inside the source tree is not a supported entry and is named in the message.
  EXPECT_EQ(text_of(copy(dir_.path("with-link"), dir_.path("d1"))),
            "copy source contains unsupported entry: " + dir_.path("with-link/link"));
  // A private key below .ssh makes the copy blocked as a protected path.
  EXPECT_TRUE(blocked_protected(copy(dir_.path("with-key"), dir_.path("d2"))));
  // Both refusals happen during the walk, before either destination directory is created.
  EXPECT_FALSE(fs::exists(dir_.path("d1")));
  EXPECT_FALSE(fs::exists(dir_.path("d2")));
}

TEST_F(TreeOpsTest, CopyByteLimit) {
  // Sparse files: sizes count, not blocks. Exactly 1 GiB is taken, one byte more refused.
  dir_.dir("big");
  std::ofstream(dir_.path("big/one"));
  fs::resize_file(dir_.path("big/one"), kMaxCopyBytes / 2);
  std::ofstream(dir_.path("big/two"));
  fs::resize_file(dir_.path("big/two"), kMaxCopyBytes / 2 + 1);
  // Half the limit plus half plus one is one byte over, so the copy is refused and no destination
  // is made.
  EXPECT_EQ(text_of(copy(dir_.path("big"), dir_.path("copy"))), "copy source exceeds 1073741824 byte limit");
  EXPECT_FALSE(fs::exists(dir_.path("copy")));
  fs::resize_file(dir_.path("big/two"), kMaxCopyBytes / 2);
  // Both files at half the limit total exactly kMaxCopyBytes for an even limit; only the walk
  // runs, so no gigabyte is written.
  auto collected = collect_copy_entries(dir_.path("big"), job_);
  EXPECT_TRUE(collected) << text_of(collected);
}

TEST_F(TreeOpsTest, EntryLimitsAtTheBoundary) {
  // 9,900 files in 99 directories, and one more file: 10,000 entries.
  many_files("tree", 9'900);
  std::ofstream(dir_.path("tree/extra"));
  // Exactly 10,000 entries are still copied.
  auto copied = copy(dir_.path("tree"), dir_.path("tree-copy"));
  ASSERT_TRUE(copied) << text_of(copied);
  // One more file makes 10,001 entries, which both the copy and the recursive removal refuse.
  std::ofstream(dir_.path("tree/one-more"));
  EXPECT_EQ(text_of(copy(dir_.path("tree"), dir_.path("tree-copy-2"))), "copy source exceeds 10000 entries");
  EXPECT_FALSE(fs::exists(dir_.path("tree-copy-2")));
  EXPECT_EQ(text_of(remove(dir_.path("tree"), true)), "recursive removal exceeds 10000 entry safety limit");
  // The refused removal deleted nothing, not even part of the tree.
  EXPECT_TRUE(fs::exists(dir_.path("tree/one-more")));
  fs::remove(dir_.path("tree/one-more"));
  auto removed = remove(dir_.path("tree"), true);
  ASSERT_TRUE(removed) << text_of(removed);
  EXPECT_FALSE(fs::exists(dir_.path("tree")));
  // Removes the earlier copy, which also holds 10,000 entries and so is within the limit.
  ASSERT_TRUE(remove(dir_.path("tree-copy"), true));
}

TEST_F(TreeOpsTest, Removals) {
  const std::string file = dir_.file("f.txt", "x");
  const std::string digest = crypto::sha256_hex("x");
  dir_.file("full/a", "a");
  dir_.dir("empty");
  dir_.fifo("pipe");
  const std::string link = dir_.link("link", file);
  struct Case {
    const char* name;
    std::string path;
    bool recursive;
    std::optional<std::string> digest;
    std::optional<FileKind> kind;
    std::string error;
  };
  const Case cases[] = {
      {"missing", dir_.path("none"), false, std::nullopt, std::nullopt, os_error_text(ENOENT)},
      {"root", dir_.base(), true, std::nullopt, std::nullopt, "refusing to remove an allowed filesystem root"},
      {"link kind", link, false, std::nullopt, FileKind::file, "path kind changed before removal"},
      {"link digest", link, false, digest, std::nullopt, "expected_sha256 is not supported for symlinks"},
      {"kind", dir_.path("full"), true, std::nullopt, FileKind::file, "path kind changed before removal"},
      {"digest on dir", dir_.path("full"), true, digest, std::nullopt,
       "expected_sha256 is supported only for regular files"},
      {"digest mismatch", file, false, std::string(64, 'a'), std::nullopt,
       "file changed before removal: expected sha256 " + std::string(64, 'a') + ", found " + digest},
      {"not empty", dir_.path("full"), false, std::nullopt, std::nullopt, os_error_text(ENOTEMPTY)},
      {"fifo", dir_.path("pipe"), false, std::nullopt, std::nullopt,
       "filesystem_remove supports files, directories, and symlinks only"},
  };
  // Every case in the table fails, and the fingerprint shows none of them removed or changed
  // anything.
  auto before = snapshot(dir_.base());
  for (const auto& c : cases) EXPECT_EQ(text_of(remove(c.path, c.recursive, c.digest, c.kind)), c.error) << c.name;
  EXPECT_EQ(snapshot(dir_.base()), before);

  // Removing a link removes only the link; the file it pointed to stays.
  auto removed_link = remove(link);
  ASSERT_TRUE(removed_link);
  EXPECT_EQ(removed_link->kind, FileKind::symlink);
  EXPECT_EQ(removed_link->path, link);
  EXPECT_TRUE(fs::exists(file));
  auto removed_empty = remove(dir_.path("empty"));
  ASSERT_TRUE(removed_empty);
  EXPECT_EQ(removed_empty->kind, FileKind::directory);
  // The digest with surrounding spaces still matches, and the kind check passes for a regular
  // file.
  ASSERT_TRUE(remove(file, false, " " + digest + " ", FileKind::file));
  EXPECT_FALSE(fs::exists(file));

  dir_.file("tree/.ssh/id_rsa", "key");
  // A protected key anywhere below blocks the recursive removal, and the key is kept.
  EXPECT_TRUE(blocked_protected(remove(dir_.path("tree"), true)));
  EXPECT_TRUE(fs::exists(dir_.path("tree/.ssh/id_rsa")));
}

// A file of another user in a sticky directory cannot be unlinked: the
// removal answers with the unlink's own error and removes nothing more.
TEST_F(TreeOpsTest, RemovalAnswersTheUnlinksOwnError) {
  // Others must be able to search the base for the user nobody to reach `work`.
  ASSERT_EQ(::chmod(dir_.base().c_str(), 0755), 0);
  const std::string work = dir_.dir("work");
  const std::string shared = dir_.dir("work/shared");
  const std::string theirs = dir_.file("work/shared/theirs", "kept");
  // World-writable with the sticky bit set, so only the owner of an entry may unlink it.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_TRUE(::palix::testing::give_to_nobody(work));
  auto got = ::palix::testing::run_as_nobody([&] {
    std::string tree = text_of(remove(work, true));
    return tree + "|" + text_of(remove(theirs));
  });
  // Skips when the process cannot switch to the user nobody.
  if (!got) GTEST_SKIP() << got.error();
  // The recursive removal of `work` and the direct removal of `theirs` both stop with EPERM.
  EXPECT_EQ(*got, os_error_text(EPERM) + "|" + os_error_text(EPERM));
  EXPECT_EQ(slurp(theirs), "kept");
}

// The removal never follows a link: one planted inside the tree, pointing out
// of the roots, is removed as itself.
TEST_F(TreeOpsTest, RemovalNeverFollowsLinks) {
  outside_.file("keep/data", "outside");
  dir_.file("tree/a/file", "x");
  dir_.link("tree/a/link-out", outside_.path("keep"));
  dir_.link("tree/link-out", outside_.path("keep"));
  // remove_tree_at takes an open parent directory and the name of the entry below it.
  auto parent = security::open_directory(dir_.base());
  ASSERT_TRUE(parent);
  // Both links are removed as entries, so the outside directory and its data are never entered.
  ASSERT_TRUE(remove_tree_at(parent->get(), "tree"));
  EXPECT_FALSE(fs::exists(dir_.path("tree")));
  EXPECT_EQ(slurp(outside_.path("keep/data")), "outside");
  // The root of the removal itself swapped for a link is refused.
  dir_.link("swapped", outside_.path("keep"));
  // A name that is itself a link is refused rather than followed, and the outside data stays.
  EXPECT_FALSE(remove_tree_at(parent->get(), "swapped"));
  EXPECT_EQ(slurp(outside_.path("keep/data")), "outside");
}

// Links into and out of the roots, for each of the four kinds: nothing
// outside the roots is created, changed or removed.
TEST_F(TreeOpsTest, AdversarialLinks) {
  outside_.file("secret.txt", "outside");
  outside_.file("odir/inner.txt", "outside");
  dir_.file("in.txt", "inside");
  dir_.link("out-file", outside_.path("secret.txt"));
  dir_.link("out-dir", outside_.path("odir"));
  dir_.link("dangling-out", outside_.path("missing"));
  dir_.link("in-file", dir_.path("in.txt"));
  dir_.file("tree/x", "x");
  dir_.link("tree/link-out", outside_.path("odir"));
  const auto outside_before = snapshot(outside_.base());
  // Refusals for paths outside the roots begin with this text followed by the path, so only
  // prefixes are compared.
  const std::string outside_error = "path is outside every allowed root: ";

  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string expected;  // prefix of the answer
  };
  const Case cases[] = {
      {"move source out", [&] { return text_of(move(dir_.path("out-file"), dir_.path("m1"))); }, outside_error},
      {"move source out dir", [&] { return text_of(move(dir_.path("out-dir"), dir_.path("m2"))); }, outside_error},
      {"move into out dir", [&] { return text_of(move(dir_.path("in.txt"), dir_.path("out-dir/new"))); },
       outside_error},
      {"move onto dangling", [&] { return text_of(move(dir_.path("in.txt"), dir_.path("dangling-out"))); },
       "destination already exists: "},
      {"checked move source out",
       [&] { return text_of(move_checked(dir_.path("out-file"), dir_.path("m3"), crypto::sha256_hex("outside"))); },
       outside_error},
      {"checked move onto dangling",
       [&] { return text_of(move_checked(dir_.path("in.txt"), dir_.path("dangling-out"))); },
       "destination already exists: "},
      {"copy source out", [&] { return text_of(copy(dir_.path("out-file"), dir_.path("c1"))); }, outside_error},
      {"copy into out dir", [&] { return text_of(copy(dir_.path("in.txt"), dir_.path("out-dir/new"))); },
       outside_error},
      {"copy onto dangling", [&] { return text_of(copy(dir_.path("in.txt"), dir_.path("dangling-out"))); },
       "destination already exists: "},
      {"copy tree with link out", [&] { return text_of(copy(dir_.path("tree"), dir_.path("c2"))); },
       "copy source contains unsupported entry: "},
      {"remove link out", [&] { return text_of(remove(dir_.path("out-file"))); }, "(succeeded)"},
      {"remove dir link out recursively", [&] { return text_of(remove(dir_.path("out-dir"), true)); }, "(succeeded)"},
      {"remove dangling", [&] { return text_of(remove(dir_.path("dangling-out"))); }, "(succeeded)"},
      {"remove tree holding link out", [&] { return text_of(remove(dir_.path("tree"), true)); }, "(succeeded)"},
      {"move link in", [&] { return text_of(move(dir_.path("in-file"), dir_.path("m4"))); }, "(succeeded)"},
  };
  for (const auto& c : cases) {
    std::string got = c.run();
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    // After every case, the outside tree must match its first fingerprint exactly.
    EXPECT_EQ(snapshot(outside_.base()), outside_before) << c.name;
  }
  // `out-file` is gone both as a path and as a link, so its removal took the link itself.
  EXPECT_FALSE(fs::exists(dir_.path("out-file")) || fs::is_symlink(dir_.path("out-file")));
  EXPECT_EQ(slurp(dir_.path("m4")), "inside");
}

// A second file system as a second allowed root: moves fail with EXDEV and
// change nothing; copies work; a copy that fails part-way leaves nothing.
TEST_F(TreeOpsTest, AcrossFileSystems) {
  // Both mounts sit under `outside_` and become allowed only through use_roots below.
  TmpfsMount other(outside_.path("tmpfs"));
  TmpfsMount tiny(outside_.path("tiny"), "size=64k");
  if (!other.mounted() || !tiny.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  use_roots({dir_.base(), outside_.path("tmpfs"), outside_.path("tiny")});
  const std::string file = dir_.file("f.txt", "bytes");
  dir_.file("tree/sub/a", "a");
  // A rename cannot cross file systems, so both moves report the rename's EXDEV text and neither
  // side changes.
  EXPECT_EQ(text_of(move(file, outside_.path("tmpfs/f.txt"))), os_error_text(EXDEV));
  EXPECT_EQ(text_of(move(dir_.path("tree"), outside_.path("tmpfs/tree"))), os_error_text(EXDEV));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(outside_.path("tmpfs/f.txt")));

  // A copy writes new data, so it works where the rename did not.
  ASSERT_TRUE(copy(file, outside_.path("tmpfs/f.txt")));
  EXPECT_EQ(slurp(outside_.path("tmpfs/f.txt")), "bytes");
  ASSERT_TRUE(copy(dir_.path("tree"), outside_.path("tmpfs/tree")));
  EXPECT_EQ(snapshot(outside_.path("tmpfs/tree")), snapshot(dir_.path("tree")));
  // A move within the same tmpfs is an ordinary rename and succeeds.
  ASSERT_TRUE(move(outside_.path("tmpfs/f.txt"), outside_.path("tmpfs/g.txt")).get_if<JobResult::Metadata>());

  // A single file too large for the tiny file system: the partial copy goes,
  // so a retry is not blocked by it.
  dir_.file("big.bin", std::string(256 * 1024, 'b'));
  // 256 KiB cannot fit into the 64 KiB file system; the copy reports ENOSPC and leaves no partial
  // file.
  EXPECT_EQ(text_of(copy(dir_.path("big.bin"), outside_.path("tiny/big.bin"))), os_error_text(ENOSPC));
  EXPECT_FALSE(fs::exists(outside_.path("tiny/big.bin")));
  dir_.file("bigtree/a", std::string(40 * 1024, 'a'));
  dir_.file("bigtree/b", std::string(40 * 1024, 'b'));
  // Two 40 KiB files together exceed 64 KiB, and the whole partly copied tree is removed.
  EXPECT_EQ(text_of(copy(dir_.path("bigtree"), outside_.path("tiny/bigtree"))), os_error_text(ENOSPC));
  EXPECT_FALSE(fs::exists(outside_.path("tiny/bigtree")));
}

}  // namespace
}  // namespace palix::files
