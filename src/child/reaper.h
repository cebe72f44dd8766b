#pragma once
// Reaping children whose handles were dropped, off the caller's thread.

#include "common/unique_fd.h"

namespace palix::child {

/// Takes the pidfd of a child that has been sent SIGKILL and reaps it on a
/// background thread once it has exited. Never blocks the caller.
void adopt_for_reaping(UniqueFd pidfd);

}  // namespace palix::child
