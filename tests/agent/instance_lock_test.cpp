#include "agent/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"

namespace fs = std::filesystem;
using palix::agent::AgentInstanceLock;

extern char** environ;

namespace {

constexpr const char* kAlreadyRunning =
    "another PALIX Remote Control agent is already running for this device; close the other session before "
    "starting another";
constexpr const char* kNotRegular = "agent instance lock must be a regular file, not a symlink or directory";

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/palix-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(std::string_view name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST(LockPath, ReplacesOrAddsTheExtension) {
  struct Case {
    const char* identity;
    const char* lock;
  };
  const Case cases[] = {
      {"/s/device.key", "/s/device.agent.lock"},   {"/s/device.pem", "/s/device.agent.lock"},
      {"/s/identity", "/s/identity.agent.lock"},   {"/s/.device", "/s/.device.agent.lock"},
      {"/s/.device.key", "/s/.device.agent.lock"}, {"/s/a.b.c", "/s/a.b.agent.lock"},
      {"/s/device.", "/s/device.agent.lock"},      {"/s.d/identity", "/s.d/identity.agent.lock"},
      {"device.key", "device.agent.lock"},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentInstanceLock::lock_path_for(c.identity), c.lock) << c.identity;
}

TEST_F(InstanceLockTest, CreatesAnEmptyPrivateLockFileThatOutlivesTheLock) {
  ::umask(022);
  {
    auto lock = AgentInstanceLock::acquire(path("device.key"));
    ASSERT_TRUE(lock) << lock.error().chain();
  }
  struct stat st;
  ASSERT_EQ(::lstat(path("device.agent.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(InstanceLockTest, ExistingLockFileKeepsItsMode) {
  std::ofstream(path("device.agent.lock")).close();
  ::chmod(path("device.agent.lock").c_str(), 0644);
  ASSERT_TRUE(AgentInstanceLock::acquire(path("device.key")));
  struct stat st;
  ASSERT_EQ(::lstat(path("device.agent.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(InstanceLockTest, SecondHolderIsRefusedUntilTheFirstIsGone) {
  auto first = AgentInstanceLock::acquire(path("device.key"));
  ASSERT_TRUE(first);
  // device.pem shares the lock file; another name in the same directory does not.
  for (const char* name : {"device.key", "device.pem", "device"}) {
    auto second = AgentInstanceLock::acquire(path(name));
    ASSERT_FALSE(second) << name;
    EXPECT_EQ(second.error().report(), std::string("Error: ") + kAlreadyRunning + "\n") << name;
  }
  auto other = AgentInstanceLock::acquire(path("other.key"));
  EXPECT_TRUE(other);

  // Moving the lock keeps it held; destroying it releases it at once.
  AgentInstanceLock moved = std::move(*first);
  EXPECT_FALSE(AgentInstanceLock::acquire(path("device.key")));
  { AgentInstanceLock gone = std::move(moved); }
  EXPECT_TRUE(AgentInstanceLock::acquire(path("device.key")));
}

TEST_F(InstanceLockTest, HeldByAnotherProcessUntilItDies) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = AgentInstanceLock::acquire(path("device.key"));
    char byte = lock ? 'y' : 'n';
    [[maybe_unused]] auto n = ::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 'y');

  auto refused = AgentInstanceLock::acquire(path("device.key"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kAlreadyRunning);

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(AgentInstanceLock::acquire(path("device.key")));
}

TEST_F(InstanceLockTest, RefusesAnythingButARegularFile) {
  std::ofstream(path("real")).close();
  struct Setup {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Setup> setups = {
      {"link to a regular file", [&](const fs::path& p) { fs::create_symlink(path("real"), p); }},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(path("missing"), p); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"fifo", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
  };
  for (const auto& setup : setups) {
    fs::path identity = dir_ / setup.name / "device.key";
    fs::create_directory(identity.parent_path());
    setup.make(AgentInstanceLock::lock_path_for(identity.string()));
    auto lock = AgentInstanceLock::acquire(identity.string());
    ASSERT_FALSE(lock) << setup.name;
    EXPECT_EQ(lock.error().report(), std::string("Error: ") + kNotRegular + "\n") << setup.name;
  }
  EXPECT_FALSE(fs::exists(path("missing")));
}

TEST_F(InstanceLockTest, OperatingSystemFailuresCarryTheirCause) {
  std::ofstream(path("plain")).close();
  auto lock = AgentInstanceLock::acquire(path("plain/device.key"));
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().report(),
            "Error: could not inspect agent instance lock\n\nCaused by:\n    " + palix::os_error_text(ENOTDIR) + "\n");

  auto missing_dir = AgentInstanceLock::acquire(path("absent/device.key"));
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().report(),
            "Error: could not open agent instance lock in private device state\n\nCaused by:\n    " +
                palix::os_error_text(ENOENT) + "\n");
}

// The lock's descriptor is close-on-exec: a child started while the lock is
// held does not inherit it, so the lock cannot outlive the agent.
TEST_F(InstanceLockTest, ChildProcessesDoNotInheritTheLock) {
  auto lock = AgentInstanceLock::acquire(path("device.key"));
  ASSERT_TRUE(lock);
  EXPECT_TRUE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const char* argv[] = {"/bin/sh", "-c", "for f in /proc/self/fd/*; do readlink \"$f\"; done", nullptr};
  pid_t pid;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string listing;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) listing.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(listing.empty());
  EXPECT_EQ(listing.find("device.agent.lock"), std::string::npos) << listing;
}

}  // namespace
