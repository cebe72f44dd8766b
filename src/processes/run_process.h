#pragma once
// One-shot runs: a program started in its own process group with the child
// environment protection, its two output streams captured up to a limit, a
// time limit after which its group and tree are killed, and the captured
// output scanned for secrets before it is returned.
//
//   protocol::JobResult r = processes::run(request, ctx.policy, ctx.job, ctx.stop);

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "protocol/requests.h"
#include "protocol/results.h"
#include "protocol/security_types.h"

namespace palix::security {
class SecurityPolicy;
}

namespace palix::processes {

inline constexpr uint64_t kMaxOutputBytes = 1048576;
inline constexpr uint64_t kMaxRunMillis = 10000;
/// How long a child may take to exit after its forced kill at the time limit.
inline constexpr auto kKillGrace = std::chrono::seconds(2);

/// `max_output_bytes` clamped to 1..1048576.
uint64_t output_limit(uint64_t max_output_bytes);
/// `timeout_ms` of 0 as 1 ms, anything over 10000 ms as 10000 ms.
std::chrono::milliseconds run_time_limit(uint64_t timeout_ms);

/// Runs the request's program to completion (or its time limit) and answers
/// `process_execution`, `security_blocked` or `error`. When `stop` fires the
/// child's group and tree are killed at once and an `error` is returned that
/// nobody will see: the job's session is gone.
protocol::JobResult run(const protocol::JobRequest::RunProcess& request, const security::SecurityPolicy& policy,
                        const protocol::JobSecurityPolicy& job, std::stop_token stop);

}  // namespace palix::processes
