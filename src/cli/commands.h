#pragma once
// The commands of `palix` that the dispatch runs: connect, run, status, doctor.

#include <span>
#include <string>

#include "cli/config.h"
#include "common/error.h"
#include "platform/host_environment.h"

namespace palix::cli {

/// Refuses to start the agent on a host environment this release does not support.
Result<void> require_supported_host(platform::HostEnvironment environment);

/// `palix connect [--root PATH]... [--write] [--execute] [--headless]`.
Result<void> connect(std::span<const std::string> args);
/// `palix run`: starts the agent with the saved configuration.
Result<void> run_saved();
/// `palix status`: prints the saved configuration.
Result<void> status();
/// `palix doctor [--strict]`.
Result<void> doctor(std::span<const std::string> args);

/// The lines `status` prints for `config`, as stored.
std::string status_text(const CliConfig& config);

}  // namespace palix::cli
