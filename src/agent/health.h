#pragma once
// The executor's fixed answers: the health report, and the results of a job
// refused by a local permission gate.

#include "protocol/results.h"

namespace palix::agent::executor {

/// The core health facts with this build's commit and the enforced security
/// contract filled in. Identical for every call in one process.
protocol::HealthReport agent_health_report();

/// The `error` result for a file-changing job while mutations are off.
protocol::JobResult mutation_denied();

/// The `error` result for a process or terminal job while execution is off.
protocol::JobResult execution_denied();

}  // namespace palix::agent::executor
