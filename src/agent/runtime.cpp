/*
 * Binds every job to the runtime's shared state. `execute` builds the job's inputs from the
 * policy, the two permissions and the three managers, and gives the job its own stop source, which
 * fires when either the session's token or the runtime's shutdown source fires. `shutdown` fires
 * that source first, so running jobs see a stop request before the managers are torn down in a
 * fixed order.
 */
#include "agent/runtime.h"

#include <utility>

#include "search/manager.h"
#include "security/security_policy.h"
#include "terminals/terminal_manager.h"

namespace palix::agent {

AgentRuntime::AgentRuntime(std::shared_ptr<const security::SecurityPolicy> policy, bool allow_mutations,
                           bool allow_execution)
    : policy_(std::move(policy)),
      allow_mutations_(allow_mutations),
      allow_execution_(allow_execution),
      searches_(std::make_unique<search::SearchManager>()),
      processes_(std::make_unique<processes::ProcessManager>()),
      terminals_(std::make_unique<terminals::TerminalManager>()) {}

// Destruction runs the same teardown, so managed work ends even when no caller ran `shutdown`
// first.
AgentRuntime::~AgentRuntime() { shutdown(); }

jobs::JobManagers AgentRuntime::managers() const {
  return {.processes = processes_.get(), .searches = searches_.get(), .terminals = terminals_.get()};
}

protocol::JobResultEnvelope AgentRuntime::execute(protocol::JobEnvelope envelope, std::stop_token stop) const {
  std::stop_source job_stop;
  const auto fire = [&job_stop] { job_stop.request_stop(); };
  // A token that has already stopped runs `fire` during construction. Both callbacks are destroyed
  // when `execute` returns, so they stop forwarding once the job is done.
  const std::stop_callback on_session_end(stop, fire);
  const std::stop_callback on_shutdown(shutdown_.get_token(), fire);
  const ExecutionInputs inputs{.policy = *policy_,
                               .managers = managers(),
                               .allow_mutations = allow_mutations_,
                               .allow_execution = allow_execution_};
  return execute_job(std::move(envelope), inputs, job_stop.get_token());
}

void AgentRuntime::shutdown() {
  shutdown_.request_stop();
  // Searches first, then batches and managed processes, then terminals; each
  // manager's teardown runs to its end before the next begins.
  searches_->shutdown_all();
  processes_->shutdown_all();
  terminals_->shutdown_all();
}

}  // namespace palix::agent
