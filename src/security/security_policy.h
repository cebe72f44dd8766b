#pragma once
// The allowed roots and path authorisation. Every path a job names passes
// through here before it touches the file system; operations then use the
// returned (canonical) path, never the one they were given.
//
//   auto policy = SecurityPolicy::from_existing_roots(roots);    // at start-up
//   if (!policy) return fail(policy.error().message());
//   auto path = policy->authorize_existing_path_for(request.path, job.security_policy);
//   if (!path) return path.error().is_protected_path() ? blocked(...) : error(path.error().message());
//
// All operations are synchronous, take no lock and log nothing; the answers
// depend on the file system at the moment of the call. Open the result with
// security/safe_open.h so that a link planted afterwards is not followed.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "protocol/security_types.h"
#include "security/protected_paths.h"

namespace palix::security {

/// The error of every authorisation: a plain value with a kind and, for all
/// kinds but `ProtectedPath`, the path concerned.
class SecurityError {
 public:
  enum class Kind { AbsolutePathRequired, UnsafePath, UnresolvablePath, OutsideAllowedRoots, ProtectedPath };

  SecurityError(Kind kind, std::string path) : kind_(kind), path_(std::move(path)) {}
  static SecurityError protected_path() { return SecurityError(Kind::ProtectedPath, {}); }

  Kind kind() const { return kind_; }
  /// The path the error names (empty for `ProtectedPath`).
  const std::string& path() const { return path_; }
  /// Protected paths become `security_blocked` results; every other kind an `error` with `message()`.
  bool is_protected_path() const { return kind_ == Kind::ProtectedPath; }

  /// The display text, e.g. "path must be absolute: a/b" (invalid UTF-8 as U+FFFD).
  std::string message() const;
  /// For diagnostics only: the kind's name and the quoted path.
  std::string debug_string() const;

  bool operator==(const SecurityError&) const = default;

 private:
  Kind kind_;
  std::string path_;
};

template <class T>
using SecurityResult = Checked<T, SecurityError>;

/// The input check of every path: absolute, no ".." component, no NUL byte.
SecurityResult<void> validate_input(std::string_view path);
/// The path resolved by `realpath`; `UnresolvablePath` with `path` on failure.
SecurityResult<std::string> canonicalize(std::string_view path);

/// Orders paths component by component, each component as bytes ("/a/b" < "/a-b").
bool path_less(std::string_view a, std::string_view b);
/// True when `path` equals `root` or lies below it, compared by components.
bool path_is_within(std::string_view path, std::string_view root);

class SecurityPolicy {
 public:
  /// Checks and canonicalises each root in order (the first failure is
  /// returned), then sorts and de-duplicates. Nested roots are kept; an empty
  /// list gives a policy that refuses everything.
  static SecurityResult<SecurityPolicy> from_existing_roots(std::span<const std::string> roots);

  /// The canonical roots, sorted, without duplicates.
  const std::vector<std::string>& roots() const { return roots_; }

  /// Gives `path` back when it lies inside a root, else `OutsideAllowedRoots`.
  SecurityResult<std::string> ensure_allowed(std::string path) const;

  /// A path that must exist; links anywhere in it, the last included, are followed.
  SecurityResult<std::string> authorize_existing_path(std::string_view path) const;
  /// A path that will be created or replaced; it need not exist. An existing
  /// link is authorised as its target; a dangling one as itself (so open the
  /// result without following links).
  SecurityResult<std::string> authorize_write_path(std::string_view path) const;

  /// The two above, then the job's protected-path rules on the authorised path.
  SecurityResult<std::string> authorize_existing_path_for(std::string_view path,
                                                          const protocol::JobSecurityPolicy& job) const;
  SecurityResult<std::string> authorize_write_path_for(std::string_view path,
                                                       const protocol::JobSecurityPolicy& job) const;
  /// An existing entry examined, moved or removed as itself: the last component
  /// is not followed. Returns the canonical parent joined with the entry's name.
  SecurityResult<std::string> authorize_existing_path_entry_for(std::string_view path,
                                                                const protocol::JobSecurityPolicy& job) const;

  /// The same with a matcher built once by the caller, for a job that checks
  /// many paths (the job's custom patterns are then compiled only once).
  SecurityResult<std::string> authorize_existing_path_for(std::string_view path,
                                                          const PathProtection& protection) const;
  SecurityResult<std::string> authorize_write_path_for(std::string_view path, const PathProtection& protection) const;
  SecurityResult<std::string> authorize_existing_path_entry_for(std::string_view path,
                                                                const PathProtection& protection) const;

 private:
  std::vector<std::string> roots_;
};

}  // namespace palix::security
