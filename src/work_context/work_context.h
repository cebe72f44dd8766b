#pragma once
// The work context of a path: what the path is, the git repository that holds
// it (branch and revision read straight from the repository's files, no git
// program is run) and the managed processes, search sessions and terminal
// sessions working in its directory.
//
//   auto inspected = inspect_work_context_path("/work/repo/src/main.cpp", policy, job);
//   // inspected->work_directory == "/work/repo/src", inspected->version_control->root == "/work/repo"
//   auto result = work_context_result(policy, ctx.managers, "/work/repo/src", job);
//
// Every git file is authorised as a path under the allowed roots and the job's
// protected-path rules, opened without following a link and without blocking
// (a FIFO named HEAD is refused, not read), and read only up to a small cap.
// Nothing here writes or logs; nothing in the git discovery is an error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/job_context.h"
#include "jobs/results.h"
#include "protocol/requests.h"
#include "protocol/results.h"
#include "protocol/security_types.h"
#include "security/protected_paths.h"

namespace palix::security {
class SecurityPolicy;
}

namespace palix::files {

/// Largest HEAD, ".git" file, "commondir" or loose ref file that is read.
inline constexpr uint64_t kMaxGitFileBytes = 64 * 1024;
/// Largest "packed-refs" that is read.
inline constexpr uint64_t kMaxPackedRefsBytes = 16 * 1024 * 1024;

/// The facts of the inspected path.
struct WorkContextPath {
  /// The authorised (canonical) path.
  std::string path;
  protocol::FileKind kind = protocol::FileKind::file;
  /// The path itself when it is a directory, else its parent.
  std::string work_directory;
  std::optional<protocol::VersionControlContext> version_control;
};

/// Authorises `path`, takes its kind (following links), its work directory and
/// the repository around that directory.
std::expected<WorkContextPath, jobs::ReadFailure> inspect_work_context_path(std::string_view path,
                                                                            const security::SecurityPolicy& policy,
                                                                            const protocol::JobSecurityPolicy& job);

/// The git repository of `work_directory` (canonical): the nearest directory
/// upward, within the allowed roots, holding a ".git" directory or a ".git"
/// file with "gitdir:"; a ".git" link is passed over. Nothing when there is
/// none or it cannot be read.
std::optional<protocol::VersionControlContext> detect_git_context(std::string_view work_directory,
                                                                  const security::SecurityPolicy& policy,
                                                                  const security::PathProtection& protection);

/// The hash that the "packed-refs" file at `packed_refs` records for `ref`:
/// the first line (other than "#" and "^" lines) whose second field is `ref`.
std::optional<std::string> read_packed_ref(std::string_view packed_refs, std::string_view ref,
                                           const security::SecurityPolicy& policy,
                                           const security::PathProtection& protection);

/// True for a ref name that may be looked up as a file below the common
/// directory: not empty, no "..", no leading "/", no NUL byte.
bool safe_ref_name(std::string_view ref);

/// The `work_context` answer: the path's facts and the records of the three
/// managers under its work directory (a manager that is absent lists nothing),
/// or `security_blocked` / `error`.
protocol::JobResult work_context_result(const security::SecurityPolicy& policy, const jobs::JobManagers& managers,
                                        std::string_view path, const protocol::JobSecurityPolicy& job);

/// The `work_context` job: the path's kind, its repository and the managed
/// work in its directory.
protocol::JobResult work_context(const protocol::JobRequest::WorkContext& request, const jobs::JobContext& ctx);

}  // namespace palix::files
