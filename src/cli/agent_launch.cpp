/*
 * Builds the agent's command from the configuration and runs it until it stops. The host, gateway,
 * agent path, joined roots and identity path are checked in turn, and the first failure returns
 * before anything starts. The configuration reaches the agent only through environment variables
 * added to the inherited environment. Stop-signal listening is set up before the spawn.
 * Supervision then either sees the agent exit or forwards a stop and collects its status, and that
 * status decides success.
 */
#include "cli/agent_launch.h"

#include <fmt/format.h>

#include "child/child.h"
#include "cli/commands.h"
#include "cli/supervision.h"
#include "common/build_target.h"
#include "common/text.h"
#include "config/agent_program.h"
#include "config/config_build.h"
#include "platform/host_environment.h"

namespace palix::cli {

// Validation runs first, so the separator check sees the canonical forms. Any root holding ':' is
// refused, because the joined list could not be split back apart. For roots /a and /b the result
// is "/a:/b".
Result<std::string> joined_agent_roots(const std::vector<std::string>& roots) {
  auto validated = validate_roots(roots);
  if (!validated) return fail(std::move(validated.error()));
  std::string joined;
  for (const auto& root : *validated) {
    if (root.find(':') != std::string::npos) return fail("path segment contains separator `:`");
    if (!joined.empty()) joined += ':';
    joined += root;
  }
  return joined;
}

child::Environment agent_environment(child::Environment env, const CliConfig& config, const std::string& joined_roots,
                                     const std::string& identity_file, const std::optional<std::string>& pairing_code) {
  env.set("CORVANE_GATEWAY_WS", config.gateway_ws);
  env.set("CORVANE_DEVICE_ID", config.device_id);
  env.set("CORVANE_DEVICE_NAME", config.device_name);
  env.set("CORVANE_IDENTITY_FILE", identity_file);
  env.set("CORVANE_ALLOWED_ROOTS", joined_roots);
  // The two permission flags are passed as the literal words true and false.
  env.set("CORVANE_ALLOW_MUTATIONS", config.allow_mutations ? "true" : "false");
  env.set("CORVANE_ALLOW_EXECUTION", config.allow_execution ? "true" : "false");
  // Only a code read by headless connect reaches the agent, never one from
  // palix's own environment.
  env.remove("CORVANE_PAIRING_CODE");
  // With no code the variable stays absent, so the agent never sees a leftover one.
  if (pairing_code) env.set("CORVANE_PAIRING_CODE", *pairing_code);
  return env;
}

Result<void> run_agent(const CliConfig& config, const std::optional<std::string>& pairing_code) {
  if (auto host = require_supported_host(platform::PlatformInfo::current().environment()); !host) return host;
  if (auto gateway = validate_gateway(config.gateway_ws); !gateway) return gateway;
  auto program = agent_path();
  if (!program) return fail(std::move(program.error()));
  auto roots = joined_agent_roots(config.allowed_roots);
  if (!roots) return fail(std::move(roots.error()));
  auto identity_file = identity_path();
  if (!identity_file) return fail(std::move(identity_file.error()));

  child::Command command;
  command.program = program->string();
  command.environment =
      agent_environment(child::Environment::inherit(), config, *roots, identity_file->string(), pairing_code);
  command.stdin_mode = child::Stdio::inherit;
  command.stdout_mode = child::Stdio::inherit;
  command.stderr_mode = child::Stdio::inherit;
  // In palix's group: a Ctrl+C at the terminal reaches the agent directly too.
  command.group = child::ProcessGroup::parent;

  // Listening starts before the agent exists, so no signal after the start is missed.
  auto signals = StopSignals::listen();
  if (!signals) return fail(std::move(signals.error()));

  // On a spawn failure the error gains the program path, converted lossily so that a path which is
  // not UTF-8 still prints.
  auto agent = child::spawn(command);
  if (!agent) {
    return fail(
        std::move(agent.error()).context(fmt::format("failed to start {}", text::lossy_utf8(program->string()))));
  }

  // From here every early return drops `agent`, which kills it if it still runs.
  auto outcome = supervise_macos_agent(*agent, **signals);
  if (!outcome) return fail(std::move(outcome.error()));
  child::ExitStatus status = outcome->status;
  // A stop signal ends supervision before the agent has exited. The status then comes from the
  // forwarded shutdown, which can still count as success if the agent exits with 0.
  if (outcome->kind == Supervision::Kind::signal) {
    auto stopped = forward_macos_agent_shutdown(*agent);
    if (!stopped) return fail(std::move(stopped.error()));
    status = *stopped;
  }
  // A nonzero code or a death by signal is reported through exit_status_text, for example "exit
  // status: 3".
  if (status.success()) return {};
  return fail(fmt::format("{} agent exited with {}", build::kProductName, exit_status_text(status)));
}

}  // namespace palix::cli
