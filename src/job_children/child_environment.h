#pragma once
// The secret firewall's filter for child environments: every child a job
// starts gets this process's environment without the variables that may carry
// a credential, unless the job runs under the `developer` profile.
//
//   child::Command command = ...;
//   job_children::protect_child_environment(command, ctx.job);
//   auto started = child::spawn(command);

#include <string>
#include <vector>

#include "child/child.h"
#include "protocol/security_types.h"

namespace palix::job_children {

/// Under any profile but `developer`, sets `command.environment` to the one it
/// holds (or this process's environment when it holds none) without every
/// variable whose name is judged sensitive or whose value holds an
/// authentication secret. A name or value that is not valid UTF-8 is not
/// tested on that side; a name is removed byte for byte. Never fails.
void protect_child_environment(child::Command& command, const protocol::JobSecurityPolicy& job);

/// The command every job child starts from: `program` with `args` in
/// `working_directory`, standard input from the null device, standard output
/// and error on pipes, a process group of its own, and the environment
/// protected for `job`.
child::Command job_child_command(std::string program, std::vector<std::string> args, std::string working_directory,
                                 const protocol::JobSecurityPolicy& job);

}  // namespace palix::job_children
