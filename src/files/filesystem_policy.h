#pragma once
// Where the filesystem operations meet the security policy: authorisation
// failures as results, the protected-path test of listed entries, and the
// secret scan of file content.

#include <string>
#include <string_view>

#include "jobs/results.h"
#include "protocol/results.h"
#include "protocol/security_types.h"
#include "security/security_policy.h"

namespace palix::files {

// The result helpers every job family shares are this family's vocabulary.
using namespace palix::jobs;

/// True when `text`, read from the file at `path`, holds an authentication secret.
bool content_has_secret(std::string_view text, const std::string& path);

}  // namespace palix::files
