#include "job_children/visibility.h"

namespace palix::job_children {

JobVisibility::JobVisibility(const protocol::JobSecurityPolicy& job) : profile_(job.profile), protection_(job) {}

std::optional<protocol::SecurityBlockKind> JobVisibility::block(protocol::SecurityProfile owner,
                                                                std::string_view cwd) const {
  if (owner == protocol::SecurityProfile::developer && profile_ != protocol::SecurityProfile::developer) {
    return protocol::SecurityBlockKind::policy_isolation;
  }
  if (protection_.is_blocked(cwd)) return protocol::SecurityBlockKind::protected_path;
  return std::nullopt;
}

}  // namespace palix::job_children
