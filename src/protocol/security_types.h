#pragma once
// The job's security policy as the gateway sends it, and the categories of a
// blocked result. Plain records: their JSON forms live with the other wire
// records, their meaning with the security policy.

#include <string>
#include <vector>

namespace palix::protocol {

/// The job's profile. Only `developer` changes behaviour: it switches off the
/// secret guards, the built-in protected paths and child-environment scrubbing.
enum class SecurityProfile { public_enforced = 0, standard = 1, developer = 2 };

/// A job's security policy; a missing policy is `public_enforced` with empty lists.
struct JobSecurityPolicy {
  SecurityProfile profile = SecurityProfile::public_enforced;
  /// Extra path patterns this job must not touch, kept as received.
  std::vector<std::string> custom_blocked_paths;
  /// Absolute paths this job may touch although the built-in protection covers them.
  std::vector<std::string> builtin_path_exceptions;

  bool operator==(const JobSecurityPolicy&) const = default;
};

/// The category of a `security_blocked` result.
enum class SecurityBlockKind { protected_path, authentication_secret, policy_isolation, security_contract_required };

}  // namespace palix::protocol
