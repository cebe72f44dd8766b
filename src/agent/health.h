#pragma once
// The executor's health answer: the core health facts of this build.

#include "protocol/results.h"

namespace palix::agent::executor {

/// The core health facts with this build's commit and the enforced security
/// contract filled in. Identical for every call in one process.
protocol::HealthReport agent_health_report();

}  // namespace palix::agent::executor
