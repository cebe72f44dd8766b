#pragma once
// Who may see the record of a job child (a managed process, a batch, a
// terminal session): a record started under `developer` is hidden from every
// other profile (`policy_isolation`); otherwise a record whose working
// directory the job's protected-path rules block is hidden (`protected_path`).
//
// Both halves of the protected-path test are costly with many custom
// patterns: building a `JobVisibility` compiles them (a thousand take tens of
// milliseconds) and matching one directory against them takes up to a
// millisecond. So a `JobVisibility` is built once per job, or once per batch
// runner, before any registry lock is taken; it remembers the verdict of
// every directory it has matched; and a directory it has not yet matched is
// matched after the registry lock is released (`must_match`, then
// `learn_outside`), after which the caller looks at its records again.
//
//   const job_children::JobVisibility visibility(job);   // no lock held
//   std::unique_lock lock(registry.mutex);
//   for (;;) {
//     auto& record = find(id);
//     if (visibility.must_match(record.profile, record.cwd)) {
//       visibility.learn_outside(lock, record.cwd);        // unlocks, matches, locks again
//       continue;                                          // the map may have changed meanwhile
//     }
//     if (auto block = visibility.block(record.profile, record.cwd)) return blocked(*block);
//     ...
//   }

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/security_types.h"
#include "security/protected_paths.h"

namespace palix::job_children {

class JobVisibility {
 public:
  /// Compiles `job`'s protected-path rules; never under a lock.
  explicit JobVisibility(const protocol::JobSecurityPolicy& job);
  JobVisibility(const JobVisibility&) = delete;
  JobVisibility& operator=(const JobVisibility&) = delete;

  /// The block category that hides a record started under `owner` in `cwd`,
  /// or nothing when the job may see it. The developer test comes first; a
  /// directory not matched before is matched now (see `must_match`).
  std::optional<protocol::SecurityBlockKind> block(protocol::SecurityProfile owner, std::string_view cwd) const;

  /// True when `block` for this record would have to match `cwd` against the
  /// job's patterns, because no earlier call did.
  bool must_match(protocol::SecurityProfile owner, std::string_view cwd) const;

  /// Matches `cwds` against the job's patterns with `lock` released, and
  /// remembers the verdicts; `lock` is held again when this returns.
  void learn_outside(std::unique_lock<std::mutex>& lock, std::vector<std::string> cwds) const;
  void learn_outside(std::unique_lock<std::mutex>& lock, std::string_view cwd) const {
    learn_outside(lock, std::vector<std::string>{std::string(cwd)});
  }

  /// The job's compiled protected-path rules, for its other checks.
  const security::PathProtection& protection() const { return protection_; }

 private:
  bool isolated(protocol::SecurityProfile owner) const;
  bool blocked(std::string_view cwd) const;

  protocol::SecurityProfile profile_;
  security::PathProtection protection_;
  // Looked up by string_view, so a look that finds its verdict allocates nothing.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // The verdict of every directory matched so far, for the life of this job.
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, bool, Hash, std::equal_to<>> verdicts_;
};

}  // namespace palix::job_children
