#pragma once
// The job executor: turns one job envelope into exactly one result envelope
// with the same job id. It is the secret firewall's gatekeeper (the request is
// scanned before anything runs, the result after everything ran, unless the
// job's profile is `developer`), applies the two local permission gates,
// dispatches to the operation of the request's kind and turns every failure
// into an `error` or `security_blocked` result. It never fails.
//
//   JobManagers managers{.processes = &runtime.processes};
//   auto answer = execute_job(std::move(envelope), policy, managers, allow_mutations, allow_execution);
//   send(AgentToGateway{std::move(answer)});

#include <string_view>

#include "protocol/messages.h"
#include "protocol/requests.h"
#include "protocol/results.h"

namespace palix::security {
class SecurityPolicy;
}

namespace palix::agent {

class ProcessManager;
class SearchManager;
class TerminalManager;

/// The long-lived managers shared by every job. A manager this build does not
/// have is null; the kinds that need it answer that they are not available.
struct JobManagers {
  ProcessManager* processes = nullptr;
  SearchManager* searches = nullptr;
  TerminalManager* terminals = nullptr;
};

namespace executor {

/// Runs one job: request guard, permission gate, operation, result guard,
/// and wraps the result with the envelope's job id.
protocol::JobResultEnvelope execute(protocol::JobEnvelope envelope, const security::SecurityPolicy& policy,
                                    const JobManagers& managers, bool allow_mutations, bool allow_execution);

/// The `error` answer of a request kind this build has no operation for.
protocol::JobResult not_available(std::string_view kind);

}  // namespace executor

/// `executor::execute` with a DEBUG event before and an INFO event after the
/// job (target `corvane_agent`, fields `correlation_id` and `execution_class`).
protocol::JobResultEnvelope execute_job(protocol::JobEnvelope envelope, const security::SecurityPolicy& policy,
                                        const JobManagers& managers, bool allow_mutations, bool allow_execution);

}  // namespace palix::agent
