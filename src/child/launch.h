#pragma once
// Starting a new process with vfork semantics, for `spawn` only.
//
// The new process shares this process's memory until its exec (clone with
// CLONE_VM and CLONE_VFORK), so nothing is copied however large this process
// is; the calling thread waits until the exec has happened or failed. Its
// stack is a buffer in the caller's frame, so a start maps and unmaps
// nothing (unmapping would make the kernel flush the TLB of every CPU that
// runs one of our threads). Everything the new process needs is prepared
// here beforehand: until its exec it only makes system calls.
//
// A ThreadSanitizer build starts children through posix_spawn instead (the
// tool cannot follow a process that shares our memory); the new process gets
// the same signals, group, streams, directory and descriptors.

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace palix::child {

/// What to place on one standard stream of the new process.
struct StreamSource {
  enum class Kind : uint8_t { keep, null_device, descriptor };
  Kind kind = Kind::keep;
  int fd = -1;  ///< for `descriptor`: a descriptor of ours, 3 or above
};

struct LaunchPlan {
  /// A path, or a name looked up on this process's PATH when it holds no "/".
  std::string program;
  /// argv and envp, each ending with a null pointer.
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  StreamSource streams[3];
  /// Empty: this process's working directory.
  std::string working_directory;
  bool own_group = true;
};

struct Launched {
  pid_t pid = -1;
  UniqueFd pidfd;  ///< close-on-exec, obtained atomically with the process
};

/// Starts `plan.program`. The new process gets every signal at its default
/// disposition, an empty signal mask, the three streams asked for and no
/// other descriptor. A failure before or at the exec is returned as the
/// operating-system error (the failed process has been reaped).
Result<Launched> launch(const LaunchPlan& plan);

}  // namespace palix::child
