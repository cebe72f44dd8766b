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

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child/environment.h"
#include "cli/config.h"
#include "common/error.h"

namespace palix::cli {

/// The agent program: CORVANE_AGENT_BIN when set (as it stands), else
/// "palix-agent" or "corvane-agent" beside `palix`'s own executable.
Result<std::filesystem::path> agent_path();
/// The agent program in `dir`: the first of "palix-agent" and "corvane-agent"
/// that is a regular file (a link to one counts).
Result<std::filesystem::path> agent_path_in(const std::filesystem::path& dir);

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
