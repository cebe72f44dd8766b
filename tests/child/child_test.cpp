#include "child/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/fd_io.h"
#include "common/fd_wait.h"
#include "proc_state.h"
#include "temp_tree.h"

using namespace std::chrono_literals;
using palix::child::Child;
using palix::child::Command;
using palix::child::Environment;
using palix::child::ExitStatus;
using palix::child::ProcessGroup;
using palix::child::Stdio;

namespace {

auto after(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

Command shell(std::string script) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  return command;
}

Child start(const Command& command) {
  auto child = palix::child::spawn(command);
  if (!child) ADD_FAILURE() << child.error().message();
  return std::move(*child);
}

// A shell that prints "ready" once started and then waits on its input. Its
// /proc entry is read only after the line arrived: the kernel lets the
// spawning thread go on before the new program's environment is in place, and
// the dynamic loader holds descriptors of its own for a moment.
struct Waiting {
  Child child;
  palix::UniqueFd in;
};

Waiting start_waiting(Command command) {
  command.program = "/bin/sh";
  command.args = {"-c", "echo ready; read line"};
  command.stdin_mode = Stdio::pipe;
  command.stdout_mode = Stdio::pipe;
  Child child = start(command);
  palix::UniqueFd in = child.take_stdin();
  palix::UniqueFd out = child.take_stdout();
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  EXPECT_EQ(line, "ready");
  return {std::move(child), std::move(in)};
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using palix::testing::ends_within;
using palix::testing::proc_state;

std::string status_line(pid_t pid, const std::string& key) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      auto value = line.substr(key.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return {};
}

TEST(ChildSpawn, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    ExitStatus expected;
  };
  const Case cases[] = {
      {"exit 0", {0, std::nullopt}},
      {"exit 3", {3, std::nullopt}},
      {"kill -TERM $$", {std::nullopt, SIGTERM}},
  };
  for (const auto& c : cases) {
    Child child = start(shell(c.script));
    auto status = child.wait(after(10s));
    ASSERT_TRUE(status) << status.error().message();
    ASSERT_TRUE(status->has_value()) << c.script;
    EXPECT_EQ(**status, c.expected) << c.script;
    EXPECT_TRUE(child.reaped());
    EXPECT_EQ(child.status(), c.expected);
  }
}

TEST(ChildSpawn, PipesAllThreeStandardStreams) {
  Command command = shell("read line; echo \"out:$line\"; echo err >&2");
  command.stdin_mode = Stdio::pipe;
  Child child = start(command);
  palix::UniqueFd in = child.take_stdin();
  palix::UniqueFd out = child.take_stdout();
  palix::UniqueFd err = child.take_stderr();
  ASSERT_TRUE(in && out && err);
  ASSERT_TRUE(palix::write_all(in.get(), "hello\n"));
  in.reset();
  EXPECT_EQ(read_to_end(out.get()), "out:hello\n");
  EXPECT_EQ(read_to_end(err.get()), "err\n");
  auto status = child.wait(after(10s));
  ASSERT_TRUE(status && status->has_value());
  EXPECT_TRUE((*status)->success());
}

TEST(ChildSpawn, NullAndInheritedStreamsHandOutNoPipe) {
  Command command = shell("cat; exit 0");
  command.stdin_mode = Stdio::null;  // cat sees end of input at once
  command.stdout_mode = Stdio::null;
  command.stderr_mode = Stdio::inherit;
  Child child = start(command);
  EXPECT_FALSE(child.take_stdin());
  EXPECT_FALSE(child.take_stdout());
  EXPECT_FALSE(child.take_stderr());
  auto status = child.wait(after(10s));
  ASSERT_TRUE(status && status->has_value());
  EXPECT_TRUE((*status)->success());
}

TEST(ChildSpawn, ChildHoldsOnlyItsThreeStandardStreams) {
  // A descriptor opened here without close-on-exec must still stay out of the child.
  palix::UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky);
  auto [child, in] = start_waiting(Command{});
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd")) {
    fds.insert(entry.path().filename().string());
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
}

TEST(ChildSpawn, SignalsAreAtDefaultAndUnblockedInTheChild) {
  struct sigaction ignore {
  }, old_int{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  auto [child, in] = start_waiting(Command{});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);

  // A ThreadSanitizer build starts children through glibc's posix_spawn,
  // which leaves glibc's own two internal signals (32 and 33, below SIGRTMIN;
  // a glibc program installs their handlers itself when it needs them)
  // ignored in the child.
#if defined(__SANITIZE_THREAD__)
  EXPECT_EQ(status_line(child.pid(), "SigIgn"), "0000000180000000");
#else
  EXPECT_EQ(status_line(child.pid(), "SigIgn"), "0000000000000000");
#endif
  EXPECT_EQ(status_line(child.pid(), "SigBlk"), "0000000000000000");
}

TEST(ChildSpawn, OwnGroupOrParentGroup) {
  Command command;
  command.program = "sleep";
  command.args = {"30"};
  Child own = start(command);
  EXPECT_TRUE(own.leads_group());
  EXPECT_EQ(::getpgid(own.pid()), own.pid());

  command.group = ProcessGroup::parent;
  Child shared = start(command);
  EXPECT_FALSE(shared.leads_group());
  EXPECT_EQ(::getpgid(shared.pid()), ::getpgrp());
  // Signalling the group would hit this process: refused.
  EXPECT_FALSE(shared.signal_group(SIGKILL));
  ASSERT_TRUE(shared.signal(SIGKILL));
  auto status = shared.wait(after(10s));
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->signal, SIGKILL);
}

TEST(ChildSpawn, WorkingDirectoryAndExactEnvironment) {
  Command command;
  command.working_directory = "/tmp";
  Environment env = Environment::empty();
  env.set("A", "1");
  env.set("B", "two words");
  env.set("A", "3");
  command.environment = env;
  auto [child, in] = start_waiting(command);
  const std::string proc = "/proc/" + std::to_string(child.pid());
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/tmp");
  EXPECT_EQ(read_file(proc + "/environ"), std::string("A=3\0B=two words\0", 16));
}

TEST(ChildSpawn, StartFailuresAreOperatingSystemErrors) {
  Command missing;
  missing.program = "/nonexistent/program";
  auto a = palix::child::spawn(missing);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), palix::os_error_text(ENOENT));

  Command bad_cwd;
  bad_cwd.program = "/bin/true";
  bad_cwd.working_directory = "/nonexistent/dir";
  auto b = palix::child::spawn(bad_cwd);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), palix::os_error_text(ENOENT));

  Command nul;
  nul.program = "/bin/true";
  nul.args = {std::string("a\0b", 3)};
  EXPECT_FALSE(palix::child::spawn(nul));
}

// PATH is read from this process's environment for a name without "/".
struct ScopedPath {
  std::optional<std::string> saved;
  explicit ScopedPath(const std::string& value) {
    if (const char* old = ::getenv("PATH")) saved = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (saved) {
      ::setenv("PATH", saved->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
};

TEST(ChildSpawn, NameWithoutSlashIsSearchedOnPathLikeExecvp) {
  palix::testing::TempTree tree;
  const std::string denied = tree.dir("denied");
  const std::string runnable = tree.dir("runnable");
  const std::string empty = tree.dir("empty");
  // Not executable: skipped for the next directory, EACCES if nothing else is found.
  const std::string plain = tree.file("denied/palix-probe", "#!/bin/sh\nexit 4\n");
  ::chmod(plain.c_str(), 0644);
  const std::string script = tree.file("runnable/palix-probe", "#!/bin/sh\nexit 5\n");
  ::chmod(script.c_str(), 0755);

  Command command;
  command.program = "palix-probe";
  {
    ScopedPath path(empty + ":" + denied + ":" + runnable);
    Child child = start(command);
    auto status = child.wait(after(10s));
    ASSERT_TRUE(status && status->has_value());
    EXPECT_EQ((*status)->code, 5);
  }
  if (::geteuid() != 0) {  // root may run a file without execute bits only when some bit is set
    ScopedPath path(empty + ":" + denied);
    auto refused = palix::child::spawn(command);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), palix::os_error_text(EACCES));
  }
  {
    ScopedPath path(empty);
    auto missing = palix::child::spawn(command);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), palix::os_error_text(ENOENT));
  }
}

TEST(ChildSpawn, PipesReachTheChildWhenAStandardDescriptorOfOursIsClosed) {
  // With descriptor 0 closed here, the input pipe's read end takes number 0;
  // the child must still get that pipe as its input rather than lose it at
  // the exec.
  palix::testing::TempTree tree;
  const std::string answer = tree.path("answer");
  palix::UniqueFd saved(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(saved);
  ::close(STDIN_FILENO);
  Command command = shell("read line; echo \"got:$line\" > \"$0\"");
  command.args.push_back(answer);
  command.stdin_mode = Stdio::pipe;
  command.stdout_mode = Stdio::null;
  command.stderr_mode = Stdio::null;
  bool succeeded = false;
  {
    // Number 0 may now hold one of the handle's descriptors: restored only after it is gone.
    auto started = palix::child::spawn(command);
    if (started) {
      palix::UniqueFd in = started->take_stdin();
      (void)palix::write_all(in.get(), "hello\n");
      in.reset();
      auto status = started->wait(after(10s));
      succeeded = status && status->has_value() && (*status)->success();
    }
  }
  ::dup2(saved.get(), STDIN_FILENO);
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(read_file(answer), "got:hello\n");
}

TEST(ChildWait, ExitIsSeenWithoutReapingSoTheGroupIsStillOurs) {
  Child child = start(shell("exit 7"));
  const pid_t pid = child.pid();
  auto exited = child.wait_exit(after(10s));
  ASSERT_TRUE(exited && *exited);
  EXPECT_FALSE(child.reaped());
  EXPECT_EQ(proc_state(pid), 'Z');  // the zombie keeps the pid and the group id reserved
  EXPECT_TRUE(child.signal_group(0));
  // Its status can be looked at, still without reaping.
  auto peeked = child.peek_exit();
  ASSERT_TRUE(peeked && peeked->has_value());
  EXPECT_EQ((*peeked)->code, 7);
  EXPECT_FALSE(child.reaped());
  EXPECT_EQ(proc_state(pid), 'Z');

  auto status = child.try_reap();
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->code, 7);
  EXPECT_EQ(proc_state(pid), 0);
  // Once reaped, neither the child nor its former group is signalled again.
  auto group = child.signal_group(SIGKILL);
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().os_error(), ESRCH);
  EXPECT_FALSE(child.signal(SIGKILL));
}

TEST(ChildWait, DeadlineAndStopEndTheWaitButNotTheChild) {
  Command command;
  command.program = "sleep";
  command.args = {"30"};
  Child child = start(command);

  auto timed_out = child.wait_exit(after(20ms));
  ASSERT_TRUE(timed_out);
  EXPECT_FALSE(*timed_out);

  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  auto stopped = child.wait(after(30s), source.get_token());
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->has_value());
  EXPECT_TRUE(source.stop_requested());

  // A stop requested before the wait ends it at once.
  auto again = child.wait_exit(after(30s), source.get_token());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(child.reaped());
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
}

TEST(ChildDrop, KillsTheGroupAndReapsTheChild) {
  // The shell leaves a background sleep in its group, then becomes a sleep itself.
  Command command = shell("sleep 30 & echo $!; exec sleep 30");
  pid_t leader, grandchild;
  {
    Child child = start(command);
    leader = child.pid();
    palix::UniqueFd out = child.take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    grandchild = std::stoi(line);
    EXPECT_EQ(::getpgid(grandchild), leader);
  }
  // Reaped by the background reaper: the entry disappears entirely.
  EXPECT_TRUE(ends_within(leader, 10s, false));
  EXPECT_TRUE(ends_within(grandchild, 10s, true));
}

TEST(ChildDrop, MovedFromHandleOwnsNothing) {
  Command command;
  command.program = "sleep";
  command.args = {"30"};
  Child first = start(command);
  const pid_t pid = first.pid();
  Child second = std::move(first);
  EXPECT_EQ(first.pidfd(), -1);
  EXPECT_EQ(second.pid(), pid);
  EXPECT_FALSE(first.signal(0));
  EXPECT_TRUE(second.signal(0));
}

TEST(Environment, InheritSetAndRemove) {
  ::setenv("PALIX_CHILD_TEST_VAR", "x=y", 1);
  Environment env = Environment::inherit();
  EXPECT_EQ(env.get("PALIX_CHILD_TEST_VAR"), "x=y");
  env.remove("PALIX_CHILD_TEST_VAR");
  EXPECT_FALSE(env.get("PALIX_CHILD_TEST_VAR"));
  env.set("PALIX_CHILD_TEST_VAR", "");
  EXPECT_EQ(env.get("PALIX_CHILD_TEST_VAR"), "");
  ::unsetenv("PALIX_CHILD_TEST_VAR");
}

TEST(FdWait, ReadableDeadlineAndStop) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  palix::UniqueFd r(fds[0]), w(fds[1]);
  auto idle = palix::wait_readable(r.get(), after(10ms));
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);

  std::stop_source source;
  source.request_stop();
  auto stopped = palix::wait_readable(r.get(), after(30s), source.get_token());
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);

  w.reset();  // end of stream counts as readable
  auto eof = palix::wait_readable(r.get(), after(30s));
  ASSERT_TRUE(eof);
  EXPECT_TRUE(*eof);
}

}  // namespace
