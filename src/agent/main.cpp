// palix-agent: starts from its environment, then serves the gateway until a
// shutdown signal or an authorisation rejection.

#include <csignal>
#include <cstdio>
#include <thread>

#include "agent/reconnect.h"
#include "agent/runtime.h"
#include "agent/startup.h"
#include "capabilities/capabilities.h"
#include "gateway/tls_trust.h"
#include "platform/platform_memory.h"
#include "security/secrets.h"

int main() {
  // A peer that closes a socket or pipe must give EPIPE, not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  // Job buffers of several megabytes are reused from one job to the next, in
  // one arena; what a burst of work frees beyond that goes back once it is over.
  palix::platform_memory::keep_freed_memory();
  const palix::platform_memory::FreedMemoryBound freed_memory_bound;

  // The secret detector's expressions take tens of milliseconds to build: they
  // are built beside start-up and the first connection, not in the first job.
  std::jthread prepare_detector([] { palix::secrets::prepare(); });

  auto started = palix::agent::start_agent(palix::process_env());
  if (!started) {
    std::fputs(started.error().report().c_str(), stderr);
    return 1;
  }

  // ---- Reconnect loop ------------------------------------------------------
  const auto& config = started->config;
  palix::agent::AgentRuntime runtime(config.policy, config.allow_mutations, config.allow_execution);
  palix::agent::ReconnectInputs inputs;
  inputs.session.gateway_url = config.gateway_url;
  inputs.session.device_id = config.device_id;
  inputs.session.device_name = config.device_name;
  inputs.session.public_key = config.identity.public_key();
  inputs.session.sign_challenge = [&config](std::string_view device_id, std::string_view nonce) {
    return config.identity.sign_challenge(device_id, nonce);
  };
  inputs.session.capabilities = palix::capabilities::device_ids(config.allow_mutations, config.allow_execution);
  inputs.session.pairing_code = config.pairing_code;
  inputs.session.tls = std::make_shared<palix::gateway::TlsClientContext>(config.tls_trust);
  inputs.session.executor = [&runtime](palix::protocol::JobEnvelope envelope, std::stop_token stop) {
    return runtime.execute(std::move(envelope), std::move(stop));
  };
  inputs.shutdown_runtime = [&runtime] { runtime.shutdown(); };
  inputs.shutdown_fd = started->signals.wake_fd();
  return palix::agent::run_reconnect_loop(inputs);
}
