#include "security/safe_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "security/security_policy.h"
#include "temp_tree.h"

namespace palix::security {

void PrintTo(LinkRefusal how, std::ostream* out) {
  *out << (how == LinkRefusal::automatic ? "automatic" : "components");
}

namespace {

// "ok", or the error's message.
std::string outcome(const Result<UniqueFd>& result) {
  if (!result) return result.error().message();
  EXPECT_TRUE(::fcntl(result->get(), F_GETFD) & FD_CLOEXEC);
  return "ok";
}

class SafeOpenTest : public ::testing::TestWithParam<LinkRefusal> {
 protected:
  void SetUp() override {
    tree.file("r/file.txt", "content");
    tree.file("r/dir/x", "below");
    tree.dir("outside");
    tree.link("r/link_file", "file.txt");
    tree.link("r/link_dir", tree.path("r/dir"));
    tree.link("r/dangling", tree.path("outside/created.txt"));
    ASSERT_EQ(::mkfifo(tree.path("r/fifo").c_str(), 0600), 0);
  }
  std::string r(std::string_view relative) const { return tree.path("r/" + std::string(relative)); }
  LinkRefusal how() const { return GetParam(); }

  palix::testing::TempTree tree;
};

const std::string kLoop = os_error_text(ELOOP);

TEST_P(SafeOpenTest, ReadsAndDirectoriesRefuseEveryLink) {
  struct Case {
    std::string path;
    bool directory;
    std::string expected;
  };
  std::string nul = r("file.txt") + std::string("\0", 1);
  std::vector<Case> cases = {
      {r("file.txt"), false, "ok"},
      {r("./dir//x"), false, "ok"},
      {r("fifo"), false, "ok"},  // O_NONBLOCK: opening a FIFO does not wait for a writer
      {r("link_file"), false, kLoop},
      {r("link_dir/x"), false, kLoop},
      {r("dangling"), false, kLoop},
      {r("missing"), false, os_error_text(ENOENT)},
      {r("dir"), true, "ok"},
      {tree.base(), true, "ok"},
      {"/", true, "ok"},
      {r("link_dir"), true, os_error_text(ENOTDIR)},  // O_DIRECTORY is checked before the link
      {r("file.txt"), true, os_error_text(ENOTDIR)},
      {"relative/file", false, "path must be absolute: relative/file"},
      {r("dir/../file.txt"), false, "path contains an unsafe component: " + r("dir/../file.txt")},
      {nul, false, "path contains an unsafe component: " + nul},
  };
  for (const auto& c : cases) {
    auto fd = c.directory ? open_directory(c.path, how()) : open_for_read(c.path, how());
    EXPECT_EQ(outcome(fd), c.expected) << c.path;
  }
  auto fd = open_for_read(r("file.txt"), how());
  ASSERT_TRUE(fd);
  char buffer[16] = {};
  EXPECT_EQ(::read(fd->get(), buffer, sizeof buffer), 7);
  EXPECT_STREQ(buffer, "content");
}

TEST_P(SafeOpenTest, WritesNeverFollowALink) {
  struct Case {
    std::string path;
    WriteDisposition disposition;
    std::string expected;
  };
  std::vector<Case> cases = {
      {r("new.txt"), WriteDisposition::create_new, "ok"},
      {r("new.txt"), WriteDisposition::create_new, os_error_text(EEXIST)},
      {r("new.txt"), WriteDisposition::open_existing, "ok"},
      {r("other.txt"), WriteDisposition::open_or_create, "ok"},
      {r("file.txt"), WriteDisposition::open_or_create, "ok"},
      {r("missing"), WriteDisposition::open_existing, os_error_text(ENOENT)},
      {r("dangling"), WriteDisposition::create_new, os_error_text(EEXIST)},
      {r("dangling"), WriteDisposition::open_or_create, kLoop},
      {r("dangling"), WriteDisposition::open_existing, kLoop},
      {r("link_file"), WriteDisposition::open_existing, kLoop},
      {r("link_dir/new.txt"), WriteDisposition::create_new, kLoop},
      {r("fifo"), WriteDisposition::open_existing, os_error_text(ENXIO)},  // no reader: no wait either
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(open_for_write(c.path, c.disposition, 0600, how())), c.expected) << c.path;
  }
  EXPECT_FALSE(tree.exists("outside/created.txt"));
  EXPECT_FALSE(tree.exists("r/dir/new.txt"));
  struct stat st;
  ASSERT_EQ(::stat(r("new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);  // created with the mode asked for
}

TEST_P(SafeOpenTest, DanglingLinkAuthorisedForWritingCreatesNothingOutside) {
  std::vector<std::string> roots{tree.path("r")};
  auto policy = SecurityPolicy::from_existing_roots(roots);
  ASSERT_TRUE(policy);
  auto path = policy->authorize_write_path(r("dangling"));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, r("dangling"));
  for (auto disposition : {WriteDisposition::create_new, WriteDisposition::open_or_create}) {
    EXPECT_FALSE(open_for_write(*path, disposition, 0666, how()));
  }
  EXPECT_FALSE(tree.exists("outside/created.txt"));
}

TEST_P(SafeOpenTest, LinkPlantedAfterAuthorisationIsRefused) {
  std::vector<std::string> roots{tree.path("r")};
  auto policy = SecurityPolicy::from_existing_roots(roots);
  ASSERT_TRUE(policy);
  auto path = policy->authorize_existing_path(r("dir/x"));
  ASSERT_TRUE(path);
  tree.file("outside/x", "secret");
  std::filesystem::rename(r("dir"), r("dir.old"));
  tree.link("r/dir", tree.path("outside"));
  EXPECT_EQ(outcome(open_for_read(*path, how())), kLoop);
  EXPECT_EQ(outcome(open_for_write(*path, WriteDisposition::open_existing, 0666, how())), kLoop);
}

TEST_P(SafeOpenTest, ParentDirectoryForEntryOperations) {
  auto parent = open_parent_directory(r("dangling"), how());
  ASSERT_TRUE(parent) << parent.error().message();
  EXPECT_EQ(parent->name, "dangling");
  struct stat st;
  ASSERT_EQ(::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(::fcntl(parent->dir.get(), F_GETFD) & FD_CLOEXEC);

  auto top = open_parent_directory("/etc", how());
  ASSERT_TRUE(top);
  EXPECT_EQ(top->name, "etc");

  auto through_link = open_parent_directory(r("link_dir/x"), how());
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message(), os_error_text(ENOTDIR));
  auto root = open_parent_directory("/", how());
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "path contains an unsafe component: /");
}

TEST_P(SafeOpenTest, BeneathADirectory) {
  auto dir = open_directory(tree.path("r"), how());
  ASSERT_TRUE(dir);
  struct Case {
    std::string relative;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"dir/x", "ok"},
      {"file.txt", "ok"},
      {"", "ok"},
      {"link_dir/x", kLoop},
      {"link_file", kLoop},
      {"../outside", "path contains an unsafe component: ../outside"},
      {"/etc/passwd", "path contains an unsafe component: /etc/passwd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(open_beneath(dir->get(), c.relative, O_RDONLY, 0, how())), c.expected) << c.relative;
  }
}

TEST_P(SafeOpenTest, ModeCountsOnlyWhenCreating) {
  auto dir = open_directory(tree.path("r"), how());
  ASSERT_TRUE(dir);
  struct Case {
    std::string relative;
    int flags;
    mode_t mode;
  };
  // A mode given to an open that creates nothing is ignored, whichever resolver runs.
  std::vector<Case> cases = {
      {"dir", O_RDONLY | O_DIRECTORY, 0755},
      {"", O_RDONLY | O_DIRECTORY, 0700},
      {"file.txt", O_RDONLY, 0644},
      {"created.txt", O_WRONLY | O_CREAT | O_EXCL, 0600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(open_beneath(dir->get(), c.relative, c.flags, c.mode, how())), "ok") << c.relative;
    EXPECT_EQ(outcome(open_no_follow(r(c.relative), c.flags & ~O_EXCL, c.mode, how())), "ok") << c.relative;
  }
}

INSTANTIATE_TEST_SUITE_P(Resolvers, SafeOpenTest, ::testing::Values(LinkRefusal::automatic, LinkRefusal::components),
                         [](const auto& info) {
                           return info.param == LinkRefusal::automatic ? std::string("Automatic")
                                                                       : std::string("Components");
                         });

}  // namespace
}  // namespace palix::security
