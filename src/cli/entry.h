#pragma once
// The front of `palix`: the help and version texts and the command dispatch.

#include <span>
#include <string>

#include "common/error.h"

namespace palix::cli {

/// The 18-line help text.
std::string help_text();
/// The five-line version text with the release version and build commit.
std::string version_text();
/// Writes the help text to standard output.
Result<void> print_help();

/// Runs the command named by the first of `args` (the arguments after the
/// program name) with the rest.
Result<void> dispatch(std::span<const std::string> args);

/// The process entry: dispatches, prints the error report on failure, and
/// gives the exit status (0 or 1).
int main_entry(int argc, char** argv);

}  // namespace palix::cli
