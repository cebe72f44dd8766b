#pragma once
// Where `palix` finds the agent program it starts and the doctor looks for.
//
//   auto program = agent_path();   // CORVANE_AGENT_BIN, else beside palix
//   if (!program) return fail(std::move(program.error()));

#include <filesystem>

#include "common/error.h"

namespace palix::cli {

/// The agent program: CORVANE_AGENT_BIN when set (as it stands), else
/// "palix-agent" or "corvane-agent" beside `palix`'s own executable.
Result<std::filesystem::path> agent_path();
/// The agent program in `dir`: the first of "palix-agent" and "corvane-agent"
/// that is a regular file (a link to one counts).
Result<std::filesystem::path> agent_path_in(const std::filesystem::path& dir);

}  // namespace palix::cli
