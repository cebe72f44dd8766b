#include "agent/health.h"

#include "common/build_target.h"
#include "core/corvane_core.h"

namespace palix::agent::executor {

protocol::HealthReport agent_health_report() {
  protocol::HealthReport report = core::CorvaneCore::health();
  report.commit = std::string(build::kBuildCommit);
  report.security_contract = std::string(build::kSecurityContract);
  return report;
}

}  // namespace palix::agent::executor
