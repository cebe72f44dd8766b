/*
 * Strips from a child command's environment every variable whose name looks sensitive or whose
 * value holds an authentication secret, except under the developer profile.
 */
#include "processes/child_environment.h"

#include "common/text.h"
#include "security/secrets.h"

namespace palix::processes {

void protect_child_environment(child::Command& command, const protocol::JobSecurityPolicy& job) {
  // Developer jobs keep command.environment exactly as given, even unset.
  if (job.profile == protocol::SecurityProfile::developer) return;
  child::Environment env = command.environment ? std::move(*command.environment) : child::Environment::inherit();
  // Removal waits until the scan ends, so the loop never changes what it iterates.
  std::vector<std::string> removed;
  for (const auto& [name, value] : env.variables()) {
    // Both tests run for every variable; either one removes it.
    const bool sensitive_name = text::is_valid_utf8(name) && secrets::is_sensitive_environment_name(name);
    const bool secret_value = text::is_valid_utf8(value) && secrets::scan_authentication_secret(value).has_value();
    if (sensitive_name || secret_value) removed.push_back(name);
  }
  for (const auto& name : removed) env.remove(name);
  command.environment = std::move(env);
}

}  // namespace palix::processes
