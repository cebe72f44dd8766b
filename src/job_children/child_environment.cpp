/*
 * Removes credential-bearing variables from a child command's environment unless the job runs
 * under the developer profile, and builds the base command every job child starts from.
 */
#include "job_children/child_environment.h"

#include "common/text.h"
#include "security/secrets.h"

namespace palix::job_children {

void protect_child_environment(child::Command& command, const protocol::JobSecurityPolicy& job) {
  if (job.profile == protocol::SecurityProfile::developer) return;
  // Starts from the command's own environment when it has one, else the inherited one; moving it
  // out is fine because it is assigned back below.
  child::Environment env = command.environment ? std::move(*command.environment) : child::Environment::inherit();
  // Names are collected first and removed after the loop, so the variables being walked are not
  // changed during it.
  std::vector<std::string> removed;
  for (const auto& [name, value] : env.variables()) {
    // Both tests run for every variable; either one removes it.
    const bool sensitive_name = text::is_valid_utf8(name) && secrets::is_sensitive_environment_name(name);
    const bool secret_value = text::is_valid_utf8(value) && secrets::scan_authentication_secret(value).has_value();
    if (sensitive_name || secret_value) removed.push_back(name);
  }
  for (const auto& name : removed) env.remove(name);
  // Assigned even when nothing was removed, so a command that held no environment ends up with an
  // explicit one.
  command.environment = std::move(env);
}

child::Command job_child_command(std::string program, std::vector<std::string> args, std::string working_directory,
                                 const protocol::JobSecurityPolicy& job) {
  child::Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.working_directory = std::move(working_directory);
  command.stdin_mode = child::Stdio::null;
  command.stdout_mode = child::Stdio::pipe;
  command.stderr_mode = child::Stdio::pipe;
  command.group = child::ProcessGroup::own;
  protect_child_environment(command, job);
  return command;
}

}  // namespace palix::job_children
