#pragma once
// Plain text output of `palix`. Writes go straight to the descriptor so that a
// closed pipe or a full disk comes back as an error value instead of a crash
// (SIGPIPE is ignored by the program).

#include <string_view>

#include "common/error.h"

namespace palix::cli {

/// Writes all of `text` to standard output.
Result<void> write_stdout(std::string_view text);
/// Writes all of `text` to standard error.
Result<void> write_stderr(std::string_view text);

}  // namespace palix::cli
