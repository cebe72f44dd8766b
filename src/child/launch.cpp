#include "child/launch.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "child/pidfd.h"

// ThreadSanitizer cannot follow a new process that runs in our memory (it
// takes the clone for a fork and runs its after-fork routine in the parent's
// memory, then reports races that are not there), so a build with it starts
// children through posix_spawn, whose own clone it never sees.
#if defined(__SANITIZE_THREAD__)
#define PALIX_LAUNCH_WITH_POSIX_SPAWN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PALIX_LAUNCH_WITH_POSIX_SPAWN 1
#endif
#endif

// The new process runs on a borrowed stack in our memory and never returns:
// instrumentation would leave its frames' markings behind in the memory that
// the sanitizers share with us.
#define PALIX_UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined")))

namespace palix::child {

#if defined(PALIX_LAUNCH_WITH_POSIX_SPAWN)

namespace {

// Frees the spawn attributes and file actions on every return.
struct SpawnPlan {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnPlan() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
};

}  // namespace

Result<Launched> launch(const LaunchPlan& plan) {
  if (plan.program.empty()) return fail_os(ENOENT);
  SpawnPlan spawn;
  // The same start as the clone below: every signal at its default, an empty
  // mask, the group asked for, the streams, the directory, no other descriptor.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (plan.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  int rc = posix_spawnattr_setflags(&spawn.attr, flags);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&spawn.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&spawn.attr, &none);
  if (rc == 0 && plan.own_group) rc = posix_spawnattr_setpgroup(&spawn.attr, 0);
  for (int target = 0; rc == 0 && target < 3; ++target) {
    const StreamSource& source = plan.streams[target];
    if (source.kind == StreamSource::Kind::null_device) {
      rc = posix_spawn_file_actions_addopen(&spawn.actions, target, "/dev/null",
                                            target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    } else if (source.kind == StreamSource::Kind::descriptor) {
      rc = posix_spawn_file_actions_adddup2(&spawn.actions, source.fd, target);
    }
  }
  if (rc == 0 && !plan.working_directory.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&spawn.actions, plan.working_directory.c_str());
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  if (rc != 0) return fail_os(rc);

  pid_t pid = -1;
  // A name without "/" is looked up on this process's PATH, as the clone does.
  rc = ::posix_spawnp(&pid, plan.program.c_str(), &spawn.actions, &spawn.attr, plan.argv, plan.envp);
  if (rc != 0) return fail_os(rc);
  // Nothing here reaps children it does not own, so the pid is still this
  // child's, exited or not, until its owner reaps it.
  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail_os(err);
  }
  return Launched{pid, std::move(pidfd)};
}

#else

namespace {

// The kernel's signal set is 64 bits; the system calls below take it raw, so
// that glibc's own internal signals are covered too.
using KernelSigset = uint64_t;

// The kernel's struct sigaction on x86-64 and arm64; all zero is SIG_DFL.
struct KernelSigaction {
  void* handler = nullptr;
  unsigned long flags = 0;
  void* restorer = nullptr;
  KernelSigset mask = 0;
};

// The new process's stack, in the frame of the thread that waits for its exec.
constexpr size_t kChildStackBytes = 32 * 1024;

// Errors after which a search on PATH goes on with the next directory.
PALIX_UNINSTRUMENTED bool try_next_directory(int err) {
  return err == ENOENT || err == ESTALE || err == ENOTDIR || err == ENODEV || err == EHOSTUNREACH || err == ETIMEDOUT;
}

struct ChildArgs {
  const LaunchPlan* plan = nullptr;
  const char* const* candidates = nullptr;
  size_t candidate_count = 0;
  bool searching = false;  // the candidates come from PATH
  int error = 0;           // set by the new process when it cannot exec
};

[[noreturn]] PALIX_UNINSTRUMENTED void child_failed(ChildArgs& args, int err) {
  args.error = err != 0 ? err : EINVAL;
  ::_exit(127);
}

// Runs in the new process, on the borrowed stack and in our memory, until the
// exec: system calls only, no allocation, no lock.
PALIX_UNINSTRUMENTED int run_child(void* raw) {
  ChildArgs& args = *static_cast<ChildArgs*>(raw);
  const LaunchPlan& plan = *args.plan;

  // Every signal blocked since before the clone: first every disposition
  // back to default (ignored signals would survive the exec, and our handlers
  // must not run in this copy), the mask emptied last.
  const KernelSigaction default_action{};
  for (int sig = 1; sig < _NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, sizeof(KernelSigset));
  }
  if (plan.own_group && ::setpgid(0, 0) != 0) child_failed(args, errno);

  for (int target = 0; target < 3; ++target) {
    const StreamSource& source = plan.streams[target];
    if (source.kind == StreamSource::Kind::null_device) {
      const int fd = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (fd < 0) child_failed(args, errno);
      if (fd != target) {
        if (::dup2(fd, target) < 0) child_failed(args, errno);
        ::close(fd);
      }
    } else if (source.kind == StreamSource::Kind::descriptor) {
      // The source is 3 or above, so the copy is a new descriptor without close-on-exec.
      if (::dup2(source.fd, target) < 0) child_failed(args, errno);
    }
  }
  if (!plan.working_directory.empty() && ::chdir(plan.working_directory.c_str()) != 0) child_failed(args, errno);

  // Whatever this process holds open without close-on-exec stays out of the child.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    rlimit limit{};
    rlim_t top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < top) top = limit.rlim_cur;
    for (rlim_t fd = 3; fd < top; ++fd) ::close(static_cast<int>(fd));
  }

  const KernelSigset empty = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof(KernelSigset));

  // PATH search as execvp does it, without its fallback to /bin/sh.
  int err = ENOENT;
  bool denied = false;
  for (size_t i = 0; i < args.candidate_count; ++i) {
    ::execve(args.candidates[i], plan.argv, plan.envp);
    err = errno;
    if (!args.searching) break;
    if (err == EACCES) {
      denied = true;
    } else if (!try_next_directory(err)) {
      child_failed(args, err);
    }
  }
  child_failed(args, args.searching && denied ? EACCES : err);
}

}  // namespace

Result<Launched> launch(const LaunchPlan& plan) {
  std::vector<std::string> paths;
  const bool searching = plan.program.find('/') == std::string::npos;
  if (!searching) {
    paths.push_back(plan.program);
  } else {
    if (plan.program.empty()) return fail_os(ENOENT);
    const char* path_variable = ::getenv("PATH");
    std::string_view directories = path_variable != nullptr ? path_variable : "/bin:/usr/bin";
    for (;;) {
      const size_t colon = directories.find(':');
      const std::string_view directory = directories.substr(0, colon);
      // An empty entry names the working directory.
      paths.push_back(directory.empty() ? plan.program : std::string(directory) + "/" + plan.program);
      if (colon == std::string_view::npos) break;
      directories.remove_prefix(colon + 1);
    }
  }
  std::vector<const char*> candidates;
  candidates.reserve(paths.size());
  for (const auto& p : paths) candidates.push_back(p.c_str());

  ChildArgs args;
  args.plan = &plan;
  args.candidates = candidates.data();
  args.candidate_count = candidates.size();
  args.searching = searching;

  alignas(64) std::array<char, kChildStackBytes> stack;
  // No handler of ours may run in the new process before its exec, and no
  // signal may end it unnoticed half-way: all blocked across the clone.
  const KernelSigset all = ~KernelSigset{0};
  KernelSigset old = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &old, sizeof(KernelSigset));
  int pidfd = -1;
  const pid_t pid =
      ::clone(run_child, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &args, &pidfd);
  const int clone_error = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, sizeof(KernelSigset));
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(stack.data(), stack.size());
#endif
  if (pid < 0) return fail_os(clone_error);

  Launched launched{pid, UniqueFd(pidfd)};
  if (args.error != 0) {
    // It has already ended: reap it so that nothing is left behind.
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
    }
    return fail_os(args.error);
  }
  return launched;
}

#endif

}  // namespace palix::child
