#pragma once
// Who may see the record of a job child (a managed process, a batch, a
// terminal session): a record started under `developer` is hidden from every
// other profile (`policy_isolation`); otherwise a record whose working
// directory the job's protected-path rules block is hidden (`protected_path`).
//
// Building a `JobVisibility` compiles the job's custom patterns (a thousand of
// them take tens of milliseconds), so it is built once per job, or once per
// batch runner, before any registry lock is taken, and then consulted under
// the lock as often as needed.
//
//   const job_children::JobVisibility visibility(job);   // no lock held
//   std::lock_guard lock(registry.mutex);
//   if (auto block = visibility.block(record.profile, record.cwd)) return blocked(*block);

#include <optional>
#include <string_view>

#include "protocol/security_types.h"
#include "security/protected_paths.h"

namespace palix::job_children {

class JobVisibility {
 public:
  /// Compiles `job`'s protected-path rules; never under a lock.
  explicit JobVisibility(const protocol::JobSecurityPolicy& job);

  /// The block category that hides a record started under `owner` in `cwd`,
  /// or nothing when the job may see it. The developer test comes first.
  std::optional<protocol::SecurityBlockKind> block(protocol::SecurityProfile owner, std::string_view cwd) const;

  /// The job's compiled protected-path rules, for its other checks.
  const security::PathProtection& protection() const { return protection_; }

 private:
  protocol::SecurityProfile profile_;
  security::PathProtection protection_;
};

}  // namespace palix::job_children
