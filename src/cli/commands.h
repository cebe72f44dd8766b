#pragma once
// The commands of `palix` that the dispatch runs: connect, run, status, doctor.

#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "platform/host_environment.h"

namespace palix::cli {

/// Refuses to start the agent on a host environment this release does not support.
Result<void> require_supported_host(platform::HostEnvironment environment);

/// `palix connect [--root PATH]... [--write] [--execute] [--headless]`.
Result<void> connect(std::span<const std::string> args);
/// The headless half of connect: reads the one-time pairing code from standard
/// input and starts the agent with it.
Result<void> connect_headless(const CliConfig& config);
/// True when `code` (already trimmed) is at least 8 bytes and starts with the
/// pairing-code prefix.
bool is_well_formed_pairing_code(std::string_view code);
/// `palix run`: starts the agent with the saved configuration.
Result<void> run_saved();
/// `palix status`: prints the saved configuration.
Result<void> status();
/// `palix doctor [--strict]`.
Result<void> doctor(std::span<const std::string> args);

/// The lines `status` prints for `config`, as stored.
std::string status_text(const CliConfig& config);

}  // namespace palix::cli
