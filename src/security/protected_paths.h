#pragma once
// Protected paths: credential files and key material that no job may read,
// list, write, move or remove, plus the patterns a job asks to block itself.
//
//   PathProtection protection(job.security_policy);   // once per job or walk
//   for (const auto& entry : entries)
//     if (protection.is_blocked(entry)) continue;     // never reveal it
//
// Fails closed: a custom pattern or exception that cannot be honoured exactly
// makes every path protected.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "protocol/security_types.h"
#include "security/glob.h"

namespace palix::security {

/// The glob options of every protected-path pattern: case ignored, "*" and "?"
/// also match "/", no escapes (a "\" is turned into "/" before compiling).
inline constexpr GlobOptions kProtectedPathGlobOptions{
    .case_insensitive = true, .star_crosses_separator = true, .backslash_escape = false};

/// The built-in protected patterns, in their fixed order.
std::span<const std::string_view> builtin_pattern_list();
/// Example and template files that the built-in protection never blocks.
std::span<const std::string_view> safe_example_list();

/// True when the last component of `path` is a name of the agent's own
/// scratch files: ".{name}.corvane-{uuid}.tmp" (a temporary file of an atomic
/// write) or ".corvane-{uuid}.bak" (a backup of a batch patch), letter case
/// ignored. A crash can leave one holding a protected file's bytes, so the
/// built-in protection covers them.
bool is_scratch_name(std::string_view path);

/// Compiles a constant pattern list with the protected-path options. The lists
/// are constants, so a failure is a programming error: it throws.
GlobSet compile_known_patterns(std::span<const std::string_view> patterns);

/// The 1 to 3 glob variants of a trimmed custom pattern: an absolute form is
/// taken as it is; a bare name also matches at any depth and everything below
/// a directory of that name; a relative form with "/" also at any depth, and
/// below it unless it already ends in "/**".
std::vector<std::string> pattern_variants(std::string_view pattern);

/// Checks a custom pattern: not blank, at most 256 bytes, no NUL, and every
/// variant compiles. The reason of a rejection is for diagnostics only.
Result<void> validate_path_pattern(std::string_view pattern);

class PathProtection {
 public:
  /// Builds the matcher of one job's policy; never fails (a rejected rule
  /// makes every path protected). Compiles the job's custom patterns, so build
  /// it once per job or walk, not per entry.
  explicit PathProtection(const protocol::JobSecurityPolicy& policy);

  /// True when `path` (bytes, not necessarily UTF-8) is protected.
  bool is_blocked(std::string_view path) const;

  /// True when a custom pattern or exception was rejected: everything is blocked.
  bool invalid() const { return invalid_; }

 private:
  GlobSet custom_;
  std::vector<std::string> exceptions_;
  bool invalid_ = false;
  bool builtin_enabled_ = true;
};

}  // namespace palix::security
