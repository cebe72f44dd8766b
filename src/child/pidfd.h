#pragma once
// The pidfd system calls: a descriptor that names one process for as long as
// it is held, so a signal sent through it can never reach a process that
// later received the same pid.

#include <sys/types.h>

namespace palix::child {

/// A pidfd for `pid` (always close-on-exec), or -1 with `errno` set.
int open_pidfd(pid_t pid);

/// Sends `sig` to the process of `pidfd`; 0, or -1 with `errno` set.
int send_signal(int pidfd, int sig);

}  // namespace palix::child
