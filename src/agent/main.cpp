// palix-agent: starts from its environment, then serves the gateway until a
// shutdown signal or an authorisation rejection.

#include <csignal>
#include <cstdio>

#include "agent/logging.h"
#include "agent/startup.h"

int main() {
  // A peer that closes a socket or pipe must give EPIPE, not end the agent.
  std::signal(SIGPIPE, SIG_IGN);

  auto started = palix::agent::start_agent(palix::agent::process_env());
  if (!started) {
    std::fputs(started.error().report().c_str(), stderr);
    return 1;
  }

  // ---- Reconnect loop ------------------------------------------------------
  // Create the agent runtime and run the reconnect loop here, with
  // started->config and started->signals; it returns the exit status.
  // Until then the agent idles until SIGINT or SIGTERM.
  started->signals.wait();
  palix::agent::logging::event(spdlog::level::info, "corvane_agent",
                               "agent shutdown requested; cleaning up managed work");
  return 0;
}
