#include "agent/runtime.h"

#include <utility>

#include "search/manager.h"
#include "security/security_policy.h"

namespace palix::agent {

AgentRuntime::AgentRuntime(std::shared_ptr<const security::SecurityPolicy> policy, bool allow_mutations,
                           bool allow_execution)
    : policy_(std::move(policy)),
      allow_mutations_(allow_mutations),
      allow_execution_(allow_execution),
      searches_(std::make_unique<search::SearchManager>()) {}

AgentRuntime::~AgentRuntime() { shutdown(); }

jobs::JobManagers AgentRuntime::managers() const { return {.searches = searches_.get()}; }

protocol::JobResultEnvelope AgentRuntime::execute(protocol::JobEnvelope envelope, std::stop_token stop) const {
  const ExecutionInputs inputs{.policy = *policy_,
                               .managers = managers(),
                               .allow_mutations = allow_mutations_,
                               .allow_execution = allow_execution_};
  return execute_job(std::move(envelope), inputs, std::move(stop));
}

void AgentRuntime::shutdown() {
  // Searches first, then batches and managed processes, then terminals: each
  // manager's teardown is added here with the manager itself.
  searches_->shutdown_all();
}

}  // namespace palix::agent
