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

protocol::JobResult mutation_denied() {
  return protocol::JobResult::error("filesystem mutations are disabled by the local agent policy");
}

protocol::JobResult execution_denied() {
  return protocol::JobResult::error("process and terminal execution are disabled by the local agent policy");
}

}  // namespace palix::agent::executor
