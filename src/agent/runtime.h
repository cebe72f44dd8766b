#pragma once
// The agent runtime: one per process, built at the end of start-up and kept
// across every gateway session. It owns what outlives a session: the allowed
// roots, the start-up permissions and the process, search and terminal
// managers, so managed work survives a reconnect. The reconnect loop runs
// `shutdown` at every exit.
//
//   AgentRuntime runtime(config.policy, config.allow_mutations, config.allow_execution);
//   session.executor = [&](JobEnvelope e, std::stop_token stop) { return runtime.execute(std::move(e), stop); };
//   ... run_reconnect_loop(...) ...
//   runtime.shutdown();

#include <memory>
#include <stop_token>

#include "agent/executor.h"
#include "processes/process_manager.h"
#include "protocol/messages.h"
#include "protocol/requests.h"

namespace palix::security {
class SecurityPolicy;
}
namespace palix::search {
class SearchManager;
}
namespace palix::terminals {
class TerminalManager;
}

namespace palix::agent {

class AgentRuntime {
 public:
  AgentRuntime(std::shared_ptr<const security::SecurityPolicy> policy, bool allow_mutations, bool allow_execution);
  ~AgentRuntime();
  AgentRuntime(const AgentRuntime&) = delete;
  AgentRuntime& operator=(const AgentRuntime&) = delete;

  /// Runs one job (`execute_job`) with this runtime's policy, managers and
  /// permissions. The job's stop token fires when `stop` does (its session
  /// ended) or when `shutdown` runs.
  protocol::JobResultEnvelope execute(protocol::JobEnvelope envelope, std::stop_token stop) const;

  /// The managers handed to every job.
  jobs::JobManagers managers() const;

  /// Fires the stop token of every running job, then ends all managed work,
  /// in this order: search sessions, then process batches and managed
  /// processes, then terminal sessions. Never fails and may run more than
  /// once; a second run finds nothing left to stop.
  void shutdown();

 private:
  std::shared_ptr<const security::SecurityPolicy> policy_;
  bool allow_mutations_;
  bool allow_execution_;
  std::unique_ptr<search::SearchManager> searches_;
  std::stop_source shutdown_;
  // Shared with running jobs through `managers()`; it outlives every session.
  std::unique_ptr<processes::ProcessManager> processes_;
  std::unique_ptr<terminals::TerminalManager> terminals_;
};

}  // namespace palix::agent
