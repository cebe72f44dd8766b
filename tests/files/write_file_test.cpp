/*
 * Tests the write paths: `write` (plain rewrite and append), `write_checked_inner` (digest,
 * `create_only` and `must_exist` preconditions) and `create_directory`, all judged against a
 * security policy whose only root is the fixture's `dir_` tree. Plain writes and appends are
 * expected to change the existing inode in place, while a checked rewrite or creation goes through
 * a temporary file that is renamed over the target. A `ScopedStepPlan` installed around a call
 * watches that protocol's named steps, or fails one of them. Most tests end by checking that no
 * temporary name is left in the directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "as_nobody.h"
#include "common/crypto.h"
#include "common/error.h"
#include "files/atomic_write.h"
#include "files/filesystem_files.h"
#include "files/mutations.h"
#include "platform/platform_fs.h"
#include "secret_pieces.h"
#include "security/security_policy.h"
#include "step_hook_fixture.h"
#include "temp_tree.h"

namespace palix::files {
namespace {

using ::palix::testing::TempTree;
using protocol::JobResult;
using protocol::SecurityBlockKind;
using protocol::SecurityProfile;
using protocol::WriteMode;
using testing::ScopedStepPlan;
using testing::StepPlan;

// Reads the whole file as bytes; a path that cannot be opened reads as an empty string rather than
// failing.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Expected errno messages are built by the same function the code under test uses, so comparisons
// do not depend on the platform's wording.
std::string os_text(int err) { return os_error_text(err); }

// Names in `dir` that the temporary-file protocol leaves behind.
std::vector<std::string> leftovers(const std::string& dir) {
  // Only the directory's own entries are scanned, not subdirectories, so callers pass the
  // directory where the temporary file would sit (for example `locked_dir` below).
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.find(".corvane-") != std::string::npos) names.push_back(name);
  }
  return names;
}

// `lstat` reports a symlink's own mode rather than its target's. The 07777 mask keeps the setuid,
// setgid and sticky bits along with the permission bits and drops the file-type bits. A failed
// `lstat` leaves `st` zeroed, so the result is 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// `outside_` is a second temporary tree that no root covers, so any path in it must be refused.
// `job_` starts with its default profile; tests switch it to developer where secrets must pass.
class WriteTest : public ::testing::Test {
 protected:
  // `dir_` is declared before `policy_`, so it is already constructed when its base is used here;
  // reordering the members would break this.
  WriteTest() : policy_(make_policy({dir_.base()})) {}

  // The optional returned by `from_existing_roots` is dereferenced without a check. Returning by
  // value lets a test swap in a policy with other roots.
  static security::SecurityPolicy make_policy(std::vector<std::string> roots) {
    return *security::SecurityPolicy::from_existing_roots(roots);
  }

  // Defaults to a whole-file rewrite. The result is a `JobResult`, so success shows as a
  // `Metadata` alternative rather than a truthy value.
  JobResult plain(const std::string& path, std::string_view content, WriteMode mode = WriteMode::rewrite) {
    return write(path, content, mode, policy_, job_);
  }

  // Argument order follows `write_checked_inner`: digest, then `create_only`, then `must_exist`.
  // Each defaults to "no precondition".
  Mutation<protocol::FileMetadata> checked(const std::string& path, std::string_view content,
                                           WriteMode mode = WriteMode::rewrite,
                                           std::optional<std::string> expected = std::nullopt, bool create_only = false,
                                           bool must_exist = false) {
    return write_checked_inner(path, content, mode, expected, create_only, must_exist, policy_, job_);
  }

  // Yields "(not an error)" for any non-error `JobResult`, which is the success string the
  // plain-write assertions compare against.
  static std::string error_of(const JobResult& r) {
    auto* e = r.get_if<JobResult::Error>();
    return e ? e->message : std::string("(not an error)");
  }
  // Yields "(succeeded)" for a successful `Mutation`, and "(blocked)" when the error carries no
  // text, which is how a security block shows.
  static std::string error_of(const Mutation<protocol::FileMetadata>& r) {
    if (r) return "(succeeded)";
    auto* t = r.error().text();
    return t ? *t : std::string("(blocked)");
  }

  TempTree dir_;
  TempTree outside_;
  security::SecurityPolicy policy_;
  protocol::JobSecurityPolicy job_;
};

// The 1 MiB boundary itself is accepted by both the plain and the checked path.
TEST_F(WriteTest, ContentLimitIsInclusiveAndCheckedBeforeAuthorisation) {
  const std::string exact(kMaxWriteBytes, 'x');
  const std::string over(kMaxWriteBytes + 1, 'x');
  const std::string limit = "write content exceeds 1048576 byte limit";

  auto a = plain(dir_.path("plain"), exact);
  ASSERT_TRUE(a.get_if<JobResult::Metadata>()) << error_of(a);
  EXPECT_EQ(a.get_if<JobResult::Metadata>()->metadata.size, kMaxWriteBytes);
  ASSERT_TRUE(checked(dir_.path("checked"), exact));
  EXPECT_EQ(slurp(dir_.path("checked")), exact);

  // One byte more is refused even for a path that would not be authorised.
  EXPECT_EQ(error_of(plain(outside_.path("x"), over)), limit);
  EXPECT_EQ(error_of(checked(outside_.path("x"), over)), limit);
  // A refused oversized rewrite leaves the earlier content in place.
  EXPECT_EQ(error_of(plain(dir_.path("plain"), over)), limit);
  EXPECT_EQ(slurp(dir_.path("plain")), exact);
}

// Plain writes and appends work on the file itself: the same inode, so every
// hard link, the owner, the permission bits and the extended attributes stay.
TEST_F(WriteTest, PlainWritesAndAppendsGoInPlace) {
  const std::string file = dir_.file("f.txt", "old content");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const std::string other = dir_.path("hard-link");
  ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
  // The owner check runs only when the test has root and could hand the file to another uid;
  // otherwise that assertion is skipped.
  const bool owned = ::geteuid() == 0 && ::chown(file.c_str(), 4321, 4321) == 0;
  // User extended attributes are not available on every file system, so the attribute check runs
  // only if tagging worked.
  const bool tagged = ::setxattr(file.c_str(), "user.palix-test", "kept", 4, 0) == 0;
  struct stat before {};
  ::stat(file.c_str(), &before);

  // An in-place write keeps the inode and the second link (`st_nlink` 2). A write that replaced
  // the file would give a new inode and drop the count to 1.
  auto same_file = [&](const char* what) {
    struct stat after {};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino) << what;
    EXPECT_EQ(after.st_nlink, 2u) << what;
    if (owned) {
      EXPECT_EQ(after.st_uid, 4321u) << what;
    }
    if (tagged) {
      char value[8] = {};
      EXPECT_EQ(::getxattr(file.c_str(), "user.palix-test", value, sizeof value), 4) << what;
      EXPECT_STREQ(value, "kept") << what;
    }
  };
  auto r = plain(file, "new");
  ASSERT_TRUE(r.get_if<JobResult::Metadata>()) << error_of(r);
  EXPECT_EQ(r.get_if<JobResult::Metadata>()->metadata.size, 3u);
  EXPECT_EQ(slurp(file), "new");
  EXPECT_EQ(slurp(other), "new");
  EXPECT_EQ(mode_of(file), 0640u);
  same_file("rewrite");

  r = plain(file, "+more", WriteMode::append);
  ASSERT_TRUE(r.get_if<JobResult::Metadata>()) << error_of(r);
  EXPECT_EQ(r.get_if<JobResult::Metadata>()->metadata.size, 8u);
  EXPECT_EQ(slurp(other), "new+more");
  // The digest given is that of the current bytes, "new+more", so the `must_exist` append passes
  // its check. The next append goes through the hard link's name without any precondition.
  ASSERT_TRUE(checked(file, "!", WriteMode::append, crypto::sha256_hex("new+more"), false, true));
  ASSERT_TRUE(checked(other, "?", WriteMode::append));
  EXPECT_EQ(slurp(file), "new+more!?");
  EXPECT_EQ(mode_of(file), 0640u);
  same_file("appends");

  // An append of nothing to an empty file, and writes that create the file.
  const std::string empty = dir_.file("empty", "");
  ASSERT_TRUE(plain(empty, "", WriteMode::append).get_if<JobResult::Metadata>());
  EXPECT_EQ(slurp(empty), "");
  ASSERT_TRUE(plain(dir_.path("created"), "a", WriteMode::append).get_if<JobResult::Metadata>());
  EXPECT_EQ(slurp(dir_.path("created")), "a");
  // A file created by an append gets 0666 minus the process umask. For example, with umask 022 it
  // gets 0644.
  EXPECT_EQ(mode_of(dir_.path("created")), 0666u & ~::palix::platform_fs::process_umask());
  ASSERT_TRUE(plain(dir_.path("created-plain"), "b").get_if<JobResult::Metadata>());
  EXPECT_EQ(slurp(dir_.path("created-plain")), "b");
  // A directory as the target fails with `EISDIR` in both modes instead of being replaced.
  EXPECT_EQ(error_of(plain(dir_.base(), "x")), os_text(EISDIR));
  EXPECT_EQ(error_of(plain(dir_.base(), "x", WriteMode::append)), os_text(EISDIR));
  EXPECT_TRUE(leftovers(dir_.base()).empty());
}

// Another program appending to the same file through its own open descriptor
// (a log writer) while the agent appends: every line of both arrives whole.
TEST_F(WriteTest, ConcurrentAppendsLoseNoLine) {
  const std::string file = dir_.file("log", "");
  constexpr int kLines = 400;
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  int theirs = 0;
  // The other writer appends through its own `O_APPEND` descriptor. `theirs` counts only lines
  // written whole, and the loop stops at the first short write.
  std::thread writer([&] {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    started = true;
    while (!done) {
      std::string line = "other " + std::to_string(theirs) + "\n";
      if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
      ++theirs;
    }
  });
  while (!started) std::this_thread::yield();
  for (int i = 0; i < kLines; ++i) {
    std::string line = "ours " + std::to_string(i) + "\n";
    // Odd lines through the checked append, which goes in place as well.
    const std::string failure =
        i % 2 == 0 ? error_of(plain(file, line, WriteMode::append)) : error_of(checked(file, line, WriteMode::append));
    EXPECT_TRUE(failure == "(not an error)" || failure == "(succeeded)") << i << ": " << failure;
  }
  done = true;
  writer.join();
  std::set<std::string> lines;
  std::istringstream in(slurp(file));
  size_t count = 0;
  for (std::string line; std::getline(in, line); ++count) lines.insert(line);
  // `theirs` is read after `join`, so no race. The total line count must equal both writers'
  // lines, and a set of the same size shows no line was duplicated. A torn or merged line would
  // fail one of the per-line lookups below.
  EXPECT_EQ(count, static_cast<size_t>(kLines + theirs));
  EXPECT_EQ(lines.size(), count);
  for (int i = 0; i < kLines; ++i) EXPECT_TRUE(lines.count("ours " + std::to_string(i))) << i;
  for (int i = 0; i < theirs; ++i) EXPECT_TRUE(lines.count("other " + std::to_string(i))) << i;
}

// A plain write needs no temporary name, so every name the file system takes
// works; the atomic kinds add ".", ".corvane-{uuid}.tmp" and refuse the
// longest names with the system's own error.
TEST_F(WriteTest, LongNames) {
  // The temporary name adds 50 bytes when the uuid has the usual 36-character form. A 205-byte
  // name then gives 255, the common limit for one path component, and 206 is one byte over.
  for (size_t length : {205, 206, 255}) {
    const std::string file = dir_.path(std::string(length, 'n'));
    auto r = plain(file, "one");
    ASSERT_TRUE(r.get_if<JobResult::Metadata>()) << length << ": " << error_of(r);
    ASSERT_TRUE(plain(file, "+two", WriteMode::append).get_if<JobResult::Metadata>()) << length;
    EXPECT_EQ(slurp(file), "one+two");
    auto atomic = checked(file, "three");
    if (length <= 205) {
      EXPECT_TRUE(atomic) << length << ": " << error_of(atomic);
    } else {
      EXPECT_EQ(error_of(atomic), os_text(ENAMETOOLONG)) << length;
      // A refused atomic rewrite leaves the in-place content from the plain write and append.
      EXPECT_EQ(slurp(file), "one+two");
    }
  }
  EXPECT_TRUE(leftovers(dir_.base()).empty());
}

// What the owner's permission bits allow is what a plain write does, as with
// `echo >> file`: a read-only file is not replaced even where the directory
// would let it be, and a writable file in a read-only directory is written.
TEST_F(WriteTest, PlainWritesFollowTheFilesOwnPermissions) {
  // The base is opened to others so that the unprivileged user can reach `locked`.
  ASSERT_EQ(::chmod(dir_.base().c_str(), 0755), 0);
  const std::string locked_dir = dir_.dir("locked");
  const std::string read_only = dir_.file("locked/read-only", "kept\n");
  const std::string writable = dir_.file("locked/writable", "old\n");
  // Handing the entries to that user makes the owner permission bits the ones that apply.
  for (const auto& p : {locked_dir, read_only, writable}) ASSERT_TRUE(::palix::testing::give_to_nobody(p));
  ASSERT_EQ(::chmod(read_only.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(writable.c_str(), 0644), 0);
  // Mode 0555 forbids new entries in the directory. That refuses the checked rewrite, which needs
  // a temporary file there, but not writes into an existing writable file.
  ASSERT_EQ(::chmod(locked_dir.c_str(), 0555), 0);
  auto got = ::palix::testing::run_as_nobody([&] {
    std::string out;
    out += error_of(plain(read_only, "x\n", WriteMode::append)) + "|";
    out += error_of(plain(read_only, "x\n")) + "|";
    out += error_of(checked(read_only, "x\n", WriteMode::append)) + "|";
    out += error_of(plain(writable, "new\n")) + "|";
    out += error_of(plain(writable, "more\n", WriteMode::append)) + "|";
    out += error_of(checked(writable, "!\n", WriteMode::append)) + "|";
    out += error_of(checked(writable, "atomic\n"));
    return out;
  });
  // `got` holds an error when the test cannot switch to the unprivileged user; the test is then
  // skipped, not failed.
  if (!got) GTEST_SKIP() << got.error();
  const std::string denied = os_text(EACCES);
  // In order: read-only append, rewrite and checked append are denied; the writable file takes the
  // plain rewrite, the plain append and the checked append; the atomic checked rewrite is denied
  // by the directory.
  EXPECT_EQ(*got, denied + "|" + denied + "|" + denied + "|(not an error)|(not an error)|(succeeded)|" + denied);
  EXPECT_EQ(slurp(read_only), "kept\n");
  EXPECT_EQ(slurp(writable), "new\nmore\n!\n");
  // Any temporary file would sit in `locked`, so that is the directory checked.
  EXPECT_TRUE(leftovers(locked_dir).empty());
}

TEST_F(WriteTest, ParentFailures) {
  dir_.file("regular", "x");
  // A regular file used as a parent fails with the system error. A missing parent is reported by
  // name, and only for the missing component.
  EXPECT_EQ(error_of(plain(dir_.path("regular/child"), "x")), os_text(ENOTDIR));
  EXPECT_EQ(error_of(plain(dir_.path("missing/child"), "x")),
            "parent directory does not exist: " + dir_.path("missing"));
  EXPECT_EQ(error_of(checked(dir_.path("missing/child"), "x")),
            "parent directory does not exist: " + dir_.path("missing"));
}

// Writing to a FIFO must neither block the agent nor write into it.
TEST_F(WriteTest, FifoTargetsAreRefusedWithoutBlocking) {
  const std::string fifo = dir_.fifo("pipe");
  const std::string refused = "write target is not a regular file: " + fifo;
  auto run_all = [&] {
    std::vector<std::string> errors;
    errors.push_back(error_of(plain(fifo, "x")));
    errors.push_back(error_of(plain(fifo, "x", WriteMode::append)));
    errors.push_back(error_of(checked(fifo, "x", WriteMode::append)));
    errors.push_back(error_of(checked(fifo, "x", WriteMode::append, std::nullopt, false, true)));
    return errors;
  };
  for (bool with_reader : {false, true}) {
    UniqueFd reader;
    // A non-blocking reader lets opening the FIFO for writing succeed, so both the case where a
    // writer's open would block and the case where it would go through are covered.
    if (with_reader) reader.reset(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    auto done = std::async(std::launch::async, run_all);
    // A write that blocked would hang forever; the 20-second wait turns that into a failed
    // assertion.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a write blocked on a FIFO";
    for (const auto& e : done.get()) EXPECT_EQ(e, refused) << "reader " << with_reader;
    if (with_reader) {
      char c;
      // With nothing written and no writer left, a non-blocking read gives 0 or -1, never a byte.
      EXPECT_LE(::read(reader.get(), &c, 1), 0) << "bytes reached the FIFO";
    }
  }
  // The checked rewrite refuses with its own wording, naming the rewrite rather than a write.
  EXPECT_EQ(error_of(checked(fifo, "x")), "rewrite target is not a regular file: " + fifo);
}

// A dangling link inside the root pointing out of it is never written through.
TEST_F(WriteTest, DanglingLinksAreNotFollowed) {
  const std::string escaped = outside_.path("created-outside");
  const std::string link = dir_.link("dangling", escaped);
  // Plain writes and checked appends refuse the link with `ELOOP`. The checked rewrite and
  // `create_only` meet the link as an existing name and get `EEXIST`.
  EXPECT_EQ(error_of(plain(link, "x")), os_text(ELOOP));
  EXPECT_EQ(error_of(plain(link, "x", WriteMode::append)), os_text(ELOOP));
  EXPECT_EQ(error_of(checked(link, "x")), os_text(EEXIST));
  EXPECT_EQ(error_of(checked(link, "x", WriteMode::append)), os_text(ELOOP));
  EXPECT_EQ(error_of(checked(link, "x", WriteMode::rewrite, std::nullopt, true)), os_text(EEXIST));
  // Neither the link's target outside the root is created, nor is the link itself replaced by a
  // file.
  EXPECT_FALSE(std::filesystem::exists(escaped));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(leftovers(dir_.base()).empty());
}

TEST_F(WriteTest, CheckedPreconditions) {
  const std::string file = dir_.file("f.txt", "hello");
  const std::string digest = crypto::sha256_hex("hello");
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  dir_.dir("sub");

  struct Case {
    const char* name;
    std::string path;
    WriteMode mode;
    std::optional<std::string> expected;
    bool create_only, must_exist;
    std::string error;  // empty: succeeds
  };
  // Flag conflicts are refused before the file is looked at. The trimmed case shows that the
  // expected digest is quoted without its surrounding white space.
  const Case cases[] = {
      {"both flags", file, WriteMode::rewrite, std::nullopt, true, true,
       "create_only and must_exist are mutually exclusive"},
      {"create_only with digest", file, WriteMode::rewrite, digest, true, false,
       "create_only cannot be combined with expected_sha256"},
      {"create_only on existing", file, WriteMode::rewrite, std::nullopt, true, false,
       "create_only target already exists: " + file},
      {"must_exist on missing", dir_.path("none"), WriteMode::append, std::nullopt, false, true,
       "write target must already exist: " + dir_.path("none")},
      {"digest on missing", dir_.path("none"), WriteMode::rewrite, digest, false, false,
       "expected_sha256 requires an existing file: " + dir_.path("none")},
      {"digest on directory", dir_.path("sub"), WriteMode::rewrite, digest, false, false,
       "expected_sha256 requires a regular file: " + dir_.path("sub")},
      {"digest mismatch", file, WriteMode::rewrite, std::string(64, '0'), false, false,
       "file changed since it was read: expected sha256 " + std::string(64, '0') + ", found " + digest},
      {"digest mismatch trimmed", file, WriteMode::append, "  " + std::string(64, 'a') + "\n", false, false,
       "file changed since it was read: expected sha256 " + std::string(64, 'a') + ", found " + digest},
      {"rewrite of a directory", dir_.path("sub"), WriteMode::rewrite, std::nullopt, false, false,
       "rewrite target is not a regular file: " + dir_.path("sub")},
  };
  // Every case writes "new", and each must fail with exactly its message.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(checked(c.path, "new", c.mode, c.expected, c.create_only, c.must_exist)), c.error) << c.name;
  }
  // No refused case touched the existing file or created the missing one.
  EXPECT_EQ(slurp(file), "hello");
  EXPECT_FALSE(std::filesystem::exists(dir_.path("none")));

  // Upper case and surrounding white space still match.
  ASSERT_TRUE(checked(file, "hello!", WriteMode::rewrite, " " + upper + "\t"));
  EXPECT_EQ(slurp(file), "hello!");
  // The digest of the bytes just written lets a `must_exist` append pass its check.
  ASSERT_TRUE(checked(file, "?", WriteMode::append, crypto::sha256_hex("hello!"), false, true));
  EXPECT_EQ(slurp(file), "hello!?");
  // `create_only` combined with append creates a file that did not exist.
  ASSERT_TRUE(checked(dir_.path("new-append"), "a", WriteMode::append, std::nullopt, true));
  EXPECT_EQ(slurp(dir_.path("new-append")), "a");
  ASSERT_TRUE(checked(dir_.path("new-rewrite"), "b"));
  EXPECT_EQ(slurp(dir_.path("new-rewrite")), "b");
  EXPECT_TRUE(leftovers(dir_.base()).empty());
}

TEST_F(WriteTest, CheckedRewriteReplacesAtomicallyKeepingModeAndLinks) {
  const std::string file = dir_.file("f.txt", "old");
  // 02741 includes the setgid bit, so the test shows that special bits survive the replacement as
  // well as the permission bits.
  ASSERT_EQ(::chmod(file.c_str(), 02741), 0);
  const std::string link = dir_.link("link", file);
  struct stat before {};
  ::stat(file.c_str(), &before);

  // While the bytes go in, the temporary file is private; its final mode is
  // set before the rename.
  std::vector<std::pair<std::string, mode_t>> temp_modes;
  StepPlan plan;
  plan.observe = [&](std::string_view step) {
    // At each step, every temporary file present is recorded with its mode at that moment.
    for (const auto& name : leftovers(dir_.base()))
      temp_modes.emplace_back(std::string(step), mode_of(dir_.path(name)));
  };
  {
    ScopedStepPlan guard(plan);
    auto meta = checked(link, "new content");
    ASSERT_TRUE(meta) << error_of(meta);
    // The reported path is the link's resolved target, and that target is what gets replaced,
    // while the link stays a link.
    EXPECT_EQ(meta->path, file);
  }
  const std::vector<std::pair<std::string, mode_t>> expected_modes = {
      {"temp_created", 0600}, {"temp_written", 0600}, {"temp_synced", 02741}, {"renamed", 02741}};
  EXPECT_EQ(temp_modes, expected_modes);
  struct stat after {};
  ::stat(file.c_str(), &after);
  // A new inode proves that the checked rewrite replaced the file rather than writing into it in
  // place.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(mode_of(file), 02741u);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(slurp(file), "new content");
  EXPECT_TRUE(leftovers(dir_.base()).empty());
}

// A failure at any step of the protocol leaves the old file and no temporary
// file, for the checked rewrite and creation (the writes that replace or
// create a file whole; plain writes and appends go in place).
TEST_F(WriteTest, FailureAtEachStepLeavesTheOldFile) {
  // An existing path is rewritten with `must_exist` and the digest of "old". A missing path gets a
  // checked rewrite with no precondition, which creates it.
  auto rewrite = [&](const std::string& p) {
    if (!std::filesystem::exists(p)) return error_of(checked(p, "new"));
    return error_of(checked(p, "new", WriteMode::rewrite, crypto::sha256_hex("old"), false, true));
  };
  auto create = [&](const std::string& p) {
    // Creation through `create_only` with append mode.
    return error_of(checked(p, "new", WriteMode::append, std::nullopt, true));
  };
  // `fail_step` alone makes the first occurrence of that step fail with the plan's default `EIO`.
  for (const char* step : {"temp_created", "temp_written", "temp_synced", "renamed"}) {
    SCOPED_TRACE(std::string("failing at ") + step);
    const std::string file = dir_.file("f.txt", "old");
    {
      StepPlan plan{.fail_step = step};
      ScopedStepPlan guard(plan);
      EXPECT_EQ(rewrite(file), os_text(EIO));
    }
    EXPECT_EQ(slurp(file), "old");
    // Both ways of creating a file must leave no file at the path when a step fails.
    for (const auto& run : {std::function<std::string(const std::string&)>(rewrite), std::function(create)}) {
      StepPlan plan{.fail_step = step};
      ScopedStepPlan guard(plan);
      EXPECT_EQ(run(dir_.path("fresh")), os_text(EIO));
      EXPECT_FALSE(std::filesystem::exists(dir_.path("fresh")));
    }
    EXPECT_TRUE(leftovers(dir_.base()).empty());
  }
}

TEST_F(WriteTest, ChangesWhileTheRewriteIsPreparedAreDetected) {
  const std::string file = dir_.file("f.txt", "old");
  {
    StepPlan plan;
    plan.observe = [&](std::string_view step) {
      // The file is changed after the temporary file is synced. The checked rewrite must still
      // notice the change against the expected digest and refuse.
      if (step == "temp_synced") dir_.file("f.txt", "changed by someone else");
    };
    ScopedStepPlan guard(plan);
    EXPECT_EQ(error_of(checked(file, "new", WriteMode::rewrite, crypto::sha256_hex("old"))),
              "file changed while the checked rewrite was being prepared");
  }
  // The other writer's content survives, and is not overwritten by the prepared temporary file.
  EXPECT_EQ(slurp(file), "changed by someone else");
  {
    StepPlan plan;
    plan.observe = [&](std::string_view step) {
      // Removing the target mid-way makes a `must_exist` rewrite refuse instead of creating the
      // file anew.
      if (step == "temp_synced") std::filesystem::remove(file);
    };
    ScopedStepPlan guard(plan);
    EXPECT_EQ(error_of(checked(file, "new", WriteMode::rewrite, std::nullopt, false, true)),
              "write target disappeared while the rewrite was being prepared");
  }
  EXPECT_TRUE(leftovers(dir_.base()).empty());
}

TEST_F(WriteTest, SecretsAreBlockedUnlessDeveloper) {
  const std::string content = "token = " + ::palix::testing::sample_token() + "\n";
  auto blocked = checked(dir_.path("secret.txt"), content);
  ASSERT_FALSE(blocked);
  ASSERT_TRUE(blocked.error().block());
  EXPECT_EQ(*blocked.error().block(), SecurityBlockKind::authentication_secret);
  EXPECT_FALSE(std::filesystem::exists(dir_.path("secret.txt")));
  // Content found clean under the request's path is scanned again when the
  // target resolves elsewhere (the file context may judge it differently).
  dir_.dir("real");
  // The write goes through a symlinked directory, so the request's path and the resolved target
  // differ.
  const std::string via_link = dir_.link("alias", dir_.path("real")) + "/secret.txt";
  auto through_link = write_checked_inner(via_link, content, WriteMode::rewrite, std::nullopt, false, false, policy_,
                                          job_, std::string_view(via_link));
  ASSERT_FALSE(through_link);
  EXPECT_TRUE(through_link.error().block());
  EXPECT_FALSE(std::filesystem::exists(dir_.path("real/secret.txt")));
  // Under the developer profile the same content is written.
  job_.profile = SecurityProfile::developer;
  ASSERT_TRUE(checked(dir_.path("secret.txt"), content));
}

TEST_F(WriteTest, OutsideTheRootsIsRefused) {
  // The refused write creates nothing outside the root, and the checked path refuses as well.
  auto r = plain(outside_.path("x"), "x");
  ASSERT_TRUE(r.get_if<JobResult::Error>());
  EXPECT_FALSE(std::filesystem::exists(outside_.path("x")));
  EXPECT_FALSE(checked(outside_.path("x"), "x"));
}

// With "/" itself an allowed root, a write aimed at it answers as a write at
// any other directory does; nothing is written anywhere.
TEST_F(WriteTest, WritesAimedAtTheRootDirectory) {
  // Reassigning `policy_` makes "/" the only allowed root for this test.
  policy_ = make_policy({"/"});
  EXPECT_EQ(error_of(plain("/", "x")), os_text(EISDIR));
  EXPECT_EQ(error_of(plain("/", "x", WriteMode::append)), os_text(EISDIR));
  EXPECT_EQ(error_of(checked("/", "x")), "rewrite target is not a regular file: /");
  EXPECT_EQ(error_of(checked("/", "x", WriteMode::rewrite, std::nullopt, false, true)),
            "rewrite target is not a regular file: /");
  // A checked append treats "/" as a directory and gets `EISDIR`. With a digest, the precondition
  // check reports it as not a regular file first.
  EXPECT_EQ(error_of(checked("/", "x", WriteMode::append)), os_text(EISDIR));
  EXPECT_EQ(error_of(checked("/", "x", WriteMode::append, std::string(64, '0'))),
            "expected_sha256 requires a regular file: /");
  // No temporary file was left in "/" itself.
  EXPECT_TRUE(leftovers("/").empty());
}

TEST_F(WriteTest, CreateDirectory) {
  // Missing intermediate directories are created as well.
  auto made = create_directory(dir_.path("a/b/c"), policy_, job_);
  ASSERT_TRUE(made.get_if<JobResult::Metadata>()) << error_of(made);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path("a/b/c")));
  // A directory that already exists is accepted and is not an error.
  EXPECT_TRUE(create_directory(dir_.path("a/b"), policy_, job_).get_if<JobResult::Metadata>());
  dir_.file("file", "x");
  EXPECT_EQ(error_of(create_directory(dir_.path("file"), policy_, job_)), os_text(EEXIST));
  EXPECT_EQ(error_of(create_directory(dir_.path("file/below"), policy_, job_)), os_text(ENOTDIR));
  // A dangling link in the way is not followed out of the root.
  dir_.link("dangling", outside_.path("made-outside"));
  // The dangling link counts as an existing name, so nothing is made at its target.
  EXPECT_EQ(error_of(create_directory(dir_.path("dangling"), policy_, job_)), os_text(EEXIST));
  EXPECT_FALSE(std::filesystem::exists(outside_.path("made-outside")));
}

// An allowed root below directories that may be searched but not read (mode
// 0711): passed through as `mkdir -p` passes them.
TEST_F(WriteTest, CreateDirectoryPassesAncestorsItCannotRead) {
  // 0711 lets other users search the directory but not list it.
  ASSERT_EQ(::chmod(dir_.base().c_str(), 0711), 0);
  const std::string locked = dir_.dir("locked");
  ASSERT_EQ(::chmod(locked.c_str(), 0711), 0);
  const std::string root = dir_.dir("locked/root");
  ASSERT_TRUE(::palix::testing::give_to_nobody(root));
  // The only root sits below the two unreadable ancestors, and only the unprivileged user owns it.
  const auto policy = make_policy({root});
  auto got = ::palix::testing::run_as_nobody([&] {
    std::string made = error_of(create_directory(root + "/a/b", policy, job_));
    // A plain write into the directory just made shows that it is usable, not only present.
    return made + "|" + error_of(plain(root + "/a/b/f", "x"));
  });
  if (!got) GTEST_SKIP() << got.error();
  EXPECT_EQ(*got, "(not an error)|(not an error)");
  EXPECT_TRUE(std::filesystem::is_directory(root + "/a/b"));
  EXPECT_EQ(slurp(root + "/a/b/f"), "x");
}

}  // namespace
}  // namespace palix::files
