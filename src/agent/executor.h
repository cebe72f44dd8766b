#pragma once
// The job executor: turns one job envelope into exactly one result envelope
// with the same job id. It is the secret firewall's gatekeeper (the request is
// scanned before anything runs, the result after everything ran, unless the
// job's profile is `developer`), applies the two local permission gates,
// dispatches to the operation of the request's kind and turns every failure
// into an `error` or `security_blocked` result. It never fails.
//
//   auto answer = execute_job(std::move(envelope), runtime_inputs, stop);
//   send(AgentToGateway{std::move(answer)});

#include <stop_token>

#include "jobs/job_context.h"
#include "protocol/messages.h"
#include "protocol/requests.h"
#include "protocol/results.h"

namespace palix::security {
class SecurityPolicy;
}

namespace palix::agent {

/// What every job of the agent shares: the allowed roots, the managers and
/// the permission flags as they were at start-up.
struct ExecutionInputs {
  const security::SecurityPolicy& policy;
  jobs::JobManagers managers;
  bool allow_mutations = false;
  bool allow_execution = false;
};

namespace executor {

/// The `error` result for a file-changing job while mutations are off.
protocol::JobResult mutation_denied();

/// The `error` result for a process or terminal job while execution is off.
protocol::JobResult execution_denied();

/// Runs one job: request guard, permission gate, operation, result guard,
/// and wraps the result with the envelope's job id. `stop` reaches the
/// operation through its job context.
protocol::JobResultEnvelope execute(protocol::JobEnvelope envelope, const ExecutionInputs& inputs,
                                    std::stop_token stop = {});

}  // namespace executor

/// `executor::execute` with a DEBUG event before and an INFO event after the
/// job (target `corvane_agent`, fields `correlation_id` and `execution_class`).
protocol::JobResultEnvelope execute_job(protocol::JobEnvelope envelope, const ExecutionInputs& inputs,
                                        std::stop_token stop = {});

}  // namespace palix::agent
