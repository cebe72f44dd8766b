#pragma once
// The secret firewall's filter for child environments: every child a job
// starts gets this process's environment without the variables that may carry
// a credential, unless the job runs under the `developer` profile.
//
//   child::Command command = ...;
//   processes::protect_child_environment(command, ctx.job);
//   auto started = child::spawn(command);

#include "child/child.h"
#include "protocol/security_types.h"

namespace palix::processes {

/// Under any profile but `developer`, sets `command.environment` to the one it
/// holds (or this process's environment when it holds none) without every
/// variable whose name is judged sensitive or whose value holds an
/// authentication secret. A name or value that is not valid UTF-8 is not
/// tested on that side; a name is removed byte for byte. Never fails.
void protect_child_environment(child::Command& command, const protocol::JobSecurityPolicy& job);

}  // namespace palix::processes
