#include "job_children/visibility.h"

namespace palix::job_children {

namespace {

// A job meets few directories (one per record at most); past this many the
// remembered verdicts are forgotten rather than grown without end.
constexpr size_t kMaxVerdicts = 1024;

}  // namespace

JobVisibility::JobVisibility(const protocol::JobSecurityPolicy& job) : profile_(job.profile), protection_(job) {}

bool JobVisibility::isolated(protocol::SecurityProfile owner) const {
  return owner == protocol::SecurityProfile::developer && profile_ != protocol::SecurityProfile::developer;
}

std::optional<protocol::SecurityBlockKind> JobVisibility::block(protocol::SecurityProfile owner,
                                                                std::string_view cwd) const {
  if (isolated(owner)) return protocol::SecurityBlockKind::policy_isolation;
  if (blocked(cwd)) return protocol::SecurityBlockKind::protected_path;
  return std::nullopt;
}

bool JobVisibility::must_match(protocol::SecurityProfile owner, std::string_view cwd) const {
  if (isolated(owner)) return false;
  std::lock_guard lock(mutex_);
  return !verdicts_.contains(cwd);
}

void JobVisibility::learn_outside(std::unique_lock<std::mutex>& lock, std::vector<std::string> cwds) const {
  lock.unlock();
  for (const auto& cwd : cwds) blocked(cwd);
  lock.lock();
}

bool JobVisibility::blocked(std::string_view cwd) const {
  {
    std::lock_guard lock(mutex_);
    if (auto it = verdicts_.find(cwd); it != verdicts_.end()) return it->second;
  }
  // Matched without the lock: two threads may match the same directory once
  // each, which costs time but never changes a verdict.
  const bool verdict = protection_.is_blocked(cwd);
  std::lock_guard lock(mutex_);
  if (verdicts_.size() >= kMaxVerdicts) verdicts_.clear();
  verdicts_.emplace(std::string(cwd), verdict);
  return verdict;
}

}  // namespace palix::job_children
