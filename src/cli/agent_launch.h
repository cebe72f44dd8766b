#pragma once
// Starting `palix-agent` with the configuration and supervising it until it
// exits or the user stops it.
//
//   if (auto ran = run_agent(config, std::nullopt); !ran) return ran;
//
// The agent gets the configuration through its environment only (a one-time
// pairing code too: never on its command line), `palix`'s standard streams and
// working directory, and stays in `palix`'s process group. It never outlives
// `run_agent`: every error path kills it.

#include <optional>
#include <string>
#include <vector>

#include "child/environment.h"
#include "common/error.h"
#include "config/config.h"

namespace palix::cli {

/// The allowed roots checked and made canonical again, joined with ":".
Result<std::string> joined_agent_roots(const std::vector<std::string>& roots);

/// The agent's environment: `inherited` with the configuration's variables set
/// and CORVANE_PAIRING_CODE removed, then set only to `pairing_code`.
child::Environment agent_environment(child::Environment inherited, const CliConfig& config,
                                     const std::string& joined_roots, const std::string& identity_file,
                                     const std::optional<std::string>& pairing_code);

/// Starts the agent and supervises it; succeeds when it exits with status 0
/// (also after a forwarded SIGINT or SIGTERM). Does not return while it runs.
Result<void> run_agent(const CliConfig& config, const std::optional<std::string>& pairing_code);

}  // namespace palix::cli
