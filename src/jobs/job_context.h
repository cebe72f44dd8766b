#pragma once
// What a job handler is given: the agent's allowed roots, the job's own
// security policy, the start-up permissions, the long-lived managers and a
// stop token. The token fires when the job's session ends or the agent shuts
// down; a handler that waits (a read with a wait, a process run, a search)
// must end early when it fires, and its result is then never sent.
//
//   protocol::JobResult read_process(const protocol::JobRequest::ReadProcess& r, const jobs::JobContext& ctx) {
//     if (!ctx.processes) return jobs::not_available("read_process");
//     return ctx.processes->read(r, ctx.job, ctx.stop);
//   }

#include <stop_token>

#include "protocol/requests.h"

namespace palix::security {
class SecurityPolicy;
}
namespace palix::processes {
class ProcessManager;
}
namespace palix::search {
class SearchManager;
}
namespace palix::terminals {
class TerminalManager;
}

namespace palix::jobs {

/// The managers shared by every job, owned by the agent runtime. A manager
/// this build does not have is null; the kinds that need it answer that they
/// are not available.
struct JobManagers {
  processes::ProcessManager* processes = nullptr;
  search::SearchManager* searches = nullptr;
  terminals::TerminalManager* terminals = nullptr;
};

struct JobContext {
  /// The agent's allowed roots, fixed at start-up.
  const security::SecurityPolicy& policy;
  /// The job's profile and protected-path rules, as the gateway sent them.
  const protocol::JobSecurityPolicy& job;
  /// The start-up permission flags; the executor has already applied its gates.
  bool allow_mutations = false;
  bool allow_execution = false;
  JobManagers managers;
  /// Fires when the session ends or the agent shuts down.
  std::stop_token stop;
  /// True when the executor's request guard has scanned every text of the
  /// request for authentication secrets, each with the request's own path as
  /// its file context, and found none: a handler need not scan the same text
  /// under the same path again.
  bool request_scanned = false;
};

}  // namespace palix::jobs
