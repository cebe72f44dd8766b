/*
 * Each subcommand is a short chain of checked steps: a failure is returned as it is or with
 * context, and no later step runs. Connect checks the host and options, saves the configuration
 * and loads the device identity. It then pairs either through the browser or, in headless mode,
 * with a code read from standard input, and both paths end in run_agent. Run and status work from
 * the saved configuration, and doctor runs its diagnostics even when no configuration can be
 * loaded.
 */
#include "cli/commands.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "cli/agent_launch.h"
#include "common/build_target.h"
#include "common/text.h"
#include "config/config_build.h"
#include "config/options.h"
#include "config/output.h"
#include "doctor/doctor.h"
#include "identity/device_identity.h"
#include "pairing/pairing.h"

namespace palix::cli {

namespace {

constexpr std::string_view kNotConfigured = "PALIX Remote Control is not configured; run palix";

Result<CliConfig> load_saved_config() {
  auto config = load_config();
  // Any load failure keeps its own error and gains the not-configured hint as context.
  if (!config) return fail(std::move(config.error()).context(std::string(kNotConfigured)));
  return config;
}

// A pasted line longer than this is no pairing code; reading stops there.
constexpr size_t kMaxCodeLine = 64 * 1024;

// One line from standard input, up to and including its line end or to the
// end of input. Reads byte by byte so nothing after the line is consumed.
Result<std::string> read_stdin_line() {
  std::string line;
  for (;;) {
    char c = 0;
    // The agent inherits standard input, so reading one byte at a time leaves everything after the
    // code line for the agent.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_os(errno);
    // End of input before a newline still returns what was read. Empty input gives an empty line,
    // which then fails the well-formed check.
    if (n == 0) break;
    line += c;
    // Reading stops at 65536 bytes, and connect_headless rejects a line of that size. An overlong
    // paste therefore fails instead of being cut short into a code.
    if (c == '\n' || line.size() >= kMaxCodeLine) break;
  }
  if (!text::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
  return line;
}

}  // namespace

bool is_well_formed_pairing_code(std::string_view code) {
  // Only the length and the prefix are checked, so a code shorter than 8 bytes fails even when its
  // prefix is right.
  return code.size() >= 8 && code.starts_with(build::kPairingCodePrefix);
}

Result<void> connect_headless(const CliConfig& config) {
  if (auto prompted =
          write_stdout(fmt::format("Paste the one-time pairing code from the {} dashboard: ", build::kProductName));
      !prompted) {
    return prompted;
  }
  auto line = read_stdin_line();
  if (!line) return fail(std::move(line.error()));
  const std::string code(text::trim(*line));
  // The shape check runs on the trimmed code, while the length cap is checked on the raw line,
  // line end included.
  if (line->size() >= kMaxCodeLine || !is_well_formed_pairing_code(code)) return fail("pairing code is invalid");
  if (auto printed = write_stdout(fmt::format("Connecting {} to {}\u2026\n", config.device_name, build::kProductName));
      !printed) {
    return printed;
  }
  return run_agent(config, code);
}

Result<void> require_supported_host(platform::HostEnvironment environment) {
  // Every host environment except Other is accepted.
  if (environment != platform::HostEnvironment::Other) return {};
  return fail(fmt::format("native {} agent runtime is not enabled in this release; {}",
                          platform::display_name(environment), "use a supported Linux, WSL2, or Lima/VZ runtime"));
}

Result<void> connect(std::span<const std::string> args) {
  if (auto host = require_supported_host(platform::PlatformInfo::current().environment()); !host) return host;
  auto options = parse_connect_options(args);
  if (!options) return fail(std::move(options.error()));
  auto config = config_from_options(*options);
  if (!config) return fail(std::move(config.error()));
  // The configuration is saved before pairing, so it stays saved even if pairing or the agent
  // fails later.
  if (auto saved = save_config(*config); !saved) return saved;
  auto identity = load_device_identity();
  if (!identity) return fail(std::move(identity.error()));
  // Headless mode skips browser pairing entirely.
  if (options->headless) return connect_headless(*config);
  if (auto paired = pair_browser(*config, *identity); !paired) return paired;
  if (auto printed = write_stdout(fmt::format("Starting {}\u2026\n", build::kProductName)); !printed) return printed;
  return run_agent(*config, std::nullopt);
}

Result<void> run_saved() {
  if (auto host = require_supported_host(platform::PlatformInfo::current().environment()); !host) return host;
  auto config = load_saved_config();
  if (!config) return fail(std::move(config.error()));
  if (auto gateway = validate_gateway(config->gateway_ws); !gateway) return gateway;
  return run_agent(*config, std::nullopt);
}

std::string status_text(const CliConfig& config) {
  std::string out;
  out += fmt::format("Device: {}\n", config.device_name);
  out += fmt::format("Device id: {}\n", config.device_id);
  out += fmt::format("API: {}\n", config.api_origin);
  out += fmt::format("Dashboard: {}\n", config.app_origin);
  out += fmt::format("Gateway: {}\n", config.gateway_ws);
  out += "Allowed roots:\n";
  for (const auto& root : config.allowed_roots) out += fmt::format("  - {}\n", root);
  out += fmt::format("File mutations: {}\n", config.allow_mutations ? "enabled" : "disabled");
  out += fmt::format("Command execution: {}\n", config.allow_execution ? "enabled" : "disabled");
  out += fmt::format("Host integration policy: {}\n",
                     config.security_preferences.all_off() ? "strong isolation" : "custom / balanced");
  return out;
}

Result<void> status() {
  auto config = load_saved_config();
  if (!config) return fail(std::move(config.error()));
  return write_stdout(status_text(*config));
}

Result<void> doctor(std::span<const std::string> args) {
  auto mode = parse_doctor_mode(args);
  if (!mode) return fail(std::move(mode.error()));
  // A configuration that cannot be loaded, for whatever reason, only means the
  // diagnostics run without roots and with the default preferences.
  auto config = load_config();
  // When no configuration loads, roots stays nullopt, which is not the same as a loaded
  // configuration with an empty root list.
  std::optional<std::vector<std::string>> roots;
  SecurityPreferences preferences;
  if (config) {
    roots = config->allowed_roots;
    preferences = config->security_preferences;
  }
  if (*mode == DoctorMode::Strict) {
    // Strict mode runs the checks with all six preferences off, whatever was saved.
    preferences = SecurityPreferences{false, false, false, false, false, false};
  }
  const DoctorReport report = inspect(roots, preferences);
  if (auto printed = report.print(); !printed) return printed;
  if (*mode == DoctorMode::Strict) {
    // The report is printed before the strict verdict, so a strict failure still shows the full
    // diagnostics.
    if (auto failure = strict_failure(report)) return fail(std::string(*failure));
  }
  return {};
}

}  // namespace palix::cli
